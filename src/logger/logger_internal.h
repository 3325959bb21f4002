// The logger module's own parts, shared by its source files and its tests:
// level tables, the record the formatters read, the two line formatters, the
// sinks, the audit line and the set-up from plain setting texts.
#pragma once

#include <spdlog/sinks/sink.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/log.h"
#include "logger/logger.h"

namespace qorin::logger::detail {

// ---- Levels ----

// A setting's level word, lower-cased (ASCII) and looked up in
// log::LEVEL_WORDS; WARNING for a word outside it.
log::Level level_of_setting(std::string_view word);
// The one-letter form of a level name: its first letter ("W" for WARNING);
// empty stays empty.
std::string_view abbreviate_level(std::string_view level_name);

// ---- Records ----

// One application-log record as the formatters read it. Views point into
// the spdlog message and the logging thread's state, so a Record lives only
// while the record is being written.
struct Record {
  std::chrono::system_clock::time_point time;
  std::string_view level_name;   // "INFO"
  std::string_view logger_name;  // "qorin"
  std::string_view message;
  // The logging thread's correlation ID; none and empty text both mean none.
  std::optional<std::string_view> correlation_id;
  // Exception text handed in by log_exception, or none.
  std::optional<std::string_view> exception;
};

// The record of an spdlog message, stamped with the calling thread's
// correlation ID and pending exception text. Must run on the thread that
// logged: sinks of a synchronous logger do.
Record record_of(const spdlog::details::log_msg& msg);

// The calling thread's correlation ID, without a copy; nullptr for none.
const std::string* current_correlation_id();

// The exception text of the record being logged on this thread, or nullptr.
// Set by log_exception around its one log call.
const std::string* current_exception_text();

// The text of an exception: "<type>: <message>", then one such line per
// exception nested in it, each introduced by "Caused by: ".
std::string exception_text(const std::exception_ptr& error);

// ---- Formatters ----

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC: always 24 characters; the microseconds
// are cut, never rounded into the next millisecond.
void append_timestamp(spdlog::memory_buf_t& out, std::chrono::system_clock::time_point time);
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Shapes a record into one line, without the line end. Stateless:
// thread-safe.
class LineFormatter {
 public:
  virtual ~LineFormatter() = default;
  virtual void format(const Record& record, spdlog::memory_buf_t& out) const = 0;
  std::string format(const Record& record) const;
};

// {"timestamp": ..., "level": ..., "logger": ..., "message": ...
//  [, "correlation_id": ...] [, "exception": ...]}; everything outside
// printable ASCII escaped with lower-case hex (pairs above U+FFFF), bytes
// that are not UTF-8 as U+FFFD: one line whatever the record holds.
class JsonFormatter final : public LineFormatter {
 public:
  using LineFormatter::format;
  void format(const Record& record, spdlog::memory_buf_t& out) const override;
};

// "[time ]LEVEL[ name] message", then a line feed and the exception text when
// the record has one, then " [cid=ID]" when it has a correlation ID. In the
// message, C0 controls and DEL are written as \n, \r, \t or \xNN, so it never
// breaks its line; other texts are written as they are. Bytes that are not
// UTF-8 become U+FFFD everywhere.
class PlainFormatter final : public LineFormatter {
 public:
  struct Options {
    bool include_timestamp = true;
    bool include_name = true;
    bool abbreviate_level = false;  // one letter: the console's form
  };
  PlainFormatter() : PlainFormatter(Options{}) {}
  explicit PlainFormatter(Options options) : options_(options) {}
  using LineFormatter::format;
  void format(const Record& record, spdlog::memory_buf_t& out) const override;

 private:
  const Options options_;
};

// ---- Sinks ----

// Writes `data` whole to `fd`, retrying after EINTR and short writes.
// Returns 0 or the errno of the failed write; `written`, when given, gets
// the number of bytes that did reach the file.
int write_all(int fd, std::string_view data, size_t* written = nullptr);
// write_all for a descriptor that may be a pipe or socket whose reader has
// gone (standard output or error): the write fails with EPIPE instead of
// raising SIGPIPE, which would end the process, and the write's SIGPIPE is
// not left pending (unless the caller had SIGPIPE blocked already, when it
// stays pending as it would have anyway). The calling thread's signal mask
// is restored before it returns.
int write_all_to_stream(int fd, std::string_view data, size_t* written = nullptr);

// Looks at the process's file-size limit (RLIMIT_FSIZE) once, for every
// WholeLines: set-up and reopening call it. A limit that appears later is
// only met by the torn-record rule below. Thread-safe.
void note_file_size_limit();

// Keeps the lines of one destination whole across failed writes. A write
// that stops inside a line (a full disk) leaves a torn record at the end of
// the file; the next line to that same file then starts with a line feed,
// so no record is ever glued onto the torn one. A line to another file (the
// path was rotated and reopened, a stream was redirected) starts as usual.
// Under a file-size limit (noted by note_file_size_limit) a line to a regular
// file that would cross the limit is not written at all and fails with
// EFBIG: the file keeps ending with a whole line.
// Not thread-safe: the owner serialises the writes.
class WholeLines {
 public:
  // Writes `line`, which ends with a line feed, to `fd` with write_all, or
  // with write_all_to_stream when `stream`. Returns 0 or the errno.
  int write(int fd, std::string_view line, bool stream = false);

