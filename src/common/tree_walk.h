// A depth-first walk of a directory tree that works on descriptors only and
// never follows a link, for trees whose shape is not ours to choose (run
// directories and container volumes that commands and containers write to).
//
// The walk holds one directory descriptor whatever the depth (two while it
// steps into or out of a folder), so a deep tree cannot exhaust descriptors
// or the stack. Climbing back up goes through ".." and checks that it is still
// the folder the walk came from; if the tree was moved meanwhile, the walk
// stops (Step::moved) rather than go on somewhere outside it.
//
// Nor can a wide folder exhaust memory. What the walk holds, by order:
//   listed       one batch of the folder's listing (BATCH_BYTES), read as the
//                walk goes; a folder left for a sub-folder is read on from
//                its position cookie when the walk comes back to it.
//   tree         about SORT_WINDOW_BYTES of names for all folders on the way
//                down together: each folder is read in passes, each keeping
//                the next names in order, as many as fit, so a folder whose
//                names do not fit is read more than once (a pass for each
//                window). A pass keeps no name at or above one it had to leave
//                out, so the next, which starts after the last name returned,
//                meets every name it left, whatever their lengths and the
//                order the folder lists them in.
//   files_first  every name of each folder on the way down, each first
//                handed to `admit`, which bounds them (the caller's budget).
// Besides that, a few words and the name of each folder on the way down.
//
//   TreeWalk walk(std::move(root_fd), TreeWalk::Order::tree);
//   for (TreeWalk::Step s; (s = walk.next()) != TreeWalk::Step::done &&
//                          s != TreeWalk::Step::moved;) {
//     if (s == TreeWalk::Step::entry) ... ::fstatat(walk.dir(), walk.name().c_str(), ...) ...
//     if (s == TreeWalk::Step::failed) ... report walk.list_error() for walk.rel_path() ...
//   }
//
// Thread contract: a TreeWalk is owned by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"

namespace qorin {

namespace walk_detail {
struct Limits;  // what tests set instead of the constants (common/tree_walk_detail.h)
}

class TreeWalk {
 public:
  enum class Step {
    entry,  // name() is an entry of the folder dir(); nothing is known of it yet
    left,   // the folder name() is finished; dir() is its parent again
    // Reading on in the folder dir() failed (list_error()): its entries not
    // returned yet are not returned. name() is empty and rel_path() names
    // the folder. The next step leaves the folder, as at its end.
    failed,
    done,   // the whole tree was walked
    moved,  // climbing back failed or found another folder (the tree moved):
            // the walk ends
  };
  enum class Order {
    // As the folder lists them; entries added or removed meanwhile may or may
    // not be met, the others are met once (cookies stay valid across
    // deletions on ext4, xfs, btrfs and tmpfs since Linux 6.6).
    listed,
    // Code-point order of the entries' paths relative to the root, folder
    // contents included: each folder's entries sorted by name, a folder's
    // name taken with a "/" after it (so "a.txt" < "a/b" < "a_b").
    tree,
    // Each folder's other entries first, sorted by name in code-point order,
    // then its folders in the order it lists them (the order of a ZIP
    // archive of the folder: its own files before anything deeper).
    files_first,
  };

  // Called with each entry as the walk reads it from its folder, before the
  // walk keeps, sorts or returns it: `folder` is the folder's path relative
  // to the root ("" for the root itself), `name` the entry's name. Each entry
  // is admitted once per time its folder is entered (in Order::tree on the
  // first pass only): in Order::listed as next() reaches it, in the sorted
  // orders while the folder is entered. An exception it throws leaves the
  // constructor, next() or enter() that read the entry; enter() then leaves
  // the walk as it was, otherwise the walk may only be destroyed.
  using Admit = std::function<void(std::string_view folder, std::string_view name)>;

  // One read of a folder's listing (getdents64), and what Order::listed
  // holds of it.
  static constexpr size_t BATCH_BYTES = size_t{32} << 10;
  // The names Order::tree holds for sorting, for all folders on the way down
  // together; each counts its length plus SORT_NAME_OVERHEAD. A folder keeps
  // at most half of its share while the walk is below it, so each folder has
  // at least a quarter of it.
  static constexpr size_t SORT_WINDOW_BYTES = size_t{16} << 20;
  static constexpr size_t SORT_NAME_OVERHEAD = 48;

