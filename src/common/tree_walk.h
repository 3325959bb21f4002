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
//   TreeWalk walk(std::move(root_fd), TreeWalk::Order::tree);
//   for (TreeWalk::Step s; (s = walk.next()) != TreeWalk::Step::done && s !=
//   TreeWalk::Step::moved;) {
//     if (s == TreeWalk::Step::entry) ... ::fstatat(walk.dir(), walk.name().c_str(), ...) ...
//   }
//
// Thread contract: a TreeWalk is owned by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/fd.h"

namespace qorin {

class TreeWalk {
 public:
  enum class Step {
    entry,  // name() is an entry of the folder dir(); nothing is known of it yet
    left,   // the folder name() is finished; dir() is its parent again
    done,   // the whole tree was walked
    moved,  // climbing back failed or found another folder (the tree moved):
            // the walk ends
  };
  enum class Order {
    listed,  // as the folder lists them
    // Code-point order of the entries' paths relative to the root, folder
    // contents included: each folder's entries sorted by name, a folder's
    // name taken with a "/" after it (so "a.txt" < "a/b" < "a_b").
    tree,
    // Each folder's other entries first, sorted by name in code-point order,
    // then its folders in the order it lists them (the order of a ZIP
    // archive of the folder: its own files before anything deeper).
    files_first,
  };

  // `root` is an open folder (O_RDONLY | O_DIRECTORY); its entries come first.
  explicit TreeWalk(Fd root, Order order = Order::listed);

  // 0, or the errno with which listing the root failed (it then has no
  // entries).
  int root_error() const { return root_error_; }
  // After Step::moved: the errno with which ".." could not be opened, or 0
  // when it opened a folder other than the one the walk came from.
  int climb_error() const { return climb_error_; }

  Step next();

  // The folder that holds the current entry, or that was returned to.
  int dir() const { return cur_.get(); }
  // The current entry's name, or the name of the folder just left.
  const std::string& name() const { return name_; }
  // Folders entered below the root.
  size_t depth() const { return stack_.size() - 1; }
  // The current entry's path relative to the root, components joined by "/";
  // after Step::left or Step::moved, the path of the folder left.
  std::string rel_path() const;

  // Enters the current entry as a folder, opened without following a link;
  // its entries come next. False with errno set when it cannot be opened
  // or listed (gone, no longer a folder, no permission, no descriptor left):
  // the walk then goes on with the next entry of the current folder.
  bool enter();

 private:
  struct Level {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name_in_parent;
    std::vector<std::string> names;  // read before any is visited
    size_t next = 0;
  };
  int make_level(int fd, Level& level);

  Order order_;
  bool ended_ = false;
  int root_error_ = 0;
  int climb_error_ = 0;
  std::vector<Level> stack_;
  Fd cur_;
  std::string name_;
};

}  // namespace qorin
