#include "common/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>

#include "common/tree_walk_detail.h"

namespace qorin {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The least a folder's window holds however many folders above it keep
// theirs: each keeps at most half of its share less this, so the share left
// below never falls under it.
size_t least_window(size_t sort_window) { return sort_window / 4; }

bool is_folder(int dir, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// One read of a folder's listing from its current position into `batch`
// (BATCH_BYTES): the bytes read, 0 at its end, -1 with errno.
ssize_t read_batch(int fd, char* batch) {
  return retry_eintr([&] { return ::getdents64(fd, batch, TreeWalk::BATCH_BYTES); });
}

// Reads the listing of `fd` on to its end, calling `visit` with each entry
// but "." and "..". 0, or the errno of the read that failed.
template <class Visit>
int read_listing(int fd, char* batch, Visit visit) {
  for (;;) {
    const ssize_t n = read_batch(fd, batch);
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(batch + at);
      at += e->d_reclen;
      if (!is_dot_or_dot_dot(e->d_name)) visit(*e);
    }
  }
}

// What a key of Order::tree counts against the sort window.
size_t key_cost(const std::string& key) { return key.size() + TreeWalk::SORT_NAME_OVERHEAD; }

// Puts `path` back to its length at construction unless released: a folder
// whose entering failed leaves the walk's path as it was.
class PathRestore {
 public:
  explicit PathRestore(std::string& path) : path_(path), size_(path.size()) {}
  ~PathRestore() {
    if (active_) path_.resize(size_);
  }
  PathRestore(const PathRestore&) = delete;
  PathRestore& operator=(const PathRestore&) = delete;
  void release() { active_ = false; }

 private:
  std::string& path_;
  size_t size_;
  bool active_ = true;
};

}  // namespace

TreeWalk walk_detail::Limits::tree_walk(Fd root, TreeWalk::Order order, size_t sort_window,
                                        TreeWalk::Admit admit) {
  return TreeWalk(std::move(root), order, std::move(admit), sort_window);
}

TreeWalk::Buffer TreeWalk::map_buffer() {
  void* const mapped =
      ::mmap(nullptr, BATCH_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return Buffer(static_cast<char*>(mapped));
}

void TreeWalk::Unmap::operator()(char* buffer) const { ::munmap(buffer, BATCH_BYTES); }

TreeWalk::TreeWalk(Fd root, Order order, Admit admit)
    : TreeWalk(std::move(root), order, std::move(admit), SORT_WINDOW_BYTES) {}

TreeWalk::TreeWalk(Fd root, Order order, Admit admit, size_t sort_window)
    : order_(order),
      admit_(std::move(admit)),
      sort_window_(std::max(sort_window, walk_detail::MIN_SORT_WINDOW_BYTES)),
      cur_(std::move(root)),
      batch_(map_buffer()) {
  Level level;
  root_error_ = open_level(cur_.get(), level, batch_.get(), batch_len_, sort_window_);
  level.finished = root_error_ != 0;
  stack_.push_back(std::move(level));
}

// Reads what the order needs of a folder just opened at `fd`, whose path
// path_ already holds. Order::listed reads its first batch into `batch`
// (length in `batch_len`); Order::tree fills a window of at most `cap`.
int TreeWalk::open_level(int fd, Level& level, char* batch, size_t& batch_len, size_t cap) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  switch (order_) {
    case Order::listed: {
      const ssize_t n = read_batch(fd, batch);
      if (n < 0) return errno;
      batch_len = static_cast<size_t>(n);
      level.at_end = n == 0;
      return 0;
    }
    case Order::tree:
      return fill_window(fd, level, batch, cap, true);
    case Order::files_first:
      return read_all(fd, level, batch);
  }
  return 0;
}

int TreeWalk::read_all(int fd, Level& level, char* batch) {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  const int err = read_listing(fd, batch, [&](const struct dirent64& e) {
    if (admit_) admit_(path_, e.d_name);
    (is_folder(fd, e.d_name, e.d_type) ? folders : files).emplace_back(e.d_name);
  });
  if (err != 0) return err;
  // Byte order is code-point order for UTF-8 (std::string compares bytes as
  // unsigned char).
  std::sort(files.begin(), files.end());
  files.reserve(files.size() + folders.size());
  std::move(folders.begin(), folders.end(), std::back_inserter(files));
  level.names = std::move(files);
  return 0;
}

