#include "preserve/dest.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/fd.h"
#include "common/text.h"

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

bool same_folder(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

void DestDirs::reset_to_log_dir(const std::vector<std::string>& folders) {
  at_log_dir_ = false;
  levels_.clear();
  cur_ = open_log_dir(
      log_dir_, folders.empty() ? std::nullopt : std::optional(path_join(log_dir_, folders[0])));
  struct stat st;
  if (::fstat(cur_.get(), &st) != 0) fail(errno, log_dir_);
  log_dev_ = st.st_dev;
  log_ino_ = st.st_ino;
  at_log_dir_ = true;
}

// "." and ".." are resolved on the names: no link below the log directory is
// ever followed, so this is what the kernel would do, and ".." never climbs
// above the log directory.
int DestDirs::open_parent(const Destination& dest, std::string& name) {
  const std::vector<std::string> parts = split_components(dest.below);
  if (parts.empty()) fail(EISDIR, dest.path);
  std::vector<std::string> folders;
  const auto shown = [&](size_t count) {
    std::string path = log_dir_;
    for (size_t i = 0; i < count; ++i) path = path_join(path, folders[i]);
    return path;
  };
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == ".") continue;
    if (part == "..") {
      if (folders.empty()) fail(EACCES, path_join(log_dir_, part));
      folders.pop_back();
      continue;
    }
    folders.push_back(part);
  }
  const std::string& last = parts.back();
  if (last == "." || last == "..") fail(EISDIR, dest.path);

  if (!at_log_dir_) reset_to_log_dir(folders);
  size_t common = 0;
  while (common < levels_.size() && common < folders.size() &&
         levels_[common].name == folders[common]) {
    ++common;
  }
  while (levels_.size() > common) {
    Fd up(retry_eintr([&] { return ::openat(cur_.get(), "..", FOLDER_FLAGS); }));
    const bool to_log_dir = levels_.size() == 1;
    if (!up.valid() || !same_folder(up.get(), to_log_dir ? log_dev_ : levels_.end()[-2].dev,
                                    to_log_dir ? log_ino_ : levels_.end()[-2].ino)) {
      // Moved meanwhile: start again from the log directory.
      reset_to_log_dir(folders);
      break;
    }
    cur_ = std::move(up);
    levels_.pop_back();
  }
  for (size_t i = levels_.size(); i < folders.size(); ++i) {
    const std::string& part = folders[i];
    const int at = cur_.get();
    if (retry_eintr([&] { return ::mkdirat(at, part.c_str(), DEFAULT_DIR_MODE); }) != 0 &&
        errno != EEXIST) {
      fail(errno, shown(i + 1));
    }
    Fd next(retry_eintr([&] { return ::openat(at, part.c_str(), FOLDER_FLAGS); }));
    struct stat st;
    if (!next.valid()) {
      const int err = errno;
      // A link is refused as it is, never followed.
      if (err == ENOTDIR && ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        const std::string path = shown(i + 1);
        taken_by_file(path, i + 1 < folders.size() ? std::optional(path_join(path, folders[i + 1]))
                                                   : std::nullopt);
      }
      fail(err, shown(i + 1));
    }
    if (::fstat(next.get(), &st) != 0) fail(errno, shown(i + 1));
    cur_ = std::move(next);
    levels_.push_back({part, st.st_dev, st.st_ino});
  }
  name = last;
  return cur_.get();
}

namespace {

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

std::string not_regular(std::string_view source) { return "not a regular file: " + quoted(source); }

// Copies the bytes [from, to) of `in` to the same place in `out`, counting
// them against the budget before each write.
void copy_range(int in, int out, off_t from, off_t to, std::vector<char>& buf, CopyBudget& budget) {
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<off_t>(to - from, buf.size()));
    const ssize_t n = retry_eintr([&] { return ::pread(in, buf.data(), want, from); });
    if (n < 0) fail(errno);
    if (n == 0) return;  // the file shrank meanwhile
    if (static_cast<uint64_t>(n) > budget.left) throw BudgetExhausted{};
    budget.left -= static_cast<uint64_t>(n);
    const char* data = buf.data();
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const ssize_t w = retry_eintr([&] { return ::pwrite(out, data, left, from); });
      if (w < 0) fail(errno);
      data += w;
      from += w;
      left -= static_cast<size_t>(w);
    }
  }
}

