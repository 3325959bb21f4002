// The per-thread state that records carry: the correlation ID and, during a
// log_exception call, the exception's text; and beside the correlation ID
// the request's user, which records do not carry.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "logger/logger_internal.h"

namespace qorin::logger {

namespace {

thread_local std::optional<std::string> t_correlation_id;
thread_local std::optional<std::string> t_request_user;
thread_local const std::string* t_exception_text = nullptr;

// Sets or clears one of the thread's request texts.
void store(std::optional<std::string>& slot, std::optional<std::string_view> text) {
  if (text) {
    slot.emplace(*text);
  } else {
    slot.reset();
  }
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  std::string text = status == 0 && out ? std::string(out.get()) : std::string(name);
  // std::throw_with_nested wraps the thrown type in a library class; the
  // reader wants the type that was thrown.
  constexpr std::string_view NESTED = "std::_Nested_exception<";
  if (text.starts_with(NESTED) && text.ends_with('>')) {
    text = text.substr(NESTED.size(), text.size() - NESTED.size() - 1);
  }
  return text;
}

// "<type>: <message>" of the exception held by `error`, then the same for
// the exception nested in it, and so on.
void append_exception_lines(std::string& out, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out += demangled(typeid(e).name());
    out += ": ";
    out += e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      out += "\nCaused by: ";
      append_exception_lines(out, std::current_exception());
    }
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    out += type ? demangled(type->name()) : std::string("unknown exception");
    out += ": (not a std::exception)";
  }
}

}  // namespace

std::optional<std::string> get_correlation_id() { return t_correlation_id; }

void set_correlation_id(std::optional<std::string_view> cid) { store(t_correlation_id, cid); }

std::optional<std::string> get_request_user() { return t_request_user; }

void set_request_user(std::optional<std::string_view> user) { store(t_request_user, user); }

void log_exception(log::Level level, std::string_view message, std::exception_ptr error) {
  spdlog::logger& logger = log::logger();
  const spdlog::level::level_enum lvl = log::to_spdlog(level);
  // Building the text costs a rethrow: only for a record that is written.
  if (!logger.should_log(lvl)) return;
  if (!error) {
    logger.log(lvl, message);
    return;
  }
  const std::string text = detail::exception_text(error);
  // The sinks run on this thread, inside the log call, and read the text
  // from here; it is cleared before the call returns, also by a throw.
  struct Reset {
    ~Reset() { t_exception_text = nullptr; }
  } reset;
  t_exception_text = &text;
  logger.log(lvl, message);
}

namespace detail {

const std::string* current_correlation_id() {
  return t_correlation_id ? &*t_correlation_id : nullptr;
}

const std::string* current_exception_text() { return t_exception_text; }

std::string exception_text(const std::exception_ptr& error) {
  std::string out;
  if (error) append_exception_lines(out, error);
  return out;
}

Record record_of(const spdlog::details::log_msg& msg) {
  Record r;
  r.time = msg.time;
  r.level_name = log::level_name(log::from_spdlog(msg.level));
  r.logger_name = std::string_view(msg.logger_name.data(), msg.logger_name.size());
  r.message = std::string_view(msg.payload.data(), msg.payload.size());
  if (const std::string* cid = current_correlation_id()) r.correlation_id = *cid;
  if (const std::string* text = current_exception_text()) r.exception = *text;
  return r;
}

}  // namespace detail

}  // namespace qorin::logger
