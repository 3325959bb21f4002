// The service under sustained mixed load: many thousands of requests over
// 64 keep-alive connections against an alias that writes an input file and
// returns an output file and a folder, with refused requests of every sort
// mixed in. Afterwards nothing may be lost, wrong, unaudited or left behind.
//
// QORIN_SOAK_REQUESTS and QORIN_SOAK_CONNECTIONS set the size (`make soak`
// runs 20,000 at 64); the default is short enough for every test run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e2e/service.h"
#include "soak/load.h"
#include "soak/probe.h"

namespace qorin::soak {
namespace {

using e2e::Fixture;

#ifdef QORIN_SOAK_SANITIZED
constexpr long DEFAULT_REQUESTS = 2000;
#else
constexpr long DEFAULT_REQUESTS = 6000;
#endif
constexpr int DEFAULT_CONNECTIONS = 64;
// The idle service's anonymous memory is read after each of this many equal
// stretches of the load, once the connection threads of the stretch have
// ended, and a line is fitted through all the readings: a leak rises with
// every stretch, where the freed memory that the allocator's arenas keep
// only wobbles. That wobble is large beside the slack one reading could be
// given: at idle the service holds some 240 kB in use and 1 to 4 MiB of
// freed memory in its arenas (the service caps them at two), an amount that
// moves from reading to reading with no trend, by over 2 MiB between runs
// at the same mark. A line through 16 readings moves far less.
constexpr int MEMORY_READINGS = 16;
// How far that line may rise over the whole load. With 1 KiB kept for each
// request, the 6,000 requests of `make test` raised it by 5.1 to 6.2 MiB
// (6 of 6 runs); sound code, by -0.9 to +0.9 MiB in 20 runs, on a machine
// busy with other work and beside six busy loops per core alike. Mapped
// library pages are left out: they only show which code has run.
constexpr long MEMORY_RISE_KB = 3584;

// The rise over the readings' span of the least-squares line through
// `points` (requests so far, kB).
double fitted_rise_kb(const std::vector<std::pair<long, long>>& points) {
  if (points.size() < 2) return 0;
  double mean_x = 0, mean_y = 0;
  for (const auto& [x, y] : points) {
    mean_x += static_cast<double>(x);
    mean_y += static_cast<double>(y);
  }
  mean_x /= static_cast<double>(points.size());
  mean_y /= static_cast<double>(points.size());
  double sxy = 0, sxx = 0;
  for (const auto& [x, y] : points) {
    sxy += (static_cast<double>(x) - mean_x) * (static_cast<double>(y) - mean_y);
    sxx += (static_cast<double>(x) - mean_x) * (static_cast<double>(x) - mean_x);
  }
  if (sxx == 0) return 0;
  return sxy / sxx * static_cast<double>(points.back().first - points.front().first);
}

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return (*end == '\0' && n > 0) ? n : fallback;
}

std::map<std::string, long> audit_counts(const std::string& audit, long* lines, bool* cids_unique) {
  std::map<std::string, long> counts;
  std::map<std::string, int> cids;
  *lines = 0;
  *cids_unique = true;
  for (const std::string& line : e2e::lines(audit)) {
    ++*lines;
    ++counts[audit_key_of_line(line)];
    const size_t at = line.find(" cid=");
    const std::string cid = at == std::string::npos ? "" : line.substr(at + 5, 36);
    if (cid.empty() || ++cids[cid] > 1) *cids_unique = false;
  }
  return counts;
}

void print_report(const char* title, const LoadReport& r) {
  std::printf("%s: %ld requests in %.1f s (%.0f/s) over %ld connections\n", title, r.sent,
              r.seconds, r.seconds > 0 ? r.sent / r.seconds : 0.0, r.connections_opened);
  for (const auto& [kind, n] : r.by_kind) {
    std::printf("  %-26s %ld\n", std::string(kind_name(kind)).c_str(), n);
  }
  std::printf(
      "  answered %ld, right %ld, lost %ld; latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
      r.answered, r.right, r.lost, latency_percentile(r, 50), latency_percentile(r, 99),
      latency_percentile(r, 100));
  for (const std::string& f : r.faults) std::printf("  fault: %s\n", f.c_str());
}

TEST(Soak, MixedLoadLosesNothingAndLeavesNothingBehind) {
  const long requests = env_number("QORIN_SOAK_REQUESTS", DEFAULT_REQUESTS);
  const int connections =
      static_cast<int>(env_number("QORIN_SOAK_CONNECTIONS", DEFAULT_CONNECTIONS));

  Fixture fixture;
  fixture.auth_file("users.yaml", fixture_users());
  fixture.alias_file("soak.yaml", fixture_aliases());
  // The application log as the service runs in production: JSON at warn.
  fixture.config_lines("AppLog app.log warn json\n");
  auto service = fixture.start_serving();
  const pid_t pid = service->pid();
  const std::string shared = fixture.path("shared");

  const Holdings fresh = settled_holdings_of(pid);
  LoadReport total = warm_up(fixture.port());
  ASSERT_EQ(total.right, total.sent)
      << "warm-up: " << (total.faults.empty() ? "" : total.faults[0]);
  const Holdings idle = settled_holdings_of(pid);
  std::printf("service at start:       %s\n", describe(fresh).c_str());
  std::printf("idle after warm-up:     %s\n", describe(idle).c_str());

  // One mix in stretches, each followed by the memory of the idle service.
  // Under AddressSanitizer memory says nothing (see the end): one stretch.
#ifdef QORIN_SOAK_SANITIZED
  const long stretches = 1;
#else
  const long stretches = std::min<long>(MEMORY_READINGS, requests);
#endif
  std::vector<long> ends;
  for (long i = 1; i <= stretches; ++i) ends.push_back(requests * i / stretches);
  LoadReport report;
  std::vector<std::pair<long, long>> idle_rss;   // requests so far, kB
  std::vector<std::pair<long, long>> idle_anon;  // the same for RssAnon
  long rss_peak = 0;
  int peak_threads = 0;
  for (const long end : ends) {
    const long stretch = end - report.sent;
    LoadOptions options;
    options.port = fixture.port();
    options.first_index = report.sent;
    options.requests = stretch;
    options.connections = connections;
    Load load(options);
    load.start();
    while (load.running()) {
      rss_peak = std::max(rss_peak, rss_kb_of(pid));
      peak_threads = std::max(peak_threads, threads_of(pid));
      ::usleep(20'000);
    }
    add_counts(report, load.join());
    if (report.lost > 0) break;  // the checks below say what went wrong
    // A connection thread holds its stack and caches until it ends; the
    // threads parked for the next connection end within a second.
    (void)e2e::eventually([&] { return threads_of(pid) <= idle.threads; },
                          std::chrono::seconds(15));
    const Holdings settled = settled_holdings_of(pid);
    idle_rss.emplace_back(report.sent, settled.rss_kb);
    idle_anon.emplace_back(report.sent, settled.anon_kb);
  }
  print_report("soak", report);
  add_counts(total, report);

  // Every request answered, and answered as it must be.
  EXPECT_EQ(report.lost, 0);
  EXPECT_EQ(report.answered, requests);
  EXPECT_EQ(report.right, requests);

  // One audit line per request, each its own correlation ID, with the
  // status, code, user and alias of that request.
  long lines = 0;
  bool cids_unique = false;
  std::map<std::string, long> audited;
  e2e::eventually(
      [&] {
        audited = audit_counts(fixture.audit_log(), &lines, &cids_unique);
        return lines >= total.sent;
      },
      std::chrono::seconds(10));
  std::printf("audit: %ld lines for %ld requests\n", lines, total.sent);
  EXPECT_EQ(lines, total.sent);
  EXPECT_TRUE(cids_unique);
  EXPECT_EQ(audited, total.audit_expected);

  // Descriptors, threads and children back where they were when idle.
  Holdings after = idle;
  const bool back = e2e::eventually([&] { return (after = holdings_of(pid)).same_counts(idle); },
                                    std::chrono::seconds(15));
  std::printf("idle after the soak:    %s (peak %d threads under load)\n", describe(after).c_str(),
              peak_threads);
  EXPECT_TRUE(back) << "idle " << describe(idle) << ", after the load " << describe(after);

  // Every run directory removed.
  EXPECT_EQ(entries_in(shared), 0) << "run directories left in " << shared;

  // Memory stops growing once the service has settled.
  std::printf("memory (idle):");
  for (const auto& [done, kb] : idle_rss) std::printf(" %.1f MiB after %ld;", kb / 1024.0, done);
  std::printf(" peak under load %.1f MiB\n", rss_peak / 1024.0);
  std::printf("anonymous memory (idle):");
  for (const auto& [done, kb] : idle_anon) std::printf(" %.1f MiB after %ld;", kb / 1024.0, done);
  std::printf("\n");
  // (A load cut short by lost requests has failed above already.)
  const double rise_kb = fitted_rise_kb(idle_anon);
  std::printf("anonymous memory: the line through the idle readings rises by %.0f kB\n", rise_kb);
#ifdef QORIN_SOAK_SANITIZED
  // AddressSanitizer holds freed memory in quarantine and reserves shadow
  // memory, so resident memory says nothing here; its leak check at exit
  // below stands in for this one.
  (void)rise_kb;
#else
  EXPECT_LE(rise_kb, MEMORY_RISE_KB)
      << "anonymous memory of the idle service rose by " << static_cast<long>(rise_kb)
      << " kB over " << requests << " requests";
#endif

  // And it still shuts down cleanly (under the sanitizers: without a leak).
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(std::chrono::seconds(30)), 0) << service->err();
}

}  // namespace
}  // namespace qorin::soak