// Copies the data of `in` (of `size` bytes) into `out`, leaving its holes as
// holes: a sparse file of any size costs only the blocks it really holds.
void copy_data(int in, int out, off_t size, CopyBudget& budget) {
  std::vector<char> buf(COPY_CHUNK);
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    off_t hole = size;
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno != EINVAL && errno != EOPNOTSUPP) fail(errno);
      data = pos;  // no hole support: everything is data
    } else {
      hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) fail(errno);
      hole = std::min(hole, size);
    }
    copy_range(in, out, data, hole, buf, budget);
    pos = hole;
  }
  if (retry_eintr([&] { return ::ftruncate(out, size); }) != 0) fail(errno);
}

void copy_regular(int parent, const std::string& name, const Source& source, std::string_view shown,
                  CopyBudget& budget) {
  Fd in(retry_eintr([&] {
    return ::openat(source.dir, source.name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!in.valid()) fail(errno, source.path);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) fail(errno, source.path);
  if (!S_ISREG(st.st_mode)) throw Failed{not_regular(source.path)};

  TempEntry temp(parent);
  Fd out(temp.create([&](const std::string& temp_name) {
    return retry_eintr([&] { return ::openat(parent, temp_name.c_str(), TEMP_FLAGS, 0600); });
  }));
  if (!out.valid()) fail(errno, shown);
  fill_and_commit(temp, out, name, shown, [&] {
    copy_data(in.get(), out.get(), st.st_size, budget);
    if (::fchmod(out.get(), st.st_mode & COPIED_MODE_BITS) != 0) fail(errno, shown);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) fail(errno, shown);
  });
}

void copy_link(int parent, const std::string& name, const Source& source, const struct stat& st,
               std::string_view shown) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(source.dir, source.name.c_str(), target.data(), target.size());
    if (n < 0) fail(errno, source.path);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  TempEntry temp(parent);
  const int made = temp.create([&](const std::string& temp_name) {
    return ::symlinkat(target.c_str(), parent, temp_name.c_str());
  });
  if (made != 0) fail(errno, shown);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(parent, temp.name().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    fail(errno, shown);
  }
  temp.commit(name, shown);
}

}  // namespace

std::optional<std::string> write_text(const Destination& dest, std::string_view content) {
  try {
    DestDirs dirs(dest.log_dir);
    std::string name;
    const int parent = dirs.open_parent(dest, name);
    TempEntry temp(parent);
    Fd out(temp.create([&](const std::string& temp_name) {
      return retry_eintr(
          [&] { return ::openat(parent, temp_name.c_str(), TEMP_FLAGS, DEFAULT_FILE_MODE); });
    }));
    if (!out.valid()) fail(errno, dest.path);
    fill_and_commit(temp, out, name, dest.path,
                    [&] { write_all(out.get(), content.data(), content.size()); });
    return std::nullopt;
  } catch (Failed& f) {
    return std::move(f.text);
  }
}

std::optional<std::string> copy_entry(DestDirs& dirs, const Destination& dest, const Source& source,
                                      CopyBudget& budget) {
  try {
    std::string name;
    const int parent = dirs.open_parent(dest, name);
    struct stat st;
    if (::fstatat(source.dir, source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(errno, source.path);
    }
    if (S_ISLNK(st.st_mode)) {
      copy_link(parent, name, source, st, dest.path);
    } else if (S_ISREG(st.st_mode)) {
      copy_regular(parent, name, source, dest.path, budget);
    } else {
      return not_regular(source.path);
    }
    return std::nullopt;
  } catch (Failed& f) {
    return std::move(f.text);
  }
}

}  // namespace qorin::preserve::detail
