// Removing run directories without ever following a link.
//
// The walk (common/tree_walk.h) holds one directory descriptor at a time,
// whatever the depth: a run directory is writable by the alias's commands and
// containers, so its depth is not ours to choose, and a descriptor per level
// could run out. It reads each folder in batches in the order the folder
// lists them and removes as it reads, so a folder of countless entries costs
// one batch of memory. If the tree is moved while it is walked, the walk
// stops rather than remove anything outside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "common/tree_walk.h"
#include "scratch/scratch.h"

namespace qorin::scratch {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes what it can inside the directory `root` in one pass; true when it
// removed anything. Whatever cannot be removed stays; the rest is still
// removed. A folder that is not empty once its pass is over is walked again
// as long as its last pass removed something: a file system may list past
// entries while others are being deleted (ext4 and tmpfs do not), and a job
// of the run may still be adding some.
bool remove_pass(Fd root) {
  TreeWalk walk(std::move(root));
  // For the folders being emptied, the root first: whether their current
  // pass removed anything, folders below them included.
  std::vector<bool> removed{false};
  while (true) {
    switch (walk.next()) {
      case TreeWalk::Step::entry: {
        const char* name = walk.name().c_str();
        struct stat st;
        if (::fstatat(walk.dir(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (!S_ISDIR(st.st_mode)) {
          // Failures leave the entry, by design.
          if (::unlinkat(walk.dir(), name, 0) == 0) removed.back() = true;
        } else if (walk.enter()) {
          removed.push_back(false);
        } else if (::unlinkat(walk.dir(), name, AT_REMOVEDIR) == 0) {
          // Unreadable, or swapped for a link since the look: an empty one
          // can still go, and rmdir never follows a link.
          removed.back() = true;
        }
        break;
      }
      case TreeWalk::Step::left: {
        const bool progress = removed.back();
        removed.pop_back();
        removed.back() = removed.back() || progress;
        if (::unlinkat(walk.dir(), walk.name().c_str(), AT_REMOVEDIR) == 0) {
          removed.back() = true;
        } else if (errno == ENOTEMPTY && progress && walk.enter()) {
          removed.push_back(false);
        }
        break;
      }
      case TreeWalk::Step::failed:  // what was not listed stays, and so does its folder
        break;
      case TreeWalk::Step::done:
      case TreeWalk::Step::moved:  // stop rather than guess where we are
        return removed.front();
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
    // Missing, a link or not a directory: left alone.
    if (!root.valid() && errno != EACCES) return;
    while (root.valid()) {
      const bool progress = remove_pass(std::move(root));
      if (::rmdir(path.c_str()) == 0 || errno != ENOTEMPTY || !progress) return;
      root = Fd(retry_eintr([&] { return ::open(path.c_str(), DIR_FLAGS); }));
    }
    // Unreadable: rmdir still removes it when it is empty, and never follows
    // a link.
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
