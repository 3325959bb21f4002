// Private to the tree walk of common and its tests: the limits a test sets
// smaller than the service's, so that a folder of a few hundred names shows
// what only a folder of hundreds of thousands shows with the real ones. Not
// part of the contract: callers use common/tree_walk.h.
#pragma once

#include <limits.h>

#include <cstddef>

#include "common/fd.h"
#include "common/tree_walk.h"

namespace qorin::walk_detail {

// The least sort window a walk takes. A folder's share of it never falls
// under a quarter of it (tree_walk.h), and that quarter must hold the
// longest key, a folder's name of NAME_MAX bytes with its "/": a pass that
// could keep not even the next key would end the folder early.
inline constexpr size_t MIN_SORT_WINDOW_BYTES = 4 * (NAME_MAX + 1 + TreeWalk::SORT_NAME_OVERHEAD);

struct Limits {
  // A walk as TreeWalk(root, order, admit) makes one, but whose Order::tree
  // holds `sort_window` bytes of names instead of SORT_WINDOW_BYTES (raised
  // to MIN_SORT_WINDOW_BYTES): a folder of a few names is read in many
  // passes, and the windows of nested folders share that much.
  static TreeWalk tree_walk(Fd root, TreeWalk::Order order, size_t sort_window,
                            TreeWalk::Admit admit = {});
};

}  // namespace qorin::walk_detail
