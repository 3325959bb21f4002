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

// How often write_pid_file opens the path again when the file it locked was
// removed or replaced meanwhile (an instance ending removes its file).
constexpr int PID_FILE_ATTEMPTS = 8;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The process ID that the PID file at `fd` holds, or 0.
pid_t pid_in_file(int fd) {
  char buffer[32];
  const ssize_t n = retry_eintr([&] { return ::pread(fd, buffer, sizeof buffer - 1, 0); });
  if (n <= 0) return 0;
  buffer[n] = '\0';
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(buffer, &end, 10);
  if (errno != 0 || end != buffer + n || value <= 0 || value > INT32_MAX) return 0;
  if (buffer[0] < '1' || buffer[0] > '9') return 0;  // no sign, blanks or leading zeros
  return static_cast<pid_t>(value);
}

bool is_running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Why a file that another process holds locked is left alone.
std::string held_by_another(int fd) {
  const pid_t holder = pid_in_file(fd);
  // Empty or stale content: its holder has locked it and not yet written.
  if (!is_running(holder)) return "it is locked by another process";
  return "process " + std::to_string(holder) + " is running";
}

// Replaces the content of `fd` by the digits of this process's ID.
int write_own_pid(int fd, bool truncate) {
  const std::string digits = std::to_string(::getpid());
  if (truncate && retry_eintr([&] { return ::ftruncate(fd, 0); }) != 0) return errno;
  const ssize_t n = retry_eintr([&] { return ::pwrite(fd, digits.data(), digits.size(), 0); });
  if (n < 0) return errno;
  if (static_cast<size_t>(n) != digits.size()) return ENOSPC;
  return 0;
}

}  // namespace

PidFileResult write_pid_file(const std::string& path) {
  const auto failed = [&](std::string_view reason) {
    return PidFileResult{Fd(), "cannot write PID file " + path + ": " + std::string(reason)};
  };
  for (int attempt = 0; attempt < PID_FILE_ATTEMPTS; ++attempt) {
    // Not through a link: a link planted at the path must not make a
    // privileged service write the file it points to. Not truncated: the
    // file may belong to a running instance, which only the lock tells.
    Fd fd(retry_eintr(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666); }));
    if (!fd.valid()) return failed(failure_text(errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return failed(failure_text(errno));
    if (!S_ISREG(opened.st_mode)) {
      // A device such as /dev/null, which stands for no PID file, is
      // shared by everyone and never locked.
      if (int err = write_own_pid(fd.get(), /*truncate=*/false)) return failed(failure_text(err));
      return PidFileResult{std::move(fd), std::nullopt};
    }
    // The lock, held for the life of the process, is what tells a running
    // instance from a stale file: the ID in a file left by a crash may have
    // gone to another process since, or be this process's own (PID 1 in a
    // container after a restart). Two starts racing meet here: one gets it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return failed(held_by_another(fd.get()));
      // A file system without locks: only the content can tell.
      const pid_t named = pid_in_file(fd.get());
      if (named != ::getpid() && is_running(named)) {
        return failed("process " + std::to_string(named) + " is running");
      }
    }
    // An instance that was ending may have removed the file between the open
    // and the lock: a lock on a file that the path no longer names would
    // guard nothing, so open the path again.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return failed(failure_text(errno));
    }
    if (!same_file(opened, named)) continue;
    if (int err = write_own_pid(fd.get(), /*truncate=*/true)) return failed(failure_text(err));
    return PidFileResult{std::move(fd), std::nullopt};
  }
  return failed("it was replaced again and again while being locked");
}

void _write_pid(const std::string& path) {
  PidFileResult result = write_pid_file(path);
  if (result.error) {
    std::cerr << "ERROR: " << *result.error << std::endl;
    std::exit(1);
  }
  // Held open, and so locked, until the process ends; the descriptor is
  // close-on-exec, so no run keeps it.
  (void)result.file.release();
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
