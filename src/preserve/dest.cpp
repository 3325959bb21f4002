#include "preserve/dest.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/text.h"
#include "common/fd.h"

namespace qorin::preserve::detail {
namespace {

constexpr mode_t DEFAULT_DIR_MODE = 0777;
constexpr mode_t DEFAULT_FILE_MODE = 0666;
// Permission bits a copy keeps: setuid, setgid and sticky are dropped so that
// preserved output never grants anything the run did not already have.
constexpr mode_t COPIED_MODE_BITS = 0777;
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int TEMP_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int TEMP_ATTEMPTS = 16;
constexpr size_t COPY_CHUNK = 1 << 16;

// Internal to this file: every step throws it, the two entry points turn it
// into their result.
struct Failed {
  std::string text;
};

[[noreturn]] void fail(int err, std::string_view path) { throw Failed{failure_text(err, path)}; }
// For calls on an open descriptor (read, write, close), which name no path.
[[noreturn]] void fail(int err) { throw Failed{failure_text(err)}; }

// A folder on the way to the destination exists but is not a folder. This is
// reported as creating the folders one by one reports it: creating the
// destination's own parent finds its name taken, and creating a folder below
// such a file finds nothing to create it in.
[[noreturn]] void taken_by_file(const std::string& folder, const std::optional<std::string>& next) {
  if (next) fail(ENOTDIR, *next);
  fail(EEXIST, folder);
}

std::string temp_name() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) {
    // No entropy yet: uniqueness is all that matters, O_EXCL does the rest.
    static std::atomic<uint64_t> counter{0};
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
  }
  char name[32];
  std::snprintf(name, sizeof name, ".qorin-tmp-%016llx", static_cast<unsigned long long>(r));
  return name;
}

// Creates the log directory's missing folders, outermost first. Ones that
// exist, or that another thread just made, are accepted.
void make_dirs(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' &&
        retry_eintr([&] { return ::mkdir(prefix.c_str(), DEFAULT_DIR_MODE); }) != 0 &&
        errno != EEXIST) {
      fail(errno, prefix);
    }
    if (end == std::string::npos) return;
  }
}

// The log directory is the operator's setting and may be reached through
// links like any configured path. `next` is the path of the first folder
// to make inside it, none when the destination lies directly in it.
Fd open_log_dir(std::string_view log_dir, const std::optional<std::string>& next) {
  const std::string path(log_dir);
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (fd.valid()) return fd;
  if (errno == ENOTDIR) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) taken_by_file(path, next);
    errno = ENOTDIR;
  }
  if (errno != ENOENT) fail(errno, path);
  make_dirs(path);
  fd = Fd(retry_eintr([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) fail(errno, path);
  return fd;
}

std::vector<std::string> split_components(std::string_view below) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= below.size()) {
    size_t end = below.find('/', start);
    if (end == std::string_view::npos) end = below.size();
    if (end > start) out.emplace_back(below.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The folder that holds the destination, and the destination's name in it.
struct Parent {
  Fd dir;
  std::string name;
};

// Opens, creating as needed, each folder between the log directory and the
// destination. "." and ".." are resolved on the folders we hold, which is
// what the kernel would do as no link is ever followed, and ".." never climbs
// above the log directory.
Parent open_parent(const Destination& dest) {
  const std::vector<std::string> parts = split_components(dest.below);
  if (parts.empty()) fail(EISDIR, dest.path);
  std::vector<Fd> dirs;
  std::vector<std::string> shown;  // each held folder's path, for messages
  // The path of the folder after parts[i], none when parts[i] holds the
  // destination itself.
  const auto next_folder = [&](const std::string& path, size_t i) -> std::optional<std::string> {
    if (i + 2 < parts.size()) return path_join(path, parts[i + 1]);
    return std::nullopt;
  };
  dirs.push_back(open_log_dir(
      dest.log_dir, parts.size() > 1 ? std::optional(path_join(dest.log_dir, parts[0]))
                                     : std::nullopt));
  shown.emplace_back(dest.log_dir);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == ".") continue;
    if (part == "..") {
      if (dirs.size() == 1) fail(EACCES, path_join(shown.back(), part));
      dirs.pop_back();
      shown.pop_back();
      continue;
    }
    std::string path = path_join(shown.back(), part);
    const int at = dirs.back().get();
    if (retry_eintr([&] { return ::mkdirat(at, part.c_str(), DEFAULT_DIR_MODE); }) != 0 &&
        errno != EEXIST) {
      fail(errno, path);
    }
    Fd next(retry_eintr([&] { return ::openat(at, part.c_str(), FOLDER_FLAGS); }));
    if (!next.valid()) {
      const int err = errno;
      struct stat st;
      // A link is refused as it is, never followed.
      if (err == ENOTDIR && ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        taken_by_file(path, next_folder(path, i));
      }
      fail(err, path);
    }
    dirs.push_back(std::move(next));
    shown.push_back(std::move(path));
  }
  const std::string& last = parts.back();
  if (last == "." || last == "..") fail(EISDIR, dest.path);
  return Parent{std::move(dirs.back()), last};
}