  // `root` is an open folder (O_RDONLY | O_DIRECTORY); its entries come first.
  // Throws what `admit` throws.
  explicit TreeWalk(Fd root, Order order = Order::listed, Admit admit = {});

  // 0, or the errno with which listing the root failed (it then has no
  // entries).
  int root_error() const { return root_error_; }
  // After Step::moved: the errno with which ".." could not be opened, or 0
  // when it opened a folder other than the one the walk came from.
  int climb_error() const { return climb_error_; }
  // After Step::failed: the errno with which reading on failed.
  int list_error() const { return list_error_; }

  Step next();

  // The folder that holds the current entry, or that was returned to.
  int dir() const { return cur_.get(); }
  // The current entry's name, or the name of the folder just left.
  const std::string& name() const { return name_; }
  // Order::listed: the current entry's type as its folder's listing gave it
  // (DT_DIR, DT_REG, ...), or DT_UNKNOWN where the file system does not say;
  // DT_UNKNOWN in the sorted orders. A hint that saves a look at the entry,
  // never a fact: the entry may have been replaced since it was listed.
  unsigned char type() const { return type_; }
  // Folders entered below the root.
  size_t depth() const { return stack_.size() - 1; }
  // The current entry's path relative to the root, components joined by "/";
  // after Step::left or Step::moved, the path of the folder left; after
  // Step::failed, the path of the folder ("" for the root).
  std::string rel_path() const;

  // Enters the current entry as a folder, opened without following a link;
  // its entries come next. Also right after Step::left, to walk the folder
  // just left once more from its start (the walk then goes on after it as
  // before). False with errno set when it cannot be opened or listed (gone,
  // no longer a folder, no permission, no descriptor left): the walk then
  // goes on with the next entry of the current folder. Throws what `admit`
  // throws.
  bool enter();

 private:
  friend struct walk_detail::Limits;
  // `sort_window` stands for SORT_WINDOW_BYTES (raised to the least it can be,
  // walk_detail::MIN_SORT_WINDOW_BYTES).
  TreeWalk(Fd root, Order order, Admit admit, size_t sort_window);

  struct Level {
    dev_t dev = 0;
    ino_t ino = 0;
    size_t name_at = 0;  // where this folder's name begins in path_
    off_t resume = 0;    // listed: the parent's position just past this folder
    bool finished = false;
    bool at_end = false;  // listed: the listing has no more batches
    int error = 0;        // a failure to read on, for the next step to report
    // Sorted orders: the names still to come (tree: the current window of
    // keys, a folder's with "/"); tree: whether they are all there are.
    std::vector<std::string> names;
    size_t next = 0;
    size_t held = 0;  // tree: what this folder's window counts while below it
    bool complete = false;
    std::string after;  // tree: the key of the last entry returned
  };

  int open_level(int fd, Level& level, char* batch, size_t& batch_len, size_t cap);
  int read_all(int fd, Level& level, char* batch);
  int fill_window(int fd, Level& level, char* batch, size_t cap, bool admit);
  bool advance(Level& level);
  bool advance_listed(Level& level);
  bool advance_tree(Level& level);
  void keep_for_descent(Level& level);
  Step leave();

  Order order_;
  Admit admit_;
  size_t sort_window_;  // Order::tree: SORT_WINDOW_BYTES but in tests
  bool ended_ = false;
  int root_error_ = 0;
  int climb_error_ = 0;
  int list_error_ = 0;
  std::vector<Level> stack_;
  Fd cur_;
  std::string path_;  // the current folder's path relative to the root
  std::string name_;
  unsigned char type_ = 0;  // DT_UNKNOWN
  off_t cur_off_ = 0;       // listed: the position just past the current entry
  size_t held_above_ = 0;   // tree: what the folders above the current one hold
  // Listing buffers (BATCH_BYTES each) are mapped for the walk and unmapped
  // after it rather than taken from the allocator: every run's walks would
  // otherwise leave blocks of that size among the longer-lived ones of the
  // request thread's arena, where freed memory does not always go back to
  // the system. Mapping fails with std::bad_alloc.
  struct Unmap {
    void operator()(char* buffer) const;
  };
  using Buffer = std::unique_ptr<char[], Unmap>;
  static Buffer map_buffer();
  Buffer batch_;
  Buffer spare_;  // listed: a sub-folder's first batch
  size_t batch_len_ = 0;
  size_t batch_pos_ = 0;
};

}  // namespace qorin
