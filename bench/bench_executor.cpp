// Runs per second of `echo hi` through execute_alias, beside a bare spawn
// loop of the same command in the same program (posix_spawn of /bin/sh -c,
// standard output and standard error on pipes, read to their end, waitpid),
// at 1 and 8 threads. The closing lines give the ratio of the two at each
// thread count: what the engine's own work (alias lookup, parameter check,
// SharedDir check, environment, process group, time-limit watch) costs on
// top of starting the shell.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "alias_setup.h"
#include "config/config.h"
#include "executor/executor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* COMMAND = "echo hi";

void bare_spawn() {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                        const_cast<char*>(COMMAND), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) != 0) {
    throw std::runtime_error("posix_spawn");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  std::string captured[2];
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        captured[i].append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status;
  ::waitpid(pid, &status, 0);
  if (captured[0] != "hi\n") throw std::runtime_error("bare spawn: unexpected output");
}

void BM_BareSpawn(benchmark::State& state) {
  for (auto _ : state) bare_spawn();
  state.SetItemsProcessed(state.iterations());
}

void BM_ExecuteAlias(benchmark::State& state) {
  auto& executor = qorin::executor::executor();
  for (auto _ : state) {
    qorin::executor::ExecutionResult r = executor.execute_alias("echo");
    if (!r.success || r.stdout_text != "hi\n") {
      state.SkipWithError(r.error.value_or("unexpected output").c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A shared machine makes single runs of a process benchmark noisy: the
// figures compared are the medians of five.
BENCHMARK(BM_BareSpawn)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ExecuteAlias)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Prints the usual table, then the two rates (medians when repeated) and
// their ratio per thread count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!single && run.aggregate_name != "median") continue;
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      const bool engine = run.run_name.function_name == "BM_ExecuteAlias";
      (engine ? engine_ : bare_)[run.threads] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [threads, bare] : bare_) {
      auto it = engine_.find(threads);
      if (it == engine_.end() || bare <= 0) continue;
      std::printf("%d thread(s): execute_alias %.0f runs/s, bare spawn %.0f runs/s, ratio %.3f\n",
                  threads, it->second, bare, it->second / bare);
    }
  }

 private:
  std::map<int, double> bare_;
  std::map<int, double> engine_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the two loops take turns, so a change in the machine's
  // load during the run weighs on both alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const qorin::bench::AliasSetup setup(
      "executor", std::string("echo:\n  type: process\n  mode: inline\n  command: ") + COMMAND +
                      "\n  output:\n    single_value:\n      source: '%stdOut'\n"
                      "      content-type: text/plain\n");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
