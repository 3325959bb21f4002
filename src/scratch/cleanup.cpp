// Removing run directories without ever following a link.
//
// The walk (common/tree_walk.h) holds one directory descriptor at a time,
// whatever the depth: a run directory is writable by the alias's commands and
// containers, so its depth is not ours to choose, and a descriptor per level
// could run out. If the tree is moved while it is walked, the walk stops
// rather than remove anything outside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "common/fd.h"
#include "common/log.h"
#include "common/tree_walk.h"
#include "scratch/scratch.h"

namespace qorin::scratch {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes everything inside the directory `root`. Whatever cannot be removed
// stays; the rest is still removed.
void remove_contents(Fd root) {
  TreeWalk walk(std::move(root));
  while (true) {
    switch (walk.next()) {
      case TreeWalk::Step::entry: {
        const char* name = walk.name().c_str();
        struct stat st;
        if (::fstatat(walk.dir(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (!S_ISDIR(st.st_mode)) {
          ::unlinkat(walk.dir(), name, 0);  // failures leave the entry, by design
        } else if (!walk.enter()) {
          // Unreadable, or swapped for a link since the look: an empty one
          // can still go, and rmdir never follows a link.
          ::unlinkat(walk.dir(), name, AT_REMOVEDIR);
        }
        break;
      }
      case TreeWalk::Step::left:
        ::unlinkat(walk.dir(), walk.name().c_str(), AT_REMOVEDIR);
        break;
      case TreeWalk::Step::done:
      case TreeWalk::Step::moved:  // stop rather than guess where we are
        return;
    }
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
