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

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string_view>

namespace qorin::log {

inline constexpr std::string_view LOGGER_NAME = "qorin";

enum class Level : int { Trace = 5, Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);
// The level of a name in upper case as above (also "WARN" and "FATAL"
// are not accepted), or nullopt.
std::optional<Level> level_from_name(std::string_view name);
spdlog::level::level_enum to_spdlog(Level level);
Level from_spdlog(spdlog::level::level_enum level);

// The logger "qorin"; created on first use, never destroyed.
spdlog::logger& logger();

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
