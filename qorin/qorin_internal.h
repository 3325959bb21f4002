// The entry point's building blocks, for its own sources and its tests: the
// command line, the start-up checks, the daemon and PID-file operations and
// the signal work. Nothing here is part of the module's contract.
#pragma once

#include <csignal>
#include <filesystem>
#include <functional>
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

// The PID file's lock: "<PidFile>.lock" beside it, which only the service's
// account can open. Whoever can open a file can flock it, and whoever can
// read it can take a record lock that keeps a write lock out, so the PID
// file itself (0644, for monitoring tools and `kill -HUP $(cat ...)`) locks
// nothing; the lock file does. The service holds an exclusive flock on it
// from before it opens its logs until it ends: it belongs to the open file,
// so it stays held across the daemon's forks. The process that serves also
// holds a record lock (fcntl) on it, only so that a refused start can name
// that process as the kernel reports it: flock's holder, as the kernel
// shows it, is the process that took the lock, which with --daemon has
// ended by then.
inline constexpr std::string_view PID_LOCK_SUFFIX = ".lock";

struct PidLockResult {
  // Open (close-on-exec) on the lock file, which it holds until it is closed
  // and every copy made by fork is gone. Invalid on failure, and when the
  // PID file needs no lock (see lock_pid_file).
  Fd file;
  // "cannot write PID file <pid path>: <reason>", or nullopt.
  std::optional<std::string> error;
};
// Takes the lock of the PID file at `pid_path`, creating the lock file
// (mode 0600, not through a link) when missing. Fails, leaving everything as
// it was, when another process holds the lock: "its lock file <path> is held
// by process <pid>" (the serving process as the kernel names it), or "... is
// held by another process, which the kernel does not name"; when the lock
// file is not a regular file, belongs to another account or is open to
// other accounts; or when it cannot be opened or locked (the failure text
// names the lock file). A lock file that nothing holds is stale (its service
// was killed) and is taken over. A lock file removed or replaced while this
// call locked it is opened again. An empty path, or one that names something
// other than a regular file or a link (/dev/null: no PID file), needs no
// lock: the result is then invalid without an error, and the PID file write
// reports what is wrong with the path. Thread-safe; the refusal names no
// holder when the holder is this same process.
PidLockResult lock_pid_file(const std::string& pid_path);
// lock_pid_file, ending the process with status 1 after "ERROR: <text>". On
// success the lock is held until the process ends, and an exit hook removes
// the lock file at every ordinary exit (the last process of a --daemon
// start); with --daemon, _daemonize moves the record lock that names the
// holder to the detached process. Main thread, once.
void _claim_pid_file(const std::string& pid_path);
// Writes the process ID to `path` (created when missing, mode 0666 under the
// umask, not through a link): a regular file is truncated first, anything
// else (/dev/null) is written as it is. Returns nullopt, or "cannot write
// PID file <path>: <reason>" when opening, writing or closing fails. Does
// not lock: the caller holds the lock (lock_pid_file).
std::optional<std::string> write_pid_file(const std::string& path);
// write_pid_file, ending the process with status 1 after "ERROR: <text>".
void _write_pid(const std::string& path);
// Removes `path` when it is a regular file (not a link) that still holds this
// process's ID. Silent.
void _remove_pid(const std::string& path);

// ---- Signals ---------------------------------------------------------------------

// Reloads users and keys, then aliases; logs and records each outcome.
void _do_reload(config::Config& config_instance, auth::Auth& auth_instance);
// The SIGHUP work: log line, log reopening, reload.
void _on_sighup(int signum);
// The SIGTERM / SIGINT work: log line, watcher stop, one shutdown thread;
// where no thread can start, the shutdown itself, on the calling (main)
// thread, within the bound of the first shutdown when one is under way,
// after which no other noted signal is acted on.
void _on_sigterm(int signum);
// The shutdown thread's body: api::api().graceful_shutdown(), a failure logged.
void _do_shutdown();

// The signals noted and not yet acted on. Counted rather than flagged: two
// SIGHUPs run two reloads.
class PendingSignals {
 public:
  // Notes one SIGHUP, SIGTERM or SIGINT (any other number: nothing).
  // Async-signal-safe; called by the handlers, which never interrupt one
  // another.
  void note(int signum) noexcept;
  // Takes the signal whose work runs next and returns its number, 0 when
  // none is pending: a SIGTERM, then a SIGINT, before any SIGHUP, whenever
  // each was noted. Main thread only.
  int take() noexcept;

 private:
  // How many of each arrived (written by the handlers only) and how many
  // were taken (main thread only).
  volatile sig_atomic_t hup_received_ = 0;
  volatile sig_atomic_t term_received_ = 0;
  volatile sig_atomic_t int_received_ = 0;
  sig_atomic_t hup_handled_ = 0;
  sig_atomic_t term_handled_ = 0;
  sig_atomic_t int_handled_ = 0;
};

// What a signal's work does: the service's are _on_sighup and _on_sigterm.
struct SignalActions {
  std::function<void()> reload;        // SIGHUP
  std::function<void(int)> terminate;  // SIGTERM or SIGINT, with its number
};

// Installs the handlers that note SIGHUP, SIGTERM and SIGINT and wake the
// serve loop through the returned descriptor; the noted signals' work runs
// in run_next_signal_work on the main thread.
int install_signal_handlers();
// Runs the work of the next signal `pending` holds (see PendingSignals::take)
// with `actions`, to its end; false when none was pending. The serve loop
// calls it again for as long as it runs, so a signal noted after the loop
// has stopped (a SIGHUP after the shutdown, say) has no effect.
bool run_next_signal_work(PendingSignals& pending, const SignalActions& actions);
// The same for the signals the handlers noted, with the service's actions.
bool run_next_signal_work();

}  // namespace qorin::entry
