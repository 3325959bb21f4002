// The entry point's building blocks, for its own sources and its tests: the
// command line, the start-up checks, the daemon and PID-file operations and
// the signal work. Nothing here is part of the module's contract.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/value.h"
#include "config/config.h"

namespace qorin::auth {
class Auth;
}

// Inside qorin::entry: plain qorin:: names such as ParseResult are taken by
// the common library, and the shared libraries must not define one type twice.
namespace qorin::entry {

// "0.1.0": the project version that the build baked in.
extern const std::string_view VERSION;
// The configuration file read when --config is not given.
inline constexpr std::string_view _DEFAULT_CONFIG = config::DEFAULT_CONFIG_PATH;
// The file of the one error line written before logging exists: always the
// default application log, since neither the configuration nor anything
// else has been read at that point.
inline constexpr std::string_view PRESTART_LOG = "/var/log/qorin/app.log";

// ---- Command line ------------------------------------------------------------

// One long option. `key` is the setting it overrides, empty for --version,
// --config and --daemon; `metavar` is empty for options without a value.
struct OptionSpec {
  std::string_view name;  // without the leading "--"
  std::string_view metavar;
  std::string_view help;
  std::string_view key;
};

// The 25 options in the order of the usage message; the 22 overrides among
// them, in the same order, form the option-to-setting table.
extern const std::vector<OptionSpec> OPTIONS;

struct CommandLine {
  std::optional<std::string> config;  // --config, when given (possibly empty)
  bool daemon = false;
  // Setting key -> raw value for each override option given, in the order of
  // OPTIONS (not of the command line); the last of repeated options wins.
  config::CliOverrides overrides;
};

// What parsing decided: run with `args`, or end at once with `status` after
// writing `out` on standard output and `err` on standard error.
struct ParseResult {
  std::optional<CommandLine> args;
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the command line with getopt_long: unique prefixes of long options,
// "--opt=value" and "--opt value". --version and -h/--help end the parse
// when met; an ambiguous prefix, a missing value or a value given to a flag
// ends it with status 2; unknown options and stray arguments are collected
// and reported together at the end with status 2. Afterwards the values of
// --logs-api-key and --health-api-key are overwritten in argv. Not
// thread-safe (getopt's globals).
ParseResult parse_command_line(int argc, char** argv);

// ---- Bootstrap and start-up checks ---------------------------------------------

// Whether something exists at `path` once links are followed (a dangling
// link, or a path that cannot be examined, counts as nothing).
bool path_exists(const std::string& path);

// "Config file not found: <path>. Starting with default settings." when
// `is_default` and nothing exists at `config_path` (links followed).
std::optional<std::string> _missing_config_warning(const std::string& config_path, bool is_default);
// "Running on container|host (DETECTED|configured)".
std::string _container_mode_description(const Value& container_setting);
// The warning for a service in a container without ExternalDir, or nothing.
std::optional<std::string> _external_dir_startup_warning(const Value& container_setting,
                                                         const Value& external_dir);

using AliasList = std::vector<std::shared_ptr<const Value>>;

// Whether a Docker Engine from the standard client environment answers a
// ping. Never throws.
bool _docker_socket_available();
// One error when the service runs in a container, has a container alias and
// no engine answers; else empty.
[[nodiscard]] std::vector<std::string> _validate_docker_socket(const Value& container_setting,
                                                               const AliasList& aliases);
// The start-up image pulls when a container alias exists; their errors.
[[nodiscard]] std::vector<std::string> _run_startup_puller(const AliasList& aliases,
                                                           const Value& refresh_default,
                                                           const Value& prefetch_default);
// The TLS files check: certificate load, key load, expiry, key match errors,
// in this order; empty when the pair is usable.
[[nodiscard]] std::vector<std::string> _validate_ssl(const std::string& cert_path,
                                                     const std::string& key_path);

// ---- What the process inherited ----------------------------------------------------

// Sets the signal dispositions the service relies on, whatever its parent
// left it: SIGCHLD at its default (ignored, the kernel would reap every run
// before its exit status could be read), SIGPIPE and SIGXFSZ ignored (a
// write to a peer that has gone, or past a file-size limit, then fails with
// EPIPE or EFBIG instead of ending the service). Unblocks SIGHUP, SIGTERM,
// SIGINT and SIGCHLD on the calling thread. Call first, on the main thread,
// before any other thread exists: threads inherit the signal mask.
void reset_inherited_signals();

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard
// limit, so the service's connections are bounded by what the operator
// allows rather than by an inherited default such as 1024; runs still start
// with the soft limit inherited (executor::set_run_descriptor_limit).
// Returns the warning text when that fails, else nullopt. Call before any
// other thread exists.
std::optional<std::string> raise_descriptor_limit();

// ---- Process control ---------------------------------------------------------------

// Appends "<local time>,000 ERROR qorin <msg>\n" to PRESTART_LOG, creating
// its folders; best effort, silent.
void _log_pre_init_error(std::string_view msg);
// The same for the file at `path`: the service always passes PRESTART_LOG.
void append_pre_init_error(const std::filesystem::path& path, std::string_view msg);
// Double fork; returns in the detached grandchild with standard input and
// output on /dev/null and standard error on a pipe to the process that was
// started, which waits there: everything the service prints on standard
// error until report_serving reaches that process's standard error. It ends
// with status 0 once report_serving has run, else with 1 when the service
// ends first (the service's own "ERROR: " lines tell why). The session
// leader in between ends with status 0; a failed fork ends the process that
// tried with status 1 after an "ERROR: " line.
void _daemonize();
// After _daemonize: tells the waiting process that the service is serving,
// so it ends with status 0, and puts standard error on /dev/null. Without a
// detach, or once done, nothing. Main thread only.
void report_serving();

// A written PID file and the descriptor that holds it.
struct PidFileResult {
  // Open on the file, which it holds locked (flock, exclusive) until it is
  // closed or the process ends; close-on-exec. Invalid on failure.
  Fd file;
  // "cannot write PID file <path>: <reason>", or nullopt on success.
  std::optional<std::string> error;
};
// Writes the process ID to `path`, created when missing, without following
// a link there. A file that another process holds locked is left as it is:
// the error then says "process <pid> is running" (the ID the file holds) or,
// when the file holds no running process's ID yet, "it is locked by another
// process". A file that nothing holds is stale, whatever ID it holds (its
// process ended, or the ID went to another process), and is taken over. A
// path that is not a regular file (/dev/null) is written without a lock.
PidFileResult write_pid_file(const std::string& path);
// write_pid_file, ending the process with status 1 after "ERROR: <text>";
// on success the file stays locked until the process ends.
void _write_pid(const std::string& path);
// Removes `path` when it is a regular file (not a link) that still holds this
// process's ID. Silent.
void _remove_pid(const std::string& path);

// ---- Signals ---------------------------------------------------------------------

// Reloads users and keys, then aliases; logs and records each outcome.
void _do_reload(config::Config& config_instance, auth::Auth& auth_instance);
// The SIGHUP work: log line, log reopening, reload.
void _on_sighup(int signum);
// The SIGTERM / SIGINT work: log line, watcher stop, one shutdown thread.
void _on_sigterm(int signum);
// The shutdown thread's body.
void _do_shutdown();

// Installs the handlers that note SIGHUP, SIGTERM and SIGINT and wake the
// serve loop through the returned descriptor; the noted signals' work runs
// in run_pending_signal_work on the main thread.
int install_signal_handlers();
// Runs the work of every signal noted since the last call, one at a time.
void run_pending_signal_work();

}  // namespace qorin::entry
