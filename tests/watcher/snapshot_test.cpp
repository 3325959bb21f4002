/*
 * Tests the parts of ConfigWatcher that decide whether a config directory changed. _is_yaml
 * accepts names ending exactly in .yaml or .yml. _snapshot maps each YAML-named entry directly
 * inside a directory to its modification time in seconds and nanoseconds. _has_changed compares a
 * fresh snapshot with a known one and replaces the known one. The fixture creates the directory
 * and sets file times exactly with set_mtime, so expected snapshots can be written as literals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "watcher/watcher_internal.h"

namespace qorin::watcher {
namespace {

using test_support::TempDir;
using test_support::write_file;
using ::testing::IsEmpty;
using testing::set_mtime;

TEST(IsYaml, TellsYamlNamesByTheirExactEnding) {
  struct Row {
    const char* path;
    bool expected;
  };
  // The match is case-sensitive, and the suffix must come last. A bare .yaml counts, while a
  // trailing ~, slash, space or .swp rejects the name.
  const Row rows[] = {
      {"users.yaml", true}, {"auth.d/a.yml", true}, {".yaml", true},       {"/x/.yml", true},
      {"a.YAML", false},    {"a.Yml", false},       {"a.yaml.swp", false}, {"a.yaml~", false},
      {"a.yaml/", false},   {"a.json", false},      {"ayaml", false},      {"", false},
      {"a.yaml ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(_is_yaml(row.path), row.expected);
  }
}

class SnapshotTest : public ::testing::Test {
 protected:
  TempDir tmp_{"qorin-watcher-test"};
  std::string dir_ = tmp_.sub("d");

  void SetUp() override { ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // A failed ASSERT here ends only this helper, not the calling test.
  void file(const std::string& name, int64_t sec, int64_t nsec = 0) {
    write_file(at(name), "x: 1\n");
    ASSERT_TRUE(set_mtime(at(name), sec, nsec));
  }
};

TEST_F(SnapshotTest, HoldsTheYamlEntriesOfTheDirectoryItselfWithTheirExactTimes) {
  file("a.yaml", 1'600'000'000, 123'456'789);
  file("b.yml", 1'600'000'001, 1);
  file("c.txt", 1'600'000'002);
  file("D.YAML", 1'600'000'003);
  file(".hidden.yaml", 1'600'000'004);
  // A subdirectory with a YAML name counts with its own time; nothing below
  // any subdirectory is listed.
  ASSERT_EQ(::mkdir(at("old.yaml").c_str(), 0755), 0);
  write_file(at("old.yaml/inner.yaml"), "x: 1\n");
  ASSERT_TRUE(set_mtime(at("old.yaml"), 1'500'000'000, 5));
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
  write_file(at("sub/deep.yaml"), "x: 1\n");
  // A link carries its target's time; a link to nothing is left out.
  write_file(tmp_.sub("target.txt"), "x: 1\n");
  ASSERT_TRUE(set_mtime(tmp_.sub("target.txt"), 1'400'000'000, 999'999'999));
  ASSERT_EQ(::symlink(tmp_.sub("target.txt").c_str(), at("x.yaml").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.sub("nowhere").c_str(), at("dangling.yaml").c_str()), 0);

  // Keys are bare entry names, not paths. c.txt, D.YAML, sub, and the dangling link are absent;
  // the dot file is kept; old.yaml is a directory listed with its own time; x.yaml carries its
  // link target's time.
  const MtimeSnapshot expected = {
      {".hidden.yaml", {1'600'000'004, 0}},
      {"a.yaml", {1'600'000'000, 123'456'789}},
      {"b.yml", {1'600'000'001, 1}},
      {"old.yaml", {1'500'000'000, 5}},
      {"x.yaml", {1'400'000'000, 999'999'999}},
  };
  EXPECT_EQ(ConfigWatcher::_snapshot(dir_), expected);
}

// Each path fails to list in a different way: missing, a regular file, empty, or a link to
// nothing. Each gives an empty snapshot without any log message.
TEST_F(SnapshotTest, IsEmptyWhenTheDirectoryCannotBeListedAndLogsNothing) {
  write_file(tmp_.sub("plain.yaml"), "x: 1\n");
  file("a.yaml", 1'600'000'000);
  ASSERT_EQ(::symlink(tmp_.sub("nowhere").c_str(), tmp_.sub("dangling-dir").c_str()), 0);
  log::CaptureLog capture;
  for (const std::string& path :
       {tmp_.sub("missing"), tmp_.sub("plain.yaml"), std::string(), tmp_.sub("dangling-dir")}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(ConfigWatcher::_snapshot(path), IsEmpty());
  }
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST_F(SnapshotTest, HasChangedFollowsASequenceOfEdits) {
  file("a.yaml", 1'600'000'000, 500);
  // known is the record that _has_changed compares against and rewrites in place.
  MtimeSnapshot known = ConfigWatcher::_snapshot(dir_);
  ASSERT_EQ(known.size(), 1u);

  struct Step {
    const char* name;
    std::function<void()> act;
    bool changed;
  };
  // Steps run in order, each building on the state left by the last. An earlier time counts as a
  // change, so any difference counts, not only newer times. Rewriting the content while restoring
  // the exact time counts as no change, since only names and times are compared. A single
  // nanosecond of difference is detected.
  const std::vector<Step> steps = {
      {"nothing happened", [] {}, false},
      {"nothing happened again", [] {}, false},
      {"a file that is not YAML appears", [&] { write_file(at("notes.txt"), "n"); }, false},
      {"an earlier time", [&] { set_mtime(at("a.yaml"), 1'500'000'000, 500); }, true},
      {"rewritten, the time put back",
       [&] {
         write_file(at("a.yaml"), "y: 2\n");
         set_mtime(at("a.yaml"), 1'500'000'000, 500);
       },
       false},
      {"one nanosecond later", [&] { set_mtime(at("a.yaml"), 1'500'000'000, 501); }, true},
      {"renamed to another YAML name",
       [&] { std::rename(at("a.yaml").c_str(), at("b.yaml").c_str()); }, true},
      {"renamed to a name that is not YAML",
       [&] { std::rename(at("b.yaml").c_str(), at("b.yaml.bak").c_str()); }, true},
      {"a new .yml file", [&] { file("c.yml", 1'600'000'000); }, true},
      {"the directory removed",
       [&] {
         ::unlink(at("c.yml").c_str());
         ::unlink(at("b.yaml.bak").c_str());
         ::unlink(at("notes.txt").c_str());
         ::rmdir(dir_.c_str());
       },
       true},
      {"still missing", [] {}, false},
      {"created again with a file",
       [&] {
         ::mkdir(dir_.c_str(), 0755);
         file("d.yaml", 1'600'000'000);
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // Because the call also refreshes known, repeating it with nothing new returns false, as the
    // two no-op steps check.
    EXPECT_EQ(ConfigWatcher::_has_changed(dir_, known), step.changed);
    // After every call the record matches the directory.
    EXPECT_EQ(known, ConfigWatcher::_snapshot(dir_));
  }
}

TEST_F(SnapshotTest, HasChangedOnAMissingDirectoryWithAnEmptyRecordIsNoChange) {
  MtimeSnapshot known;
  // A missing directory snapshots as empty, which equals the empty record, so nothing has changed
  // and known stays empty.
  EXPECT_FALSE(ConfigWatcher::_has_changed(tmp_.sub("missing"), known));
  EXPECT_THAT(known, IsEmpty());
}

}  // namespace
}  // namespace qorin::watcher
