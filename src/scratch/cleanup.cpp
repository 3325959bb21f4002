// Removing run directories without ever following a link.
//
// The walk (common/tree_walk.h) holds one directory descriptor at a time,
// whatever the depth, besides the run directory's own: a run directory is
// writable by the alias's commands and containers, so its depth is not ours
// to choose, and a descriptor per level could run out. It reads each folder
// in batches in the order the folder lists them and removes as it reads, so a
// folder of countless entries costs one batch of memory. If the tree is moved
// while it is walked, the walk stops rather than remove anything outside it.
//
// Every removal starts where it can gain. A walk that would go deeper than
// MOVE_UP_DEPTH moves the folder it was about to enter up into the run
// directory instead, under a fresh name, and walks it from there once it is
// done: so no walk spends its time going down a chain of folders before it
// can remove anything, and a chain of any depth goes MOVE_UP_DEPTH folders at
// a time. The moves keep everything inside the run directory and nothing
// between removals: a removal cut off by its deadline leaves those folders in
// the run directory, where the next one meets them first thing.
//
// A removal is bounded in passes and in time (REMOVAL_PASSES, REMOVAL_TIME):
// a job the run left running may keep adding entries for as long as it likes,
// and a tree of millions of entries is not worth holding up an answer for;
// what stays is the caller's to try again later. Tests may bound it by a
// number of steps of the walk as well, so that what one removal does is the
// same however the machine shares its time; and the retry thread's tries end
// at the next step when retrying stops.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "common/tree_walk.h"
#include "scratch/scratch.h"
#include "scratch/scratch_internal.h"

