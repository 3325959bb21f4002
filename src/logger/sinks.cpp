// The application log's sinks: a standard stream or a reopenable file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/text.h"
#include "logger/logger_internal.h"

namespace qorin::logger::detail {

namespace {

// Log files are shared with rotation tools and readers: no O_EXCL, created
// with the usual 0666 less the umask, as any file the service writes.
constexpr int LOG_OPEN_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t LOG_FILE_MODE = 0666;

// Whether the process had a file-size limit when the logs were last set up
// or reopened. Without one, which is the rule, a line costs no look at the
// limit; with one, each line looks at the limit as it is then.
std::atomic<bool> g_size_limited{false};

// Where a write to `fd` would start: the end of a file opened for appending,
// else the descriptor's offset; -1 when that cannot be told.
off_t write_offset(int fd, const struct stat& st) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if (flags & O_APPEND) return st.st_size;
  return ::lseek(fd, 0, SEEK_CUR);
}

// Whether `size` more bytes fit below the file-size limit at `fd`. A write
// across the limit would stop inside the line and leave a torn record that
// nothing can follow, so a line that does not fit is not begun.
bool fits_size_limit(int fd, size_t size) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;  // pipes, terminals: no limit
  const off_t offset = write_offset(fd, st);
  if (offset < 0) return true;
  return static_cast<rlim_t>(offset) + size <= limit.rlim_cur;
}

}  // namespace

void note_file_size_limit() {
  rlimit limit{};
  g_size_limited.store(::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY,
                       std::memory_order_relaxed);
}

int write_all(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const ssize_t n =
        retry_eintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

int write_all_to_stream(int fd, std::string_view data, size_t* written) {
  // Whatever the process does with SIGPIPE (the service ignores it, a
  // program using this library may not), a closed pipe on a standard stream
  // must cost a line, not the process.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const int err = write_all(fd, data, written);
  if (err == EPIPE && !sigismember(&previous, SIGPIPE)) {
    // The SIGPIPE of the failed write is pending on this thread: take it
    // before the mask opens again. Had one been pending before, it would
    // have been delivered already, SIGPIPE being open then.
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return err;
}

int WholeLines::write(int fd, std::string_view line, bool stream) {
  std::string after_torn;
  if (torn_) {
    struct stat st {};
    // When the file cannot be examined, a line feed too many costs an empty
    // line, one too few a glued record.
    if (!torn_file_known_ || ::fstat(fd, &st) != 0 || (st.st_dev == dev_ && st.st_ino == ino_)) {
      after_torn.reserve(line.size() + 1);
      after_torn += '\n';
      after_torn += line;
      line = after_torn;
    } else {
      torn_ = false;
    }
  }
  if (g_size_limited.load(std::memory_order_relaxed) && !fits_size_limit(fd, line.size())) {
    return EFBIG;  // nothing written: the file still ends with a whole line
  }
  size_t written = 0;
  const int err = stream ? write_all_to_stream(fd, line, &written) : write_all(fd, line, &written);
  if (err == 0) {
    torn_ = false;
  } else if (written > 0) {
    // Part of the line is in the file: it now ends inside a line. A write
    // that put nothing there leaves the file as it was.
    struct stat st {};
    torn_ = true;
    torn_file_known_ = ::fstat(fd, &st) == 0;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  return err;
}

void LineSink::log(const spdlog::details::log_msg& msg) {
  // Formatted before any lock: a slow record never holds up another
  // thread's write.
  spdlog::memory_buf_t line;
  formatter_->format(record_of(msg), line);
  line.push_back('\n');
  write_line(std::string_view(line.data(), line.size()));
}

void StreamSink::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  // A failed write (a closed pipe, a full disk) loses this line only; the
  // logger has nowhere to report it.
  (void)lines_.write(fd_, line, /*stream=*/true);
}

std::shared_ptr<FileSink> FileSink::open(const std::string& path,
                                         std::unique_ptr<LineFormatter> formatter,
                                         std::string& error) {
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), LOG_OPEN_FLAGS, LOG_FILE_MODE); }));
  if (!fd.valid()) {
    error = failure_text(errno, path);
    return nullptr;
  }
  return std::make_shared<FileSink>(path, std::move(fd), std::move(formatter));
}

std::optional<std::string> FileSink::reopen() {
  std::lock_guard reopening(reopen_mu_);
  // The new file is opened before the old one is given up: when the open
  // fails, lines keep going into the old file instead of being lost.
  Fd fresh(retry_eintr([&] { return ::open(path_.c_str(), LOG_OPEN_FLAGS, LOG_FILE_MODE); }));
  if (!fresh.valid()) return failure_text(errno, path_);
  {
    std::lock_guard lock(mu_);
    std::swap(fd_, fresh);
  }
  // `fresh` now holds the old file and closes it here, outside the write
  // lock. Every line was written with write(2), so nothing is left to flush.
  return std::nullopt;
}

void FileSink::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  // A failed write (a full disk, an I/O error) loses this line only; the
  // logger has nowhere to report it.
  (void)lines_.write(fd_.get(), line);
}

}  // namespace qorin::logger::detail
