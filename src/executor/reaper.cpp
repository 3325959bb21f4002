// Reaping orphaned processes when the service is PID 1.
//
// In a container started without an init the service is PID 1, and every
// process whose parent ends is handed to it: a command's `(job &)` whose
// subshell has exited, for instance. Nobody else will ever wait for those,
// so without this they stay zombies for the life of the container.
//
// The runner waits for its own shell on that pid, and keeps the shell a
// zombie on purpose until it is done with the run's process group (see
// Child), so the reaper must never take a run's shell. It peeks at a child
// that has ended without taking it (WNOWAIT) and reaps it only when it is no
// run's shell. A run's shell counts as such from the moment the kernel
// creates it (its pid is written where the reaper looks before the shell can
// run) until its run has reaped it.
//
// The peek always finds one ended child, the same one again as long as it
// is not taken; when that is a run's shell (kept unreaped while a job of the
// command holds its streams, up to the run's time limit), the other ended
// children are looked for in the process's list of children instead, at
// most every ORPHAN_SCAN_INTERVAL, until that run has taken its shell. So no
// run, however long it keeps its shell, holds up the reaping of orphans, as
// long as /proc is mounted; without it only the peek is left, and an orphan
// behind such a shell waits until its run takes the shell.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "executor/spawn.h"

namespace qorin::executor::detail {

namespace {

// How often, at most, the list of children is read while a run keeps its
// ended shell unreaped.
constexpr std::chrono::milliseconds ORPHAN_SCAN_INTERVAL{100};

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

// The whole text of a small /proc file; empty when it cannot be read.
std::string read_small_file(const std::string& path) {
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  std::string text;
  if (!fd.valid()) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// The numeric names of the folder `path`, such as the threads of
// /proc/self/task.
std::vector<std::string> numeric_entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

void add_pids(const std::string& text, std::vector<pid_t>& into) {
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) return;
    if (pid > 0) into.push_back(static_cast<pid_t>(pid));
    p = end;
  }
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Every thread's list of children. A thread that ended since the listing
// has no list left to read, and is passed over.
std::vector<pid_t> from_children_lists(const std::string& proc) {
  std::vector<pid_t> children;
  const std::string tasks = proc + "/self/task/";
  for (const std::string& tid : numeric_entries(tasks)) {
    add_pids(read_small_file(tasks + tid + "/children"), children);
  }
  return children;
}

// Every process whose parent is the service.
std::vector<pid_t> from_process_table(const std::string& proc) {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  for (const std::string& pid : numeric_entries(proc)) {
    const std::string stat = read_small_file(proc + "/" + pid + "/stat");
    // "pid (name) state ppid ...": the name may hold anything but ends at
    // the last ")".
    const size_t paren = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (paren != std::string::npos &&
        std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self) {
      children.push_back(static_cast<pid_t>(std::atoi(pid.c_str())));
    }
  }
  return children;
}

}  // namespace

}  // namespace qorin::executor::detail

namespace qorin::executor {

ChildrenSource _probe_children_source(std::string_view proc) {
  // The caller's own thread, which cannot end while it asks: whether its
  // list is missing says whether the kernel keeps lists at all, which no
  // other thread (one that may just have ended) can say.
  const std::string own_task =
      std::string(proc) + "/self/task/" + std::to_string(static_cast<long>(::gettid()));
  if (detail::exists(own_task + "/children")) return ChildrenSource::children_lists;
  if (detail::exists(own_task)) return ChildrenSource::process_table;
  return ChildrenSource::none;
}

std::vector<pid_t> _children_of_service(ChildrenSource source, std::string_view proc) {
  switch (source) {
    case ChildrenSource::children_lists:
      return detail::from_children_lists(std::string(proc));
    case ChildrenSource::process_table:
      return detail::from_process_table(std::string(proc));
    case ChildrenSource::none:
      break;
  }
  return {};
}

}  // namespace qorin::executor

namespace qorin::executor::detail {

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

void OrphanReaper::spawn_begins(const pid_t* slot) {
  std::lock_guard lock(mu_);
  spawning_.push_back(slot);
  ++generation_;
  changed_.notify_one();
}

void OrphanReaper::spawn_ends(const pid_t* slot, pid_t pid) {
  std::lock_guard lock(mu_);
  if (pid > 0) runs_.insert(pid);
  spawning_.erase(std::find(spawning_.begin(), spawning_.end(), slot));
  ++generation_;
  changed_.notify_one();
}

void OrphanReaper::reaped(pid_t pid) {
  std::lock_guard lock(mu_);
  runs_.erase(pid);
  ++generation_;
  changed_.notify_one();
}

bool OrphanReaper::is_run(pid_t pid) const {
  if (runs_.count(pid) != 0) return true;
  // The kernel wrote the pid before the child could run, so a child seen to
  // have ended is found here if its spawn has not ended yet.
  return std::any_of(spawning_.begin(), spawning_.end(), [pid](const pid_t* slot) {
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE) == pid;
  });
}

void OrphanReaper::reap_if_orphan(pid_t pid) const {
  if (pid <= 0 || is_run(pid)) return;
  // Takes it only if it has ended; a child still running is left alone.
  siginfo_t taken{};
  ::waitid(P_PID, static_cast<id_t>(pid), &taken, WEXITED | WNOHANG);
}

void OrphanReaper::run() {
  using Clock = std::chrono::steady_clock;
  // Asked once, from this thread; the kernel and the mounts do not change.
  const ChildrenSource source = _probe_children_source();
  Clock::time_point next_scan = Clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    const uint64_t seen = generation_;
    lock.unlock();
    siginfo_t info{};
    const int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    const int err = errno;
    lock.lock();
    if (rc != 0 && err == EINTR) continue;
    if (rc != 0) {
      // No child at all (ECHILD): orphans only ever descend from a run's
      // shell, so the next one can come only after a run starts.
      changed_.wait(lock, [&] { return generation_ != seen; });
      continue;
    }
    const auto ended = static_cast<pid_t>(info.si_pid);
    if (!is_run(ended)) {
      // An orphan, taken under the lock, so no run can claim its pid
      // meanwhile.
      reap_if_orphan(ended);
      continue;
    }
    // A run's shell, which the peek will find again first until its run
    // takes it: the other ended children are looked for in the list.
    if (Clock::now() >= next_scan) {
      // Read without the lock, which spawning runs need; what is reaped is
      // decided under it.
      lock.unlock();
      const std::vector<pid_t> children = _children_of_service(source);
      lock.lock();
      for (const pid_t pid : children) reap_if_orphan(pid);
      next_scan = Clock::now() + ORPHAN_SCAN_INTERVAL;
    }
    changed_.wait_until(lock, next_scan, [&] { return !is_run(ended); });
  }
}

}  // namespace qorin::executor::detail
