// Access to the application logger "qorin" from any module, before or after
// the logging set-up. Until the set-up attaches its sinks, records of level
// WARNING and above go to standard error as bare messages.
//
//   qorin::log::info("Pulled image {}", quoted(image));
//   qorin::log::warning("Something odd: {}", why);
//
// Levels and their numbers: TRACE 5, DEBUG 10, INFO 20, WARNING 30,
// ERROR 40, CRITICAL 50. TRACE maps to spdlog's trace level.
//
// Thread-safe: records are written whole, one at a time, from any thread.
#pragma once

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string_view>

namespace qorin::log {

inline constexpr std::string_view LOGGER_NAME = "qorin";

enum class Level : int { Trace = 5, Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);
// The level of one of the names above, exactly as written there (so "WARN",
// "FATAL" and "warning" are not names), or nullopt.
std::optional<Level> level_from_name(std::string_view name);
spdlog::level::level_enum to_spdlog(Level level);
// spdlog's "off" has no level of ours and gives Critical.
Level from_spdlog(spdlog::level::level_enum level);

// The logger "qorin"; created on first use, never destroyed (threads still
// logging at exit never meet a destroyed logger). Also registered with
// spdlog, so spdlog::get("qorin") returns it. Its initial level is WARNING.
// Its one and only sink is sinks(); never change logger().sinks() itself,
// which spdlog reads without a lock while logging.
spdlog::logger& logger();

// The logger's sink: a distribution sink whose add_sink, remove_sink and
// set_sinks are thread-safe against logging, and which passes each record,
// whole and one at a time, to every sink it holds whose level admits it.
// Until the set-up changes it, it holds fallback_sink() only. The set-up
// attaches its sinks with add_sink and then detaches the fallback with
// remove_sink(fallback_sink()), which leaves any CaptureLog attached. Set the
// pattern or formatter on each sink, never on this one or on the logger:
// that would overwrite the formatter of every sink held here.
spdlog::sinks::dist_sink_mt& sinks();

// The pre-set-up sink: standard error, level WARNING, the bare message.
std::shared_ptr<spdlog::sinks::sink> fallback_sink();

template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
  logger().log(spdlog::level::trace, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  logger().log(spdlog::level::debug, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  logger().log(spdlog::level::info, f, std::forward<Args>(args)...);
}
template <class... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
  logger().log(spdlog::level::warn, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  logger().log(spdlog::level::err, f, std::forward<Args>(args)...);
}
template <class... Args>
void critical(fmt::format_string<Args...> f, Args&&... args) {
  logger().log(spdlog::level::critical, f, std::forward<Args>(args)...);
}

}  // namespace qorin::log
