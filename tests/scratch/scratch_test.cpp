#include "scratch/scratch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "fair_shares.h"
#include "scratch/scratch_internal.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace qorin::scratch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::entries_in;
using test_support::open_descriptors;
using test_support::write_file;

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("qorin-scratch-test") {}
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Value process_alias(Mapping extra = {}) {
  Mapping m{{"type", "process"}};
  for (const auto& [k, v] : extra) m.set(k, v);
  return Value(std::move(m));
}

Value container_alias(List volumes, Mapping extra = {}) {
  Mapping m{{"type", "container"}, {"volumes", Value(std::move(volumes))}};
  for (const auto& [k, v] : extra) m.set(k, v);
  return Value(std::move(m));
}

Value output_single(Value source) {
  return Value(Mapping{{"single_value", Value(Mapping{{"source", std::move(source)}})}});
}

Value output_multiple(List sources) {
  List entries;
  for (Value& s : sources) entries.push_back(Value(Mapping{{"source", std::move(s)}}));
  return Value(Mapping{{"multiple_values", Value(std::move(entries))}});
}

Value volume(Value source) {
  return Value(Mapping{{"source", std::move(source)}, {"target", "/t"}});
}
Value volume_without_source() { return Value(Mapping{{"target", "/t"}}); }

TEST(Predicates, AnswerForEachKindOfAlias) {
  struct Row {
    const char* name;
    Value alias;
    bool run_dir;
    bool external_dir;
    bool auto_dir;
  } rows[] = {
      {"process, empty files, special single source",
       process_alias({{"files", List{}}, {"output", output_single("%stdOut")}}), false, false,
       false},
      {"process, non-empty files",
       process_alias(
           {{"files", List{Value(Mapping{{"path", "a"}})}}, {"output", output_single("%stdOut")}}),
       true, false, false},
      {"process, special and relative file sources",
       process_alias({{"output", output_multiple({"%exitCode", "out/result.txt"})}}), true, false,
       false},
      {"process, only special sources, unknown special included",
       process_alias({{"output", output_multiple({"%exitCode", "%whatever"})}}), false, false,
       false},
      {"process, source that is empty text is no source",
       process_alias({{"output", output_single("")}}), false, false, false},
      {"process, source that is null is no source",
       process_alias({{"output", output_single(Value())}}), false, false, false},
      {"process, multiple_values entry that is not a mapping is skipped",
       process_alias({{"output", Value(Mapping{{"multiple_values", List{"out.txt"}}})}}), false,
       false, false},
      {"container, absolute sources, special output",
       container_alias({volume("/data"), volume("/etc/x/")},
                       {{"output", output_single("%stdErr")}}),
       false, false, false},
      {"container, volume without source",
       container_alias({volume("/data"), volume_without_source()}), true, true, true},
      {"container, volume with null source", container_alias({volume(Value())}), true, true, true},
      {"container, volume with empty source", container_alias({volume("")}), true, true, false},
      {"container, relative folder source", container_alias({volume("out/")}), true, true, false},
      {"container, no volumes, file output",
       container_alias({}, {{"output", output_single("result.json")}}), true, false, false},
      {"container spelled with a capital",
       Value(Mapping{{"type", "Container"}, {"volumes", List{volume_without_source()}}}), false,
       false, false},
      {"no type", Value(Mapping{{"files", List{"a"}}, {"output", output_single("x")}}), false,
       false, false},
      {"not a mapping", Value(List{"process"}), false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(needs_run_dir(r.alias), r.run_dir);
    EXPECT_EQ(needs_external_dir(r.alias), r.external_dir);
    EXPECT_EQ(needs_auto_dir(r.alias), r.auto_dir);
  }
}

TEST(Create, NamesRunDirByCorrelationIdWithoutDoubledSlash) {
  TempDir tmp;
  const std::string shared = tmp.sub("shared");
  for (const std::string& given : {shared + "/", shared}) {
    SCOPED_TRACE(given);
    const std::string id = given.back() == '/' ? "c1" : "c2";
    RunDir dirs = create(given, process_alias(), id);
    EXPECT_EQ(dirs.path(), shared + "/" + id);
    EXPECT_FALSE(dirs.auto_dir().has_value());
    EXPECT_TRUE(is_dir(dirs.path()));
    EXPECT_EQ(mode_of(dirs.path()), 0711);
  }
  // A missing SharedDir was made, traversable but not listable by others.
  EXPECT_EQ(mode_of(shared), 0711);
}

TEST(Create, MakesAutoForVolumeWithoutSource) {
  TempDir tmp;
  RunDir dirs = create(tmp.path() + "/", container_alias({volume_without_source()}), "c");
  EXPECT_EQ(dirs.path(), tmp.path() + "/c");
  ASSERT_TRUE(dirs.auto_dir().has_value());
  EXPECT_EQ(*dirs.auto_dir(), tmp.path() + "/c/auto");
  EXPECT_TRUE(is_dir(*dirs.auto_dir()));
  EXPECT_EQ(mode_of(*dirs.auto_dir()), 0711);
}

TEST(Create, UsesFreshUuidWithoutCorrelationId) {
  TempDir tmp;
  std::string names[3];
  int i = 0;
  for (std::optional<std::string_view> id :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>()}) {
    RunDir dirs = create(tmp.path(), process_alias(), id);
    ASSERT_EQ(dirs.path().rfind(tmp.path() + "/", 0), 0u);
    const std::string name = dirs.path().substr(tmp.path().size() + 1);
    SCOPED_TRACE(name);
    ASSERT_EQ(name.size(), 36u);
    for (size_t k = 0; k < name.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(name[k], '-');
      } else {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[k])) ||
                    (name[k] >= 'a' && name[k] <= 'f'));
      }
    }
    EXPECT_EQ(name[14], '4');  // version 4
    EXPECT_TRUE(is_dir(dirs.path()));
    names[i++] = name;
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[1], names[2]);
}

TEST(Create, GivesRunDirAndAutoToTheAliasUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another account needs root";
  TempDir tmp;
  RunDir dirs = create(tmp.path(), container_alias({volume_without_source()}), "c",
                       RunDirOwner{65534, 65534});
  for (const std::string& p : {dirs.path(), *dirs.auto_dir()}) {
    SCOPED_TRACE(p);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
  }
}

TEST(Create, RefusesWhatIsAlreadyAtTheRunDirPath) {
  TempDir tmp;
  const std::string file_path = tmp.sub("taken-by-file");
  write_file(file_path, "keep");
  const std::string dir_path = tmp.sub("taken-by-dir");
  ASSERT_EQ(::mkdir(dir_path.c_str(), 0755), 0);
  write_file(dir_path + "/inside", "keep");

  for (const std::string& p : {file_path, dir_path}) {
    SCOPED_TRACE(p);
    const std::string name = p.substr(tmp.path().size() + 1);
    try {
      create(tmp.path(), process_alias(), name);
      ADD_FAILURE() << "create succeeded";
    } catch (const DirectoryError& e) {
      EXPECT_EQ(std::string(e.what()), "[Errno 17] File exists: '" + p + "'");
      EXPECT_EQ(e.code().value(), EEXIST);
    }
  }
  // Neither was touched.
  EXPECT_FALSE(is_dir(file_path));
  EXPECT_EQ(mode_of(dir_path), 0755);
  EXPECT_TRUE(exists(dir_path + "/inside"));
}

