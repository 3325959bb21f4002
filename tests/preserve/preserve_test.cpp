/*
 * Tests the preserve step, which copies volume contents and captured stdout and stderr text of a
 * run into a log directory under a name for the run. Pure helpers (normalising the preserve value,
 * naming destinations, listing volume entries) are checked with row tables. The Preserve fixture
 * gives each test a fresh volume folder and log folder, and its log capture lets tests assert the
 * exact error lines. Later tests change the volume between listing and copying through the
 * before-copy hook, lower file-size or descriptor limits for one scope or in a forked child, and
 * check links, holes, deep trees and the byte cap of one run.
 */
#include "preserve/preserve.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "common/text.h"
#include "common/tree_walk.h"
#include "preserve/preserve_internal.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace qorin::preserve {
namespace {

namespace fs = std::filesystem;

// Fixes the name prefix of the temporary directory so that every fixture and test here gets the
// same kind of scratch directory.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("qorin-preserve-test") {}
};
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test_support::open_descriptors;
using test_support::read_file;
using test_support::write_file;

// Uses lstat, so a link is described itself and not its target; a failure is recorded as a
// non-fatal expectation naming the path, and the zeroed struct is returned.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// True for a dangling link too, because lstat does not follow the link.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every path below `root`, relative, folders ending in "/"; links not entered.
std::set<std::string> tree(const std::string& root) {
  // Sorted set, so comparisons ignore the order in which the directory is listed.
  std::set<std::string> out;
  // With an error code, a missing or unreadable root yields an end iterator and so an empty set,
  // instead of throwing.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    // is_directory follows links, so the is_symlink check keeps a link to a folder without the
    // trailing "/"; the iterator does not enter such links by default.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.insert(rel);
  }
  return out;
}

// A volume folder and a log directory in one temporary directory.
class Preserve : public ::testing::Test {
 protected:
  // src_ keeps a trailing slash and log_ does not, which is why src() concatenates directly while
  // log() inserts the separator.
  void SetUp() override {
    src_ = tmp_.path() + "/run/vol/";
    log_ = tmp_.path() + "/log";
    fs::create_directories(src_);
    fs::create_directories(log_);
  }
  std::string src(const std::string& rel) const { return src_ + rel; }
  std::string log(const std::string& rel) const { return log_ + "/" + rel; }

  TempDir tmp_;
  std::string src_;
  std::string log_;
  // Collects the lines logged during the test; most tests assert it is empty on success, or equal
  // to the exact error lines they expect.
  log::CaptureLog capture_;
};

