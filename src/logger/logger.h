// Logging and audit: the calling thread's correlation ID, the application
// log's destinations and line formats, the audit log and log reopening.
//
//   logger::setup_logging(config::config());      // once, at start-up, one thread
//   logger::set_correlation_id(request_id);       // when a request begins
//   log::info("Running {}", alias);                // line carries the request's ID
//   logger::write_audit({.source = peer, .user = user, ... , .exit_code = 3});
//   logger::set_correlation_id(std::nullopt);     // when it ends
//   logger::reopen_logs();                        // SIGHUP, after a rotation
//
// Every module logs through the logger "qorin" of common/log.h; this module
// only attaches the sinks that give its lines their shape and destination.
//
// Application-log lines, one per record, ending with a line feed:
//   JSON:    {"timestamp": "2026-01-02T03:04:05.678Z", "level": "info",
//            "logger": "qorin", "message": "...", "correlation_id": "...",
//            "exception": "..."}   (one line; non-ASCII as \u escapes)
//   plain:   2026-01-02T03:04:05.678Z INFO qorin message [cid=...]
//   console: I message [cid=...]
//            (control characters in the message as \n, \r, \t or \xNN)
// Audit lines:
//   <time> src=.. cid=.. user=.. alias=.. status=.. code=.. duration=Nms
//   [exitcode=..] [pid=..] [containerid=..] [imageid=..]
// where a value holding "%", white space, a control character or bytes that
// are not UTF-8 is percent-encoded byte by byte ("%25", "%20", "%0A"), so a
// record is always one line of blank-separated key=value fields.
//
// A write that fails (a full disk; a file-size limit, with SIGXFSZ ignored,
// where the write fails with EFBIG) loses its line only. Lines stay whole:
// after a write that stopped inside a line, the next line to that file
// starts on a new one; and a line that would cross the file-size limit in
// force when the logs were set up or reopened is not begun at all.
//
// Thread contract: setup_logging runs once, on the main thread, before any
// other thread exists, and starts no thread. Everything else may be called
// from any thread at once.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/log.h"

namespace qorin::config {
class Config;
}

namespace qorin::logger {

// The level below DEBUG, named "TRACE" (number 5).
inline constexpr log::Level TRACE = log::Level::Trace;

// The calling thread's correlation ID: the ID of the request it serves, or
// nullopt when it has none (never set, or cleared).
std::optional<std::string> get_correlation_id();
// Stores `cid` as the calling thread's correlation ID; nullopt clears it.
// Every record the thread logs afterwards carries it (an empty ID counts as
// none in the log lines).
void set_correlation_id(std::optional<std::string_view> cid);

// The user of the request the calling thread serves, once it is
// authenticated (the audit line's user), or nullopt (never set, or
// cleared). Log records do not carry it; a run reads it so that what it
// leaves behind is counted in its client's share.
std::optional<std::string> get_request_user();
// Stores `user` as the calling thread's request user; nullopt clears it.
void set_request_user(std::optional<std::string_view> user);

// "-" in an audit line: the field applies to the request but its value is
// not known.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
inline constexpr Unknown UNKNOWN{};

// A run field given as a number: absent (std::nullopt: the field does not
// apply and is left out of the line), UNKNOWN ("-") or a value.
using AuditNumber = std::optional<std::variant<Unknown, int64_t>>;
// A run field given as text: absent, or a text ("-" when unknown).
using AuditText = std::optional<std::string>;

// The values of one audit line. The seven leading fields are always written;
// texts that are unknown are "-".
struct AuditRecord {
  // Every member has an initializer, so designated initializers may leave
  // any of them out without a warning.
  std::string source{};     // client address
  std::string user{};       // authenticated user's ID
  std::string alias{};      // alias the request named
  int64_t duration_ms = 0;  // from the start of the request to the audit call
  int status = 0;           // HTTP status of the response
  std::string app_code{};   // the request's outcome code
  std::string correlation_id{};
  AuditNumber exit_code{};   // exit code of the run
  AuditNumber pid{};         // process ID of a process run
  AuditText container_id{};  // short container ID of a container run
  AuditText image_id{};      // short image ID of a container run
};

// Writes one audit line for `rec`, stamped with the current UTC time, to the
// audit target that setup_logging chose: appended to the audit file (opened
// and closed for this one line, so a rotated file needs no reopening), or to
// standard output or standard error. Does nothing before setup_logging and
// when auditing is off. Lines of concurrent calls never mix. A failure to
// write is dropped without a message: the request must not suffer for it.
void write_audit(const AuditRecord& rec) noexcept;

// Configures the application log from the settings AppLog, LogLevel and
// AuditLog of `cfg`: replaces the sinks that an earlier call or the
// pre-set-up fallback attached (a CaptureLog stays attached), sets the
// logger's level, attaches the AppLog sink (a file, appended, parent folders
// created; or "/dev/stdout" / "/dev/stderr"), fixes the audit target and, when
// neither log goes to a standard stream and standard output is a terminal,
// adds a short console sink on standard output at the LogLevel level. A file
// or folder that cannot be made is reported on standard error
// ("WARNING: cannot open AppLog ...", "WARNING: cannot create AuditLog
// directory for ...") and never fails the call: the log goes to standard
// error instead, or auditing is switched off. Returns the logger "qorin".
spdlog::logger& setup_logging(const config::Config& cfg);

// Reopens the application log file at its path, for use after a rotation
// tool moved it away: the new file is opened first and the sink switches to
// it only when that worked; lines logged meanwhile go whole into the old or
// the new file. A failure prints "WARNING: failed to reopen log file: " and
// the reason on standard error, and the sink keeps its old file until a
// later call succeeds. Standard streams and the audit log are untouched.
// Never fails. Takes locks and allocates: call it from the main loop or a
// request thread, never from inside a signal handler.
void reopen_logs();

// Logs `message` at `level` with the text of `error` (its type and message,
// and those of the exceptions nested in it) as the record's exception text:
// the member "exception" of a JSON line, the lines after the message in a
// plain one. For use in a catch block: the default is the exception being
// handled.
void log_exception(log::Level level, std::string_view message,
                   std::exception_ptr error = std::current_exception());

}  // namespace qorin::logger
