/*
 * Builds the shared "qorin" logger on first use and registers it with spdlog under LOGGER_NAME.
 * Its only sink is a DistSink that starts out holding a standard-error fallback at WARNING.
 * parts() creates this set once in a leaked static, and logger(), sinks() and fallback_sink() hand
 * out pieces of it. DistSink replaces its whole list under a mutex, while log() and flush() read a
 * snapshot without taking that mutex. The level functions convert between the names, the settings'
 * words, our Level and spdlog's levels.
 */
#include "common/log.h"

#include <spdlog/sinks/stdout_sinks.h>

namespace qorin::log {

namespace {

struct LoggerParts {
  std::shared_ptr<DistSink> dist;
  std::shared_ptr<spdlog::sinks::sink> fallback;
  std::shared_ptr<spdlog::logger> logger;
};

LoggerParts make_parts() {
  LoggerParts parts;
  parts.fallback = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // The fallback keeps its own WARNING level, so lowering the logger's level later still sends
  // only warnings and worse to standard error.
  parts.fallback->set_level(spdlog::level::warn);
  parts.fallback->set_pattern("%v");
  parts.dist = std::make_shared<DistSink>();
  parts.dist->add_sink(parts.fallback);
  parts.logger = std::make_shared<spdlog::logger>(std::string(LOGGER_NAME), parts.dist);
  // Records below the logger's level are dropped before they are formatted,
  // so the level, not the fallback's, keeps DEBUG calls cheap.
  parts.logger->set_level(spdlog::level::warn);
  // Someone may have registered the name first; ours is the one that counts.
  spdlog::drop(std::string(LOGGER_NAME));
  spdlog::register_logger(parts.logger);
  return parts;
}

// Leaked on purpose: a thread that logs while the process exits must never
// meet a destroyed logger or sink.
const LoggerParts& parts() {
  // A function-local static is initialised exactly once, even when several threads make their
  // first call together.
  static const LoggerParts* const p = new LoggerParts(make_parts());
  return *p;
}

}  // namespace

DistSink::DistSink() : list_(std::make_shared<const List>()) {
  // Every record reaches log(); each held sink applies its own level.
  set_level(spdlog::level::trace);
}

void DistSink::add_sink(SinkPtr sink) {
  std::lock_guard lock(change_mu_);
  // Copy-on-write: the copy is filled and then published whole, so a log() already looping over
  // the old snapshot keeps that list alive. The mutex stops two concurrent changes from copying
  // the same old list, which would lose one of them.
  auto next = std::make_shared<List>(*list_.load());
  next->push_back(std::move(sink));
  list_.store(std::move(next));
}

void DistSink::remove_sink(const SinkPtr& sink) {
  std::lock_guard lock(change_mu_);
  auto next = std::make_shared<List>(*list_.load());
  // Erases every pointer equal to `sink`, so a sink added twice is removed entirely.
  std::erase(*next, sink);
  list_.store(std::move(next));
}

void DistSink::set_sinks(std::vector<SinkPtr> sinks) {
  std::lock_guard lock(change_mu_);
  list_.store(std::make_shared<const List>(std::move(sinks)));
}

std::vector<DistSink::SinkPtr> DistSink::list() const { return *list_.load(); }

void DistSink::log(const spdlog::details::log_msg& msg) {
  // A sink removed after this load may still receive this record, because the loop runs over the
  // old snapshot.
  const auto held = list_.load();
  for (const auto& sink : *held) {
    if (sink->should_log(msg.level)) sink->log(msg);
  }
}

void DistSink::flush() {
  const auto held = list_.load();
  for (const auto& sink : *held) sink->flush();
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
    case Level::Critical:
      return "CRITICAL";
  }
  // Reached only by a value outside the enumerators, such as static_cast<Level>(25).
  return "CRITICAL";
}

std::optional<Level> level_from_name(std::string_view name) {
  for (Level l :
       {Level::Trace, Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Critical}) {
    if (level_name(l) == name) return l;
  }
  return std::nullopt;
}

std::optional<Level> level_from_word(std::string_view word) {
  for (const LevelWord& entry : LEVEL_WORDS) {
    if (entry.word == word) return entry.level;
  }
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warning:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Critical:
      return spdlog::level::critical;
  }
  return spdlog::level::critical;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warning;
    case spdlog::level::err:
      return Level::Error;
    // Besides off, any value outside spdlog's named levels also lands here.
    default:
      return Level::Critical;
  }
}

// The first call of any of these three accessors creates the whole set through parts().
spdlog::logger& logger() { return *parts().logger; }

DistSink& sinks() { return *parts().dist; }

std::shared_ptr<spdlog::sinks::sink> fallback_sink() { return parts().fallback; }

}  // namespace qorin::log
