// Process control around start-up: the pre-start error line, the daemon
// double fork with its report of the start's outcome, and the PID file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"
#include "qorin/qorin_internal.h"

namespace qorin::entry {

void _log_pre_init_error(std::string_view msg) { append_pre_init_error(PRESTART_LOG, msg); }

void append_pre_init_error(const std::filesystem::path& path, std::string_view msg) {
  std::error_code ec;
  // Best effort: the caller has printed the same message on standard error.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return;
  Fd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); }));
  if (!fd.valid()) return;

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::tzset();
  if (::localtime_r(&now, &local) == nullptr) return;
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string line = std::string(stamp) + ",000 ERROR qorin " + std::string(msg) + "\n";
  // One write, so the line never interleaves with another writer's.
  [[maybe_unused]] const ssize_t written =
      retry_eintr([&] { return ::write(fd.get(), line.data(), line.size()); });
}

namespace {

// The waiting process's end of the report pipe is standard error of the
// detached process until report_serving runs. This byte, which no text
// holds, says that the service is serving.
constexpr char SERVING = '\0';

// Whether standard error is still the report pipe (main thread only).
bool g_reporting = false;

// The PID file's lock, once claimed: held until the process ends, and read
// by the exit hook that removes the lock file. Never freed.
struct HeldPidLock {
  Fd file;
  std::string path;
};
HeldPidLock* g_pid_lock = nullptr;

// Takes (F_WRLCK) or drops (F_UNLCK) a record lock on the whole file. Best
// effort: it only names the holder, the flock is what guards.
void set_record_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, whatever its size
  ::fcntl(fd, F_SETLK, &lock);
}

// Ends an intermediate process of the double fork. Its buffers were flushed
// before the fork and belong to the child too: _exit writes nothing twice.
[[noreturn]] void leave_intermediate(int status) { ::_exit(status); }

