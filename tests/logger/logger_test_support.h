// Helpers for the logger tests: reading files, catching what a standard
// stream receives, a pseudo-terminal as standard output, and a fixture that
// undoes each test's logging set-up.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger_internal.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace qorin::logger::test {

using test_support::read_file;

// The lines of a text, each without its line feed; a last line without one
// is kept.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::vector<std::string> read_lines(const std::string& path) {
  return lines_of(read_file(path));
}

// Points descriptor `fd` (1 or 2) at another descriptor until stop() or the
// end of the scope.
class FdRedirect {
 public:
  FdRedirect(int fd, int target) : fd_(fd), saved_(::dup(fd)) { ::dup2(target, fd_); }
  ~FdRedirect() { stop(); }
  FdRedirect(const FdRedirect&) = delete;
  FdRedirect& operator=(const FdRedirect&) = delete;
  void stop() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int saved_;
};

// Catches what descriptor `fd` receives, in a file of `dir`.
class Capture {
 public:
  Capture(int fd, const test_support::TempDir& dir)
      : path_(dir.sub("capture-" + std::to_string(fd) + "-" + std::to_string(++count_))),
        file_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        redirect_(fd, file_) {}
  ~Capture() { ::close(file_); }
  // What arrived so far; the descriptor stays redirected.
  std::string text() const { return read_file(path_); }
  // Ends the redirection and returns what arrived.
  std::string stop() {
    redirect_.stop();
    return text();
  }

 private:
  static inline int count_ = 0;
  std::string path_;
  int file_;
  FdRedirect redirect_;
};

// A pseudo-terminal in raw mode (no "\r" added) as standard output.
class PtyStdout {
 public:
  PtyStdout() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    redirect_ = std::make_unique<FdRedirect>(STDOUT_FILENO, slave_);
  }
  ~PtyStdout() {
    redirect_.reset();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  // Gives standard output back and returns what the terminal received.
  std::string stop() {
    redirect_.reset();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<FdRedirect> redirect_;
};

// Each test gets a temporary folder and leaves the logger as it found it:
// no sinks of its own, auditing off.
class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    detail::reset_logging();
    set_correlation_id(std::nullopt);
  }
  test_support::TempDir tmp_{"qorin-logger-test"};
};

}  // namespace qorin::logger::test
