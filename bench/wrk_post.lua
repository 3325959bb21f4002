-- wrk script of the service benchmark: POSTs with the API key taken from
-- QORIN_BENCH_KEY (and `Connection: close` on each request when
-- QORIN_BENCH_CLOSE is 1, so every request opens its own connection) and,
-- when done, prints one line of KEY=VALUE fields that scripts/bench-http
-- reads (latencies in milliseconds).
wrk.method = "POST"
wrk.headers["X-API-Key"] = os.getenv("QORIN_BENCH_KEY") or ""
if os.getenv("QORIN_BENCH_CLOSE") == "1" then
  wrk.headers["Connection"] = "close"
end

done = function(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "result requests=%d seconds=%.3f rps=%.1f p50_ms=%.3f p99_ms=%.3f errors=%d non2xx=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    e.connect + e.read + e.write + e.timeout, e.status))
end