// One pass over the folder: keeps the smallest keys after `level.after`, as
// many as `cap` bytes hold, sorted. A key is the name, with "/" after a
// folder's: then plain byte order is the order of paths Order::tree
// promises ("a.txt" < "a/" < "a_b").
//
// The next pass starts after the last key this one keeps, so the window
// must hold every key below that one: a key left out (too big for the room
// left, or evicted by a smaller one) bars every key at or above it, even one
// that would still fit (a short name listed after a long one left out), or
// the keys between them would never be returned.
int TreeWalk::fill_window(int fd, Level& level, char* batch, size_t cap, bool admit) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  std::vector<std::string> heap;  // a max-heap, so the largest key kept goes first
  size_t bytes = 0;
  bool complete = true;        // no key was left out: the window holds the rest of the folder
  std::string least_left_out;  // the smallest key left out, once !complete
  const int err = read_listing(fd, batch, [&](const struct dirent64& e) {
    if (admit && admit_) admit_(path_, e.d_name);
    std::string key(e.d_name);
    if (is_folder(fd, e.d_name, e.d_type)) key.push_back('/');
    if (!level.after.empty() && key <= level.after) return;
    if (!complete && !(key < least_left_out)) return;
    if (bytes + key_cost(key) > cap && (heap.empty() || !(key < heap.front()))) {
      complete = false;
      least_left_out = std::move(key);
      return;
    }
    bytes += key_cost(key);
    heap.push_back(std::move(key));
    std::push_heap(heap.begin(), heap.end());
    // Each key evicted is the largest kept, and all kept are below the
    // least left out so far: it becomes the least left out.
    while (bytes > cap) {
      std::pop_heap(heap.begin(), heap.end());
      bytes -= key_cost(heap.back());
      complete = false;
      least_left_out = std::move(heap.back());
      heap.pop_back();
    }
  });
  if (err != 0) return err;
  std::sort_heap(heap.begin(), heap.end());
  level.names = std::move(heap);
  level.next = 0;
  level.held = bytes;
  level.complete = complete;
  return 0;
}

TreeWalk::Step TreeWalk::next() {
  if (ended_) return Step::done;
  Level& top = stack_.back();
  if (!top.finished) {
    if (advance(top)) return Step::entry;
    top.finished = true;
    if (top.error != 0) {
      list_error_ = top.error;
      top.error = 0;
      name_.clear();
      return Step::failed;
    }
  }
  return leave();
}

bool TreeWalk::advance(Level& level) {
  if (level.error != 0) return false;
  switch (order_) {
    case Order::listed:
      return advance_listed(level);
    case Order::tree:
      return advance_tree(level);
    case Order::files_first:
      if (level.next == level.names.size()) return false;
      name_ = std::move(level.names[level.next++]);
      return true;
  }
  return false;
}

bool TreeWalk::advance_listed(Level& level) {
  for (;;) {
    while (batch_pos_ < batch_len_) {
      const auto* e = reinterpret_cast<const struct dirent64*>(batch_.get() + batch_pos_);
      batch_pos_ += e->d_reclen;
      if (is_dot_or_dot_dot(e->d_name)) continue;
      name_ = e->d_name;
      type_ = e->d_type;
      cur_off_ = e->d_off;
      if (admit_) admit_(path_, name_);
      return true;
    }
    if (level.at_end) return false;
    const ssize_t n = read_batch(cur_.get(), batch_.get());
    if (n < 0) {
      level.error = errno;
      return false;
    }
    batch_len_ = static_cast<size_t>(n);
    batch_pos_ = 0;
    level.at_end = n == 0;
  }
}

