// SIGHUP, SIGTERM and SIGINT. The handlers only note the signal and wake the
// serve loop through an eventfd; the work itself (reopen and reload, or the
// start of a graceful shutdown) runs on the main thread between accepts,
// where it may lock, allocate and log. Where no thread can start for the
// shutdown (at the process limit), the main thread carries it out itself,
// within the bound of the first shutdown: further signals never hold the
// exit past 30 s from the first.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "api/api.h"
#include "auth/auth.h"
#include "common/log.h"
#include "common/signal_mask.h"
#include "common/text.h"
#include "logger/logger.h"
#include "qorin/qorin_internal.h"
#include "watcher/watcher.h"

namespace qorin::entry {

namespace {

// How many of each signal arrived (written only by its handler) and how many
// the main thread has handled (main thread only). Counters rather than flags:
// two SIGHUPs must run two reloads.
volatile sig_atomic_t g_hup_received = 0;
volatile sig_atomic_t g_term_received = 0;
volatile sig_atomic_t g_int_received = 0;
sig_atomic_t g_hup_handled = 0;
sig_atomic_t g_term_handled = 0;
sig_atomic_t g_int_handled = 0;

int g_wake_fd = -1;  // set once before the handlers are installed

// Set once the main thread has carried out a graceful shutdown itself (main
// thread only): the serve loop ends as soon as the signal work returns, so
// the signals noted meanwhile are left, as for any signal noted after the
// loop has stopped. Their work would only hold up the exit: a reload may
// pull images for minutes.
bool g_shutdown_carried_out = false;

sig_atomic_t incremented(sig_atomic_t n) {
  return static_cast<sig_atomic_t>(static_cast<unsigned>(n) + 1u);
}

// Async-signal-safe: two stores and a write(2).
void note_signal(int signum) {
  const int saved_errno = errno;
  switch (signum) {
    case SIGHUP:
      g_hup_received = incremented(g_hup_received);
      break;
    case SIGTERM:
      g_term_received = incremented(g_term_received);
      break;
    case SIGINT:
      g_int_received = incremented(g_int_received);
      break;
    default:
      break;
  }
  const uint64_t one = 1;
  // A full counter still wakes the loop; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = ::write(g_wake_fd, &one, sizeof one);
  errno = saved_errno;
}

void install(int signum) {
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // The three handlers share the counters' writer rule: none interrupts another.
  sigaddset(&action.sa_mask, SIGHUP);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signum, &action, nullptr) != 0) {
    throw std::runtime_error("cannot install the handler of signal " + std::to_string(signum) +
                             ": " + failure_text(errno));
  }
}

// Starts `body` on a detached thread that never receives the three signals:
// they must reach the main thread's handlers. Returns 0, or the error
// number when no thread could start.
int start_background_thread(void (*body)()) {
  SignalsBlocked quiet;
  try {
    std::thread(body).detach();
  } catch (const std::system_error& e) {
    return e.code().value();  // EAGAIN at the process limit
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

// The graceful shutdown, on whichever thread carries it out; true when it
// got to the end, so that the serve loop stops. A failure is logged, and
// the service goes on as far as the shutdown got: a further SIGTERM or
// SIGINT tries again.
bool shut_down() {
  try {
    api::api().graceful_shutdown();
    return true;
  } catch (const std::exception& e) {
    log::error("Graceful shutdown error: {}", e.what());
    return false;
  }
}

}  // namespace

int install_signal_handlers() {
  g_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (g_wake_fd < 0) throw std::runtime_error("cannot create an eventfd: " + failure_text(errno));
  install(SIGHUP);
  install(SIGTERM);
  install(SIGINT);
  return g_wake_fd;
}

void run_pending_signal_work() {
  // One signal's work at a time, each to its end; a signal noted meanwhile
  // is picked up by the next round of this loop, unless the serve loop is
  // ending because the main thread carried out the shutdown.
  while (!g_shutdown_carried_out) {
    if (g_hup_handled != g_hup_received) {
      g_hup_handled = incremented(g_hup_handled);
      _on_sighup(SIGHUP);
    } else if (g_term_handled != g_term_received) {
      g_term_handled = incremented(g_term_handled);
      _on_sigterm(SIGTERM);
    } else if (g_int_handled != g_int_received) {
      g_int_handled = incremented(g_int_handled);
      _on_sigterm(SIGINT);
    } else {
      return;
    }
  }
}

void _on_sighup(int) {
  // Logged before the reopening, so it lands in the file as it was.
  log::info("SIGHUP received \u2014 reopening log files and reloading configuration");
  logger::reopen_logs();
  _do_reload(config::config(), auth::auth());
}

void _on_sigterm(int signum) {
  const char* name = signum == SIGINT ? "SIGINT (Ctrl-C)" : "SIGTERM";
  log::info("{} received \u2014 initiating graceful shutdown", name);
  // Waits for a reload running on the file-event thread, so the shutdown
  // never cuts one short.
  watcher::config_watcher().stop();
  const int error = start_background_thread(_do_shutdown);
  if (error == 0) return;
  // At the process limit, which every process and thread of the service's
  // account counts, no thread may start for as long as others of the
  // account hold the slots (jobs that runs left behind, say). Waiting for
  // one would leave the service neither serving nor ending: the main thread
  // carries the shutdown out itself, within its bound, and when an earlier
  // signal's shutdown is under way (its thread started before the slots
  // went), within that one's bound: it waits no second 30 s, so the exit
  // comes within 30 s of the first signal. Meanwhile it accepts nothing (no
  // connection could get a thread either) and acts on no other signal; the
  // serve loop ends as soon as this returns.
  log::error("Cannot start the graceful shutdown: {}; the main thread carries it out",
             failure_text(error));
  g_shutdown_carried_out = shut_down();
}

void _do_shutdown() { (void)shut_down(); }

void _do_reload(config::Config& config_instance, auth::Auth& auth_instance) {
  // A loader that throws is one more error of its step: the service goes on
  // with what it had, and the alias step still runs. The prefixes differ from
  // the watcher's, so the log tells a SIGHUP reload from a detected change.
  watcher::reload_and_record(
      "Auth", "Auth reload: ", [&] { return auth_instance.load_auth_config(); },
      [&](bool ok) { config_instance.record_auth_reload(ok); });
  watcher::reload_and_record(
      "Alias", "Alias reload: ", [&] { return config_instance.reload_aliases(); },
      [&](bool ok) { config_instance.record_alias_reload(ok); });
}

}  // namespace qorin::entry
