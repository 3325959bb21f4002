// qorin::main: command line, configuration, logging, the start-up checks,
// the optional detach, the watcher, the PID file, the signal handlers and
// serving until a graceful shutdown.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "api/api.h"
#include "auth/auth.h"
#include "common/log.h"
#include "common/thread_join.h"
#include "config/config.h"
#include "logger/logger.h"
#include "qorin/qorin.h"
#include "qorin/qorin_internal.h"
#include "scratch/scratch.h"
#include "watcher/watcher.h"

namespace qorin {

namespace {

using namespace entry;

// Allocator arenas the service uses unless the operator chose otherwise.
// glibc gives a thread that finds the arenas busy one of its own, up to
// eight per core, and each keeps the memory freed into it: with a thread
// per connection, 64 busy connections left the idle service holding 10 MiB
// of anonymous memory, still creeping after 100,000 requests, against a
// flat 2.5 MiB with two. Most small allocations never reach an arena (each
// thread caches them), so two cost no measurable throughput.
constexpr int ALLOCATOR_ARENAS = 2;

// Caps the allocator's arenas, unless MALLOC_ARENA_MAX or the glibc
// tunable for it is set, which then decides.
void limit_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr) return;
  ::mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
}

// The PID file that the exit hook removes; set once, before the hook is
// registered, and never changed.
std::string* g_pid_path = nullptr;

void remove_pid_at_exit() { _remove_pid(*g_pid_path); }

