#include "scratch/scratch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace qorin::scratch {
namespace {

namespace fs = std::filesystem;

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

TEST(RunDirOwnership, ADirectoryLeftForWantOfADescriptorGoesWithTheNextRemoval) {
  TempDir tmp;
  std::optional<RunDir> left(create(tmp.path(), process_alias(), "left"));
  write_file(left->path() + "/in/f.txt", "x");
  {
    // Many runs at once can leave none to open the directory with.
    test_support::ScarceDescriptors none(0);
    left.reset();
  }
  EXPECT_TRUE(is_dir(tmp.sub("left")));
  { const RunDir next = create(tmp.path(), process_alias(), "next"); }
  EXPECT_FALSE(exists(tmp.sub("next")));
  EXPECT_FALSE(exists(tmp.sub("left")));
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
    cleanup(run);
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
  cleanup(run);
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
  cleanup(run);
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
  cleanup(run);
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

}  // namespace
}  // namespace qorin::scratch
