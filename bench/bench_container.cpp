// A container run of `true` through execute_alias, beside the same engine
// calls made directly with the client (create, start and inspect, wait,
// both log streams, forced removal), one run at a time. The closing line
// gives the ratio of the two rates: what the execution engine's own work
// (alias lookup, parameter check, SharedDir check, rendering, the time-limit
// wait, stream decoding) costs on top of the engine's.
//
// The engine is the one of the standard Docker client environment
// (DOCKER_HOST), or the test harness's private one when QORIN_TEST_DOCKER_ENV
// names its address file (scripts/test-docker-up). The image is
// QORIN_BENCH_IMAGE, else the harness's image, else "busybox:latest"; it must
// be present in the engine and hold `true`. Without a reachable engine or
// without the image the program says so and exits successfully.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "alias_setup.h"
#include "config/config.h"
#include "engine/engine.h"
#include "executor/executor.h"

namespace {

namespace fs = std::filesystem;
namespace engine = qorin::engine;

std::shared_ptr<engine::DockerClient> g_client;
std::string g_image;

// KEY=VALUE lines of the harness's address file.
std::map<std::string, std::string> read_env_file(const char* path) {
  std::map<std::string, std::string> vars;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

void direct_calls() {
  engine::ContainerHandle c =
      g_client->container_run({.image = g_image, .cmd = std::vector<std::string>{"true"}});
  try {
    const engine::WaitResult done = g_client->container_wait(c.id);
    if (done.status_code != 0) throw std::runtime_error("`true` did not exit with 0");
    (void)g_client->container_logs(c.id, engine::LogStream::Stdout, size_t{16} << 20);
    (void)g_client->container_logs(c.id, engine::LogStream::Stderr, size_t{16} << 20);
  } catch (...) {
    g_client->container_remove(c.id);
    throw;
  }
  g_client->container_remove(c.id);
}

void BM_DirectCalls(benchmark::State& state) {
  for (auto _ : state) {
    try {
      direct_calls();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ExecuteAlias(benchmark::State& state) {
  auto& executor = qorin::executor::executor();
  for (auto _ : state) {
    qorin::executor::ExecutionResult r = executor.execute_alias("true-run");
    if (!r.success || r.returncode != 0) {
      state.SkipWithError(r.error.value_or("unexpected exit code").c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DirectCalls)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_ExecuteAlias)->UseRealTime()->MinTime(5.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      (run.run_name.function_name == "BM_ExecuteAlias" ? alias_ : direct_) = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (alias_ > 0 && direct_ > 0) {
      std::printf(
          "container run of `true`: execute_alias %.2f runs/s, direct client calls %.2f "
          "runs/s, ratio %.3f\n",
          alias_, direct_, alias_ / direct_);
    }
  }

 private:
  double alias_ = 0;
  double direct_ = 0;
};

// The reason the benchmark cannot run here, or empty text.
std::string find_engine() {
  if (const char* file = std::getenv("QORIN_TEST_DOCKER_ENV"); file && *file) {
    auto vars = read_env_file(file);
    if (!vars["QORIN_TEST_DOCKER_HOST"].empty()) {
      ::setenv("DOCKER_HOST", vars["QORIN_TEST_DOCKER_HOST"].c_str(), 1);
      g_image = vars["QORIN_TEST_IMAGE"];
    }
  }
  if (const char* image = std::getenv("QORIN_BENCH_IMAGE"); image && *image) g_image = image;
  if (g_image.empty()) g_image = "busybox:latest";
  try {
    g_client = engine::DockerClient::from_env();
    g_client->ping();
  } catch (const engine::DockerError& e) {
    return std::string("no Docker Engine reachable: ") + e.what();
  }
  try {
    g_client->image_inspect(g_image);
  } catch (const engine::DockerError& e) {
    return "the engine lacks the image '" + g_image + "': " + e.what();
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (const std::string why = find_engine(); !why.empty()) {
    std::printf("bench_container: skipped: %s\n", why.c_str());
    return 0;
  }
  const qorin::bench::AliasSetup setup(
      "container",
      std::string("true-run:\n  type: container\n  mode: inline\n  image: '") + g_image +
          "'\n  command: 'true'\n  output:\n    single_value:\n      source: '%stdOut'\n"
          "      content-type: text/plain\n");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