[[noreturn]] void exit_with(int status) {
  log::logger().flush();
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

// Fatal start-up check: each text logged, then printed behind "ERROR: ".
[[noreturn]] void fatal(const std::vector<std::string>& errors) {
  for (const std::string& text : errors) {
    log::error("{}", text);
    std::cerr << "ERROR: " << text << '\n';
  }
  exit_with(1);
}

void fail_if_any(const std::vector<std::string>& errors) {
  if (!errors.empty()) fatal(errors);
}

// Steps up to the first log lines: configuration file, overrides, settings,
// the PID file's lock, logging. `limit_warning` is what raising the descriptor limit reported,
// logged once logging is set up. Returns only when the start goes on.
void bootstrap(const CommandLine& args, const std::optional<std::string>& limit_warning) {
  config::Config& cfg = config::config();
  const bool config_is_default = !args.config.has_value();
  const std::string config_path = args.config.value_or(std::string(_DEFAULT_CONFIG));

  if (!config_is_default && !path_exists(config_path)) {
    const std::string message = "Configuration file not found: " + config_path;
    std::cerr << "ERROR: " << message << '\n';
    _log_pre_init_error(message);
    exit_with(1);
  }
  const std::optional<std::string> startup_warning =
      _missing_config_warning(config_path, config_is_default);
  if (startup_warning) std::cerr << "WARNING: " << *startup_warning << '\n';

  try {
    cfg.load(config_path, args.overrides.empty() ? nullptr : &args.overrides);
  } catch (const config::ConfigError& e) {
    for (const std::string& text : e.errors()) std::cerr << "CONFIG ERROR: " << text << '\n';
    exit_with(1);
  }
  // Before the first log line: a second start on the PID file of a running
  // service must end here, before it writes to that service's logs, asks
  // the engine anything or pulls an image.
  _claim_pid_file(cfg.get_text("PidFile"));

  logger::setup_logging(cfg);
  log::info("Qorin version {} starting", VERSION);
  log::info("{}", _container_mode_description(cfg.get("Container")));
  if (startup_warning) log::warning("{}", *startup_warning);
  if (limit_warning) log::warning("{}", *limit_warning);
}

// Users, keys and aliases, and the checks that must pass before serving.
void load_and_check() {
  config::Config& cfg = config::config();
  auth::Auth& users = auth::auth();

  fail_if_any(users.load_auth_config());
  if (users.users()->empty() && users.public_keys()->empty()) {
    fatal({"No authentication configured: no users and no JWT public keys found in " +
           cfg.get_text("AuthDir") + ". At least one form of authentication is required."});
  }

  config::AliasLoadResult loaded = cfg.load_aliases();
  fail_if_any(loaded.errors);
  cfg.apply_aliases(loaded.table);
  if (cfg.get_all_aliases().empty()) {
    fatal({"No aliases configured in " + cfg.get_text("AliasDir") +
           ". At least one alias is required."});
  }

  const Value container = cfg.get("Container");
  if (auto warning = _external_dir_startup_warning(container, cfg.get("ExternalDir"))) {
    log::warning("{}", *warning);
  }
  fail_if_any(_validate_docker_socket(container, cfg.get_all_aliases()));
  fail_if_any(_run_startup_puller(cfg.get_all_aliases(), cfg.get("RefreshImage"),
                                  cfg.get("PrefetchImage")));
  if (cfg.get_bool("SslEnabled")) {
    fail_if_any(_validate_ssl(cfg.get_text("SslCert"), cfg.get_text("SslKey")));
  }
}

// From the detach to the end of serving.
int serve(const CommandLine& args) {
  config::Config& cfg = config::config();
  if (args.daemon) _daemonize();

  // First use after the detach: the watcher's threads belong to the process
  // that serves.
  watcher::ConfigWatcher& watcher = watcher::config_watcher();
  try {
    watcher.start(cfg, auth::auth());
  } catch (const std::exception& e) {
    std::cerr << "ERROR: cannot start the configuration watcher: " << e.what() << '\n';
    exit_with(1);
  }

  // Written here, after the detach, so it names the serving process; the
  // lock claimed at start guards it.
  g_pid_path = new std::string(cfg.get_text("PidFile"));  // lives until the process ends
  _write_pid(*g_pid_path);
  std::atexit(remove_pid_at_exit);

  cfg.record_startup_success();

  int wake_fd = -1;
  try {
    wake_fd = install_signal_handlers();
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << '\n';
    exit_with(1);
  }

  api::API& server = api::api();
  server.set_signal_work(wake_fd, [] { return run_next_signal_work(); });
  try {
    // A daemon's starter ends with status 0 only now that the port is bound.
    server.start(report_serving);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: cannot start the server: " << e.what() << '\n';
    watcher.stop();
    exit_with(1);
  }
  report_serving();  // a shutdown before the server began is a normal end too
  // No connection thread may be tearing down its state while the process
  // exits, but none may hold the exit past the shutdown's deadline either.
  server.prepare_exit();
  // The poll thread, stopped with the watcher at the signal, has ended by
  // now unless it is in a reload, which the exit does not wait for.
  (void)watcher.join_poll_thread(std::chrono::steady_clock::now() + END_GRACE);
  // Run directories still waiting to be removed are tried once more and
  // named now, while the log is still there to say so; the retry thread is
  // waited for by the same deadline (the last tries keep their own bound).
  scratch::stop_leftover_retries(server.shutdown_deadline());
  log::info("Qorin shutdown complete");
  log::logger().flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // What the parent left must not decide how the service behaves; before
  // the first thread starts, which would inherit the signal mask, the
  // limit and the arenas.
  reset_inherited_signals();
  const std::optional<std::string> limit_warning = raise_descriptor_limit();
  limit_allocator_arenas();
  ParseResult parsed = parse_command_line(argc, argv);
  if (!parsed.args) {
    std::cout << parsed.out << std::flush;
    std::cerr << parsed.err << std::flush;
    return parsed.status;
  }
  try {
    bootstrap(*parsed.args, limit_warning);
    load_and_check();
    return serve(*parsed.args);
  } catch (const std::exception& e) {
    // Nothing above is meant to throw; a failure that does still ends the
    // start with a message rather than an abort.
    log::critical("Fatal error: {}", e.what());
    std::cerr << "ERROR: " << e.what() << '\n';
    exit_with(1);
  }
}

}  // namespace qorin