 private:
  bool torn_ = false;  // the file below ends inside a line
  bool torn_file_known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// A sink that formats each record into one line on the logging thread, with
// no lock held, and then writes it under its own lock: lines of concurrent
// records never mix, and formatting never holds up another thread's write.
// Thread-safe. Its formatter is fixed at construction; spdlog patterns and
// formatters handed to it are ignored.
class LineSink : public spdlog::sinks::sink {
 public:
  explicit LineSink(std::unique_ptr<LineFormatter> formatter) : formatter_(std::move(formatter)) {}
  void log(const spdlog::details::log_msg& msg) final;
  void flush() override {}  // every line is written by the time log returns
  void set_pattern(const std::string&) final {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) final {}

 protected:
  virtual void write_line(std::string_view line) = 0;

 private:
  const std::unique_ptr<LineFormatter> formatter_;
};

// Lines to a descriptor that the sink does not own (1 or 2): whatever the
// descriptor refers to at the time of each write.
class StreamSink final : public LineSink {
 public:
  StreamSink(int fd, std::unique_ptr<LineFormatter> formatter)
      : LineSink(std::move(formatter)), fd_(fd) {}
  int fd() const { return fd_; }

 private:
  void write_line(std::string_view line) override;
  const int fd_;
  std::mutex mu_;     // serialises writes
  WholeLines lines_;  // guarded by mu_
};

// Lines appended to a file at a fixed absolute path, which reopen() opens
// again after a rotation.
class FileSink final : public LineSink {
 public:
  // Opens `path` for appending, creating it (mode 0666 less the umask).
  // nullptr and `error` set to the failure text when that fails.
  static std::shared_ptr<FileSink> open(const std::string& path,
                                        std::unique_ptr<LineFormatter> formatter,
                                        std::string& error);
  const std::string& path() const { return path_; }
  // Opens the path afresh and, only when that worked, switches to the new
  // file and closes the old one. Returns the failure text, or nullopt.
  // Concurrent calls run one after the other.
  std::optional<std::string> reopen();

  FileSink(std::string path, Fd fd, std::unique_ptr<LineFormatter> formatter)
      : LineSink(std::move(formatter)), path_(std::move(path)), fd_(std::move(fd)) {}

 private:
  void write_line(std::string_view line) override;
  const std::string path_;
  std::mutex reopen_mu_;  // one reopen at a time; taken before mu_
  std::mutex mu_;         // serialises writes and the switch of fd_
  Fd fd_;                 // guarded by mu_
  WholeLines lines_;      // guarded by mu_
};

// ---- Audit ----

// Where audit lines go: a standard stream (fd 1 or 2) or a file path.
struct AuditTarget {
  int fd = -1;  // >= 0: write to this descriptor
  std::string path;
};

// Replaces the audit target; nullptr switches auditing off.
void set_audit_target(std::shared_ptr<const AuditTarget> target);
std::shared_ptr<const AuditTarget> audit_target();

// Appends `value` with "%", white space, control characters (C0, DEL, C1)
// and bytes that are not UTF-8 percent-encoded byte by byte ("%25", "%0A").
void append_audit_value(std::string& out, std::string_view value);
// The audit line of `rec` at `time`, without the line end.
std::string audit_line(const AuditRecord& rec, std::chrono::system_clock::time_point time);

// ---- Set-up ----

// The three settings that the set-up reads, as texts; empty means the
// built-in default.
struct LogSettings {
  std::string app_log;    // "path [level] [format] ..."; default "/var/log/qorin/app.log"
  std::string log_level;  // default "warn"
  std::string audit_log;  // default "/var/log/qorin/audit.log"
};

// setup_logging on plain texts. `app_log` must hold a path token (the
// settings loader has refused an AppLog that does not).
spdlog::logger& setup_logging(const LogSettings& settings);

// The sinks that the last set-up attached, AppLog sink first.
std::vector<std::shared_ptr<LineSink>> installed_sinks();

// Undoes the set-up: its sinks detached, the pre-set-up fallback back,
// auditing off, the logger at WARNING. For tests, which set up many times.
void reset_logging();

}  // namespace qorin::logger::detail
