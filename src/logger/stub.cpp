// Placeholder definitions so that callers link while the module is written.
#include "logger/logger.h"

namespace qorin::logger {

namespace {
// Each thread keeps its own correlation ID, empty until that thread sets one.
thread_local std::optional<std::string> t_correlation_id;
}

std::optional<std::string> get_correlation_id() { return t_correlation_id; }

void set_correlation_id(std::optional<std::string_view> cid) {
  if (cid) {
    // The view's characters are copied into an owned string, so the caller's buffer need not
    // outlive the call.
    t_correlation_id.emplace(*cid);
  } else {
    t_correlation_id.reset();
  }
}

void write_audit(const AuditRecord&) noexcept {}

spdlog::logger& setup_logging(const config::Config&) { return log::logger(); }

void reopen_logs() {}

void log_exception(log::Level level, std::string_view message, std::exception_ptr) {
  // Only the message is logged at the given level; the exception itself is ignored.
  log::logger().log(log::to_spdlog(level), message);
}

}  // namespace qorin::logger