// Per the table, only null, false and texts that lower-case to "none" or "false" disable
// preserving; "off", "", 0 and numbers all enable it. Numbers become text, so 2.5 normalises to
// "2.5".
TEST(PreserveValues, NormaliseAndDecideEnabled) {
  struct Row {
    const char* name;
    Value value;
    std::string normalised;
    bool enabled;
  } rows[] = {
      {"null", Value(), "none", false},
      {"false", false, "false", false},
      {"true", true, "true", true},
      {"none", "none", "none", false},
      {"NONE", "NONE", "none", false},
      {"False text", "False", "false", false},
      {"yes", "yes", "yes", true},
      {"FLATTEN", "FLATTEN", "flatten", true},
      {"Flatten", "Flatten", "flatten", true},
      {"empty text", "", "", true},
      {"number 1", 1, "1", true},
      {"number 0", 0, "0", true},
      {"float", 2.5, "2.5", true},
      {"off", "off", "off", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(normalize_preserve(r.value), r.normalised);
    EXPECT_EQ(is_preserve_enabled(r.value), r.enabled);
    // Deciding on the normalised text must give the same answer as deciding on the raw value, so a
    // caller may store either form.
    EXPECT_EQ(is_preserve_enabled(Value(normalize_preserve(r.value))), r.enabled);
  }
}

// Tree layout gives log_dir/c/[prefix/]rel, and flatten gives log_dir/c_[prefix_]rel with each "/"
// of rel turned into "_"; a trailing slash on log_dir is not doubled. For example "sub/dir/a.txt"
// with prefix "p" flattens to "c_p_sub_dir_a.txt".
TEST(DestPath, FollowsLayoutPrefixAndJoining) {
  struct Row {
    const char* rel;
    const char* mode;
    Value prefix;
    const char* log_dir;
    const char* expected;
  } rows[] = {
      {"sub/dir/a.txt", "yes", Value(), "/var/log/qorin", "/var/log/qorin/c/sub/dir/a.txt"},
      {"sub/dir/a.txt", "true", "p", "/var/log/qorin", "/var/log/qorin/c/p/sub/dir/a.txt"},
      {"sub/dir/a.txt", "flatten", Value(), "/var/log/qorin", "/var/log/qorin/c_sub_dir_a.txt"},
      {"sub/dir/a.txt", "flatten", "p", "/var/log/qorin", "/var/log/qorin/c_p_sub_dir_a.txt"},
      {"out.json", "yes", Value(), "/var/log/qorin/", "/var/log/qorin/c/out.json"},
      {"out.json", "flatten", Value(), "/var/log/qorin/", "/var/log/qorin/c_out.json"},
      {"a", "Flatten", Value(), "/l", "/l/c/a"},  // only exactly "flatten" is flat
      {"a", "yes", "  ", "/l", "/l/c/  /a"},
      {"a", "flatten", "  ", "/l", "/l/c_  _a"},
      {"a", "yes", "", "/l", "/l/c/a"},
      {"a", "flatten", 0, "/l", "/l/c_a"},
      {"a", "yes", false, "/l", "/l/c/a"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected);
    // The mode is passed as given, not normalised, so "Flatten" keeps the tree layout; a prefix of
    // "", 0, false or null adds no segment, while whitespace is kept as a segment.
    EXPECT_EQ(_dest_path(r.rel, r.mode, r.prefix, r.log_dir, "c"), r.expected);
  }
  // A number other than 0, true or a list as the prefix throws, in both layouts.
  for (const Value& bad : {Value(7), Value(true), Value(List{"p"})}) {
    EXPECT_THROW(_dest_path("a", "yes", bad, "/l", "c"), PreserveError);
    EXPECT_THROW(_dest_path("a", "flatten", bad, "/l", "c"), PreserveError);
  }
}

// The default file name is the stream name plus ".log"; null, false and "" select it, while other
// values become text, so 5 gives "5", 1.5 gives "1.5" and true gives "True".
TEST(StreamDestPath, NamesFileByEntryAndLayout) {
  struct Row {
    StreamPreserveEntry entry;
    const char* log_dir;
    const char* expected;
  } rows[] = {
      {{"stdout", false, Value()}, "/var/log/qorin", "/var/log/qorin/c/stdout.log"},
      {{"stdout", true, Value()}, "/var/log/qorin", "/var/log/qorin/c_stdout.log"},
      {{"stderr", false, ""}, "/l/", "/l/c/stderr.log"},
      {{"stderr", false, false}, "/l", "/l/c/stderr.log"},
      {{"stdout", false, 5}, "/l", "/l/c/5"},
      {{"stdout", true, 5}, "/l", "/l/c_5"},
      {{"stdout", false, 1.5}, "/l", "/l/c/1.5"},
      {{"stdout", false, true}, "/l", "/l/c/True"},
      {{"stdout", true, "out.txt"}, "/l/", "/l/c_out.txt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(_stream_dest_path(_stream_filename(r.entry), r.entry.flatten, r.log_dir, "c"),
              r.expected);
  }
}

// Entries are sorted by code point of the relative path: '.' (0x2E) before '/' (0x2F) before '_'
// (0x5F), so "a.txt", "a/b", "a_b". Files and links to files or nowhere are listed; the link to a
// folder and the empty folder yield no entry.
TEST_F(Preserve, ComputeEntriesSortsByCodePointAndSkipsFolderLinks) {
  write_file(src("a_b"), "1");
  write_file(src("a/b"), "2");
  write_file(src("a.txt"), "3");
  write_file(src("sub/deeper/x"), "4");
  fs::create_directories(src("empty"));
  ASSERT_EQ(::symlink(tmp_.path().c_str(), src("folder-link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", src("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", src("file-link").c_str()), 0);

  std::vector<VolumeEntry> expected = {
      {"a.txt", src("a.txt")},
      {"a/b", src("a/b")},
      {"a_b", src("a_b")},
      {"dangling", src("dangling")},
      {"file-link", src("file-link")},
      {"sub/deeper/x", src("sub/deeper/x")},
  };
  // The second argument true treats the source as a folder to walk.
  EXPECT_EQ(compute_entries(src_, true), expected);
}

TEST_F(Preserve, ComputeEntriesOfMissingLinkedOrFileSources) {
  write_file(src("f.json"), "{}");
  const std::string link = tmp_.path() + "/link-to-vol";
  ASSERT_EQ(::symlink(src_.c_str(), link.c_str()), 0);

  // With the folder flag set, a missing path, a plain file and a link to the volume, with or
  // without a trailing slash, all list nothing.
  EXPECT_THAT(compute_entries(tmp_.path() + "/missing/", true), IsEmpty());
  EXPECT_THAT(compute_entries(src("f.json"), true), IsEmpty());
  EXPECT_THAT(compute_entries(link, true), IsEmpty());  // a root link is not followed
  EXPECT_THAT(compute_entries(link + "/", true), IsEmpty());
  // With the folder flag clear, an existing file is one entry under its base name, while a missing
  // file or a folder lists nothing.
  EXPECT_THAT(compute_entries(src("f.json"), false),
              ElementsAre(VolumeEntry{"f.json", src("f.json")}));
  EXPECT_THAT(compute_entries(src("missing.json"), false), IsEmpty());
  EXPECT_THAT(compute_entries(src_, false), IsEmpty());
}

TEST_F(Preserve, CopiesTreeAndFlatLayouts) {
  write_file(src("a.txt"), "A", 0640);
  write_file(src("sub/b.txt"), "B");
  // Access time first, then modification time with 500 nanoseconds, as utimensat expects.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};

  struct Row {
    const char* mode;
    Value prefix;
    std::set<std::string> files;
    const char* a_path;
  } rows[] = {
      {"yes", Value(), {"c/", "c/a.txt", "c/sub/", "c/sub/b.txt"}, "c/a.txt"},
      {"true", "p", {"c/", "c/p/", "c/p/a.txt", "c/p/sub/", "c/p/sub/b.txt"}, "c/p/a.txt"},
      {"flatten", Value(), {"c_a.txt", "c_sub_b.txt"}, "c_a.txt"},
      {"flatten", "p", {"c_p_a.txt", "c_p_sub_b.txt"}, "c_p_a.txt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + text_form(r.prefix));
    // The log folder is removed for each row, so preserve_volumes must recreate it, and each tree
    // holds only that row's output.
    fs::remove_all(log_);
    // Each copy reads the source, which moves its access time.
    ASSERT_EQ(::utimensat(AT_FDCWD, src("a.txt").c_str(), times, 0), 0);
    // The trailing slash on the log folder must not change the paths that are built.
    preserve_volumes({{src_, true, r.mode, r.prefix}}, log_ + "/", "c");
    EXPECT_EQ(tree(log_), r.files);
    const std::string a = log(r.a_path);
    const struct stat st = lstat_of(a);  // before reading, which moves the access time
    EXPECT_EQ(read_file(a), "A");
    // The copy must keep the permission bits, the modification time to the nanosecond and the
    // access time set above.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  }
  EXPECT_THAT(capture_.messages(), IsEmpty());
}

// "a/b_c" and "a_b/c" both flatten to "c_a_b_c"; sorting puts "a/b_c" first ('/' before '_'), so
// the copy of "a_b/c" overwrites it and "second" stays.
TEST_F(Preserve, FlatLayoutKeepsLaterEntryOnCollision) {
  write_file(src("a/b_c"), "first");
  write_file(src("a_b/c"), "second");
  const std::string other = tmp_.path() + "/run/other/";
  write_file(other + "a_b_c", "third volume");

  preserve_volumes({{src_, true, "flatten", Value()}}, log_, "c");
  EXPECT_EQ(tree(log_), std::set<std::string>{"c_a_b_c"});
  EXPECT_EQ(read_file(log("c_a_b_c")), "second");

  // Across volumes the same rule holds: the later volume's entry replaces the earlier copy.
  preserve_volumes({{src_, true, "flatten", Value()}, {other, true, "flatten", Value()}}, log_,
                   "c");
  EXPECT_EQ(read_file(log("c_a_b_c")), "third volume");
  EXPECT_THAT(capture_.messages(), IsEmpty());
}

// A file source keeps only its base name; with no run name the folder is "unknown" and the flat
// prefix is "unknown_". The missing file adds nothing and logs nothing.
TEST_F(Preserve, CopiesFileSourceUnderItsBaseName) {
  write_file(src("out.json"), "{}");
  preserve_volumes({{src("out.json"), false, "yes", Value()},
                    {src("out.json"), false, "flatten", Value()},
                    {src("missing.json"), false, "yes", Value()}},
                   log_, std::nullopt);
  EXPECT_EQ(tree(log_),
            (std::set<std::string>{"unknown/", "unknown/out.json", "unknown_out.json"}));
  EXPECT_THAT(capture_.messages(), IsEmpty());
}

// Nothing to copy means no run folder is created at all, and no line is logged.
TEST_F(Preserve, EmptyOrMissingVolumesCreateNothing) {
  const std::string empty = tmp_.path() + "/run/empty/";
  fs::create_directories(empty);
  preserve_volumes({}, log_, "c");
  preserve_volumes({{empty, true, "yes", Value()},
                    {tmp_.path() + "/run/missing/", true, "yes", Value()},
                    {empty + "missing.txt", false, "yes", Value()}},
                   log_, "c");
  EXPECT_THAT(tree(log_), IsEmpty());
  EXPECT_THAT(capture_.messages(), IsEmpty());
}

// A bad prefix fails its volume once, before any file is copied, with one error line; the next
// volume's prefix 0 means no prefix, so it is still copied to c/o.txt.
TEST_F(Preserve, NumericPrefixFailsWholeVolumeWithOneLine) {
  write_file(src("a.txt"), "A");
  write_file(src("b.txt"), "B");
  const std::string other = tmp_.path() + "/run/other/";
  write_file(other + "o.txt", "O");

  preserve_volumes({{src_, true, "yes", 7}, {other, true, "yes", 0}}, log_, "c");
  EXPECT_THAT(capture_.messages(log::Level::Error),
              ElementsAre("Volume preserve failed for '" + src_ +
                          "': expected text for the "
                          "prefix, got 7"));
  EXPECT_EQ(tree(log_), (std::set<std::string>{"c/", "c/o.txt"}));
}

TEST_F(Preserve, UnwritableDestinationGivesOneLinePerFile) {
  write_file(src("a.txt"), "A");
  write_file(src("sub/b.txt"), "B");
  const std::string other = tmp_.path() + "/run/other/";
  write_file(other + "o.txt", "O");
  // A plain file named "c" blocks the run folder of the tree layout but not the flat names next to
  // it.
  write_file(log("c"), "a file where the folder belongs");

  preserve_volumes({{src_, true, "yes", Value()}, {other, true, "flatten", Value()}}, log_, "c");
  // Each file gets its own line: a.txt fails with EEXIST creating "c", and sub/b.txt fails with
  // ENOTDIR on "c/sub". The text carries the errno number, its message and the path the call
  // failed on.
  EXPECT_THAT(capture_.messages(log::Level::Error),
              ElementsAre("Volume preserve failed: failed to preserve '" + src("a.txt") + "' to '" +
                              log("c/a.txt") + "': [Errno 17] File exists: '" + log("c") + "'",
                          "Volume preserve failed: failed to preserve '" + src("sub/b.txt") +
                              "' to '" + log("c/sub/b.txt") + "': [Errno 20] Not a directory: '" +
                              log("c/sub") + "'"));
  EXPECT_EQ(read_file(log("c_o.txt")), "O");  // the next volume is still copied
}

// A FIFO is refused by type, with its source path in the error, and no destination entry is made.
TEST_F(Preserve, SpecialFileIsReportedNotRead) {
  ASSERT_EQ(::mkfifo(src("fifo").c_str(), 0600), 0);
  preserve_volumes({{src_, true, "yes", Value()}}, log_, "c");
  EXPECT_THAT(capture_.messages(log::Level::Error),
              ElementsAre("Volume preserve failed: failed to preserve '" + src("fifo") + "' to '" +
                          log("c/fifo") + "': not a regular file: '" + src("fifo") + "'"));
  EXPECT_FALSE(exists(log("c/fifo")));
}

// A link to a file, or to nowhere, is copied as a link with the same target text; the target is
// never read, and the link to a folder is left out.
TEST_F(Preserve, LinksAreRecreatedNotReadThrough) {
  const std::string secret = tmp_.path() + "/secret";
  write_file(secret, "never copied", 0600);
  ASSERT_EQ(::symlink(secret.c_str(), src("to-secret").c_str()), 0);
  ASSERT_EQ(::symlink("../gone", src("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.path().c_str(), src("to-folder").c_str()), 0);

  preserve_volumes({{src_, true, "yes", Value()}}, log_, "c");
  EXPECT_EQ(tree(log_), (std::set<std::string>{"c/", "c/dangling", "c/to-secret"}));
  for (const auto& [name, target] :
       {std::pair<std::string, std::string>{"c/to-secret", secret}, {"c/dangling", "../gone"}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(S_ISLNK(lstat_of(log(name)).st_mode));
    EXPECT_EQ(fs::read_symlink(log(name)).string(), target);
  }
  EXPECT_THAT(capture_.messages(), IsEmpty());
}

// Links already at the destination are replaced, not followed: the planted file link becomes a
// regular copy, while the link standing for folder "sub" gives ENOTDIR and nothing lands in the
// folder it points to.
TEST_F(Preserve, NeverWritesThroughPlantedDestinationLinks) {
  // A container that could write into the log directory before preservation
  // left links where copies will go.
  const std::string victim = tmp_.path() + "/victim";
  write_file(victim, "untouched");
  const std::string victim_dir = tmp_.path() + "/victim-dir";
  fs::create_directories(victim_dir);
  write_file(src("a.txt"), "A");
  write_file(src("sub/b.txt"), "B");
  fs::create_directories(log("c"));
  ASSERT_EQ(::symlink(victim.c_str(), log("c/a.txt").c_str()), 0);
  ASSERT_EQ(::symlink(victim_dir.c_str(), log("c/sub").c_str()), 0);

  preserve_volumes({{src_, true, "yes", Value()}}, log_, "c");
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_THAT(tree(victim_dir), IsEmpty());
  EXPECT_TRUE(S_ISREG(lstat_of(log("c/a.txt")).st_mode));
  EXPECT_EQ(read_file(log("c/a.txt")), "A");
  EXPECT_THAT(
      capture_.messages(log::Level::Error),
      ElementsAre("Volume preserve failed: failed to preserve '" + src("sub/b.txt") + "' to '" +
                  log("c/sub/b.txt") + "': [Errno 20] Not a directory: '" + log("c/sub") + "'"));
}

// Set-user-ID, set-group-ID and sticky bits are cleared, so 04755 becomes 0755 and 07775 becomes
// 0775; the other permission bits are kept.
TEST_F(Preserve, CopiesDropSetuidSetgidAndSticky) {
  write_file(src("suid"), "x", 04755);
  write_file(src("all"), "x", 07775);
  preserve_volumes({{src_, true, "yes", Value()}}, log_, "c");
  EXPECT_EQ(lstat_of(log("c/suid")).st_mode & 07777, 0755u);
  EXPECT_EQ(lstat_of(log("c/all")).st_mode & 07777, 0775u);
}

// The longer old content must not leave a tail behind "new", and no temporary file may remain
// beside the copy.
TEST_F(Preserve, ReplacesExistingDestinationAndLeavesNoTemporaries) {
  write_file(src("a.txt"), "new");
  write_file(log("c/a.txt"), "old content that is longer");
  preserve_volumes({{src_, true, "yes", Value()}}, log_, "c");
  EXPECT_EQ(read_file(log("c/a.txt")), "new");
  EXPECT_EQ(tree(log_), (std::set<std::string>{"c/", "c/a.txt"}));
}

// A folder in place of the copy gives EISDIR; the descriptor count shows that nothing opened for
// the failed copy stays open.
TEST_F(Preserve, FailedCopyLeavesNoTemporaryOrDescriptor) {
  write_file(src("a.txt"), "A");
  write_file(src("sub/b.txt"), "B");
  fs::create_directories(log("c/a.txt/inside"));  // a folder where the copy goes
  const size_t fds_before = open_descriptors();
  preserve_volumes({{src_, true, "yes", Value()}}, log_, "c");
  EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_THAT(
      capture_.messages(log::Level::Error),
      ElementsAre("Volume preserve failed: failed to preserve '" + src("a.txt") + "' to '" +
                  log("c/a.txt") + "': [Errno 21] Is a directory: '" + log("c/a.txt") + "'"));
  // The blocking folder and its contents are left as they were, and sub/b.txt is still copied
  // after the failure.
  EXPECT_EQ(tree(log_),
            (std::set<std::string>{"c/", "c/a.txt/", "c/a.txt/inside/", "c/sub/", "c/sub/b.txt"}));
}

// ---- Streams ---------------------------------------------------------------

TEST(ExpandPreserveStreams, GivesEntriesForEachForm) {
  // Null, false, an empty list, "" and 0 all yield no entries.
  for (const Value& none : {Value(), Value(false), Value(List{}), Value(""), Value(0)}) {
    EXPECT_THAT(expand_preserve_streams(none), IsEmpty());
  }
  // true yields stderr then stdout, both in the tree layout with the default file name.
  const auto both = expand_preserve_streams(true);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].stream, "stderr");
  EXPECT_EQ(both[1].stream, "stdout");
  for (const auto& e : both) {
    EXPECT_FALSE(e.flatten);
    EXPECT_TRUE(e.filename.is_null());
  }

  // A list of mappings keeps its order; a missing "flatten" reads as false and a missing
  // "filename" as null.
  const auto listed = expand_preserve_streams(Value(List{
      Value(Mapping{{"stream", "stdout"}, {"flatten", true}, {"filename", 5}}),
      Value(Mapping{{"stream", "stderr"}}),
  }));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].stream, "stdout");
  EXPECT_TRUE(listed[0].flatten);
  EXPECT_EQ(listed[0].filename, Value(5));
  EXPECT_EQ(listed[1].stream, "stderr");
  EXPECT_FALSE(listed[1].flatten);
  EXPECT_TRUE(listed[1].filename.is_null());
}

TEST_F(Preserve, StreamsWriteOnlyCapturedContent) {
  // An empty captured stream writes no file, so only stdout.log appears.
  preserve_streams(expand_preserve_streams(true), "out\n", "", log_, "c");
  EXPECT_EQ(tree(log_), (std::set<std::string>{"c/", "c/stdout.log"}));
  EXPECT_EQ(read_file(log("c/stdout.log")), "out\n");

  // Uncaptured streams (nullopt) and an empty entry list create nothing, not even the run folders
  // "d" or "e".
  preserve_streams(expand_preserve_streams(true), std::nullopt, std::nullopt, log_, "d");
  preserve_streams({}, "x", "y", log_, "e");
  EXPECT_EQ(tree(log_), (std::set<std::string>{"c/", "c/stdout.log"}));
  EXPECT_THAT(capture_.messages(), IsEmpty());
}

// The order of the two error lines shows that stderr is written before stdout; each entry fails on
// its own.
TEST_F(Preserve, StreamsWriteStderrBeforeStdout) {
  write_file(log("c"), "a file where the folder belongs");
  preserve_streams(expand_preserve_streams(true), "o", "e", log_, "c");
  EXPECT_THAT(
      capture_.messages(log::Level::Error),
      ElementsAre("Stream preserve failed: failed to preserve stderr to '" + log("c/stderr.log") +
                      "': [Errno 17] File exists: '" + log("c") + "'",
                  "Stream preserve failed: failed to preserve stdout to '" + log("c/stdout.log") +
                      "': [Errno 17] File exists: '" + log("c") + "'"));
}

// Each entry picks its own layout: flat stdout gives "unknown_stdout.log" and stderr named 5 gives
// "unknown/5".
TEST_F(Preserve, StreamsFollowLayoutAndNames) {
  preserve_streams({{"stdout", true, Value()}, {"stderr", false, 5}}, "o", "e", log_ + "/",
                   std::nullopt);
  EXPECT_EQ(tree(log_), (std::set<std::string>{"unknown/", "unknown/5", "unknown_stdout.log"}));
  EXPECT_EQ(read_file(log("unknown/5")), "e");
  EXPECT_EQ(read_file(log("unknown_stdout.log")), "o");

  // Same file for both streams: the later entry's content stays.
  preserve_streams({{"stdout", false, "both"}, {"stderr", false, "both"}}, "o", "e", log_, "c");
  EXPECT_EQ(read_file(log("c/both")), "e");
}

TEST_F(Preserve, StreamsReplaceInvalidUtf8AndKeepLineEnds) {
  // The invalid bytes are replaced as the expected text shows, while "\r\n" stays as written.
  preserve_streams({{"stdout", false, Value()}}, std::string_view("a\xff\xe2\x82z\r\n"), "", log_,
                   "c");
  EXPECT_EQ(read_file(log("c/stdout.log")), "a\xef\xbf\xbd\xef\xbf\xbdz\r\n");
}

// The name ".." resolves to the run folder itself, so the write fails with EISDIR; stderr is still
// written and nothing is created outside "c".
TEST_F(Preserve, StreamFilenameDotDotWritesNothingOutside) {
  preserve_streams({{"stdout", false, ".."}, {"stderr", false, Value()}}, "o", "e", log_, "c");
  EXPECT_THAT(capture_.messages(log::Level::Error),
              ElementsAre("Stream preserve failed: failed to preserve stdout to '" + log("c/..") +
                          "': [Errno 21] Is a directory: '" + log("c/..") + "'"));
  EXPECT_EQ(tree(log_), (std::set<std::string>{"c/", "c/stderr.log"}));
}

// With a plain file as the log folder, the flat entry fails with EEXIST on that file and the tree
// entry with ENOTDIR on its "c" below.
TEST_F(Preserve, StreamsUnwritableLogDirGivesLinePerEntry) {
  const std::string file = tmp_.path() + "/not-a-dir";
  write_file(file, "x");
  preserve_streams({{"stdout", true, Value()}, {"stderr", false, Value()}}, "o", "e", file, "c");
  EXPECT_THAT(capture_.messages(log::Level::Error),
              ElementsAre("Stream preserve failed: failed to preserve stdout to '" + file +
                              "/c_stdout.log': [Errno 17] File exists: '" + file + "'",
                          "Stream preserve failed: failed to preserve stderr to '" + file +
                              "/c/stderr.log': [Errno 20] Not a directory: '" + file + "/c'"));
}

// The link planted at stdout.log is replaced by a regular file holding the captured text.
TEST_F(Preserve, StreamsNeverWriteThroughPlantedLink) {
  const std::string victim = tmp_.path() + "/victim";
  write_file(victim, "untouched");
  fs::create_directories(log("c"));
  ASSERT_EQ(::symlink(victim.c_str(), log("c/stdout.log").c_str()), 0);
  preserve_streams({{"stdout", false, Value()}}, "o", std::nullopt, log_, "c");
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(log("c/stdout.log")), "o");
  EXPECT_TRUE(S_ISREG(lstat_of(log("c/stdout.log")).st_mode));
}

// Lowers the largest file this process may write for one scope; a write past
// it then fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, so an oversize write returns EFBIG rather than
  // killing the test process.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  // The limit is restored before the handler, so no write between the two steps can raise the
  // signal with its default action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_handler_;
};

// With a 4096-byte limit, the first 4096 of the 10000 bytes are kept in both the stream file and
// the volume copy, each failure gives one line, and no temporary is left.
TEST_F(Preserve, WriteThatStopsPartWayKeepsWhatWasWritten) {
  const std::string big(10000, 'x');
  write_file(src("big.txt"), big);
  {
    FileSizeLimit limit(4096);
    preserve_streams({{"stdout", false, Value()}}, big, std::nullopt, log_, "c");
    preserve_volumes({{src_, true, "flatten", Value()}}, log_, "c");
  }
  // The write itself names no path, so its failure text shows none.
  EXPECT_THAT(capture_.messages(log::Level::Error),
              ElementsAre("Stream preserve failed: failed to preserve stdout to '" +
                              log("c/stdout.log") + "': [Errno 27] File too large",
                          "Volume preserve failed: failed to preserve '" + src("big.txt") +
                              "' to '" + log("c_big.txt") + "': [Errno 27] File too large"));
  EXPECT_EQ(read_file(log("c/stdout.log")), big.substr(0, 4096));
  EXPECT_EQ(read_file(log("c_big.txt")), big.substr(0, 4096));
  EXPECT_EQ(tree(log_), (std::set<std::string>{"c/", "c/stdout.log", "c_big.txt"}));
}

// Missing parents of the log folder are created before the run folder.
TEST_F(Preserve, LogDirIsCreatedWithParents) {
  const std::string deep = tmp_.path() + "/new/logs";
  preserve_streams({{"stdout", false, Value()}}, "o", std::nullopt, deep, "c");
  EXPECT_EQ(read_file(deep + "/c/stdout.log"), "o");
}

// ---- Hostile volumes ---------------------------------------------------------

// Removes a tree of any depth (std::filesystem works on whole paths, which a
// deep tree makes too long).
void remove_tree(const std::string& path) {
  // O_NOFOLLOW keeps a link at the root from being removed through.
  Fd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return;
  TreeWalk walk(std::move(root));
  // The loop ends when the walk is done or reports moved; each step works relative to walk.dir(),
  // so paths never grow with depth.
  for (TreeWalk::Step s; (s = walk.next()) != TreeWalk::Step::done && s != TreeWalk::Step::moved;) {
    struct stat st;
    // On the "left" step the current name is removed as a folder, once its entries have gone;
    // other names are checked without following links, unlinked unless a folder, and entered if
    // one.
    if (s == TreeWalk::Step::left) {
      ::unlinkat(walk.dir(), walk.name().c_str(), AT_REMOVEDIR);
    } else if (::fstatat(walk.dir(), walk.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode))
        ::unlinkat(walk.dir(), walk.name().c_str(), 0);
      else
        walk.enter();
    }
  }
  ::rmdir(path.c_str());
}

// Creates `levels` nested folders "d" in `root` and a file "leaf" in the last.
void make_chain(const std::string& root, int levels, const std::string& leaf) {
  // Each level is made and opened relative to the last handle, so no path string grows with depth;
  // the assignment replaces the previous handle.
  fs::create_directories(root);
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
    dir = Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
  }
  Fd f(::openat(dir.get(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // An ASSERT failure in this void helper returns at once, leaving the chain short, which
  // chain_leaf then reports as nullopt.
  ASSERT_EQ(::write(f.get(), leaf.data(), leaf.size()), static_cast<ssize_t>(leaf.size()));
}

// The content of "leaf" at the end of a chain of "d" folders, nullopt when
// the chain is shorter than `levels` or has no leaf.
std::optional<std::string> chain_leaf(const std::string& root, int levels) {
  // A failed open at any level leaves the handle invalid and stops the loop; at most 256 bytes of
  // the leaf are read.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels && dir.valid(); ++i) {
    dir = Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir.valid()) return std::nullopt;
  Fd f(::openat(dir.get(), "leaf", O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return std::nullopt;
  char buf[256];
  const ssize_t n = ::read(f.get(), buf, sizeof buf);
  return n < 0 ? std::nullopt : std::optional(std::string(buf, static_cast<size_t>(n)));
}

// Runs `body` in a child process that keeps only descriptors 0-2 and may open
// `spare` more; the body's return value is the child's exit status.
int with_few_descriptors(int spare, const std::function<int()>& body) {
  // The child closes every descriptor from 3 up and sets the soft and hard limit to 3 + spare, so
  // spare 12 allows 15 in all; a failed setrlimit exits with 100.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    const rlimit limit{static_cast<rlim_t>(3 + spare), static_cast<rlim_t>(3 + spare)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports 128 plus the signal number, so it cannot look like success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sets the hook between walk and copy for one scope.
class BeforeCopy {
 public:
  // The hook is called with the relative path of each entry before it is copied; the destructor
  // clears it with an empty function so later tests run without it.
  explicit BeforeCopy(std::function<void(const std::string&)> hook) {
    set_before_copy_hook(std::move(hook));
  }
  ~BeforeCopy() { set_before_copy_hook({}); }
};

// Sorted entries go down to c/x/p/q/r and then back up to c/x/p for s.txt and to c/x for t.txt and
// u/v.txt, with no error.
TEST_F(Preserve, CopiesClimbBackUpThroughDestinationFolders) {
  for (const char* rel : {"p/q/r/1.txt", "p/s.txt", "t.txt", "u/v.txt"}) write_file(src(rel), rel);
  preserve_volumes({{src_, true, "yes", Value("x")}}, log_, "c");
  EXPECT_THAT(capture_.messages(log::Level::Error), IsEmpty());
  EXPECT_EQ(tree(log_), (std::set<std::string>{"c/", "c/x/", "c/x/p/", "c/x/p/q/", "c/x/p/q/r/",
                                               "c/x/p/q/r/1.txt", "c/x/p/s.txt", "c/x/t.txt",
                                               "c/x/u/", "c/x/u/v.txt"}));
  EXPECT_EQ(read_file(log("c/x/p/s.txt")), "p/s.txt");
}

TEST_F(Preserve, EntriesSwappedForLinksDuringTheCopyAreNotFollowed) {
  write_file(src("a.txt"), "A");
  write_file(src("b/f.txt"), "inside");
  write_file(src("c.txt"), "C");
  const std::string outside = tmp_.path() + "/host";
  write_file(outside + "/f.txt", "HOST SECRET");
  {
    // Once the walk has listed the volume, a folder and a file become links
    // out of it, as a container still running could do.
    BeforeCopy swap([&](const std::string& rel) {
      if (rel != "a.txt") return;
      fs::rename(src("b"), src("b_moved"));
      fs::create_directory_symlink(outside, src("b"));
      fs::remove(src("c.txt"));
      fs::create_symlink(outside + "/f.txt", src("c.txt"));
    });
    preserve_volumes({{src_, true, "yes", Value()}}, log_, "c");
  }
  EXPECT_THAT(capture_.messages(log::Level::Error), IsEmpty());
  // The folder link is neither entered nor copied; the file link is copied
  // as a link, never read.
  EXPECT_EQ(tree(log_), (std::set<std::string>{"c/", "c/a.txt", "c/c.txt"}));
  EXPECT_TRUE(S_ISLNK(lstat_of(log("c/c.txt")).st_mode));
  EXPECT_EQ(fs::read_symlink(log("c/c.txt")), outside + "/f.txt");
}

TEST_F(Preserve, FolderMovedOutOfTheVolumeDuringTheCopyIsNotReadFromOutside) {
  write_file(src("b/1.txt"), "one");
  write_file(src("b/2.txt"), "two");
  const std::string outside = tmp_.path() + "/host";
  fs::create_directories(outside);
  {
    // Moving the folder being copied out of the volume takes the walk with
    // it; it stops rather than climb into the folder it was moved to.
    BeforeCopy move([&](const std::string& rel) {
      // The move happens while b/2.txt is about to be copied; 2.txt is still copied, then the walk
      // stops with one line and copies nothing more.
      if (rel == "b/2.txt") fs::rename(src("b"), outside + "/b");
    });
    preserve_volumes({{src_, true, "yes", Value()}}, log_, "c");
  }
  EXPECT_THAT(capture_.messages(log::Level::Error),
              ElementsAre("Volume preserve failed: stopped at '" + src("b") +
                          "': the folder was moved while it was copied; the rest of the volume "
                          "is skipped"));
  EXPECT_EQ(tree(log_), (std::set<std::string>{"c/", "c/b/", "c/b/1.txt", "c/b/2.txt"}));
}

// 3000 names of 105 characters (100 'v' plus 10000 to 12999), with every hundredth from index 3 a
// nested "name/in/name", giving 30 folders among the files.
TEST_F(Preserve, AFolderOfManyBatchesIsCopiedWholeInPathOrder) {
  // Far more than one batch of a listing, with folders among the files.
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = std::string(100, 'v') + std::to_string(10000 + i);
    expected.push_back(i % 100 == 3 ? name + "/in/" + name : name);
  }
  {
    Fd dir(::open(src_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& rel : expected) {
      if (rel.find('/') != std::string::npos) {
        // Nested entries go through write_file, which creates the parent folders.
        write_file(src(rel), "");
        continue;
      }
      const int fd = ::openat(dir.get(), rel.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // The hook must see every entry in sorted order, and flattening must produce one file per entry
  // in the log folder.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> copied;
  {
    BeforeCopy record([&](const std::string& rel) { copied.push_back(rel); });
    preserve_volumes({{src_, true, "flatten", Value()}}, log_, "c");
  }
  EXPECT_THAT(capture_.messages(log::Level::Error), IsEmpty());
  EXPECT_TRUE(copied == expected) << "not every entry, or not in order";
  size_t preserved = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(log_)) ++preserved;
  EXPECT_EQ(preserved, expected.size());
}

TEST_F(Preserve, DeepTreeKeepsItsLeafWithFewDescriptors) {
  // Deeper than the stack of a sanitizer build allowed a recursive walk, and
  // than the descriptors the child may open.
  constexpr int LEVELS = 5000;
  // 5000 levels with 12 spare descriptors: the walk may not hold one handle per level, and the
  // leaf must arrive at the same depth.
  make_chain(src_, LEVELS, "LEAF");
  const int status = with_few_descriptors(12, [&] {
    preserve_volumes({{src_, true, "yes", Value()}}, log_, "c");
    if (!capture_.messages().empty()) return 1;
    return chain_leaf(log("c"), LEVELS) == "LEAF" ? 0 : 2;
  });
  // The trees are removed here because std::filesystem fails on paths this long.
  remove_tree(src_);
  remove_tree(log_);
  // The status shows which check failed in the child, whose log capture is a copy the parent
  // cannot read.
  EXPECT_EQ(status, 0) << "1: a line was logged, 2: the leaf is missing";
}

TEST_F(Preserve, FolderThatCannotBeOpenedForLackOfDescriptorsIsLogged) {
  write_file(src("sub/x.txt"), "X");
  std::vector<std::string> lines;
  // With one spare descriptor, opening "sub" fails with EMFILE (errno 24); the folder is skipped
  // with one line naming it, and the check runs in the child.
  const int status = with_few_descriptors(1, [&] {
    preserve_volumes({{src_, true, "yes", Value()}}, log_, "c");
    const std::vector<std::string> expected = {"Volume preserve failed: skipped folder '" +
                                               src("sub") + "': [Errno 24] Too many open files: '" +
                                               src("sub") + "'"};
    return capture_.messages(log::Level::Error) == expected ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Preserve, HolesStayHoles) {
  // A 256 MiB file with data only at offset 0 and at SIZE / 2 = 134217728; everything else is a
  // hole.
  constexpr off_t SIZE = off_t{256} << 20;
  {
    Fd f(::open(src("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(f.get(), SIZE), 0);
    ASSERT_EQ(::pwrite(f.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(f.get(), "middle", 6, SIZE / 2), 6);
  }
  preserve_volumes({{src_, true, "yes", Value()}}, log_, "c");
  EXPECT_THAT(capture_.messages(log::Level::Error), IsEmpty());
  const struct stat st = lstat_of(log("c/sparse"));
  EXPECT_EQ(st.st_size, SIZE);
  // At most 1 MiB of blocks may be allocated, so the copy must skip holes instead of writing
  // zeros; the reads check the data and a hole near the end.
  EXPECT_LE(st.st_blocks * 512, 1 << 20) << "the copy was written out dense";
  Fd copy(::open(log("c/sparse").c_str(), O_RDONLY | O_CLOEXEC));
  char buf[6];
  ASSERT_EQ(::pread(copy.get(), buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "head");
  ASSERT_EQ(::pread(copy.get(), buf, 6, SIZE / 2), 6);
  EXPECT_EQ(std::string(buf, 6), "middle");
  ASSERT_EQ(::pread(copy.get(), buf, 6, SIZE - 6), 6);
  EXPECT_EQ(std::string(buf, 6), std::string(6, '\0'));
}

// The 64 MiB hole-only file counts zero bytes and sorts first ('0' before 'a'); a and b use 8000
// bytes, and c would make 12000 > 10000.
TEST_F(Preserve, OneRunCopiesAtMostItsByteLimitThenStopsWithOneLine) {
  // A hole-only file costs nothing; 4000-byte files fit twice in 10000.
  {
    Fd f(::open(src("0holes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(f.get(), off_t{64} << 20), 0);
  }
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    write_file(src(name), std::string(4000, name[0]));
  }
  const std::string second = tmp_.path() + "/run/second";
  write_file(second + "/x.txt", "X");
  // The cap covers the whole run, so the stop before c.txt also skips the second volume; one line
  // is logged.
  preserve_volumes({{src_, true, "yes", Value()}, {second, true, "yes", Value()}}, log_, "c",
                   10000);
  EXPECT_THAT(capture_.messages(log::Level::Error),
              ElementsAre("Volume preserve failed: stopped before '" + src("c.txt") +
                          "': the volumes of one run may copy at most 10000 bytes; the remaining "
                          "files are not preserved"));
  EXPECT_EQ(tree(log_), (std::set<std::string>{"c/", "c/0holes", "c/a.txt", "c/b.txt"}));
  EXPECT_EQ(read_file(log("c/b.txt")), std::string(4000, 'b'));
  // The cap when none is passed is 1 GiB.
  EXPECT_EQ(MAX_PRESERVED_BYTES, uint64_t{1} << 30);
}

}  // namespace
}  // namespace qorin::preserve
