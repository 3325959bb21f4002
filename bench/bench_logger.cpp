// Cost of one application-log line (JSON, with a correlation ID) and of one
// audit line, each written to /dev/null so that the figure is formatting
// plus the system calls, not the disk.
#include <benchmark/benchmark.h>

#include "logger/logger_internal.h"

namespace {

namespace logger = qorin::logger;
namespace log = qorin::log;

void setup_to_dev_null() {
  logger::detail::setup_logging(
      {.app_log = "/dev/null info json", .log_level = "warn", .audit_log = "/dev/null"});
}

logger::AuditRecord sample_record() {
  return {.source = "192.0.2.17",
          .user = "deploy-bot",
          .alias = "restart-service",
          .duration_ms = 1234,
          .status = 200,
          .app_code = "ok",
          .correlation_id = "4f0c1a52-8d2e-4b7a-9c3f-1e2d3c4b5a69",
          .exit_code = 0,
          .pid = 48213};
}

// One record through the logger "qorin" into the JSON file sink: the
// correlation ID read, the line formatted, one write(2).
void BM_JsonLogLine(benchmark::State& state) {
  setup_to_dev_null();
  logger::set_correlation_id("4f0c1a52-8d2e-4b7a-9c3f-1e2d3c4b5a69");
  for (auto _ : state) {
    log::info("Running alias {} for user {} (exit code {})", "restart-service", "deploy-bot", 0);
  }
  logger::set_correlation_id(std::nullopt);
  logger::detail::reset_logging();
}
BENCHMARK(BM_JsonLogLine);

// The formatting part of the above alone.
void BM_JsonFormatOnly(benchmark::State& state) {
  logger::detail::Record record;
  record.time = std::chrono::system_clock::now();
  record.level_name = "INFO";
  record.logger_name = "qorin";
  record.message = "Running alias restart-service for user deploy-bot (exit code 0)";
  record.correlation_id = "4f0c1a52-8d2e-4b7a-9c3f-1e2d3c4b5a69";
  const logger::detail::JsonFormatter formatter;
  for (auto _ : state) {
    spdlog::memory_buf_t out;
    formatter.format(record, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonFormatOnly);

// One audit line: built, then the file opened, appended to and closed.
void BM_AuditLine(benchmark::State& state) {
  setup_to_dev_null();
  const logger::AuditRecord rec = sample_record();
  for (auto _ : state) logger::write_audit(rec);
  logger::detail::reset_logging();
}
BENCHMARK(BM_AuditLine);

// Building the audit line alone.
void BM_AuditLineBuild(benchmark::State& state) {
  const logger::AuditRecord rec = sample_record();
  for (auto _ : state) {
    std::string line = logger::detail::audit_line(rec, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_AuditLineBuild);

}  // namespace
