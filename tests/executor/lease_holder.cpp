// A job that a test's command leaves behind holding a lease on a file, as a
// job of a run may: `lease_holder read|write FILE`.
//
// It returns once the lease is held (status 0), or fails with status 1 and
// "lease: <reason>" on standard error when the lease cannot be taken. The
// lease stays with a process of its own, in the caller's process group and
// without its standard streams, so the command ends while the lease holds.
// That process gives the lease up and ends when someone breaks it (opens
// the file for writing, or at all under a write lease) or once the file has
// been removed, and after a minute at the latest.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int GIVE_UP_SECONDS = 60;

[[noreturn]] void fail(const char* what, int err) {
  std::fprintf(stderr, "lease: %s: %s\n", what, std::strerror(err));
  ::_exit(1);
}

// Holds the lease on `fd` until it is broken or its file is gone.
[[noreturn]] void hold(int fd) {
  sigset_t io;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  const timespec step{0, 20 * 1000 * 1000};
  for (int waited = 0; waited < GIVE_UP_SECONDS * 50; ++waited) {
    if (::sigtimedwait(&io, nullptr, &step) == SIGIO) break;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) break;
  }
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "write") != 0)) {
    std::fprintf(stderr, "usage: lease_holder read|write FILE\n");
    return 2;
  }
  const bool write = std::strcmp(argv[1], "write") == 0;
  // The holder learns of a break by SIGIO, taken only by sigtimedwait.
  sigset_t io;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  ::sigprocmask(SIG_BLOCK, &io, nullptr);

  int ready[2];
  if (::pipe(ready) != 0) fail("pipe", errno);
  const pid_t holder = ::fork();
  if (holder < 0) fail("fork", errno);
  if (holder == 0) {
    ::close(ready[0]);
    // Read-only either way: a read lease needs it, and a write lease needs
    // no other open of the file, which a writable one would not change.
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    int err = 0;
    if (fd < 0) {
      err = errno;
    } else if (::fcntl(fd, F_SETLEASE, write ? F_WRLCK : F_RDLCK) != 0) {
      err = errno;
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (err == 0 && null >= 0) {
      // The run's pipes must close while the lease holds.
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    (void)!::write(ready[1], &err, sizeof err);
    if (err != 0) ::_exit(1);
    ::close(ready[1]);
    hold(fd);
  }
  ::close(ready[1]);
  int err = 0;
  if (::read(ready[0], &err, sizeof err) != static_cast<ssize_t>(sizeof err)) err = EPIPE;
  if (err != 0) fail(write ? "F_WRLCK" : "F_RDLCK", err);
  return 0;
}
