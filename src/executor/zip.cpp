// The ZIP archive of an output folder, built in memory with libzip.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/text.h"
#include "common/tree_walk.h"
#include "executor/executor.h"
#include "executor/executor_internal.h"

namespace qorin::executor {

namespace {

// zlib's own default level; libzip's "default" for deflate is the strongest
// level, which costs several times the time for a few percent.
constexpr zip_uint32_t DEFLATE_LEVEL = 6;
// An archive without entries is its end-of-central-directory record alone.
constexpr char EMPTY_ARCHIVE[22] = {'P', 'K', 5, 6};

struct FileEntry {
  std::string name;  // relative to the collected folder, "/"-separated
  const std::string* data;
  struct stat st;
};

// A file's modification time as the DOS date and time of a ZIP entry, in
// local time. Times the fields cannot hold are clamped to their range
// (1980-01-01 00:00:00 to 2107-12-31 23:59:58).
void dos_time(time_t mtime, zip_uint16_t& time, zip_uint16_t& date) {
  struct tm tm {};
  if (::localtime_r(&mtime, &tm) == nullptr || tm.tm_year < 80) {
    tm = {};
    tm.tm_year = 80;
    tm.tm_mday = 1;
  } else if (tm.tm_year > 207) {
    tm = {};
    tm.tm_year = 207;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
  }
  time = static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<zip_uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Walks a folder top-down with common/tree_walk.h, so a tree of any depth
// costs a few descriptors: its files in code-point order of their names,
// then each sub-folder in the order the file system lists them, each walked
// completely before the next. Each entry is charged as the walk reads it,
// before a folder's names are sorted or kept, so a folder of countless
// entries costs no more memory than the allowance lets through. Folders are
// entered without following links, so every regular file reached lies below
// the folder; only a link to a file is followed, and checked to stay inside
// the run directory. Links to folders are not entered.
class Walker {
 public:
  Walker(std::string root, std::string real_run_dir, OutputBudget& budget)
      : root_(std::move(root)), real_run_dir_(std::move(real_run_dir)), budget_(budget) {}

  void walk(Fd top) {
    TreeWalk walk(std::move(top), TreeWalk::Order::files_first,
                  [this](std::string_view folder, std::string_view name) { admit(folder, name); });
    if (const int err = walk.root_error(); err != 0) fail(err, "");
    for (;;) {
      const TreeWalk::Step step = walk.next();
      if (step == TreeWalk::Step::done) return;
      if (step == TreeWalk::Step::failed) fail(walk.list_error(), walk.rel_path());
      if (step == TreeWalk::Step::moved) {
        const std::string left = path_join(root_, walk.rel_path());
        if (walk.climb_error() != 0) fail(walk.climb_error(), walk.rel_path() + "/..");
        throw std::runtime_error("Output folder " + quoted(left) +
                                 " was moved while its archive was built");
      }
      if (step == TreeWalk::Step::entry) visit(walk);
    }
  }

  std::vector<FileEntry>& entries() { return entries_; }

 private:
  [[noreturn]] void fail(int err, const std::string& rel) {
    throw SystemFailure(err, failure_text(err, path_join(root_, rel)));
  }

  // Whatever it turns out to be: an entry costs walking and bookkeeping,
  // and a file one a place in the archive, even without data.
  void admit(std::string_view folder, std::string_view name) {
    const std::string rel = path_join(folder, name);
    budget_.charge(OUTPUT_ENTRY_COST + rel.size(), path_join(root_, rel));
  }

  void visit(TreeWalk& walk) {
    const int dir = walk.dir();
    const std::string& name = walk.name();
    const std::string rel = walk.rel_path();
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, rel);
    if (S_ISDIR(st.st_mode)) {
      if (!walk.enter()) fail(errno, rel);
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      add_link(walk);
      return;
    }
    // Named pipes, sockets and devices are left out: reading one could wait
    // for a writer or never end.
    if (!S_ISREG(st.st_mode)) return;
    // O_NONBLOCK: an entry swapped for a named pipe since the look above
    // must not make the open wait.
    Fd fd(retry_eintr([&] {
      return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!fd.valid()) fail(errno, rel);
    add_file(fd.get(), rel);
  }

  // A link is followed when its target is a file; one without a target
  // fails the archive, one to a folder is not entered.
  void add_link(TreeWalk& walk) {
    const std::string rel = walk.rel_path();
    const std::string path = path_join(root_, rel);
    Fd handle(
        retry_eintr([&] { return ::openat(walk.dir(), walk.name().c_str(), O_PATH | O_CLOEXEC); }));
    if (!handle.valid()) fail(errno, rel);
    struct stat st;
    if (::fstat(handle.get(), &st) != 0) fail(errno, rel);
    if (S_ISDIR(st.st_mode)) return;
    if (!_lies_within(_real_location(handle.get(), path), real_run_dir_)) {
      throw std::runtime_error("Output file " + quoted(path) + " lies outside the run directory");
    }
    if (!S_ISREG(st.st_mode)) return;
    Fd fd(_reopen(handle.get(), path, O_RDONLY | O_NONBLOCK));
    if (!fd.valid()) fail(errno, rel);
    add_file(fd.get(), rel);
  }

  void add_file(int fd, const std::string& rel) {
    FileEntry entry{rel, nullptr, {}};
    if (::fstat(fd, &entry.st) != 0) fail(errno, rel);
    if (!S_ISREG(entry.st.st_mode)) return;
    std::string& data = contents_.emplace_back();
    if (const int err = _read_output_file(fd, path_join(root_, rel), budget_, data); err != 0) {
      fail(err, rel);
    }
    entry.data = &data;
    entries_.push_back(std::move(entry));
  }

  std::string root_;
  std::string real_run_dir_;
  OutputBudget& budget_;
  std::vector<FileEntry> entries_;
  std::deque<std::string> contents_;  // stable addresses for libzip's buffers
};

[[noreturn]] void zip_failure(const char* what, zip_error_t* error) {
  throw std::runtime_error(std::string("Cannot build ZIP archive: ") + what + ": " +
                           zip_error_strerror(error));
}

std::string build_archive(const std::vector<FileEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_error_t, void (*)(zip_error_t*)> error_guard(&error, zip_error_fini);

  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) zip_failure("buffer", &error);
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> buffer_guard(buffer, zip_source_free);
  zip_source_keep(buffer);  // we read the bytes from it after zip_close
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) zip_failure("open", &error);
  auto discard = [&] {
    zip_error_set(&error, zip_error_code_zip(zip_get_error(archive)),
                  zip_error_code_system(zip_get_error(archive)));
    zip_discard(archive);
  };

  for (const FileEntry& e : entries) {
    zip_source_t* data = zip_source_buffer(archive, e.data->data(), e.data->size(), 0);
    if (data == nullptr) {
      discard();
      zip_failure(e.name.c_str(), &error);
    }
    // ZIP_FL_ENC_GUESS sets the UTF-8 flag only for names that are UTF-8
    // and not plain ASCII.
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(data);
      discard();
      zip_failure(e.name.c_str(), &error);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    zip_uint16_t time = 0;
    zip_uint16_t date = 0;
    dos_time(e.st.st_mtime, time, date);
    const zip_uint32_t attributes = (static_cast<zip_uint32_t>(e.st.st_mode) & 0xFFFF) << 16;
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
        zip_file_set_dostime(archive, i, time, date, 0) != 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, attributes) != 0) {
      discard();
      zip_failure(e.name.c_str(), &error);
    }
  }
  if (zip_close(archive) != 0) {
    discard();
    zip_failure("close", &error);
  }

  if (zip_source_open(buffer) != 0) zip_failure("read", zip_source_error(buffer));
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_source_read(buffer, buf, sizeof buf);
    if (n < 0) {
      zip_source_close(buffer);
      zip_failure("read", zip_source_error(buffer));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(buffer);
  return bytes;
}

}  // namespace

std::string _zip_folder(int folder_handle, const std::string& folder,
                        const std::string& real_run_dir, OutputBudget& budget) {
  Walker walker(folder, real_run_dir, budget);
  Fd top(_reopen(folder_handle, folder, O_RDONLY | O_DIRECTORY));
  if (!top.valid()) {
    const int err = errno;
    throw SystemFailure(err, failure_text(err, folder));
  }
  walker.walk(std::move(top));
  if (walker.entries().empty()) return std::string(EMPTY_ARCHIVE, sizeof EMPTY_ARCHIVE);
  return build_archive(walker.entries());
}

}  // namespace qorin::executor