// A temporary name in the destination's folder that is removed again unless
// it was renamed into place.
class TempEntry {
 public:
  explicit TempEntry(int dir) : dir_(dir) {}
  TempEntry(const TempEntry&) = delete;
  TempEntry& operator=(const TempEntry&) = delete;
  ~TempEntry() {
    // Best effort: a temporary that cannot be removed is all that remains
    // of a failure already reported.
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  // Runs `make(name)` on fresh names until one does not exist yet; returns
  // its result, -1 with errno on failure.
  template <class Make>
  int create(Make make) {
    for (int i = 0; i < TEMP_ATTEMPTS; ++i) {
      std::string name = temp_name();
      const int r = make(name);
      if (r >= 0) {
        name_ = std::move(name);
        return r;
      }
      if (errno != EEXIST) return -1;
    }
    return -1;
  }

  const std::string& name() const { return name_; }

  // Renames the temporary over `final_name`, replacing a file or link there
  // (a link is replaced, not followed).
  void commit(const std::string& final_name, std::string_view shown) {
    if (::renameat(dir_, name_.c_str(), dir_, final_name.c_str()) != 0) fail(errno, shown);
    name_.clear();
  }

 private:
  int dir_;
  std::string name_;
};

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, data, size); });
    if (n < 0) fail(errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Closes and reports the close's own failure, where delayed write errors
// surface on some file systems.
void close_checked(Fd& fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) fail(errno);
}

// Runs `fill` on the open temporary `out`, closes it and renames it into
// place. When filling fails part way, what was written is still put in place
// before the failure is reported: the destination keeps as much as could be
// written, as a file written directly would.
template <class Fill>
void fill_and_commit(TempEntry& temp, Fd& out, const std::string& final_name,
                     std::string_view shown, Fill fill) {
  std::optional<Failed> failure;
  try {
    fill();
    close_checked(out);
  } catch (Failed& f) {
    failure = std::move(f);
    out.reset();
  }
  try {
    temp.commit(final_name, shown);
  } catch (Failed& f) {
    if (!failure) failure = std::move(f);
  }
  if (failure) throw std::move(*failure);
}

std::string not_regular(const std::string& source) {
  return "not a regular file: " + quoted(source);
}

void copy_regular(const Parent& parent, const std::string& source, std::string_view shown) {
  Fd in(retry_eintr(
      [&] { return ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!in.valid()) fail(errno, source);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) fail(errno, source);
  if (!S_ISREG(st.st_mode)) throw Failed{not_regular(source)};

  TempEntry temp(parent.dir.get());
  Fd out(temp.create([&](const std::string& name) {
    return retry_eintr([&] { return ::openat(parent.dir.get(), name.c_str(), TEMP_FLAGS, 0600); });
  }));
  if (!out.valid()) fail(errno, shown);
  fill_and_commit(temp, out, parent.name, shown, [&] {
    std::vector<char> buf(COPY_CHUNK);
    while (true) {
      const ssize_t n = retry_eintr([&] { return ::read(in.get(), buf.data(), buf.size()); });
      if (n < 0) fail(errno);
      if (n == 0) break;
      write_all(out.get(), buf.data(), static_cast<size_t>(n));
    }
    if (::fchmod(out.get(), st.st_mode & COPIED_MODE_BITS) != 0) fail(errno, shown);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) fail(errno, shown);
  });
}

void copy_link(const Parent& parent, const std::string& source, const struct stat& st,
               std::string_view shown) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
    if (n < 0) fail(errno, source);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  TempEntry temp(parent.dir.get());
  const int made = temp.create([&](const std::string& name) {
    return ::symlinkat(target.c_str(), parent.dir.get(), name.c_str());
  });
  if (made != 0) fail(errno, shown);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(parent.dir.get(), temp.name().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    fail(errno, shown);
  }
  temp.commit(parent.name, shown);
}

}  // namespace

std::optional<std::string> write_text(const Destination& dest, std::string_view content) {
  try {
    const Parent parent = open_parent(dest);
    TempEntry temp(parent.dir.get());
    Fd out(temp.create([&](const std::string& name) {
      return retry_eintr(
          [&] { return ::openat(parent.dir.get(), name.c_str(), TEMP_FLAGS, DEFAULT_FILE_MODE); });
    }));
    if (!out.valid()) fail(errno, dest.path);
    fill_and_commit(temp, out, parent.name, dest.path,
                    [&] { write_all(out.get(), content.data(), content.size()); });
    return std::nullopt;
  } catch (Failed& f) {
    return std::move(f.text);
  }
}

std::optional<std::string> copy_entry(const Destination& dest, const std::string& source) {
  try {
    const Parent parent = open_parent(dest);
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) fail(errno, source);
    if (S_ISLNK(st.st_mode)) {
      copy_link(parent, source, st, dest.path);
    } else if (S_ISREG(st.st_mode)) {
      copy_regular(parent, source, dest.path);
    } else {
      return not_regular(source);
    }
    return std::nullopt;
  } catch (Failed& f) {
    return std::move(f.text);
  }
}

}  // namespace qorin::preserve::detail
