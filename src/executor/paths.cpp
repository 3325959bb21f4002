// Paths inside a run directory, folder creation and small text helpers
// shared by the input and output halves of a run.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/text.h"
#include "common/tree_walk.h"
#include "executor/executor_internal.h"

namespace qorin::executor {

namespace {

constexpr mode_t DEFAULT_DIR_MODE = 0777;   // narrowed by the process's umask
constexpr mode_t DEFAULT_FILE_MODE = 0666;  // the same

std::string current_dir() {
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (const int err = errno; err != ERANGE) throw SystemFailure(err, failure_text(err));
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

// `path` made absolute against the working folder and normalised without
// looking at the disk: repeated "/" and "." dropped, ".." taking away the
// component before it (and nothing at the root).
std::string normalised(std::string_view path) {
  std::string abs =
      !path.empty() && path[0] == '/' ? std::string(path) : current_dir() + "/" + std::string(path);
  std::vector<std::string_view> parts;
  std::string_view rest(abs);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

bool is_within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

[[noreturn]] void fail(int err, std::string_view path) {
  throw SystemFailure(err, failure_text(err, path));
}

}  // namespace

std::string _contained_path(std::string_view run_dir, std::string_view rendered) {
  // The system would stop reading the path at a NUL and use another one.
  if (rendered.find('\0') != std::string_view::npos) {
    throw std::runtime_error("embedded null byte");
  }
  std::string joined = path_join(run_dir, rendered);
  if (!is_within(normalised(joined), normalised(run_dir))) {
    throw std::runtime_error("Path " + quoted(rendered) + " lies outside the run directory");
  }
  return joined;
}

namespace {

// Writes `text` to a new or emptied file `name` of the folder `dir`
// (AT_FDCWD: `name` is a path); `shown` names it in messages.
void write_at(int dir, const std::string& name, std::string_view text, const std::string& shown) {
  Fd fd(retry_eintr([&] {
    return ::openat(dir, name.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                    DEFAULT_FILE_MODE);
  }));
  if (!fd.valid()) fail(errno, shown);
  while (!text.empty()) {
    const ssize_t n = retry_eintr([&] { return ::write(fd.get(), text.data(), text.size()); });
    if (n < 0) fail(errno, shown);
    text.remove_prefix(static_cast<size_t>(n));
  }
  // close() is not retried on EINTR: the descriptor is gone either way.
  if (::close(fd.release()) != 0 && errno != EINTR) fail(errno, shown);
}

// The components of `path` below `run_dir`, "." and ".." resolved (the
// caller has checked that it stays inside).
std::vector<std::string> components_below(std::string_view run_dir, std::string_view path) {
  const std::string root = normalised(run_dir);
  const std::string full = normalised(path);
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(full).substr(root == "/" ? 0 : root.size());
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    if (slash != 0) parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// Opens the run directory and then each of `parts` below it, creating the
// missing ones, none of them through a link: a link there was not made by
// the service, so whatever it points to is not ours to write into.
Fd open_folders_below(std::string_view run_dir, const std::vector<std::string>& parts,
                      size_t count) {
  constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  std::string shown(run_dir);
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  Fd dir(retry_eintr([&] { return ::open(shown.c_str(), FLAGS); }));
  if (!dir.valid()) fail(errno, shown);
  for (size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    shown = path_join(shown, part);
    if (retry_eintr([&] { return ::mkdirat(dir.get(), part.c_str(), DEFAULT_DIR_MODE); }) != 0 &&
        errno != EEXIST) {
      fail(errno, shown);
    }
    Fd next(retry_eintr([&] { return ::openat(dir.get(), part.c_str(), FLAGS); }));
    // A file standing in the way reads as "not a directory", a link as the
    // loop the kernel reports for it.
    if (!next.valid()) fail(errno, shown);
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

void _write_file(const std::string& path, std::string_view text) {
  write_at(AT_FDCWD, path, text, path);
}

void _write_file_below(std::string_view run_dir, const std::string& path, std::string_view text) {
  const std::vector<std::string> parts = components_below(run_dir, path);
  // A path naming a folder ("sub/", the run directory itself) cannot be
  // written as a file.
  if (parts.empty() || path.back() == '/') fail(EISDIR, path);
  const Fd dir = open_folders_below(run_dir, parts, parts.size() - 1);
  write_at(dir.get(), parts.back(), text, path);
}

void _make_dirs_below(std::string_view run_dir, const std::string& path) {
  const std::vector<std::string> parts = components_below(run_dir, path);
  open_folders_below(run_dir, parts, parts.size());
}

std::string _parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view head = path.substr(0, slash + 1);
  // Trailing slashes go, unless the head is nothing but slashes ("/").
  if (head.find_first_not_of('/') != std::string_view::npos) {
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  }
  return std::string(head);
}

void _make_dirs(const std::string& path) {
  if (path.empty()) return;
  // Every prefix ending before a "/", then the path itself.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const bool last = end == std::string::npos;
    const std::string part = last ? path : path.substr(0, end);
    if (!part.empty() && part.back() != '/') {
      if (retry_eintr([&] { return ::mkdir(part.c_str(), DEFAULT_DIR_MODE); }) != 0) {
        const int err = errno;
        struct stat st;
        if (err != EEXIST) fail(err, part);
        if (::stat(part.c_str(), &st) != 0) fail(errno, part);
        if (!S_ISDIR(st.st_mode)) fail(last ? EEXIST : ENOTDIR, part);
      }
    }
    if (last) break;
  }
}

void _hand_over(std::string_view run_dir, const Account& account) {
  std::string path(run_dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  Fd root(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!root.valid()) fail(errno, path);
  TreeWalk walk(Fd(retry_eintr([&] { return ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0); })));
  if (walk.root_error() != 0) fail(walk.root_error(), path);
  for (;;) {
    const TreeWalk::Step step = walk.next();
    if (step == TreeWalk::Step::done) break;
    if (step == TreeWalk::Step::moved) fail(walk.climb_error(), path_join(path, walk.rel_path()));
    if (step == TreeWalk::Step::failed) {
      const std::string rel = walk.rel_path();
      fail(walk.list_error(), rel.empty() ? path : path_join(path, rel));
    }
    if (step != TreeWalk::Step::entry) continue;
    if (::fchownat(walk.dir(), walk.name().c_str(), account.uid, account.gid,
                   AT_SYMLINK_NOFOLLOW) != 0) {
      fail(errno, path_join(path, walk.rel_path()));
    }
    struct stat st;
    if (::fstatat(walk.dir(), walk.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && !walk.enter()) {
      fail(errno, path_join(path, walk.rel_path()));
    }
  }
  // The run directory itself last: until then the account can change
  // nothing in it.
  if (::fchown(root.get(), account.uid, account.gid) != 0) fail(errno, path);
}

std::string _unify_line_ends(std::string text) {
  // From one carriage return to the next, the text moves as a whole.
  size_t r = text.find('\r');
  if (r == std::string::npos) return text;
  size_t w = r;
  while (r < text.size()) {
    text[w++] = '\n';
    ++r;
    if (r < text.size() && text[r] == '\n') ++r;
    const size_t next = std::min(text.find('\r', r), text.size());
    std::char_traits<char>::move(text.data() + w, text.data() + r, next - r);
    w += next - r;
    r = next;
  }
  text.resize(w);
  return text;
}

std::string _real_location(int fd, const std::string& path) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  if (n > 0 && static_cast<size_t>(n) < sizeof link)
    return std::string(link, static_cast<size_t>(n));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) fail(errno, path);
  return resolved;
}

bool _lies_within(std::string_view real, std::string_view real_root) {
  if (real == real_root) return true;
  if (real_root == "/") return !real.empty() && real[0] == '/';
  return real.size() > real_root.size() && real.substr(0, real_root.size()) == real_root &&
         real[real_root.size()] == '/';
}

int _reopen(int handle, const std::string& path, int flags) {
  const std::string proc = "/proc/self/fd/" + std::to_string(handle);
  const int fd = retry_eintr([&] { return ::open(proc.c_str(), flags | O_CLOEXEC | O_NOCTTY); });
  if (fd >= 0 || errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return fd;
  return retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY); });
}

}  // namespace qorin::executor