TEST(Create, RefusesUnsafeSharedDir) {
  if (::geteuid() != 0) GTEST_SKIP() << "a SharedDir owned by another account needs root";
  TempDir tmp;
  const std::string real = tmp.sub("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  const std::string link = tmp.sub("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string open = tmp.sub("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string group_writable = tmp.sub("group");
  ASSERT_EQ(::mkdir(group_writable.c_str(), 0), 0);
  ASSERT_EQ(::chmod(group_writable.c_str(), 0775), 0);
  const std::string foreign = tmp.sub("foreign");
  ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const std::string file = tmp.sub("file");
  write_file(file, "x");

  struct Row {
    std::string shared;
    std::string error;
  } rows[] = {
      {link, "SharedDir '" + link + "' is a symbolic link"},
      {link + "/", "SharedDir '" + link + "/' is a symbolic link"},
      {open, "SharedDir '" + open + "' is writable by group or others and not sticky"},
      {group_writable,
       "SharedDir '" + group_writable + "' is writable by group or others and not sticky"},
      {foreign,
       "SharedDir '" + foreign + "' is owned by uid 65534, not by the service's user or root"},
      {file, "SharedDir '" + file + "' is not a directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.shared);
    try {
      create(r.shared, process_alias(), "c");
      ADD_FAILURE() << "create succeeded";
    } catch (const DirectoryError& e) {
      EXPECT_EQ(std::string(e.what()), r.error);
    }
    EXPECT_THROW(prepare_shared_dir(r.shared), DirectoryError);
  }
  // Nothing was created behind the link.
  EXPECT_FALSE(exists(real + "/c"));
}

TEST(Create, AcceptsStickyWorldWritableSharedDir) {
  TempDir tmp;
  const std::string shared = tmp.sub("sticky");
  ASSERT_EQ(::mkdir(shared.c_str(), 0), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  EXPECT_NO_THROW(prepare_shared_dir(shared));
  EXPECT_TRUE(is_dir(create(shared, process_alias(), "c").path()));
  EXPECT_EQ(mode_of(shared), 01777u);  // an existing SharedDir keeps its mode
}

TEST(Create, RefusesNameThatLeavesSharedDir) {
  TempDir tmp;
  for (const char* name : {"..", ".", "a/b", "/abs"}) {
    SCOPED_TRACE(name);
    try {
      create(tmp.path(), process_alias(), name);
      ADD_FAILURE() << "create succeeded";
    } catch (const DirectoryError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid run directory name '") + name + "'");
    }
  }
}

// Lowers the soft descriptor limit for one scope.
class FdLimit {
 public:
  explicit FdLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  // The lowest descriptor number that is free now.
  static int lowest_free() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
  }

 private:
  rlimit saved_{};
};

TEST(Create, RemovesRunDirWhenAutoCannotBeMade) {
  TempDir tmp;
  ASSERT_NO_THROW(prepare_shared_dir(tmp.path()));
  std::string error;
  {
    // Room for SharedDir's and the run directory's descriptors, none for
    // "auto"'s.
    FdLimit limit(FdLimit::lowest_free() + 2);
    try {
      create(tmp.path(), container_alias({volume_without_source()}), "c");
    } catch (const DirectoryError& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(error, "[Errno 24] Too many open files: '" + tmp.path() + "/c/auto'");
  EXPECT_FALSE(exists(tmp.sub("c")));
}

TEST(Create, LeavesNoDescriptorsOpen) {
  TempDir tmp;
  const size_t before = open_descriptors();
  std::string run_dir;
  {
    const RunDir dirs = create(tmp.sub("shared"), container_alias({volume_without_source()}));
    run_dir = dirs.path();
    EXPECT_THROW(create(tmp.path(), process_alias(), "shared"), DirectoryError);  // taken
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(exists(run_dir));
}

TEST(RunDirOwnership, RemovedWithItsContentsUnlessReleased) {
  TempDir tmp;
  const Value with_auto = container_alias({volume_without_source()});
  std::string kept;
  {
    const RunDir dropped = create(tmp.path(), with_auto, "dropped");
    write_file(*dropped.auto_dir() + "/f", "x");
    RunDir released = create(tmp.path(), with_auto, "released");
    kept = released.release();
    EXPECT_EQ(released.path(), "");
    EXPECT_FALSE(released.auto_dir().has_value());
  }
  EXPECT_FALSE(exists(tmp.sub("dropped")));
  EXPECT_EQ(kept, tmp.sub("released"));
  EXPECT_TRUE(is_dir(kept + "/auto"));
}

TEST(RunDirOwnership, MovingHandsTheDirectoryOver) {
  TempDir tmp;
  std::optional<RunDir> owner;
  {
    RunDir made = create(tmp.path(), process_alias(), "a");
    owner = std::move(made);
  }
  // The object moved from removed nothing.
  EXPECT_TRUE(is_dir(tmp.sub("a")));
  EXPECT_EQ(owner->path(), tmp.sub("a"));
  // Assigning over an owner removes the directory it held.
  *owner = create(tmp.path(), process_alias(), "b");
  EXPECT_FALSE(exists(tmp.sub("a")));
  EXPECT_TRUE(is_dir(tmp.sub("b")));
  owner.reset();
  EXPECT_FALSE(exists(tmp.sub("b")));
}

// One removal of `run`, as `cleanup` makes it but with time to spare: the
// tests that call it check what one removal does with a tree, and a busy
// machine or a slow disk could use up REMOVAL_TIME before it is done.
void remove_once(const std::string& run) {
  remove_tree(run, std::chrono::steady_clock::now() + 60s);
}

TEST(Cleanup, IgnoresNothingToRemove) {
  TempDir tmp;
  log::CaptureLog capture;
  cleanup(std::nullopt);
  cleanup("");
  cleanup(tmp.sub("missing"));
  EXPECT_THAT(capture.messages(), ::testing::IsEmpty());
  EXPECT_TRUE(is_dir(tmp.path()));
}

TEST(Cleanup, RemovesTreeAndLinksButNothingBehindThem) {
  TempDir tmp;
  const std::string outside = tmp.sub("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  write_file(outside + "/precious", "keep");

  const std::string run = tmp.sub("run");
  ASSERT_EQ(::mkdir(run.c_str(), 0711), 0);
  ASSERT_EQ(::mkdir((run + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((run + "/sub/deeper").c_str(), 0), 0);  // no permissions at all
  write_file(run + "/sub/deeper/f", "x");
  write_file(run + "/top", "x");
  ASSERT_EQ(::symlink(outside.c_str(), (run + "/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/precious").c_str(), (run + "/sub/file-link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", (run + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((run + "/fifo").c_str(), 0600), 0);

  log::CaptureLog capture;
  cleanup(run + "/");
  EXPECT_FALSE(exists(run));
  EXPECT_TRUE(exists(outside + "/precious"));
  EXPECT_THAT(capture.messages(), ::testing::IsEmpty());
}

TEST(Cleanup, LeavesRootThatIsLinkOrFileAlone) {
  TempDir tmp;
  const std::string target = tmp.sub("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  write_file(target + "/precious", "x");
  const std::string link = tmp.sub("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string file = tmp.sub("file");
  write_file(file, "x");

  log::CaptureLog capture;
  for (const std::string& p : {link, link + "/", file}) cleanup(p);
  EXPECT_TRUE(exists(link));
  EXPECT_TRUE(exists(target + "/precious"));
  EXPECT_TRUE(exists(file));
  EXPECT_THAT(capture.messages(), ::testing::IsEmpty());
}

TEST(Cleanup, RemovesTreeDeeperThanTheDescriptorLimit) {
  TempDir tmp;
  const std::string run = tmp.sub("run");
  ASSERT_EQ(::mkdir(run.c_str(), 0711), 0);
  constexpr int DEPTH = 300;
  {
    int fd = ::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < DEPTH; ++i) {
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
      ::close(::openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    ::close(fd);
  }
  {
    FdLimit limit(FdLimit::lowest_free() + 8);
    remove_once(run);
  }
  EXPECT_FALSE(exists(run));
}

// Creates the empty file `name` in the folder `dir`.
void touch_at(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  ::close(fd);
}

// A run directory of `files` empty files with 200-character names, every
// hundredth a folder of 50 files instead (one of them a folder again): far
// more than one batch of a listing, with folders among the files.
std::string make_wide_run_dir(const TempDir& tmp, int files) {
  const std::string run = tmp.sub("run");
  EXPECT_EQ(::mkdir(run.c_str(), 0711), 0);
  Fd dir(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < files; ++i) {
    const std::string name = std::string(195, 'f') + std::to_string(100000 + i);
    if (i % 100 != 42) {
      touch_at(dir.get(), name);
      continue;
    }
    EXPECT_EQ(::mkdirat(dir.get(), name.c_str(), 0755), 0);
    Fd sub(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int j = 0; j < 50; ++j) touch_at(sub.get(), std::to_string(j));
    EXPECT_EQ(::mkdirat(sub.get(), "inner", 0755), 0);
    touch_at(sub.get(), "inner/x");
  }
  return run;
}

TEST(Cleanup, RemovesAFolderOfManyBatchesWithFoldersAmongItsFiles) {
  TempDir tmp;
  const std::string run = make_wide_run_dir(tmp, 5000);
  log::CaptureLog capture;
  remove_once(run);
  EXPECT_FALSE(exists(run));
  EXPECT_THAT(capture.messages(), ::testing::IsEmpty());
}

TEST(Cleanup, EntriesRemovedByAnotherHandMeanwhileDoNotStopIt) {
  TempDir tmp;
  const std::string run = make_wide_run_dir(tmp, 5000);
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(run)) paths.push_back(e.path());
  // The other hand removes from the end of its own list, folders once it
  // has emptied them, so the two meet in the middle.
  std::latch start(2);
  std::thread other([&] {
    start.arrive_and_wait();
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) ::remove(it->c_str());
  });
  start.arrive_and_wait();
  remove_once(run);
  other.join();
  EXPECT_FALSE(exists(run));
}

TEST(Cleanup, LeavesWhatNoPassCanRemoveAndEnds) {
  TempDir tmp;
  const std::string run = make_wide_run_dir(tmp, 300);
  const std::string stuck = run + "/deep/er";
  fs::create_directories(stuck);
  write_file(stuck + "/stuck", "x");
  write_file(stuck + "/loose", "x");
  // What stops removal: an immutable file when running as root, whom no
  // permission stops; for others a folder that cannot be read, and so
  // everything in it.
  std::vector<std::string> staying = {run + "/deep", stuck, stuck + "/stuck"};
  Fd immutable;
  int flags = 0;
  if (::geteuid() == 0) {
    immutable = Fd(::open((stuck + "/stuck").c_str(), O_RDONLY | O_CLOEXEC));
    const bool got = ::ioctl(immutable.get(), FS_IOC_GETFLAGS, &flags) == 0;
    const int set = flags | FS_IMMUTABLE_FL;
    if (!got || ::ioctl(immutable.get(), FS_IOC_SETFLAGS, &set) != 0) {
      GTEST_SKIP() << "cannot make a file immutable here: " << std::strerror(errno);
    }
  } else {
    ASSERT_EQ(::chmod(stuck.c_str(), 0), 0);
    staying.push_back(stuck + "/loose");
  }
  // It ends because no pass can remove more, long before its deadline.
  const auto start = std::chrono::steady_clock::now();
  remove_once(run);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  if (immutable.valid()) {
    ::ioctl(immutable.get(), FS_IOC_SETFLAGS, &flags);
  } else {
    ::chmod(stuck.c_str(), 0755);
  }
  // Everything else went; the folders holding what stayed stay too.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(run)) left.push_back(e.path());
  EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(staying));
}

// A temporary folder on a tmpfs where there is one (/dev/shm), for trees of
// many entries: a disk's journal can make their removal slow enough to blur
// what a test counts in milliseconds. Whatever a test leaves in it goes with
// the removal under test, which unlike std::filesystem::remove_all needs no
// descriptor per level of a deep chain.
struct TreeDir : test_support::TempDir {
  TreeDir()
      : test_support::TempDir("qorin-scratch-test", is_dir("/dev/shm") ? "/dev/shm" : "/tmp") {}
  ~TreeDir() {
    for (int i = 0; i < 10 && exists(path()); ++i) {
      remove_tree(path(), std::chrono::steady_clock::now() + 10s);
    }
  }
};

// Makes `run` a chain of `depth` nested folders.
void make_chain(const std::string& run, int depth) {
  ASSERT_EQ(::mkdir(run.c_str(), 0711), 0);
  Fd dir(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
    dir = Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
  }
}

// Makes `run` a folder of `files` empty files.
void make_files(const std::string& run, int files) {
  ASSERT_EQ(::mkdir(run.c_str(), 0711), 0);
  Fd dir(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < files; ++i) touch_at(dir.get(), "f" + std::to_string(i));
}

// A removal that walked down from the top each time would spend all it may
// do going down a chain deeper than it reaches, and never remove a folder.
// Each removal gains instead, and the chain goes in the end. What a removal
// may do is counted in steps of its walk, with time to spare, so that a busy
// machine that takes a removal's few milliseconds from it changes nothing.
TEST(Cleanup, EveryRemovalOfAChainTooDeepForOneGains) {
  constexpr size_t STEPS = 1000;  // a tenth of the chain's depth
  TreeDir tmp;
  const std::string run = tmp.sub("run");
  make_chain(run, 10000);
  int removals = 0;
  int gained_nothing = 0;
  while (exists(run) && removals < 500) {
    ++removals;
    if (remove_tree(run, std::chrono::steady_clock::now() + 60s, STEPS) == 0) ++gained_nothing;
  }
  EXPECT_FALSE(exists(run)) << removals << " removals";
  EXPECT_EQ(gained_nothing, 0) << "of " << removals << " removals";
}

// ---- Bounded removal ------------------------------------------------------

// Jobs in a session of their own, as a run can leave them behind (they
// outlive the kill of the run's process group), that add files to `folder`
// as fast as they can for as long as they live. Killed with their session
// when the object goes.
class RefillingJobs {
 public:
  explicit RefillingJobs(const std::string& folder) {
    leader_ = ::fork();
    if (leader_ != 0) return;
    ::setsid();
    // Three writers, as a few jobs of a run would be.
    const char tag = ::fork() == 0 ? 'a' : ::fork() == 0 ? 'b' : 'c';
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char name[32] = {'f', tag, '-'};
    for (unsigned long i = 0;; ++i) {
      // The decimal digits of i, without a call that might take a lock.
      char digits[24];
      int n = 0;
      for (unsigned long v = i; n == 0 || v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
      for (int k = 0; k < n; ++k) name[3 + k] = digits[n - 1 - k];
      name[3 + n] = '\0';
      const int fd = ::openat(dir.get(), name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  ~RefillingJobs() {
    if (leader_ <= 0) return;
    ::kill(-leader_, SIGKILL);
    ::waitpid(leader_, nullptr, 0);
    // The other writers, handed to init, are gone once their group is.
    test_support::eventually([&] { return test_support::live_members_of_group(leader_) == 0; });
  }
  RefillingJobs(const RefillingJobs&) = delete;
  RefillingJobs& operator=(const RefillingJobs&) = delete;

  // How many of the writers still run.
  size_t running() const { return test_support::live_members_of_group(leader_); }

 private:
  pid_t leader_ = -1;
};

// Runs `cleanup(path)` in a child process, as `nobody` when this process is
// root (whom no permission bit stops), and says whether it returned within
// `limit`. The child is killed when it did not.
bool cleanup_returns_as_another_account(const std::string& path, std::chrono::seconds limit) {
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return false;
  const bool root = ::geteuid() == 0;
  const pid_t child = ::fork();
  if (child == 0) {
    if (root && !test_support::become_account(test_support::NOBODY, test_support::NOBODY)) {
      ::_exit(1);
    }
    cleanup(path);
    (void)!::write(done[1], "x", 1);
    ::_exit(0);
  }
  ::close(done[1]);
  pollfd wait_for{done[0], POLLIN, 0};
  const bool returned = ::poll(&wait_for, 1, static_cast<int>(limit.count() * 1000)) == 1 &&
                        (wait_for.revents & POLLIN) != 0;
  ::close(done[0]);
  if (!returned) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return returned && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A job the run left running keeps every pass busy: the removal still ends,
// within its bounds, while the job goes on writing.
TEST(Cleanup, EndsWhileAJobTheRunLeftKeepsWriting) {
  if (::geteuid() == 0 &&
      !test_support::can_become_account(test_support::NOBODY, test_support::NOBODY)) {
    GTEST_SKIP() << "as root no permission stops a removal, and no child can become nobody here";
  }
  struct Row {
    const char* name;
    // The folder the job fills, made inside the run directory.
    const char* folder;
    // Made read-only once the job runs (so its folder cannot go), or null.
    const char* read_only;
  } rows[] = {
      {"a writable folder inside a read-only one", "r/s", "r"},
      {"a writable folder", "w", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // nobody reaches the run directory
    const std::string run = tmp.sub("run");
    const std::string folder = run + "/" + row.folder;
    fs::create_directories(folder);
    write_file(run + "/in.txt", "x");
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    for (const auto& e : fs::recursive_directory_iterator(run)) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
    ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    RefillingJobs jobs(folder);
    ASSERT_TRUE(test_support::eventually([&] { return jobs.running() == 3; }));
    ASSERT_TRUE(test_support::eventually([&] { return !fs::is_empty(folder); }));
    if (row.read_only) {
      ASSERT_EQ(::chmod((run + "/" + row.read_only).c_str(), 0555), 0);
    }

    EXPECT_TRUE(cleanup_returns_as_another_account(run, 30s));
    EXPECT_EQ(jobs.running(), 3u) << "jobs ended before the removal did";
  }
}

// ---- Directories left in place ----------------------------------------------

// Keeps the file `path` from being removed until released: an immutable
// file when running as root, whom no permission stops; for others a folder
// that is read-only.
class Pinned {
 public:
  explicit Pinned(const std::string& path) : path_(path) {
    if (::geteuid() != 0) {
      folder_ = fs::path(path).parent_path();
      pinned_ = ::chmod(folder_.c_str(), 0555) == 0;
      return;
    }
    file_ = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_.valid() || ::ioctl(file_.get(), FS_IOC_GETFLAGS, &flags_) != 0) return;
    const int set = flags_ | FS_IMMUTABLE_FL;
    pinned_ = ::ioctl(file_.get(), FS_IOC_SETFLAGS, &set) == 0;
  }
  ~Pinned() { release(); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

  bool pinned() const { return pinned_; }
  void release() {
    if (!pinned_) return;
    pinned_ = false;
    if (file_.valid()) {
      ::ioctl(file_.get(), FS_IOC_SETFLAGS, &flags_);
    } else {
      ::chmod(folder_.c_str(), 0755);
    }
  }

 private:
  std::string path_;
  std::string folder_;
  Fd file_;
  int flags_ = 0;
  bool pinned_ = false;
};

Value named_alias(const char* name) { return process_alias({{"name", name}}); }

// The owner of the runs of the alias "tidy" that `leave` makes: no client.
detail::LeftoverOwner tidy_owner() { return detail::leftover_owner("", named_alias("tidy")); }

// Keeps `path` as the removal after its run left it, in the share of `owner`.
void keep_left(const std::string& path, const std::string& run,
               const detail::LeftoverOwner& owner = tidy_owner()) {
  detail::keep_for_later(path, run, owner.client, owner.alias);
}

// The WARNING for a run directory left for good.
std::string left_line(const std::string& path, const std::string& run, const std::string& why) {
  return "Run directory '" + path + "' could not be removed (left by " + run + "); " + why;
}

constexpr const char* CROWDED_OUT =
    "left in place: too many others of the same client wait to be tried again";

// The paths that the WARNINGs `lines` name.
std::vector<std::string> named_in(const std::vector<std::string>& lines) {
  std::vector<std::string> paths;
  for (const std::string& line : lines) {
    const size_t start = line.find('\'') + 1;
    paths.push_back(line.substr(start, line.find("' could not") - start));
  }
  return paths;
}

size_t threads_of_this_process() { return entries_in("/proc/self/task"); }

// Waits until `condition` holds, for as long as the retry thread goes on
// making tries: a busy machine makes each try, and so its rest, take longer,
// never the tries fewer. False once no try was made for a minute (or after
// a quarter of an hour, against a test that never ends).
template <class F>
bool while_trying(F condition) {
  const auto start = std::chrono::steady_clock::now();
  auto last_try = start;
  size_t made = detail::retries_made();
  for (;;) {
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (const size_t tries = detail::retries_made(); tries != made) {
      made = tries;
      last_try = now;
    } else if (now - last_try >= 60s) {
      return false;
    }
    if (now - start >= 15min) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// What the retry thread did, try by try. It can also stand for the jobs
// that refill some directories: after every try of one of those that left
// it in place, as many files as the try removed (one at least) are added
// again, so that every try of it gains and none removes it. And it can hold
// the thread right after its next try of one directory, which counts as
// being tried meanwhile, until opened: no other try is made meanwhile, so
// what waits stands still.
class TryLog {
 public:
  TryLog() : state_(std::make_shared<State>()) {
    detail::set_try_observer([state = state_](const detail::TryRecord& record) {
      std::unique_lock lock(state->mu);
      state->records.push_back(record);
      state->changed.notify_all();
      if (!record.gone && state->refilled.count(record.path) != 0) {
        for (size_t i = 0; i < std::max<size_t>(record.removed, 1); ++i) {
          write_file(record.path + "/refill-" + std::to_string(state->refills++), "");
        }
      }
      if (record.path != state->hold || state->held) return;
      state->held = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->open; });
    });
  }
  ~TryLog() { open(); }
  TryLog(const TryLog&) = delete;
  TryLog& operator=(const TryLog&) = delete;

  std::vector<detail::TryRecord> records() const {
    std::lock_guard lock(state_->mu);
    return state_->records;
  }
  // Waits until `count` tries have been made since this began, or none
  // waits to be tried (a minute at most, against a hang).
  bool wait_for_tries(size_t count) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::unique_lock lock(state_->mu);
    while (state_->records.size() < count) {
      lock.unlock();
      const bool none_waits = detail::waiting_leftovers().empty();
      lock.lock();
      if (none_waits) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      state_->changed.wait_for(lock, 20ms);
    }
    return true;
  }

  void refill(const std::string& path) {
    std::lock_guard lock(state_->mu);
    state_->refilled.insert(path);
  }

  // Holds the thread after its next try of `path`.
  void hold(const std::string& path) {
    std::lock_guard lock(state_->mu);
    state_->hold = path;
  }
  bool wait_until_held() {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, 60s, [&] { return state_->held; });
  }
  void open() {
    std::lock_guard lock(state_->mu);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  // Shared with the observer, which the retry thread may still hold.
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<detail::TryRecord> records;
    std::set<std::string> refilled;
    size_t refills = 0;
    std::string hold;
    bool held = false;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

// Where the retry thread's time was shared unfairly between clients and
// aliases (see fair_shares.h): these tries are as long as the machine makes
// them, and each party is allowed its own longest among them.
std::vector<std::string> unfair(const std::vector<detail::TryRecord>& records) {
  return test_support::unfair_shares(records);
}

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_leftovers(); }
  void TearDown() override {
    for (auto& pin : pins_) pin->release();
    detail::reset_leftovers();
  }

  // Leaves a run directory `name` of the alias "tidy" in place: its removal
  // finds a file it cannot remove. Null when nothing can be pinned here.
  Pinned* leave(const std::string& name) {
    std::optional<RunDir> dir(create(tmp_.path(), named_alias("tidy"), name));
    write_file(dir->path() + "/cache/mod.txt", "x");
    pins_.push_back(std::make_unique<Pinned>(dir->path() + "/cache/mod.txt"));
    if (!pins_.back()->pinned()) return nullptr;
    dir.reset();
    EXPECT_TRUE(is_dir(tmp_.sub(name)));
    return pins_.back().get();
  }

  static void schedule(int retries, std::chrono::milliseconds first_delay, size_t capacity = 128) {
    detail::set_retry_schedule({retries, first_delay, first_delay * 4, capacity});
  }

  // Leaves a run directory `name` of the alias "tidy" in place that every
  // try gains on and none removes: a file that cannot be removed, and one
  // that `log` adds again after each try. False when nothing can be pinned
  // here.
  bool leave_refilled(const std::string& name, TryLog& log) {
    const std::string path = create(tmp_.path(), named_alias("tidy"), name).release();
    write_file(path + "/cache/mod.txt", "x");
    write_file(path + "/refill", "x");
    pins_.push_back(std::make_unique<Pinned>(path + "/cache/mod.txt"));
    if (!pins_.back()->pinned()) return false;
    log.refill(path);
    // As the first removal left it.
    keep_left(path, "run " + name + " of alias 'tidy'");
    return true;
  }

  TempDir tmp_;
  std::vector<std::unique_ptr<Pinned>> pins_;
};

// What one run left costs no other run anything: their removals never walk
// it, however many there are, even once it could go.
TEST_F(Leftovers, OtherRunsRemovalsNeverTouchThem) {
  schedule(8, std::chrono::hours(1));
  const size_t before = detail::retries_made();
  Pinned* pin = leave("left");
  if (pin == nullptr) GTEST_SKIP() << "cannot keep a file from being removed here";
  EXPECT_THAT(detail::waiting_leftovers(), ::testing::ElementsAre(tmp_.sub("left")));
  pin->release();
  for (const char* name : {"other-1", "other-2", "other-3"}) {
    { const RunDir other = create(tmp_.path(), named_alias("hello"), name); }
    EXPECT_FALSE(exists(tmp_.sub(name)));
  }
  EXPECT_TRUE(is_dir(tmp_.sub("left")));
  EXPECT_EQ(detail::retries_made(), before);
}

// Retries come on their own, with no other run to carry them, and are
// bounded in number: one that goes meanwhile goes quietly, one that never
// goes is named with the run that left it.
TEST_F(Leftovers, AreTriedInTheBackgroundABoundedNumberOfTimes) {
  struct Row {
    const char* name;
    bool goes;  // released after the first retry
    int retries;
  } rows[] = {{"run-that-goes", true, 100}, {"run-that-stays", false, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    schedule(row.retries, 20ms);
    log::CaptureLog capture;
    const size_t threads = threads_of_this_process();
    const size_t before = detail::retries_made();
    Pinned* pin = leave(row.name);
    if (pin == nullptr) GTEST_SKIP() << "cannot keep a file from being removed here";
    const std::string path = tmp_.sub(row.name);
    if (row.goes) {
      ASSERT_TRUE(test_support::eventually([&] { return detail::retries_made() > before; }));
      pin->release();
      EXPECT_TRUE(test_support::eventually([&] { return !exists(path); }));
      EXPECT_THAT(capture.messages(log::Level::Warning), ::testing::IsEmpty());
    } else {
      const std::string line = left_line(path, "run " + std::string(row.name) + " of alias 'tidy'",
                                         "left in place after 4 tries");
      EXPECT_TRUE(
          test_support::eventually([&] { return !capture.messages(log::Level::Warning).empty(); }));
      EXPECT_THAT(capture.messages(log::Level::Warning), ::testing::ElementsAre(line));
      EXPECT_EQ(detail::retries_made() - before, 3u);
      EXPECT_TRUE(is_dir(path));
    }
    EXPECT_THAT(detail::waiting_leftovers(), ::testing::IsEmpty());
    // With none left to try, the retry thread is gone too.
    EXPECT_TRUE(test_support::eventually([&] { return threads_of_this_process() == threads; }));
    detail::reset_leftovers();
  }
}

// A run directory left for want of a descriptor goes as soon as one is free
// again.
TEST_F(Leftovers, ADirectoryLeftForWantOfADescriptorGoesInTheBackground) {
  if (auto why = test_support::scarce_descriptors_unavailable()) GTEST_SKIP() << *why;
  schedule(8, 50ms);
  std::optional<RunDir> left(create(tmp_.path(), process_alias(), "left"));
  write_file(left->path() + "/in/f.txt", "x");
  {
    // Many runs at once can leave none to open the directory with.
    test_support::ScarceDescriptors none(0);
    left.reset();
  }
  EXPECT_TRUE(test_support::eventually([&] { return !exists(tmp_.sub("left")); }));
}

// When retrying stops, the thread is joined, what still waits gets one last
// try, and what stays is named; a directory left afterwards is named at
// once, and no thread starts for it.
TEST_F(Leftovers, StoppingTriesOnceMoreAndNamesWhatStays) {
  schedule(8, std::chrono::hours(1));
  const size_t threads = threads_of_this_process();
  Pinned* stays = leave("stays");
  Pinned* goes = leave("goes");
  if (stays == nullptr || goes == nullptr)
    GTEST_SKIP() << "cannot keep a file from being removed here";
  EXPECT_EQ(threads_of_this_process(), threads + 1);
  goes->release();

  log::CaptureLog capture;
  stop_leftover_retries();
  // Joined: the kernel may list an ended thread a moment longer.
  EXPECT_TRUE(test_support::eventually([&] { return threads_of_this_process() == threads; }));
  EXPECT_FALSE(exists(tmp_.sub("goes")));
  EXPECT_TRUE(is_dir(tmp_.sub("stays")));
  const std::string stays_line =
      left_line(tmp_.sub("stays"), "run stays of alias 'tidy'", "left in place at shutdown");
  EXPECT_THAT(capture.messages(log::Level::Warning), ::testing::ElementsAre(stays_line));

  capture.clear();
  stop_leftover_retries();  // a second call changes nothing
  ASSERT_NE(leave("late"), nullptr);
  EXPECT_EQ(threads_of_this_process(), threads);
  EXPECT_THAT(capture.messages(log::Level::Warning),
              ::testing::ElementsAre(left_line(tmp_.sub("late"), "run late of alias 'tidy'",
                                               "left in place at shutdown")));
}

// The wait for the retry thread ends by the shutdown's deadline: a thread
// held in its try (by a system call that does not return, or a machine that
// gives it no processor) holds the stop no longer, nor is that wait cut
// short before it. The directory it was trying is named without a last
// try, which could meet whatever holds it; the others still get theirs.
// The thread is held until the stop has returned, or until it is clear
// that the stop waits on; the reset joins it once let go.
TEST_F(Leftovers, StoppingWaitsForAHeldRetryThreadUntilItsDeadlineOnly) {
  schedule(8, 1ms);
  log::CaptureLog capture;
  TryLog hold;
  hold.hold(tmp_.sub("held"));
  if (leave("held") == nullptr) GTEST_SKIP() << "cannot keep a file from being removed here";
  ASSERT_TRUE(hold.wait_until_held());
  Pinned* goes = leave("goes");
  ASSERT_NE(goes, nullptr);
  goes->release();

  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  std::atomic<bool> stopped{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopping([&] {
    stop_leftover_retries(deadline);
    stopped_at = std::chrono::steady_clock::now();
    stopped = true;
  });
  // Far beyond the deadline; on the fault the stop waits for the hold.
  const bool in_time = test_support::eventually([&] { return stopped.load(); }, 60s);
  hold.open();
  stopping.join();
  EXPECT_TRUE(in_time) << "a held retry thread held up the stop past its deadline";
  EXPECT_GE(stopped_at, deadline) << "the stop gave up on the thread before its deadline";
  EXPECT_FALSE(exists(tmp_.sub("goes")));
  EXPECT_TRUE(is_dir(tmp_.sub("held")));
  EXPECT_THAT(capture.messages(log::Level::Warning),
              ::testing::ElementsAre("Shutdown timeout: the retry thread of run directories left "
                                     "in place has not ended; not waiting for it",
                                     left_line(tmp_.sub("held"), "run held of alias 'tidy'",
                                               "left in place at shutdown")));
}

// A try under way when retrying stops ends there, however long it could
// still go on: here a job of the run keeps adding files, and the try may
// take an hour. The last try follows, within its usual bounds. So it is
// when the shutdown's deadline has passed already (a request outlived it):
// the thread, whose try ends at once, is still joined and not named as
// hung, and the directory it was trying gets its last try.
TEST_F(Leftovers, ATryUnderWayEndsWhenRetryingStops) {
  struct Row {
    const char* name;
    std::optional<std::chrono::seconds> deadline_ago;
  } rows[] = {{"no deadline", std::nullopt}, {"a deadline passed a second ago", 1s}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TreeDir tmp;
    std::string run;
    std::optional<RefillingJobs> jobs;
    std::optional<TryLog> tries;
    // The writers keep a try going only as long as they outpace it: on a
    // busy machine a try can catch them up and end on its own before the
    // stop comes. Such a start proves nothing, and is made again with a
    // fresh run.
    bool under_way = false;
    for (int attempt = 0; attempt < 20 && !under_way; ++attempt) {
      jobs.reset();
      detail::reset_leftovers();
      detail::set_retry_schedule({8, 1ms, 4ms, 128, std::chrono::hours(1)});
      run = tmp.sub("run-" + std::to_string(attempt));
      fs::create_directories(run + "/job");
      jobs.emplace(run + "/job");
      ASSERT_TRUE(test_support::eventually([&] { return jobs->running() == 3; }));
      tries.emplace();
      const size_t before = detail::retries_made();
      keep_left(run, "run r of alias 'busy'");
      ASSERT_TRUE(test_support::eventually([&] { return detail::retries_made() > before; }));
      under_way = tries->records().empty();
    }
    // A try started, and while the jobs write it does not end on its own.
    ASSERT_TRUE(under_way) << "every try caught up with the jobs before the stop";
    log::CaptureLog capture;

    std::promise<void> stopped;
    std::thread stopping([&] {
      if (row.deadline_ago) {
        stop_leftover_retries(std::chrono::steady_clock::now() - *row.deadline_ago);
      } else {
        stop_leftover_retries();
      }
      stopped.set_value();
    });
    // A minute is only a guard against a hang: the try ends at once, and the
    // last one within REMOVAL_TIME.
    const bool in_time = stopped.get_future().wait_for(60s) == std::future_status::ready;
    jobs.reset();  // so that a try that did not end can end, and the test with it
    stopping.join();
    EXPECT_TRUE(in_time) << "a try under way held up the stop";
    EXPECT_THAT(tries->records(), ::testing::SizeIs(1));
    // The last try races the writers: on a slow machine it can empty the
    // folder between two of their files. What stays is named, and only that.
    if (fs::exists(run)) {
      EXPECT_THAT(capture.messages(log::Level::Warning),
                  ::testing::ElementsAre(
                      left_line(run, "run r of alias 'busy'", "left in place at shutdown")));
    } else {
      EXPECT_THAT(capture.messages(log::Level::Warning), ::testing::IsEmpty());
    }
    detail::reset_leftovers();
  }
}

// A resting retry thread ends as soon as it is told to: past the
// shutdown's deadline it is still joined, and not named as hung, and the
// directories waiting get their last tries.
TEST_F(Leftovers, StoppingPastTheDeadlineJoinsARestingThread) {
  schedule(8, std::chrono::hours(1));
  Pinned* goes = leave("goes");
  if (goes == nullptr) GTEST_SKIP() << "cannot keep a file from being removed here";
  goes->release();
  log::CaptureLog capture;
  stop_leftover_retries(std::chrono::steady_clock::now() - 1s);
  EXPECT_FALSE(exists(tmp_.sub("goes")));
  EXPECT_THAT(capture.messages(log::Level::Warning), ::testing::IsEmpty());
}

// The line names the run as well as it is known.
TEST_F(Leftovers, TheLineNamesTheRunAsFarAsItIsKnown) {
  // No room at all: every one is given up at once.
  detail::set_retry_schedule({8, std::chrono::hours(1), std::chrono::hours(1), 0});
  struct Row {
    const char* name;
    Value alias;
    std::optional<std::string> correlation_id;
    const char* run;
  };
  const Row rows[] = {
      {"both", named_alias("tidy"), "cid-1", "run cid-1 of alias 'tidy'"},
      {"no correlation ID", named_alias("tidy"), std::nullopt, "a run of alias 'tidy'"},
      {"an alias without a name", process_alias(), "cid-2", "run cid-2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureLog capture;
    std::optional<RunDir> dir(create(tmp_.path(), row.alias, row.correlation_id));
    const std::string path = dir->path();
    write_file(path + "/cache/mod.txt", "x");
    Pinned pin(path + "/cache/mod.txt");
    if (!pin.pinned()) GTEST_SKIP() << "cannot keep a file from being removed here";
    dir.reset();
    EXPECT_THAT(capture.messages(log::Level::Warning),
                ::testing::ElementsAre(left_line(path, row.run, CROWDED_OUT)));
  }
}

// A leftover is not tried without end: one still there after its longest
// time of trying is given up after its try, named in the WARNING, even one
// that gains at every try.
TEST_F(Leftovers, ALeftoverIsGivenUpAfterItsLongestTimeOfTrying) {
  struct Row {
    const char* name;
    std::chrono::milliseconds longest_trying;
    bool given_up;
  } rows[] = {
      {"no-time-at-all", 0ms, true},
      {"an-hour", LEFTOVER_LONGEST_TRYING, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    detail::reset_leftovers();
    detail::RetrySchedule schedule = {1000, 1ms, 4ms, 128};
    schedule.longest_trying = row.longest_trying;
    detail::set_retry_schedule(schedule);
    log::CaptureLog capture;
    const std::string path = tmp_.sub(row.name);
    TryLog refills;
    if (!leave_refilled(row.name, refills)) {
      GTEST_SKIP() << "cannot keep a file from being removed here";
    }
    if (row.given_up) {
      EXPECT_TRUE(
          test_support::eventually([&] { return !capture.messages(log::Level::Warning).empty(); }));
      EXPECT_THAT(capture.messages(log::Level::Warning),
                  ::testing::ElementsAre(
                      left_line(path, "run " + std::string(row.name) + " of alias 'tidy'",
                                "left in place after 2 tries")));
      EXPECT_THAT(detail::waiting_leftovers(), ::testing::IsEmpty());
    } else {
      EXPECT_TRUE(while_trying([&] { return detail::tries(path) >= 10; }));
      EXPECT_THAT(capture.messages(log::Level::Warning), ::testing::IsEmpty());
      // The one being tried still waits, and is counted so.
      EXPECT_THAT(detail::waiting_leftovers(), ::testing::ElementsAre(path));
    }
    EXPECT_TRUE(is_dir(path));
  }
}

// ---- Fair shares between clients ------------------------------------------

// Leftovers of several clients' runs of one alias, kept as the first removal
// of their runs left them, in a folder of the test's. Each kind stands for what runs leave:
// - stuck: no try removes it (a file where the run directory was: a removal
//   leaves alone what is not a directory), until released;
// - refilled: a folder that every try gains on and none removes, as one a
//   job of its run keeps filling (with tries of at most a few steps);
// - tree: a folder of `files` files, more than one try removes.
class Owners {
 public:
  explicit Owners(TryLog& tries) : tries_(tries) {}

  std::string stuck(const std::string& owner, const std::string& name) {
    const std::string path = dir_.sub(owner + "-" + name);
    write_file(path, "");
    keep(path, owner);
    return path;
  }
  std::vector<std::string> flood(const std::string& owner, const std::string& name, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(stuck(owner, name + std::to_string(i)));
    return paths;
  }
  std::string refilled(const std::string& owner, const std::string& name, int files) {
    const std::string path = dir_.sub(owner + "-" + name);
    make_files(path, files);
    tries_.refill(path);
    keep(path, owner);
    return path;
  }
  std::string tree(const std::string& owner, const std::string& name, int files) {
    const std::string path = dir_.sub(owner + "-" + name);
    make_files(path, files);
    keep(path, owner);
    return path;
  }
  // A stuck one goes at its next try.
  static void release(const std::string& path) { ::unlink(path.c_str()); }

 private:
  // `owner` is the client; they all run the alias "tidy".
  static void keep(const std::string& path, const std::string& owner) {
    keep_left(path, "run " + path.substr(path.rfind('/') + 1),
              detail::leftover_owner(owner, named_alias("tidy")));
  }

  TryLog& tries_;
  TreeDir dir_;
};

detail::RetrySchedule fast_schedule(size_t capacity, size_t steps = UNBOUNDED_STEPS) {
  // Failed tries never end one's tries here: only the room does.
  detail::RetrySchedule schedule = {1'000'000, 1ms, 4ms, capacity, 60s};
  schedule.try_steps = steps;
  return schedule;
}

// One client's leftovers keep their place and their share of the time,
// whatever another client's runs leave beside them: only the client that
// holds the most gives one up for room, and clients share the time.
TEST_F(Leftovers, OneClientsLeftoversKeepTheirPlaceAndShareWhateverAnotherLeaves) {
  struct Row {
    const char* name;
    // Leaves A's and B's; returns those of A's that must go once released.
    std::function<std::vector<std::string>(Owners&, TryLog&)> leave;
    // Those of B's given up for room, in order (checked when not empty).
    std::function<std::vector<std::string>()> given_up;
    size_t given_up_count;
  };
  std::vector<std::string> expected;  // set by a row, read by its given_up
  const Row rows[] = {
      {"another client's flood fills the room while one waits untried",
       [&](Owners& owners, TryLog&) {
         detail::set_retry_schedule({8, std::chrono::hours(1), std::chrono::hours(1), 8});
         const std::string mine = owners.stuck("a", "mine");
         const std::vector<std::string> flood = owners.flood("b", "flood-", 18);
         // All tried once: the oldest go first.
         expected.assign(flood.begin(), flood.begin() + 11);
         EXPECT_THAT(detail::waiting_leftovers(), ::testing::Contains(mine));
         EXPECT_EQ(detail::tries(mine), 1);
         return std::vector<std::string>{};
       },
       [&] { return expected; }, 11},
      {"another client's many failing ones against an older, much-tried one",
       [&](Owners& owners, TryLog&) {
         detail::set_retry_schedule(fast_schedule(8));
         const std::string mine = owners.stuck("a", "mine");
         EXPECT_TRUE(while_trying([&] { return detail::tries(mine) >= 6; }));
         owners.flood("b", "flood-", 20);
         return std::vector<std::string>{mine};
       },
       nullptr, 13},
      {"a tree that gains at every try while another client's flood arrives",
       [&](Owners& owners, TryLog&) {
         // Some twenty tries of 20 steps take the tree, tried in turn with
         // those of the flood.
         detail::set_retry_schedule(fast_schedule(8, 20));
         const std::string mine = owners.tree("a", "tree", 400);
         EXPECT_TRUE(while_trying([&] { return detail::tries(mine) >= 3; }));
         owners.flood("b", "flood-", 20);
         EXPECT_EQ(detail::failed_tries(mine), 0);
         return std::vector<std::string>{mine};
       },
       nullptr, 13},
      {"another client's own flood gives up its most tried, then its oldest",
       [&](Owners& owners, TryLog& tries) {
         // The oldest is not tried: it is due in an hour.
         detail::set_retry_schedule({1'000'000, std::chrono::hours(1), std::chrono::hours(1), 6});
         const std::string oldest = owners.stuck("b", "oldest");
         detail::set_retry_schedule(fast_schedule(6));
         const std::string mine = owners.stuck("a", "mine");
         const std::string most_tried = owners.stuck("b", "most-tried");
         EXPECT_TRUE(while_trying([&] { return detail::tries(most_tried) >= 3; }));
         // The thread stands still, held in a try of a third client's.
         const std::string held = owners.stuck("c", "held");
         tries.hold(held);
         EXPECT_TRUE(tries.wait_until_held());
         EXPECT_THAT(detail::waiting_leftovers(), ::testing::Contains(held));
         const std::vector<std::string> flood = owners.flood("b", "flood-", 5);
         expected = {most_tried, oldest, flood[0]};
         tries.open();
         Owners::release(mine);
         return std::vector<std::string>{mine};
       },
       [&] { return expected; }, 3},
      {"one due waits for at most one try of another client's long ones",
       [&](Owners& owners, TryLog&) {
         detail::set_retry_schedule(fast_schedule(64, 400));
         for (int i = 0; i < 30; ++i) owners.tree("b", "tree-" + std::to_string(i), 300);
         std::vector<std::string> mine;
         for (int i = 0; i < 3; ++i)
           mine.push_back(owners.tree("a", "mine-" + std::to_string(i), 1));
         return mine;
       },
       nullptr, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    detail::reset_leftovers();
    log::CaptureLog capture;
    TryLog tries;
    Owners owners(tries);
    const std::vector<std::string> mine = row.leave(owners, tries);
    for (const std::string& path : mine) Owners::release(path);
    EXPECT_TRUE(while_trying([&] { return std::none_of(mine.begin(), mine.end(), exists); }));
    const std::vector<std::string> given_up = named_in(capture.messages(log::Level::Warning));
    EXPECT_THAT(given_up, ::testing::SizeIs(row.given_up_count));
    for (const std::string& path : given_up) EXPECT_THAT(path, ::testing::HasSubstr("/b-"));
    if (row.given_up) {
      EXPECT_EQ(given_up, row.given_up());
    }
    EXPECT_THAT(unfair(tries.records()), ::testing::IsEmpty());
  }
}

// The room is shared between clients, the user that made the request: two
// users of one alias are two clients, but one user's runs of any alias share
// one client's room, and of its own the oldest goes first on a tie.
TEST_F(Leftovers, TheRoomIsSharedBetweenClients) {
  struct Row {
    const char* name;
    const char* other_client;
    const char* other_alias;
    bool mine_given_up;  // the oldest, when it shares its client with the flood
  } rows[] = {
      {"two users of one alias", "bob", "tidy", false},
      {"one user of two aliases", "alice", "build", true},
      {"one user of one alias", "alice", "tidy", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    detail::reset_leftovers();
    detail::set_retry_schedule({8, std::chrono::hours(1), std::chrono::hours(1), 4});
    log::CaptureLog capture;
    // A run directory that the removal after its run leaves in place: a
    // file stands where it was, and a removal leaves alone what is not a
    // directory.
    TempDir tmp;
    int runs = 0;
    const auto leave_as = [&](const char* client, const char* alias) {
      const std::string name = std::string(client) + "-" + std::to_string(++runs);
      std::optional<RunDir> dir(create(tmp.path(), named_alias(alias), name, std::nullopt, client));
      const std::string path = dir->path();
      EXPECT_EQ(::rmdir(path.c_str()), 0);
      write_file(path, "");
      dir.reset();
      return path;
    };
    const std::string mine = leave_as("alice", "tidy");
    std::vector<std::string> theirs;
    for (int i = 0; i < 4; ++i) theirs.push_back(leave_as(row.other_client, row.other_alias));
    std::vector<std::string> given_up = {theirs[0]};
    if (row.mine_given_up) given_up = {mine};
    EXPECT_EQ(named_in(capture.messages(log::Level::Warning)), given_up);
  }
}

// The property itself, over random sequences on the real removal: while
// others leave what they like (floods of leftovers that no try removes,
// leftovers that a job refills, big trees, leftovers that go after a while),
// one client that holds no more than its share never has a leftover given
// up, every one of its leftovers goes once it can, and no client has more
// than its share of the time.
TEST_F(Leftovers, AClientWithinItsShareLosesNoneAndHasItsShareOfTheTime) {
  constexpr size_t CAPACITY = 16;
  // With four clients holding some, a share is four: the client "a" holds
  // two at most.
  constexpr size_t MINE_AT_ONCE = 2;
  const std::vector<std::string> others = {"b", "c", "d"};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    detail::reset_leftovers();
    detail::set_retry_schedule(fast_schedule(CAPACITY, 20));
    std::mt19937 random(seed);
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    log::CaptureLog capture;
    TryLog tries;
    Owners owners(tries);
    std::vector<std::string> mine;  // all of a's
    std::vector<std::string> held;  // stuck ones, a's and others', not released yet
    for (int step = 0; step < 60; ++step) {
      const std::string name = std::to_string(step) + "-";
      const std::string& other = others[pick(others.size())];
      switch (pick(6)) {
        case 0:
          owners.flood(other, name, 1 + static_cast<int>(pick(24)));
          break;
        case 1:
          owners.refilled(other, name + "refilled", 40);
          break;
        case 2:
          owners.tree(other, name + "tree", 30 + static_cast<int>(pick(100)));
          break;
        case 3:
          held.push_back(owners.stuck(other, name + "held"));
          break;
        case 4: {
          const std::vector<std::string> waiting = detail::waiting_leftovers();
          const auto waiting_mine = std::count_if(waiting.begin(), waiting.end(), [&](auto& p) {
            return std::find(mine.begin(), mine.end(), p) != mine.end();
          });
          if (static_cast<size_t>(waiting_mine) >= MINE_AT_ONCE) break;
          mine.push_back(owners.stuck("a", name + "mine"));
          held.push_back(mine.back());
          break;
        }
        case 5:
          if (held.empty()) break;
          std::swap(held[pick(held.size())], held.back());
          Owners::release(held.back());
          held.pop_back();
          break;
      }
      // Some tries meanwhile, or none.
      ASSERT_TRUE(tries.wait_for_tries(tries.records().size() + pick(4)));
    }
    for (const std::string& path : mine) Owners::release(path);
    EXPECT_TRUE(while_trying([&] { return std::none_of(mine.begin(), mine.end(), exists); }));
    for (const std::string& path : named_in(capture.messages(log::Level::Warning))) {
      EXPECT_THAT(mine, ::testing::Not(::testing::Contains(path)));
    }
    EXPECT_THAT(unfair(tries.records()), ::testing::IsEmpty());
  }
}

// Fresh leftovers that come while the retry thread is held in a long try
// each wait for their own, however many there are beside it: none is given
// up, and all go.
TEST_F(Leftovers, FreshLeftoversWaitWhileTheThreadIsHeldInALongTry) {
  constexpr int FRESH = 200;
  schedule(1000, 1ms, LEFTOVER_CAPACITY);  // the service's room
  log::CaptureLog capture;
  const std::string long_one = tmp_.sub("long");
  TryLog hold;
  hold.hold(long_one);
  if (leave("long") == nullptr) GTEST_SKIP() << "cannot keep a file from being removed here";
  ASSERT_TRUE(hold.wait_until_held());
  std::vector<std::string> fresh;
  for (int i = 0; i < FRESH; ++i) {
    const std::string path = tmp_.sub("fresh-" + std::to_string(i));
    write_file(path + "/out.txt", "x");
    // As a removal left it for want of a descriptor.
    keep_left(path, "run fresh-" + std::to_string(i) + " of alias 'tidy'");
    fresh.push_back(path);
  }
  EXPECT_THAT(capture.messages(log::Level::Warning), ::testing::IsEmpty())
      << capture.messages(log::Level::Warning).size() << " of " << FRESH << " given up";
  hold.open();
  EXPECT_TRUE(while_trying([&] { return std::none_of(fresh.begin(), fresh.end(), exists); }));
  EXPECT_THAT(capture.messages(log::Level::Warning), ::testing::IsEmpty());
}

// ---- Trees bigger than one try ----------------------------------------------

// Tries of at most `steps` steps each and a minute, a delay of 1 ms after
// one that gained and at most 4 ms after one that failed, and `retries`
// failed ones at most: what a try does is the same however busy the machine.
detail::RetrySchedule steps_schedule(int retries, size_t steps) {
  detail::RetrySchedule schedule = {retries, 1ms, 4ms, 128, 60s};
  schedule.try_steps = steps;
  return schedule;
}

size_t tries_that_removed_nothing(const std::vector<detail::TryRecord>& records) {
  return static_cast<size_t>(
      std::count_if(records.begin(), records.end(), [](const auto& r) { return r.removed == 0; }));
}

// A tree too big for one try goes over as many as it takes: a try that
// removes something earns another, whatever the limit. Only tries that
// remove nothing count toward it, and end the tries once they reach it.
TEST_F(Leftovers, ATreeTooBigForOneTryGoesOverAsManyTriesAsGain) {
  constexpr int RETRIES = 3;
  struct Row {
    const char* name;
    void (*make)(const std::string& run);
    bool stuck;  // with a file that never goes besides
  } rows[] = {
      {"a folder of many files", [](const std::string& run) { make_files(run, 20000); }, false},
      {"a chain of folders deeper than one try reaches",
       [](const std::string& run) { make_chain(run, 10000); }, false},
      {"many files and one that never goes", [](const std::string& run) { make_files(run, 20000); },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    detail::reset_leftovers();
    // Tries of 2000 steps, with time to spare: fewer files than that
    // removes, a chain deeper than that walks down.
    detail::set_retry_schedule(steps_schedule(RETRIES, 2000));
    TreeDir tmp;
    const std::string run = tmp.sub("run");
    row.make(run);
    std::optional<Pinned> pin;
    if (row.stuck) {
      write_file(run + "/cache/mod.txt", "x");
      pin.emplace(run + "/cache/mod.txt");
      if (!pin->pinned()) GTEST_SKIP() << "cannot keep a file from being removed here";
    }
    TryLog tries;
    log::CaptureLog capture;
    // As the first removal left it.
    keep_left(run, "run r of alias 'big'");
    if (!row.stuck) {
      EXPECT_TRUE(while_trying([&] { return !exists(run); }));
      EXPECT_THAT(capture.messages(log::Level::Warning), ::testing::IsEmpty());
    } else {
      EXPECT_TRUE(while_trying([&] { return !capture.messages(log::Level::Warning).empty(); }));
    }
    detail::reset_leftovers();
    const std::vector<std::string> warnings = capture.messages(log::Level::Warning);
    const std::vector<detail::TryRecord> records = tries.records();
    // Those that gained earned theirs beyond the limit.
    EXPECT_GT(records.size(), static_cast<size_t>(RETRIES));
    if (!row.stuck) {
      EXPECT_EQ(tries_that_removed_nothing(records), 0u);
    } else {
      EXPECT_THAT(warnings,
                  ::testing::ElementsAre(left_line(
                      run, "run r of alias 'big'",
                      "left in place after " + std::to_string(records.size() + 1) + " tries")));
      EXPECT_EQ(tries_that_removed_nothing(records), static_cast<size_t>(RETRIES));
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().removed, 0u);
      EXPECT_EQ(entries_in(run), 1u);  // only the folder of what never goes
    }
  }
}

// After each try the retry thread rests LEFTOVER_REST_FACTOR times as long
// as the try took, so its tries take a small share of one core however much
// there is to remove.
TEST_F(Leftovers, TheRetryThreadRestsAfterEachTry) {
  detail::set_retry_schedule(steps_schedule(3, 2000));
  TreeDir tmp;
  const std::string run = tmp.sub("run");
  make_files(run, 20000);
  TryLog tries;
  rusage before{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  const auto start = std::chrono::steady_clock::now();
  keep_left(run, "run r of alias 'big'");
  ASSERT_TRUE(while_trying([&] { return !exists(run); }));
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  rusage after{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);

  const std::vector<detail::TryRecord> records = tries.records();
  ASSERT_GT(records.size(), 1u);
  for (size_t i = 1; i < records.size(); ++i) {
    const detail::TryRecord& last = records[i - 1];
    EXPECT_GE(records[i].start - last.end, LEFTOVER_REST_FACTOR * (last.end - last.start))
        << "after try " << i;
  }
  // What the process spent meanwhile, the retry thread's tries and the
  // test's polls: about a tenth of the time (a little more, as the last try
  // is not followed by its rest here), and less when the machine is busy,
  // against all of it for a thread that never rests.
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                     seconds(before.ru_stime);
  EXPECT_LT(cpu / wall.count(), 0.3) << cpu << " s of processor time in " << wall.count() << " s";
}

}  // namespace
}  // namespace qorin::scratch
