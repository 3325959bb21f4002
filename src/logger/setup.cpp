// Logging set-up from the settings, and reopening after a rotation.
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "config/config.h"
#include "logger/logger_internal.h"

namespace qorin::logger {

namespace {

constexpr std::string_view DEFAULT_APP_LOG = "/var/log/qorin/app.log";
constexpr std::string_view DEFAULT_AUDIT_LOG = "/var/log/qorin/audit.log";
constexpr std::string_view DEFAULT_LOG_LEVEL = "warn";
constexpr std::string_view STDOUT_PATH = "/dev/stdout";
constexpr std::string_view STDERR_PATH = "/dev/stderr";

// The sinks the last set-up attached, for reopen_logs: it must not read the
// distribution sink's own list, which changes under its lock only.
struct Installed {
  std::mutex mu;
  std::vector<std::shared_ptr<detail::LineSink>> sinks;  // guarded by mu
};

// Never destroyed, like the logger whose sinks it lists.
Installed& installed() {
  static Installed* const i = new Installed;
  return *i;
}

bool is_standard_stream(std::string_view path) {
  return path == STDOUT_PATH || path == STDERR_PATH;
}

// Straight to standard error, not through the logger: these report the
// logger's own destinations.
void print_warning(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)detail::write_all_to_stream(STDERR_FILENO, line);
}

// `path` made absolute against the current directory, with "." and ".."
// resolved and no trailing "/", the way the service has always named it.
std::filesystem::path absolute_path(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) p = std::filesystem::path(path);
  p = p.lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

// Creates the folder that holds `path`, with its missing parents; an
// existing folder is no error. Returns the failure text, or nullopt.
std::optional<std::string> make_parent_folder(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return failure_text(ec, folder.string());
  return std::nullopt;
}

std::unique_ptr<detail::LineFormatter> make_formatter(bool json) {
  if (json) return std::make_unique<detail::JsonFormatter>();
  return std::make_unique<detail::PlainFormatter>();
}

// The AppLog sink: a standard stream, the file at `path`, or standard error
// when the file cannot be made.
std::shared_ptr<detail::LineSink> make_app_log_sink(const std::string& path, bool json) {
  if (path == STDOUT_PATH)
    return std::make_shared<detail::StreamSink>(STDOUT_FILENO, make_formatter(json));
  if (path == STDERR_PATH)
    return std::make_shared<detail::StreamSink>(STDERR_FILENO, make_formatter(json));
  const std::filesystem::path absolute = absolute_path(path);
  std::optional<std::string> error = make_parent_folder(absolute);
  if (!error) {
    std::string open_error;
    if (auto sink = detail::FileSink::open(absolute.string(), make_formatter(json), open_error)) {
      return sink;
    }
    error = open_error;
  }
  print_warning("WARNING: cannot open AppLog " + path + ": " + *error);
  return std::make_shared<detail::StreamSink>(STDERR_FILENO, make_formatter(json));
}

// The audit target of an AuditLog value; nullptr (auditing off) when its
// folder cannot be made.
std::shared_ptr<const detail::AuditTarget> make_audit_target(const std::string& audit_log) {
  auto target = std::make_shared<detail::AuditTarget>();
  if (audit_log == STDOUT_PATH) {
    target->fd = STDOUT_FILENO;
  } else if (audit_log == STDERR_PATH) {
    target->fd = STDERR_FILENO;
  } else {
    if (std::optional<std::string> error = make_parent_folder(absolute_path(audit_log))) {
      print_warning("WARNING: cannot create AuditLog directory for " + audit_log + ": " + *error);
      return nullptr;
    }
    target->path = audit_log;
  }
  return target;
}

// A LogLevel word outside the table means WARNING. That keeps a start with
// a misspelt level going, but it must not pass without a word: the operator
// asked for another level and would otherwise never learn why it is not used.
void warn_of_unknown_level_word(const std::string& word) {
  if (log::level_from_word(ascii_lower(word))) return;
  std::string words;
  for (const log::LevelWord& entry : log::LEVEL_WORDS) {
    if (!words.empty()) words += ", ";
    words += entry.word;
  }
  log::warning("LogLevel {} is not a level ({}): {} is used instead", quoted(word), words,
               log::level_name(log::Level::Warning));
}

}  // namespace

