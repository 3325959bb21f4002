// Reaping orphaned processes when the service is PID 1.
//
// In a container started without an init the service is PID 1, and every
// process whose parent ends is handed to it: a command's `(job &)` whose
// subshell has exited, for instance. Nobody else will ever wait for those,
// so without this they stay zombies for the life of the container.
//
// The runner waits for its own shell with waitpid on that pid, and keeps the
// shell a zombie on purpose until its pipes have closed (see Child::wait), so
// the reaper must never take a run's shell: it peeks at a child that has
// ended without taking it (WNOWAIT), and reaps it only when it is no run's
// shell. A shell counts as a run's from just before it is created until its
// run has reaped it; while any shell is being created, nothing is reaped, as
// its pid is not yet known.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "common/log.h"
#include "executor/spawn.h"

namespace qorin::executor::detail {

namespace {

// Starts `body` on a detached thread that never takes a signal: the
// service's signals belong to its main thread.
void start_quiet_thread(void (*body)(OrphanReaper*), OrphanReaper* reaper) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    std::thread(body, reaper).detach();
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

OrphanReaper* OrphanReaper::instance() {
  // Decided once: a process does not become PID 1 later. Never destroyed, as
  // its thread runs until the process ends.
  static OrphanReaper* const reaper = []() -> OrphanReaper* {
    if (::getpid() != 1) return nullptr;
    auto* r = new OrphanReaper();
    try {
      start_quiet_thread([](OrphanReaper* self) { self->run(); }, r);
    } catch (const std::exception& e) {
      log::error("Cannot start the reaper of orphaned processes: {}", e.what());
    }
    return r;
  }();
  return reaper;
}

void OrphanReaper::spawn_begins() {
  std::lock_guard lock(mu_);
  ++spawning_;
  ++generation_;
  changed_.notify_one();
}

void OrphanReaper::spawn_ends(pid_t pid) {
  std::lock_guard lock(mu_);
  if (pid > 0) runs_.insert(pid);
  --spawning_;
  ++generation_;
  changed_.notify_one();
}

void OrphanReaper::reaped(pid_t pid) {
  std::lock_guard lock(mu_);
  runs_.erase(pid);
  ++generation_;
  changed_.notify_one();
}

void OrphanReaper::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    const uint64_t seen = generation_;
    lock.unlock();
    siginfo_t info{};
    const int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    const int err = errno;
    lock.lock();
    if (rc != 0 && err == EINTR) continue;
    // No child at all (ECHILD): orphans only ever descend from a run's
    // shell, so the next one can come only after a run starts. A run's
    // shell that has ended: wait until its run has taken it, as the peek
    // would find it again first.
    const bool wait_for_change =
        rc != 0 || spawning_ > 0 || runs_.count(static_cast<pid_t>(info.si_pid)) != 0;
    if (wait_for_change) {
      changed_.wait(lock, [&] { return generation_ != seen; });
      continue;
    }
    // An orphan. Taken under the lock, so no run can register its pid
    // meanwhile; a zombie cannot be taken by anyone else.
    siginfo_t taken{};
    ::waitid(P_PID, static_cast<id_t>(info.si_pid), &taken, WEXITED | WNOHANG);
  }
}

}  // namespace qorin::executor::detail