// Writes `data` to standard error; a reader that has gone costs nothing.
void to_stderr(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = retry_eintr([&] { return ::write(STDERR_FILENO, data.data(), data.size()); });
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The process that was started, after the first fork: passes on what the
// detached service prints until it serves, and gives the exit status of the
// start. The pipe ends when every process holding its other end is gone.
[[noreturn]] void wait_for_service(Fd report, pid_t session_leader) {
  bool serving = false;
  bool said_why = false;
  char buffer[4096];
  while (!serving) {
    const ssize_t n = retry_eintr([&] { return ::read(report.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    std::string_view text(buffer, static_cast<size_t>(n));
    const size_t mark = text.find(SERVING);
    if (mark != std::string_view::npos) {
      serving = true;
      text = text.substr(0, mark);
    }
    if (!text.empty()) said_why = true;
    to_stderr(text);
  }
  // Ends right after its own fork; its status adds nothing the pipe did
  // not say.
  retry_eintr([&] { return ::waitpid(session_leader, nullptr, 0); });
  if (!serving && !said_why) to_stderr("ERROR: the service ended before it started listening\n");
  leave_intermediate(serving ? 0 : 1);
}

[[noreturn]] void fork_failed(int round) {
  std::cerr << "ERROR: daemon fork #" << round << " failed: " << failure_text(errno) << std::endl;
  std::exit(1);
}

Fd open_null() {
  Fd null(retry_eintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
  if (!null.valid()) {
    std::cerr << "ERROR: cannot open /dev/null: " << failure_text(errno) << std::endl;
    std::exit(1);
  }
  return null;
}

void redirect(int from, int target, std::string_view what) {
  if (retry_eintr([&] { return ::dup2(from, target); }) < 0) {
    std::cerr << "ERROR: cannot redirect standard stream " << target << " to " << what << ": "
              << failure_text(errno) << std::endl;
    std::exit(1);
  }
}

}  // namespace

void _daemonize() {
  // Whatever sits in the buffers must be written once, not once per process.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  log::logger().flush();

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    std::cerr << "ERROR: cannot create the daemon's report pipe: " << failure_text(errno)
              << std::endl;
    std::exit(1);
  }
  Fd report_in(ends[0]);
  Fd report_out(ends[1]);
  // The flock on the PID file's lock stays held throughout: it belongs to
  // the open file, which every process of the detach shares. The record lock
  // that names the holder belongs to this process and would keep the
  // detached one from taking it: it moves there.
  if (g_pid_lock != nullptr) set_record_lock(g_pid_lock->file.get(), F_UNLCK);

  const pid_t first = ::fork();
  if (first < 0) fork_failed(1);
  if (first > 0) {
    report_out.reset();  // else the pipe never ends
    wait_for_service(std::move(report_in), first);
  }
  report_in.reset();
  if (::setsid() < 0) {
    std::cerr << "ERROR: cannot start a new session: " << failure_text(errno) << std::endl;
    std::exit(1);
  }
  const pid_t second = ::fork();
  if (second < 0) fork_failed(2);
  if (second > 0) leave_intermediate(0);
  if (g_pid_lock != nullptr) set_record_lock(g_pid_lock->file.get(), F_WRLCK);

  std::cout.flush();
  std::cerr.flush();
  const Fd null = open_null();
  redirect(null.get(), STDIN_FILENO, "/dev/null");
  redirect(null.get(), STDOUT_FILENO, "/dev/null");
  // Until the service serves, what it prints on standard error (the reason
  // a later step failed) reaches the terminal or supervisor that started it.
  redirect(report_out.get(), STDERR_FILENO, "the started process");
  g_reporting = true;
}

void report_serving() {
  if (!g_reporting) return;
  g_reporting = false;
  std::cerr.flush();
  to_stderr(std::string_view(&SERVING, 1));
  // The waiting process ends on the mark; from here on standard error is
  // the null device, as for any daemon. Should /dev/null be gone, standard
  // error stays the pipe, whose writes then fail without harm.
  Fd null(retry_eintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
  if (null.valid()) retry_eintr([&] { return ::dup2(null.get(), STDERR_FILENO); });
}

namespace {

// How often lock_pid_file opens the lock file again when the one it locked
// was removed or replaced meanwhile (an instance ending removes its file).
constexpr int PID_LOCK_ATTEMPTS = 8;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the lock file that `fd` names is one only this account can use:
// a regular file of its own, with no access for group or others. Someone
// who could open it could hold it, and one who opened it while it was open
// to others may hold a descriptor still.
std::optional<std::string> unsafe_lock_file(int fd, const std::string& lock_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure_text(errno, lock_path);
  if (!S_ISREG(st.st_mode)) return "its lock file " + lock_path + " is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return "its lock file " + lock_path + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to this service's account (uid " + std::to_string(::geteuid()) + ")";
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "its lock file " + lock_path + " is open to other accounts (mode " + mode + ")";
  }
  return std::nullopt;
}

// Why a lock file that another process holds is left alone, naming the
// serving process only as the kernel reports it (its record lock), never
// by the ID a file holds, which may have ended or gone to another process.
std::string held_by_another(int fd, const std::string& lock_path) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const std::string held = "its lock file " + lock_path + " is held by ";
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) {
    return held + "process " + std::to_string(probe.l_pid);
  }
  // Between the daemon's forks, or a holder in another PID namespace.
  return held + "another process, which the kernel does not name";
}

// Whether write_own_pid empties the file first. A device such as /dev/null
// is written as it is.
enum class Truncate { No, Yes };

// Replaces the content of `fd` by the digits of this process's ID.
int write_own_pid(int fd, Truncate truncate) {
  const std::string digits = std::to_string(::getpid());
  if (truncate == Truncate::Yes && retry_eintr([&] { return ::ftruncate(fd, 0); }) != 0) {
    return errno;
  }
  const ssize_t n = retry_eintr([&] { return ::pwrite(fd, digits.data(), digits.size(), 0); });
  if (n < 0) return errno;
  if (static_cast<size_t>(n) != digits.size()) return ENOSPC;
  return 0;
}

// Removes the lock file at an ordinary exit, while this process still holds
// it and the path still names it: the next start then finds the path free.
// A start that opened the old file meanwhile finds it unlinked once it has
// locked it, and opens the path again.
void remove_pid_lock_at_exit() {
  struct stat held {
  }, named{};
  if (::fstat(g_pid_lock->file.get(), &held) != 0) return;
  if (::lstat(g_pid_lock->path.c_str(), &named) != 0 || !same_file(held, named)) return;
  ::unlink(g_pid_lock->path.c_str());  // errors ignored: removal at exit is best effort
}

}  // namespace

PidLockResult lock_pid_file(const std::string& pid_path) {
  const auto failed = [&](std::string_view reason) {
    return PidLockResult{Fd(), "cannot write PID file " + pid_path + ": " + std::string(reason)};
  };
  if (pid_path.empty()) return {};
  struct stat pid_file {};
  if (::lstat(pid_path.c_str(), &pid_file) == 0 && !S_ISREG(pid_file.st_mode) &&
      !S_ISLNK(pid_file.st_mode)) {
    return {};  // /dev/null and the like: no PID file, nothing to guard
  }
  const std::string lock_path = pid_path + std::string(PID_LOCK_SUFFIX);
  for (int attempt = 0; attempt < PID_LOCK_ATTEMPTS; ++attempt) {
    // Not through a link, and without waiting on a FIFO planted there.
    Fd fd(retry_eintr([&] {
      return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600);
    }));
    if (!fd.valid()) return failed(failure_text(errno, lock_path));
    if (auto unsafe = unsafe_lock_file(fd.get(), lock_path)) return failed(*unsafe);
    // The lock, not any file's content, tells a running instance from one
    // that was killed. Two starts racing meet here: one gets it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return failed(held_by_another(fd.get(), lock_path));
      return failed(failure_text(errno, lock_path));
    }
    // An instance that was ending may have removed the file between the open
    // and the lock, and another start made a new one: a lock on a file that
    // the path no longer names would guard nothing, so open the path again.
    struct stat opened {
    }, named{};
    if (::fstat(fd.get(), &opened) != 0) return failed(failure_text(errno, lock_path));
    if (::lstat(lock_path.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return failed(failure_text(errno, lock_path));
    }
    if (!same_file(opened, named)) continue;
    set_record_lock(fd.get(), F_WRLCK);
    return PidLockResult{std::move(fd), std::nullopt};
  }
  return failed("its lock file " + lock_path + " was replaced again and again while being locked");
}

