// Change detection: which entries of a directory count, and how two states of
// a directory are compared.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "common/fd.h"
#include "watcher/watcher.h"
#include "watcher/watcher_internal.h"

namespace qorin::watcher {

bool _is_yaml(std::string_view path) { return path.ends_with(".yaml") || path.ends_with(".yml"); }

MtimeSnapshot ConfigWatcher::_snapshot(const std::string& directory) {
  MtimeSnapshot out;
  if (directory.empty()) return out;
  const int fd =
      retry_eintr([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return out;
  // fdopendir takes the descriptor over; closedir closes it.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    ::close(fd);
    return out;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A listing that breaks off part-way is as good as none.
      if (errno != 0) out.clear();
      return out;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !_is_yaml(name)) continue;
    // Relative to the listed directory, so a rename of its path during the
    // listing cannot mix two directories; follows symbolic links.
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0) continue;
    out[std::string(name)] =
        Mtime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
  }
}

bool ConfigWatcher::_has_changed(const std::string& directory, MtimeSnapshot& known) {
  MtimeSnapshot current = _snapshot(directory);
  if (current == known) return false;
  known = std::move(current);
  return true;
}

}  // namespace qorin::watcher
