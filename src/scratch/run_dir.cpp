// Creating run directories under SharedDir.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "scratch/scratch.h"
#include "scratch/scratch_internal.h"

namespace qorin::scratch {

DirectoryError::DirectoryError(std::error_code code, std::string text)
    : std::system_error(code, text), text_(std::move(text)) {}

namespace {

constexpr mode_t RUN_DIR_MODE = 0711;
constexpr mode_t DEFAULT_DIR_MODE = 0777;
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void fail(int err, std::string_view path) {
  throw DirectoryError(std::error_code(err, std::generic_category()), failure_text(err, path));
}

[[noreturn]] void refuse(std::string_view shared_dir, std::string_view why) {
  throw DirectoryError(std::make_error_code(std::errc::operation_not_permitted),
                       "SharedDir " + quoted(shared_dir) + " " + std::string(why));
}

// Creates every missing parent of `path` (not `path` itself) with the default
// mode; ones that exist, or that another thread just made, are accepted.
void create_parents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (parent.empty() || parent.back() == '/') continue;
    if (retry_eintr([&] { return ::mkdir(parent.c_str(), DEFAULT_DIR_MODE); }) == 0) continue;
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    fail(err == EEXIST ? ENOTDIR : err, parent);
  }
}

// Opens the SharedDir we have just created and gives it its mode, which the
// process's file-creation mask may have narrowed.
void finish_new_shared_dir(const std::string& path) {
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), DIR_FLAGS); }));
  if (!fd.valid()) fail(errno, path);
  if (::fchmod(fd.get(), RUN_DIR_MODE) != 0) fail(errno, path);
}

// Opens an existing SharedDir, or says why it is not one: none there
// (ENOENT, for the caller to create it), or a refusal or failure thrown.
// The open itself refuses a link or a non-directory, so the path is looked
// at again only to name what it found.
Fd open_existing_shared_dir(const std::string& path, std::string_view shown) {
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_PATH | DIR_FLAGS); }));
  if (fd.valid() || errno == ENOENT) return fd;
  const int err = errno;
  struct stat st;
  if (err != ELOOP && err != ENOTDIR) fail(err, path);
  if (::lstat(path.c_str(), &st) != 0) fail(errno, path);
  if (S_ISLNK(st.st_mode)) refuse(shown, "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) refuse(shown, "is not a directory");
  // A directory again, replaced between the two looks.
  refuse(shown, "is not a real directory");
}

// Checks the open SharedDir, so that what is checked is what run
// directories are then created in.
Fd checked_shared_dir(Fd fd, const std::string& path, std::string_view shown) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  if (!S_ISDIR(st.st_mode)) refuse(shown, "is not a directory");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    refuse(shown,
           "is owned by uid " + std::to_string(st.st_uid) + ", not by the service's user or root");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    refuse(shown, "is writable by group or others and not sticky");
  }
  return fd;
}

// The open SharedDir, created first when missing. Every run looks it up
// again, so a directory replaced or loosened meanwhile is refused; the
// common case costs an open, a stat and a close.
Fd open_shared_dir(std::string_view shared_dir) {
  // A trailing "/" would make the kernel follow a link named by the path.
  std::string path(shared_dir.empty() ? "." : shared_dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string_view shown = shared_dir.empty() ? "." : shared_dir;

  Fd fd = open_existing_shared_dir(path, shown);
  if (!fd.valid()) {
    create_parents(path);
    if (retry_eintr([&] { return ::mkdir(path.c_str(), RUN_DIR_MODE); }) == 0) {
      finish_new_shared_dir(path);
    } else if (errno != EEXIST) {
      fail(errno, path);
    }
    fd = open_existing_shared_dir(path, shown);
    if (!fd.valid()) fail(errno, path);
  }
  return checked_shared_dir(std::move(fd), path, shown);
}

// Creates `name` inside `parent_fd` exclusively, opens it and gives it the
// run-directory mode and owner. On failure the directory is removed again.
// `path` is only for messages.
Fd make_private_dir(int parent_fd, const char* name, const std::string& path,
                    const std::optional<RunDirOwner>& owner) {
  // Created without access for others; they get traverse rights only once
  // the owner is right.
  if (retry_eintr([&] { return ::mkdirat(parent_fd, name, 0700); }) != 0) fail(errno, path);
  Fd fd(retry_eintr([&] { return ::openat(parent_fd, name, DIR_FLAGS); }));
  int err = fd.valid() ? 0 : errno;
  if (err == 0 && owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) err = errno;
  if (err == 0 && ::fchmod(fd.get(), RUN_DIR_MODE) != 0) err = errno;
  if (err != 0) {
    fd.reset();
    // Best effort: the directory is empty, and the failure above is what the
    // caller needs to hear about.
    ::unlinkat(parent_fd, name, AT_REMOVEDIR);
    fail(err, path);
  }
  return fd;
}

// Removes the run directory `path` as `cleanup` does; one left in place is
// kept to be tried again later, on the service's own time.
void remove_run_dir(const std::string& path, const std::string& run, const std::string& client,
                    const std::string& alias) noexcept {
  if (path.empty()) return;
  cleanup(path);
  if (!still_there(path)) return;
  detail::keep_for_later(path, run, client, alias);
}

// Who made a run directory, for the line that names one left in place:
// "run <ID> of alias 'x'".
std::string run_description(std::optional<std::string_view> correlation_id,
                            const Value& alias_config) {
  std::string run = correlation_id && !correlation_id->empty()
                        ? "run " + std::string(*correlation_id)
                        : std::string("a run");
  const Value* name = alias_config.is_map() ? alias_config.find("name") : nullptr;
  if (name != nullptr && name->is_set()) run += " of alias " + quoted(*name);
  return run;
}

}  // namespace

