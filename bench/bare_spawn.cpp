// The bare spawn loop that the service benchmark sets beside its request
// rate: /bin/sh -c 'echo hi' started the way the executor starts a process
// run (its own spawn, in a new process group, both streams on pipes read to
// their end, the shell reaped), in a loop on N threads for T seconds, with
// nothing else around it: no HTTP, no authentication, no audit, no run
// bookkeeping. What the service adds per request is the gap between the two.
//
//   bare_spawn [--threads N] [--seconds T] [--command TEXT]
//
// Prints one line of KEY=VALUE fields that scripts read:
//   threads=8 seconds=3.00 runs=9123 failures=0 runs_per_second=3041.0 cpu_us_per_run=61.2
// (cpu_us_per_run: this program's own processor time, without the shells').
// Exits 1 when a run failed or printed something other than the command's
// usual output, 2 on a bad command line.
#include <getopt.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "executor/spawn.h"

namespace {

namespace detail = qorin::executor::detail;
using Clock = std::chrono::steady_clock;

struct Options {
  int threads = 1;
  double seconds = 3.0;
  std::string command = "echo hi";
  std::string expected = "hi\n";
};

struct Tally {
  long runs = 0;
  long failures = 0;
};

// One thread's loop. The shell's argv and environment are built once: the
// loop measures starting, reading and reaping only.
Tally spawn_loop(const Options& options, Clock::time_point end) {
  Tally tally;
  const detail::ShellCommand cmd =
      detail::ShellCommand::make(options.command, std::nullopt, std::nullopt);
  while (Clock::now() < end) {
    try {
      detail::Child child = detail::spawn_shell(cmd);
      const detail::Captured captured = child.wait(std::chrono::seconds(10));
      const bool ok = !captured.timed_out && WIFEXITED(captured.status) &&
                      WEXITSTATUS(captured.status) == 0 && captured.out == options.expected;
      ++(ok ? tally.runs : tally.failures);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bare_spawn: %s\n", e.what());
      ++tally.failures;
    }
  }
  return tally;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "bare_spawn: %s\nusage: bare_spawn [--threads N] [--seconds T] [--command TEXT "
               "--expect OUTPUT]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  static const option longs[] = {{"threads", required_argument, nullptr, 't'},
                                 {"seconds", required_argument, nullptr, 's'},
                                 {"command", required_argument, nullptr, 'c'},
                                 {"expect", required_argument, nullptr, 'e'},
                                 {nullptr, 0, nullptr, 0}};
  for (int c; (c = ::getopt_long(argc, argv, "t:s:c:e:", longs, nullptr)) != -1;) {
    char* end = nullptr;
    switch (c) {
      case 't':
        o.threads = static_cast<int>(std::strtol(optarg, &end, 10));
        if (*end != '\0' || o.threads < 1 || o.threads > 1024) usage("bad --threads");
        break;
      case 's':
        o.seconds = std::strtod(optarg, &end);
        if (*end != '\0' || !(o.seconds > 0) || o.seconds > 3600) usage("bad --seconds");
        break;
      case 'c':
        o.command = optarg;
        break;
      case 'e':
        o.expected = optarg;
        break;
      default:
        usage("unknown option");
    }
  }
  if (optind != argc) usage("unexpected argument");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
  std::vector<Tally> tallies(static_cast<size_t>(options.threads));
  std::vector<std::thread> threads;
  for (int i = 0; i < options.threads; ++i) {
    threads.emplace_back([&, i] { tallies[static_cast<size_t>(i)] = spawn_loop(options, end); });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Tally total;
  for (const Tally& t : tallies) {
    total.runs += t.runs;
    total.failures += t.failures;
  }
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const double cpu_us = (self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1e6 +
                        self.ru_utime.tv_usec + self.ru_stime.tv_usec;
  const long all_runs = total.runs + total.failures;
  std::printf(
      "threads=%d seconds=%.2f runs=%ld failures=%ld runs_per_second=%.1f cpu_us_per_run=%.1f\n",
      options.threads, elapsed, total.runs, total.failures,
      static_cast<double>(total.runs) / elapsed, all_runs > 0 ? cpu_us / all_runs : 0.0);
  return total.failures == 0 ? 0 : 1;
}