void _claim_pid_file(const std::string& pid_path) {
  PidLockResult result = lock_pid_file(pid_path);
  if (result.error) {
    std::cerr << "ERROR: " << *result.error << std::endl;
    std::exit(1);
  }
  if (!result.file.valid()) return;
  g_pid_lock = new HeldPidLock{std::move(result.file), pid_path + std::string(PID_LOCK_SUFFIX)};
  std::atexit(remove_pid_lock_at_exit);
}

std::optional<std::string> write_pid_file(const std::string& path) {
  const auto failed = [&](int err) {
    return "cannot write PID file " + path + ": " + failure_text(err);
  };
  // Not through a link: a link planted at the path must not make a
  // privileged service write the file it points to.
  Fd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666); }));
  if (!fd.valid()) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (int err = write_own_pid(fd.get(), S_ISREG(st.st_mode) ? Truncate::Yes : Truncate::No)) {
    return failed(err);
  }
  if (::close(fd.release()) != 0 && errno != EINTR) return failed(errno);
  return std::nullopt;
}

void _write_pid(const std::string& path) {
  if (std::optional<std::string> error = write_pid_file(path)) {
    std::cerr << "ERROR: " << *error << std::endl;
    std::exit(1);
  }
}

void _remove_pid(const std::string& path) {
  // Only our own file: after a restart, or when the file was replaced, the
  // path may name another process's PID file, which must stay.
  Fd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid()) return;  // gone already, or a link: nothing of ours to remove
  char buffer[32];
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
  if (n <= 0) return;
  if (std::string_view(buffer, static_cast<size_t>(n)) != std::to_string(::getpid())) return;
  ::unlink(path.c_str());  // errors ignored: removal at exit is best effort
}

}  // namespace qorin::entry