bool TreeWalk::advance_tree(Level& level) {
  for (;;) {
    if (level.next < level.names.size()) {
      std::string& key = level.names[level.next++];
      level.held -= std::min(level.held, key_cost(key));
      name_.assign(key, 0, key.back() == '/' ? key.size() - 1 : key.size());
      level.after = std::move(key);
      return true;
    }
    if (level.complete) return false;
    if (const int err =
            fill_window(cur_.get(), level, batch_.get(), sort_window_ - held_above_, false);
        err != 0) {
      level.error = err;
      return false;
    }
    if (level.names.empty()) return false;
  }
}

// Before the walk goes below `level` (Order::tree): it keeps at most half of
// its share above least_window(), so a folder below gets at least as much as it
// keeps. Names dropped from its end are read again by a later pass. Nothing
// moves when its window fits already, so a folder of many sub-folders costs
// no more than one of files.
void TreeWalk::keep_for_descent(Level& level) {
  const size_t share = sort_window_ - held_above_;
  const size_t limit = (share - least_window(sort_window_)) / 2;
  if (level.held <= limit) return;
  while (level.held > limit && level.names.size() > level.next) {
    level.held -= std::min(level.held, key_cost(level.names.back()));
    level.names.pop_back();
  }
  level.complete = false;
  level.names.erase(level.names.begin(), level.names.begin() + static_cast<ptrdiff_t>(level.next));
  level.names.shrink_to_fit();
  level.next = 0;
}

TreeWalk::Step TreeWalk::leave() {
  if (stack_.size() == 1) {
    ended_ = true;
    cur_.reset();
    return Step::done;
  }
  const Level child = std::move(stack_.back());
  stack_.pop_back();
  name_.assign(path_, child.name_at);
  path_.resize(child.name_at == 0 ? 0 : child.name_at - 1);
  Level& parent = stack_.back();
  if (order_ == Order::tree) held_above_ -= parent.held;
  Fd up(retry_eintr([&] { return ::openat(cur_.get(), "..", DIR_FLAGS); }));
  climb_error_ = up.valid() ? 0 : errno;
  struct stat st;
  if (!up.valid() || ::fstat(up.get(), &st) != 0 || st.st_dev != parent.dev ||
      st.st_ino != parent.ino) {
    ended_ = true;  // path_ and name_ stay, for rel_path()
    cur_.reset();
    return Step::moved;
  }
  cur_ = std::move(up);
  cur_off_ = child.resume;
  if (order_ == Order::listed) {
    // A fresh descriptor reads from the folder's start: on from the cookie
    // of the folder just left.
    batch_len_ = 0;
    batch_pos_ = 0;
    if (::lseek(cur_.get(), child.resume, SEEK_SET) < 0) parent.error = errno;
  }
  return Step::left;
}

bool TreeWalk::enter() {
  Fd child(retry_eintr([&] { return ::openat(cur_.get(), name_.c_str(), DIR_FLAGS); }));
  if (!child.valid()) return false;
  Level& parent = stack_.back();
  size_t cap = 0;
  if (order_ == Order::tree) {
    keep_for_descent(parent);
    cap = sort_window_ - held_above_ - parent.held;
  }
  Level level;
  level.resume = cur_off_;
  PathRestore restore(path_);
  if (!path_.empty()) path_.push_back('/');
  level.name_at = path_.size();
  path_.append(name_);
  // Order::listed keeps the parent's batch until the folder could be read:
  // if it cannot, the walk goes on in the parent where it was.
  if (order_ == Order::listed && !spare_) spare_ = map_buffer();
  char* const batch = order_ == Order::listed ? spare_.get() : batch_.get();
  size_t batch_len = 0;
  if (const int err = open_level(child.get(), level, batch, batch_len, cap); err != 0) {
    errno = err;
    return false;
  }
  restore.release();
  if (order_ == Order::tree) held_above_ += parent.held;
  if (order_ == Order::listed) {
    std::swap(batch_, spare_);
    batch_len_ = batch_len;
    batch_pos_ = 0;
  }
  name_.clear();
  cur_ = std::move(child);
  stack_.push_back(std::move(level));
  return true;
}

std::string TreeWalk::rel_path() const {
  if (path_.empty()) return name_;
  if (name_.empty()) return path_;
  std::string path;
  path.reserve(path_.size() + 1 + name_.size());
  return path.append(path_).append("/").append(name_);
}

}  // namespace qorin
