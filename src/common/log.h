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

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace qorin::log {

inline constexpr std::string_view LOGGER_NAME = "qorin";

enum class Level : int {
  Trace = 5,
  Debug = 10,
  Info = 20,
  Warning = 30,
  Error = 40,
  Critical = 50
};

// "TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);
// The level of one of the names above, exactly as written there (so "WARN",
// "FATAL" and "warning" are not names), or nullopt.
std::optional<Level> level_from_name(std::string_view name);

// The level words of the settings (LogLevel, AppLog's level): the names above
// lower-cased, and "warn" beside "warning". Callers lower-case (ASCII) first.
struct LevelWord {
  std::string_view word;
  Level level;
};
inline constexpr std::array<LevelWord, 7> LEVEL_WORDS = {{
    {"trace", Level::Trace},
    {"debug", Level::Debug},
    {"info", Level::Info},
    {"warn", Level::Warning},
    {"warning", Level::Warning},
    {"error", Level::Error},
    {"critical", Level::Critical},
}};
// The level of one of LEVEL_WORDS, exactly as written there, or nullopt.
std::optional<Level> level_from_word(std::string_view word);

spdlog::level::level_enum to_spdlog(Level level);
// spdlog's "off" has no level of ours and gives Critical.
Level from_spdlog(spdlog::level::level_enum level);

// The logger "qorin"; created on first use, never destroyed (threads still
// logging at exit never meet a destroyed logger). Also registered with
// spdlog, so spdlog::get("qorin") returns it. Its initial level is WARNING.
// Its one and only sink is sinks(); never change logger().sinks() itself,
// which spdlog reads without a lock while logging.
spdlog::logger& logger();

// The logger's sink: hands each record to every sink it holds whose level
// admits it. The list is a snapshot replaced whole by add_sink, remove_sink
// and set_sinks, so a logging thread takes no lock shared with the others:
// each held sink formats its line without a lock and takes only its own lock
// for the write, and one slow sink does not hold up the formatting of every
// thread. Held sinks must therefore be thread-safe themselves (the *_mt sinks,
// or a sink with its own lock).
class DistSink final : public spdlog::sinks::sink {
 public:
  using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

  DistSink();
  void add_sink(SinkPtr sink);
  // Removes every entry that is this sink; no effect when it is not held.
  void remove_sink(const SinkPtr& sink);
  void set_sinks(std::vector<SinkPtr> sinks);
  // The sinks held at this moment, in the order they were added.
  std::vector<SinkPtr> list() const;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  // Each held sink keeps its own format: setting one here would overwrite the
  // format of every sink, so these do nothing.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  using List = std::vector<SinkPtr>;
  std::mutex change_mu_;                           // serialises changes of the list
  std::atomic<std::shared_ptr<const List>> list_;  // read without change_mu_
};

// Until the set-up changes it, it holds fallback_sink() only. The set-up
// attaches its sinks with add_sink and then detaches the fallback with
// remove_sink(fallback_sink()), which leaves any CaptureLog attached. Set the
// pattern or formatter on each sink, never on the logger: that would
// overwrite the formatter of every sink held here.
DistSink& sinks();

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