namespace qorin::scratch {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// How many folders deep a walk goes before it moves the next folder up into
// the run directory rather than enter it. Each move costs a rename and saves
// walking this many folders down again, and the walk's memory grows with its
// depth (a few words and a name per folder), so it stays small.
constexpr size_t MOVE_UP_DEPTH = 64;
// How many folders moved up a pass remembers, to walk them before it ends.
// One moved beyond that is still moved, and met by the next pass's walk of
// the run directory; the names are short, so this is some 40 KiB at most.
constexpr size_t MOVED_REMEMBERED = 1024;
// Names tried for one folder moved up before the walk enters it instead.
constexpr int MOVE_UP_NAMES = 3;

using Clock = std::chrono::steady_clock;

// How one pass ended.
enum class Pass { progress, no_progress, out_of_bounds };

// One folder being emptied, the top of the walk first.
struct Emptying {
  bool removed = false;  // whether this walk of it removed anything, below it included
  int walks = 1;         // how often it was walked in this pass
};

// A name for a folder moved up that no other removal in this process uses;
// RENAME_NOREPLACE refuses one that the run made itself.
std::string fresh_name() {
  // Only uniqueness matters, not order.
  static std::atomic<uint64_t> moved{0};
  return ".qorin-removing-" + std::to_string(moved.fetch_add(1, std::memory_order_relaxed));
}

bool is_folder_at(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// One removal of a run directory: its passes, each a walk of the run
// directory and of the folders that walk moved up. One thread at a time.
class Removal {
 public:
  Removal(Fd root, Clock::time_point deadline, size_t steps, const std::atomic<bool>* stop)
      : root_(std::move(root)), deadline_(deadline), steps_left_(steps), stop_(stop) {}

  // Removes what it can inside the run directory in one pass. Whatever cannot
  // be removed stays; the rest is still removed.
  Pass pass();
  // Entries removed so far, folders included.
  size_t removed() const { return removed_; }
  // Whether the deadline has passed, the steps are spent or the caller
  // said stop.
  bool out_of_bounds() const {
    return steps_left_ == 0 || Clock::now() >= deadline_ ||
           (stop_ != nullptr && stop_->load(std::memory_order_relaxed));
  }

 private:
  Pass walk(Fd top);
  void remove_entry(TreeWalk& walk, std::vector<Emptying>& emptying);
  bool move_up(int dir, const std::string& name);

  const Fd root_;  // the run directory
  const Clock::time_point deadline_;
  size_t steps_left_;              // steps of the walk it may still take
  const std::atomic<bool>* stop_;  // the caller's, or null
  std::deque<std::string> moved_;  // folders moved up into root_ and not walked yet
  size_t removed_ = 0;
};

Pass Removal::pass() {
  const size_t before = removed_;
  // A descriptor of its own: the walk reads the listing from its start.
  Fd top(retry_eintr([&] { return ::openat(root_.get(), ".", DIR_FLAGS); }));
  if (!top.valid()) return Pass::no_progress;
  Pass pass = walk(std::move(top));
  // The folders moved up are the rest of the same tree, so they belong to
  // this pass; each may move up more.
  while (pass != Pass::out_of_bounds && !moved_.empty()) {
    const std::string name = std::move(moved_.front());
    moved_.pop_front();
    Fd folder(retry_eintr([&] { return ::openat(root_.get(), name.c_str(), DIR_FLAGS); }));
    // Gone: the walk of the run directory met it after its move.
    if (!folder.valid()) continue;
    pass = walk(std::move(folder));
    if (::unlinkat(root_.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed_;
  }
  if (pass == Pass::out_of_bounds) return pass;
  return removed_ > before ? Pass::progress : Pass::no_progress;
}

// Walks the folder `top` and removes what it can inside it. A folder that is
// not empty once its walk is over is walked again, up to REMOVAL_PASSES
// walks, as long as its last walk removed something: a file system may list
// past entries while others are being deleted (ext4 and tmpfs do not), and a
// job of the run may still be adding some. The walk stops where it is once
// the deadline has passed or its steps are spent.
Pass Removal::walk(Fd top) {
  TreeWalk walk(std::move(top));
  std::vector<Emptying> emptying(1);
  while (true) {
    // Each step costs a system call or two; the clock is read without one.
    if (out_of_bounds()) return Pass::out_of_bounds;
    --steps_left_;
    switch (walk.next()) {
      case TreeWalk::Step::entry:
        remove_entry(walk, emptying);
        break;
      case TreeWalk::Step::left: {
        const Emptying finished = emptying.back();
        emptying.pop_back();
        emptying.back().removed = emptying.back().removed || finished.removed;
        if (::unlinkat(walk.dir(), walk.name().c_str(), AT_REMOVEDIR) == 0) {
          ++removed_;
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

// Removes the entry the walk is at: anything but a folder at once, a folder
// by walking it (entering it, or moving it up when the walk is deep already).
void Removal::remove_entry(TreeWalk& walk, std::vector<Emptying>& emptying) {
  const char* name = walk.name().c_str();
  // Most entries are not folders, and unlinking one that is fails with
  // EISDIR where the service may remove it: no look before the unlink.
  // Failures leave the entry, by design.
  if (walk.type() != DT_DIR) {
    if (::unlinkat(walk.dir(), name, 0) == 0) {
      ++removed_;
      emptying.back().removed = true;
      return;
    }
    // Otherwise (no permission, say) the error does not tell a folder, whose
    // contents may still go.
    if (errno == ENOENT || (errno != EISDIR && !is_folder_at(walk.dir(), name))) return;
  }
  if (walk.depth() >= MOVE_UP_DEPTH && move_up(walk.dir(), walk.name())) return;
  if (walk.enter()) {
    emptying.emplace_back();
  } else if (::unlinkat(walk.dir(), name, AT_REMOVEDIR) == 0) {
    // Unreadable, or swapped for a link since the listing: an empty one can
    // still go, and rmdir never follows a link.
    ++removed_;
    emptying.back().removed = true;
  }
}

// Moves the folder `name` of `dir` up into the run directory under a fresh
// name, to be walked from there. False when it cannot be moved (no
// permission, another file system, a file system without RENAME_NOREPLACE):
// the walk then enters it where it is. A rename never follows a link: what
// stands at `name` now, whatever it is, moves as itself, and stays inside the
// run directory.
bool Removal::move_up(int dir, const std::string& name) {
  for (int i = 0; i < MOVE_UP_NAMES; ++i) {
    std::string fresh = fresh_name();
    if (::renameat2(dir, name.c_str(), root_.get(), fresh.c_str(), RENAME_NOREPLACE) == 0) {
      if (moved_.size() < MOVED_REMEMBERED) moved_.push_back(std::move(fresh));
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

size_t remove_tree(std::string_view run_dir, std::chrono::steady_clock::time_point deadline,
                   size_t steps, const std::atomic<bool>* stop) noexcept {
  if (run_dir.empty()) return 0;
  size_t removed = 0;
  try {
    // A trailing "/" would make the kernel follow a link named by the path.
    std::string path(run_dir);
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    Fd root(retry_eintr([&] { return ::open(path.c_str(), DIR_FLAGS); }));
    if (!root.valid()) {
      // Missing, a link or not a directory: left alone. Unreadable: rmdir
      // still removes it when it is empty, and never follows a link.
      return errno == EACCES && ::rmdir(path.c_str()) == 0 ? 1 : 0;
    }
    Removal removal(std::move(root), deadline, steps, stop);
    for (int passes = 1;; ++passes) {
      const Pass pass = removal.pass();
      removed = removal.removed();
      if (::rmdir(path.c_str()) == 0) return removed + 1;
      if (errno != ENOTEMPTY || pass != Pass::progress || passes >= REMOVAL_PASSES ||
          removal.out_of_bounds()) {
        return removed;
      }
    }
  } catch (const std::exception& e) {
    try {
      log::debug("Run-dir cleanup error (ignored): {}", e.what());
    } catch (const std::exception&) {
      // Cleanup never fails its caller; a log line that cannot be written is
      // dropped.
    }
  }
  return removed;
}

bool still_there(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void cleanup(std::optional<std::string_view> run_dir) noexcept {
  if (run_dir) remove_tree(*run_dir, Clock::now() + REMOVAL_TIME);
}

}  // namespace qorin::scratch
