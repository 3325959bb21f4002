-- wrk script of the service benchmark: POSTs with the API key taken from
-- QORIN_BENCH_KEY and, when done, prints one line of KEY=VALUE fields that
-- scripts/bench-http reads (latencies in milliseconds).
wrk.method = "POST"
wrk.headers["X-API-Key"] = os.getenv("QORIN_BENCH_KEY") or ""

done = function(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "result requests=%d seconds=%.3f rps=%.1f p50_ms=%.3f p99_ms=%.3f errors=%d non2xx=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    e.connect + e.read + e.write + e.timeout, e.status))
end
