// Removing run directories without ever following a link.
//
// The walk (common/tree_walk.h) holds one directory descriptor at a time,
// whatever the depth: a run directory is writable by the alias's commands and
// containers, so its depth is not ours to choose, and a descriptor per level
// could run out. It reads each folder in batches in the order the folder
// lists them and removes as it reads, so a folder of countless entries costs
// one batch of memory. If the tree is moved while it is walked, the walk
// stops rather than remove anything outside it. A removal is bounded in
// passes and in time (REMOVAL_PASSES, REMOVAL_TIME): a job the run left
// running may keep adding entries for as long as it likes, and a tree of
// millions of entries is not worth holding up an answer for; what stays is
// the caller's to try again later.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "common/tree_walk.h"
#include "scratch/scratch.h"
#include "scratch/scratch_internal.h"

namespace qorin::scratch {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using Clock = std::chrono::steady_clock;

// How one pass ended.
enum class Pass { progress, no_progress, out_of_time };

// One folder being emptied, the root first.
struct Emptying {
  bool removed = false;  // whether this walk of it removed anything, below it included
  int walks = 1;         // how often it was walked in this pass
};

// Removes what it can inside the directory `root` in one pass, and says
// whether it removed anything. Whatever cannot be removed stays; the rest is
// still removed. A folder that is not empty once its walk is over is walked
// again, up to REMOVAL_PASSES walks, as long as its last walk removed
// something: a file system may list past entries while others are being
// deleted (ext4 and tmpfs do not), and a job of the run may still be adding
// some. The pass stops where it is once `deadline` has passed.
Pass remove_pass(Fd root, Clock::time_point deadline) {
  TreeWalk walk(std::move(root));
  std::vector<Emptying> emptying(1);
  while (true) {
    // Each step costs a system call or two; the clock is read without one.
    if (Clock::now() >= deadline) return Pass::out_of_time;
    switch (walk.next()) {
      case TreeWalk::Step::entry: {
        const char* name = walk.name().c_str();
        struct stat st;
        if (::fstatat(walk.dir(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (!S_ISDIR(st.st_mode)) {
          // Failures leave the entry, by design.
          if (::unlinkat(walk.dir(), name, 0) == 0) emptying.back().removed = true;
        } else if (walk.enter()) {
          emptying.emplace_back();
        } else if (::unlinkat(walk.dir(), name, AT_REMOVEDIR) == 0) {
          // Unreadable, or swapped for a link since the look: an empty one
          // can still go, and rmdir never follows a link.
          emptying.back().removed = true;
        }
        break;
      }
      case TreeWalk::Step::left: {
        const Emptying finished = emptying.back();
        emptying.pop_back();
        emptying.back().removed = emptying.back().removed || finished.removed;
        if (::unlinkat(walk.dir(), walk.name().c_str(), AT_REMOVEDIR) == 0) {
          emptying.back().removed = true;
        } else if (errno == ENOTEMPTY && finished.removed && finished.walks < REMOVAL_PASSES &&
                   walk.enter()) {
          emptying.push_back({false, finished.walks + 1});
        }
        break;
      }
      case TreeWalk::Step::failed:  // what was not listed stays, and so does its folder
        break;
      case TreeWalk::Step::done:
      case TreeWalk::Step::moved:  // stop rather than guess where we are
        return emptying.front().removed ? Pass::progress : Pass::no_progress;
    }
  }
}

}  // namespace

void remove_tree(std::string_view run_dir,
                 std::chrono::steady_clock::time_point deadline) noexcept {
  if (run_dir.empty()) return;
  try {
    // A trailing "/" would make the kernel follow a link named by the path.
    std::string path(run_dir);
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    Fd root(retry_eintr([&] { return ::open(path.c_str(), DIR_FLAGS); }));
    // Missing, a link or not a directory: left alone.
    if (!root.valid() && errno != EACCES) return;
    for (int passes = 1; root.valid(); ++passes) {
      const Pass pass = remove_pass(std::move(root), deadline);
      if (::rmdir(path.c_str()) == 0 || errno != ENOTEMPTY || pass != Pass::progress ||
          passes >= REMOVAL_PASSES || Clock::now() >= deadline) {
        return;
      }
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

bool still_there(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void cleanup(std::optional<std::string_view> run_dir) noexcept {
  if (run_dir) remove_tree(*run_dir, Clock::now() + REMOVAL_TIME);
}

}  // namespace qorin::scratch
