#include "common/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qorin {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_folder(int dir, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The entry names of an open folder, read straight from the descriptor so
// that listing needs no second one. Returns 0 or the errno of the failure.
int read_names(int dir_fd, TreeWalk::Order order, std::vector<std::string>& names) {
  std::vector<std::pair<std::string, bool>> sorted;
  std::vector<std::string> folders;  // Order::files_first: listed after the rest
  alignas(struct dirent64) char buf[32768];
  while (true) {
    const ssize_t n = retry_eintr([&] { return ::getdents64(dir_fd, buf, sizeof buf); });
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      switch (order) {
        case TreeWalk::Order::listed:
          names.emplace_back(name);
          break;
        case TreeWalk::Order::tree:
          sorted.emplace_back(name, is_folder(dir_fd, e->d_name, e->d_type));
          break;
        case TreeWalk::Order::files_first:
          if (is_folder(dir_fd, e->d_name, e->d_type)) {
            folders.emplace_back(name);
          } else {
            sorted.emplace_back(name, false);
          }
          break;
      }
    }
  }
  if (order == TreeWalk::Order::listed) return 0;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    // Byte order is code-point order for UTF-8.
    const std::string& x = a.first;
    const std::string& y = b.first;
    const size_t n = std::min(x.size(), y.size());
    if (const int c = std::memcmp(x.data(), y.data(), n); c != 0) return c < 0;
    const int cx = x.size() > n ? static_cast<unsigned char>(x[n]) : a.second ? '/' : -1;
    const int cy = y.size() > n ? static_cast<unsigned char>(y[n]) : b.second ? '/' : -1;
    return cx < cy;
  });
  names.reserve(sorted.size() + folders.size());
  for (auto& [name, folder] : sorted) names.push_back(std::move(name));
  for (std::string& name : folders) names.push_back(std::move(name));
  return 0;
}

}  // namespace

TreeWalk::TreeWalk(Fd root, Order order) : order_(order), cur_(std::move(root)) {
  Level level;
  root_error_ = make_level(cur_.get(), level);
  stack_.push_back(std::move(level));
}

int TreeWalk::make_level(int fd, Level& level) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  return read_names(fd, order_, level.names);
}

TreeWalk::Step TreeWalk::next() {
  if (ended_) return Step::done;
  Level& top = stack_.back();
  if (top.next < top.names.size()) {
    name_ = std::move(top.names[top.next++]);
    return Step::entry;
  }
  if (stack_.size() == 1) {
    ended_ = true;
    cur_.reset();
    return Step::done;
  }
  name_ = std::move(top.name_in_parent);
  stack_.pop_back();
  Fd parent(retry_eintr([&] { return ::openat(cur_.get(), "..", DIR_FLAGS); }));
  climb_error_ = parent.valid() ? 0 : errno;
  struct stat st;
  if (!parent.valid() || ::fstat(parent.get(), &st) != 0 || st.st_dev != stack_.back().dev ||
      st.st_ino != stack_.back().ino) {
    ended_ = true;  // the levels stay, for rel_path()
    cur_.reset();
    return Step::moved;
  }
  cur_ = std::move(parent);
  return Step::left;
}

bool TreeWalk::enter() {
  Fd child(retry_eintr([&] { return ::openat(cur_.get(), name_.c_str(), DIR_FLAGS); }));
  if (!child.valid()) return false;
  Level level;
  if (const int err = make_level(child.get(), level); err != 0) {
    errno = err;
    return false;
  }
  level.name_in_parent = std::move(name_);
  name_.clear();
  cur_ = std::move(child);
  stack_.push_back(std::move(level));
  return true;
}

std::string TreeWalk::rel_path() const {
  std::string path;
  for (size_t i = 1; i < stack_.size(); ++i) path.append(stack_[i].name_in_parent).append("/");
  return path.append(name_);
}

}  // namespace qorin
