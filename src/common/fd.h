// Descriptor ownership and EINTR retries for code that works on file
// descriptors directly (run directories, preservation, process runs).
//
//   Fd dir(retry_eintr([&] { return ::open(path, O_DIRECTORY | O_CLOEXEC); }));
//   if (!dir.valid()) return failure_text(errno, path);
//
// Thread contract: an Fd is owned by one thread at a time.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qorin {

// Retries a system call while it fails with EINTR.
template <class F>
auto retry_eintr(F call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

// A move-only file descriptor that closes itself. -1 means none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    // close() is not retried on EINTR: on Linux the descriptor is gone
    // whatever it returns.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace qorin