namespace detail {

LeftoverOwner leftover_owner(std::string_view client, const Value& alias_config) {
  // The quoted form, so that no name is taken for an alias without one.
  const Value* name = alias_config.is_map() ? alias_config.find("name") : nullptr;
  return {std::string(client), name != nullptr ? quoted(*name) : std::string("-")};
}

}  // namespace detail

RunDir::RunDir(std::string path, std::optional<std::string> auto_dir, std::string run,
               std::string client, std::string alias) noexcept
    : path_(std::move(path)),
      auto_dir_(std::move(auto_dir)),
      run_(std::move(run)),
      client_(std::move(client)),
      alias_(std::move(alias)) {}

RunDir::RunDir(RunDir&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      auto_dir_(std::exchange(other.auto_dir_, {})),
      run_(std::exchange(other.run_, {})),
      client_(std::exchange(other.client_, {})),
      alias_(std::exchange(other.alias_, {})) {}

RunDir& RunDir::operator=(RunDir&& other) noexcept {
  if (this != &other) {
    remove_run_dir(path_, run_, client_, alias_);
    path_ = std::exchange(other.path_, {});
    auto_dir_ = std::exchange(other.auto_dir_, {});
    run_ = std::exchange(other.run_, {});
    client_ = std::exchange(other.client_, {});
    alias_ = std::exchange(other.alias_, {});
  }
  return *this;
}

RunDir::~RunDir() { remove_run_dir(path_, run_, client_, alias_); }

std::string RunDir::release() noexcept {
  auto_dir_.reset();
  run_.clear();
  client_.clear();
  alias_.clear();
  return std::exchange(path_, {});
}

void prepare_shared_dir(std::string_view shared_dir) { open_shared_dir(shared_dir); }

RunDir create(std::string_view shared_dir, const Value& alias_config,
              std::optional<std::string_view> correlation_id, std::optional<RunDirOwner> owner,
              std::string_view client) {
  const std::string name =
      correlation_id && !correlation_id->empty() ? std::string(*correlation_id) : new_uuid4();
  std::string run_dir = path_join(shared_dir, name);
  // The directory is made relative to the checked SharedDir, so a name that
  // is not a single component would leave it.
  if (name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw DirectoryError(std::make_error_code(std::errc::invalid_argument),
                         "invalid run directory name " + quoted(name));
  }

  Fd shared = open_shared_dir(shared_dir);
  Fd run = make_private_dir(shared.get(), name.c_str(), run_dir, owner);
  std::optional<std::string> auto_dir;
  if (needs_auto_dir(alias_config)) {
    std::string auto_path = path_join(run_dir, "auto");
    try {
      make_private_dir(run.get(), "auto", auto_path, owner);
    } catch (const DirectoryError&) {
      // Nothing else has been put into the run directory yet, and the caller
      // never learns its path, so it is removed here.
      run.reset();
      ::unlinkat(shared.get(), name.c_str(), AT_REMOVEDIR);
      throw;
    }
    auto_dir = std::move(auto_path);
  }
  // Owned only now that all of it is made: a failure above removes just what
  // this call made, never what already stood at the path.
  detail::LeftoverOwner owner_of_leftover = detail::leftover_owner(client, alias_config);
  return RunDir(std::move(run_dir), std::move(auto_dir),
                run_description(correlation_id, alias_config), std::move(owner_of_leftover.client),
                std::move(owner_of_leftover.alias));
}

}  // namespace qorin::scratch