namespace detail {

spdlog::logger& setup_logging(const LogSettings& settings) {
  spdlog::logger& logger = log::logger();
  note_file_size_limit();

  const std::string app_log =
      settings.app_log.empty() ? std::string(DEFAULT_APP_LOG) : settings.app_log;
  const config::AppLogSpec spec = config::_parse_app_log(app_log);
  // The settings loader refuses an AppLog without a path; the default stands
  // in should one get here all the same.
  const std::string path = spec.path.value_or(std::string(DEFAULT_APP_LOG));
  const std::string log_level =
      settings.log_level.empty() ? std::string(DEFAULT_LOG_LEVEL) : settings.log_level;
  const log::Level level = level_of_setting(spec.level.value_or(log_level));
  const bool json = ascii_lower(spec.format.value_or("json")) == "json";

  std::shared_ptr<LineSink> app_sink = make_app_log_sink(path, json);
  // The logger's level decides what this sink writes.
  app_sink->set_level(spdlog::level::trace);

  const std::string audit_log =
      settings.audit_log.empty() ? std::string(DEFAULT_AUDIT_LOG) : settings.audit_log;
  std::shared_ptr<const AuditTarget> audit = make_audit_target(audit_log);

  // A short copy of the log on an interactive terminal, unless one of the
  // logs already shows there. An AppLog that fell back to standard error
  // still counts as a file here.
  std::shared_ptr<LineSink> console;
  if (!is_standard_stream(path) && !is_standard_stream(audit_log) && ::isatty(STDOUT_FILENO)) {
    console = std::make_shared<StreamSink>(
        STDOUT_FILENO,
        std::make_unique<PlainFormatter>(PlainFormatter::Options{
            .include_timestamp = false, .include_name = false, .abbreviate_level = true}));
    console->set_level(log::to_spdlog(level_of_setting(log_level)));
  }

  // The new sinks go in before the old ones come out, so a record logged
  // meanwhile is never dropped. Records are not handed to any outer logger:
  // spdlog loggers have none.
  Installed& inst = installed();
  std::lock_guard lock(inst.mu);
  logger.set_level(log::to_spdlog(level));
  log::sinks().add_sink(app_sink);
  if (console) log::sinks().add_sink(console);
  for (const auto& old : inst.sinks) log::sinks().remove_sink(old);
  log::sinks().remove_sink(log::fallback_sink());
  inst.sinks = {app_sink};
  if (console) inst.sinks.push_back(console);
  set_audit_target(std::move(audit));
  warn_of_unknown_level_word(log_level);
  return logger;
}

std::vector<std::shared_ptr<LineSink>> installed_sinks() {
  Installed& inst = installed();
  std::lock_guard lock(inst.mu);
  return inst.sinks;
}

void reset_logging() {
  Installed& inst = installed();
  std::lock_guard lock(inst.mu);
  log::sinks().add_sink(log::fallback_sink());
  for (const auto& old : inst.sinks) log::sinks().remove_sink(old);
  inst.sinks.clear();
  set_audit_target(nullptr);
  log::logger().set_level(spdlog::level::warn);
}

}  // namespace detail

spdlog::logger& setup_logging(const config::Config& cfg) {
  return detail::setup_logging(detail::LogSettings{
      .app_log = cfg.get_text("AppLog"),
      .log_level = cfg.get_text("LogLevel"),
      .audit_log = cfg.get_text("AuditLog"),
  });
}

void reopen_logs() {
  detail::note_file_size_limit();
  // A copy: the set-up may replace the list while files are reopened.
  for (const auto& sink : detail::installed_sinks()) {
    auto* file = dynamic_cast<detail::FileSink*>(sink.get());
    if (file == nullptr) continue;  // standard streams are never reopened
    if (std::optional<std::string> error = file->reopen()) {
      print_warning("WARNING: failed to reopen log file: " + *error);
    }
  }
}

}  // namespace qorin::logger
