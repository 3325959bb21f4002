// SIGHUP, SIGTERM and SIGINT. The handlers only note the signal and wake the
// serve loop through an eventfd; the work itself (reopen and reload, or the
// start of a graceful shutdown) runs on the main thread between accepts,
// one signal at a time, where it may lock, allocate and log. A termination
// signal's work comes before that of any SIGHUP still pending, whenever
// that came: a reload may pull images for minutes, and a stream of them
// must not hold the exit for longer than the one under way. Where no
// thread can start for the shutdown (at the process limit), the main
// thread carries it out itself, within the bound of the first shutdown:
// further signals never hold the exit past 30 s from the first.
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

PendingSignals g_pending;  // noted by the handlers, taken by the main thread
int g_wake_fd = -1;        // set once before the handlers are installed

sig_atomic_t incremented(sig_atomic_t n) {
  return static_cast<sig_atomic_t>(static_cast<unsigned>(n) + 1u);
}

// Async-signal-safe: a store and a write(2).
void note_signal(int signum) {
  const int saved_errno = errno;
  g_pending.note(signum);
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

// The graceful shutdown, on whichever thread carries it out; once it got
// to its end the serve loop stops, and runs no other signal's work. A
// failure is logged, and the service goes on as far as the shutdown got: a
// further SIGTERM or SIGINT tries again.
void shut_down() {
  try {
    api::api().graceful_shutdown();
  } catch (const std::exception& e) {
    log::error("Graceful shutdown error: {}", e.what());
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

void PendingSignals::note(int signum) noexcept {
  switch (signum) {
    case SIGHUP:
      hup_received_ = incremented(hup_received_);
      break;
    case SIGTERM:
      term_received_ = incremented(term_received_);
      break;
    case SIGINT:
      int_received_ = incremented(int_received_);
      break;
    default:
      break;
  }
}

int PendingSignals::take() noexcept {
  if (term_handled_ != term_received_) {
    term_handled_ = incremented(term_handled_);
    return SIGTERM;
  }
  if (int_handled_ != int_received_) {
    int_handled_ = incremented(int_handled_);
    return SIGINT;
  }
  if (hup_handled_ != hup_received_) {
    hup_handled_ = incremented(hup_handled_);
    return SIGHUP;
  }
  return 0;
}

bool run_next_signal_work(PendingSignals& pending, const SignalActions& actions) {
  switch (pending.take()) {
    case SIGHUP:
      actions.reload();
      return true;
    case SIGTERM:
      actions.terminate(SIGTERM);
      return true;
    case SIGINT:
      actions.terminate(SIGINT);
      return true;
    default:
      return false;
  }
}

bool run_next_signal_work() {
  static const SignalActions service{[] { _on_sighup(SIGHUP); }, _on_sigterm};
  return run_next_signal_work(g_pending, service);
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
  shut_down();
}

void _do_shutdown() { shut_down(); }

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
