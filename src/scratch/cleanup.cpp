// Removing run directories without ever following a link.
//
// The walk holds one directory descriptor at a time, whatever the depth: a
// run directory is writable by the alias's commands and containers, so its
// depth is not ours to choose, and a descriptor per level could run out.
// Climbing back up goes through ".." and checks that it is still the
// directory we came from; if the tree was moved meanwhile, the walk stops
// rather than remove anything outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/fd.h"
#include "scratch/scratch.h"

namespace qorin::scratch {


namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One directory of the walk, the descriptor aside.
struct Level {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name_in_parent;
  std::vector<std::string> names;  // entries, read before any is removed
  size_t next = 0;
};

// The entry names of an open directory; none when it cannot be read.
std::vector<std::string> read_names(int dir_fd) {
  std::vector<std::string> names;
  Fd dup(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return names;
  DIR* dir = ::fdopendir(dup.get());
  if (dir == nullptr) return names;
  dup.release();  // now owned by `dir`
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Level open_level(int dir_fd, std::string name_in_parent) {
  Level level;
  struct stat st;
  if (::fstat(dir_fd, &st) == 0) {
    level.dev = st.st_dev;
    level.ino = st.st_ino;
  }
  level.name_in_parent = std::move(name_in_parent);
  level.names = read_names(dir_fd);
  return level;
}

// Removes everything inside the directory `root`. Whatever cannot be removed
// stays; the rest is still removed.
void remove_contents(Fd root) {
  std::vector<Level> stack;
  Fd cur = std::move(root);
  stack.push_back(open_level(cur.get(), ""));
  while (true) {
    Level& top = stack.back();
    if (top.next < top.names.size()) {
      const std::string name = top.names[top.next++];
      struct stat st;
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(cur.get(), name.c_str(), 0);  // failures leave the entry, by design
        continue;
      }
      Fd child(retry_eintr([&] { return ::openat(cur.get(), name.c_str(), DIR_FLAGS); }));
      if (!child.valid()) {
        // Unreadable, or swapped for a link since the look: an empty one can
        // still go, and rmdir never follows a link.
        ::unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR);
        continue;
      }
      stack.push_back(open_level(child.get(), name));
      cur = std::move(child);
      continue;
    }
    if (stack.size() == 1) return;

    const std::string done = std::move(top.name_in_parent);
    stack.pop_back();
    Fd parent(retry_eintr([&] { return ::openat(cur.get(), "..", DIR_FLAGS); }));
    struct stat st;
    if (!parent.valid() || ::fstat(parent.get(), &st) != 0 || st.st_dev != stack.back().dev ||
        st.st_ino != stack.back().ino) {
      return;  // the tree moved under us: stop rather than guess where we are
    }
    cur = std::move(parent);
    ::unlinkat(cur.get(), done.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void cleanup(std::optional<std::string_view> run_dir) noexcept {
  if (!run_dir || run_dir->empty()) return;
  try {
    // A trailing "/" would make the kernel follow a link named by the path.
    std::string path(*run_dir);
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    Fd root(retry_eintr([&] { return ::open(path.c_str(), DIR_FLAGS); }));
    // Missing, a link or not a directory: left alone. An unreadable one is
    // still tried below, as rmdir removes an empty directory and never
    // follows a link.
    if (!root.valid() && errno != EACCES) return;
    if (root.valid()) remove_contents(std::move(root));
    ::rmdir(path.c_str());
  } catch (const std::exception& e) {
    try {
      log::debug("Run-dir cleanup error (ignored): {}", e.what());
    } catch (const std::exception&) {
      // Cleanup never fails its caller; a log line that cannot be written is
      // dropped.
    }
  }
}

}  // namespace qorin::scratch
