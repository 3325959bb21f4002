// Process control around start-up: the pre-start error line, the daemon
// double fork and the PID file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Ends an intermediate process of the double fork. Its buffers were flushed
// before the fork and belong to the child too: _exit writes nothing twice.
[[noreturn]] void leave_intermediate() { ::_exit(0); }

void fork_or_die(int round) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::cerr << "ERROR: daemon fork #" << round << " failed: " << failure_text(errno) << std::endl;
    std::exit(1);
  }
  if (pid > 0) leave_intermediate();
}

}  // namespace

void _daemonize() {
  // Whatever sits in the buffers must be written once, not once per process.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  log::logger().flush();

  fork_or_die(1);
  if (::setsid() < 0) {
    std::cerr << "ERROR: cannot start a new session: " << failure_text(errno) << std::endl;
    std::exit(1);
  }
  fork_or_die(2);

  std::cout.flush();
  std::cerr.flush();
  Fd null(retry_eintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
  if (!null.valid()) {
    std::cerr << "ERROR: cannot open /dev/null: " << failure_text(errno) << std::endl;
    std::exit(1);
  }
  for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (retry_eintr([&] { return ::dup2(null.get(), target); }) < 0) {
      std::cerr << "ERROR: cannot redirect standard stream " << target
                << " to /dev/null: " << failure_text(errno) << std::endl;
      std::exit(1);
    }
  }
}

std::optional<std::string> write_pid_file(const std::string& path) {
  const auto failed = [&](int err) {
    return "cannot write PID file " + path + ": " + failure_text(err);
  };
  // Not through a link: a link planted at the path must not make a
  // privileged service truncate the file it points to.
  Fd fd(retry_eintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  }));
  if (!fd.valid()) return failed(errno);
  const std::string digits = std::to_string(::getpid());
  const ssize_t n = retry_eintr([&] { return ::write(fd.get(), digits.data(), digits.size()); });
  if (n < 0) return failed(errno);
  if (static_cast<size_t>(n) != digits.size()) return failed(ENOSPC);
  if (::close(fd.release()) != 0) return failed(errno);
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
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) return;  // gone already, or a link: nothing of ours to remove
  char buffer[32];
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
  if (n <= 0) return;
  if (std::string_view(buffer, static_cast<size_t>(n)) != std::to_string(::getpid())) return;
  ::unlink(path.c_str());  // errors ignored: removal at exit is best effort
}

}  // namespace qorin::entry
