// The volumes of a container run, built on disk without an engine, and the
// small helpers of the container runner.
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/regex.h"
#include "executor/executor_internal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/yaml.h"

namespace qorin::executor {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using test_support::read_file;
using test_support::yaml;

// An alias with the given `volumes` list, written in YAML flow or block form.
Value alias_with_volumes(std::string_view volumes) {
  // The given text is appended after "volumes:", so it can be either a block list or a flow list.
  return yaml("type: container\nimage: busybox\nvolumes:\n" + std::string(volumes));
}

std::vector<std::string> host_paths(const VolumeMap& map) {
  std::vector<std::string> out;
  // Host paths in the map's entry order, which the tests compare against the order of the alias
  // entries.
  for (const auto& [host, bind] : map.entries()) out.push_back(host);
  return out;
}

TEST(ShortId, TakesTwelveCharactersAfterTheLastColon) {
  const struct {
    const char* full;
    std::optional<std::string> expected;
  } rows[] = {
      {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "0123456789ab"},
      {"0123456789abcdef0123", "0123456789ab"},
      {"abc", "abc"},
      {"a:b:0123456789abcdef", "0123456789ab"},
      {"sha256:", ""},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.full);
    EXPECT_EQ(_short_id(row.full), row.expected);
  }
}

TEST(ToHostPath, TranslatesPathsBelowSharedDirIntoExternalDir) {
  const struct {
    const char* local;
    const char* shared;
    const char* external;
    const char* expected;
  } rows[] = {
      {"/tmp/q/cid/in.txt", "/tmp/q", "", "/tmp/q/cid/in.txt"},
      {"/tmp/q/cid/out/", "/tmp/q", "", "/tmp/q/cid/out/"},
      {"/tmp/q/cid/in.txt", "/tmp/q", "/srv/q", "/srv/q/cid/in.txt"},
      {"/tmp/q/cid/out/", "/tmp/q/", "/srv/q/", "/srv/q/cid/out"},
      {"/tmp/q/./cid//a/../in.txt", "/tmp//q", "/srv/q", "/srv/q/cid/in.txt"},
      {"/tmp/q", "/tmp/q", "/srv/q/", "/srv/q"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.local);
    EXPECT_EQ(_to_host_path(row.local, row.shared, row.external), row.expected);
  }
}

TEST(ToHostPath, RelativePathsCountFromTheWorkingFolder) {
  const std::string cwd = fs::current_path().string();
  // Relative paths are made absolute against the working folder before matching, on either side.
  EXPECT_EQ(_to_host_path(cwd + "/q/r/f", "q", "/ext"), "/ext/r/f");
  EXPECT_EQ(_to_host_path("q/r/f", cwd + "/q", "/ext"), "/ext/r/f");
}

class Volumes : public ::testing::Test {
 protected:
  // Auto-named files are expected in run_dir_/auto, which is made here beforehand.
  void SetUp() override { fs::create_directories(run_dir_ + "/auto"); }

  struct Built {
    VolumeMap binds;
    std::vector<preserve::PreserveSpec> specs;
  };
  Built build(std::string_view volumes, const Mapping& params = {},
              std::string_view external_dir = "") {
    // ExternalDir defaults to empty, which means no translation.
    executor::Volumes v =
        _build_volumes(alias_with_volumes(volumes), params, run_dir_, shared_, external_dir);
    return {std::move(v.binds), std::move(v.preserve_specs)};
  }

  TempDir tmp_{"qorin-container-volumes-test"};
  std::string shared_ = tmp_.sub("shared");
  std::string run_dir_ = shared_ + "/cid-1";
};

TEST_F(Volumes, NoVolumesGiveNothing) {
  for (const char* text :
       {"type: container\n", "type: container\nvolumes:\n", "type: container\nvolumes: []\n"}) {
    SCOPED_TRACE(text);
    executor::Volumes v = _build_volumes(yaml(text), {}, run_dir_, shared_, "");
    EXPECT_TRUE(v.binds.empty());
    EXPECT_TRUE(v.preserve_specs.empty());
  }
  // Without a run directory too, when nothing needs one.
  executor::Volumes v = _build_volumes(yaml("volumes: []\n"), {}, std::nullopt, shared_, "");
  EXPECT_TRUE(v.binds.empty());
}

TEST_F(Volumes, AbsoluteSourcesAreBoundAsWrittenAndReadOnly) {
  // An absolute source is not rendered: "{name}" stays literal.
  Built b = build(
      "  - {source: '/srv/{name}/data', location: /data, mode: rw, preserve: yes,"
      " preservePrefix: p}\n",
      Mapping{{"name", "x"}}, "/ext");
  ASSERT_THAT(host_paths(b.binds), ElementsAre("/srv/{name}/data"));
  EXPECT_EQ(b.binds.find("/srv/{name}/data")->bind, "/data");
  // It is always bound read-only, even though the entry asks for rw.
  EXPECT_EQ(b.binds.find("/srv/{name}/data")->mode, "ro");
  // Its preserve setting is ignored, and neither it nor ExternalDir changes what is bound.
  EXPECT_TRUE(b.specs.empty());
  // Nothing is created on disk for an absolute source.
  EXPECT_FALSE(fs::exists("/srv/{name}/data"));
  // No run directory is needed for them.
  executor::Volumes v = _build_volumes(alias_with_volumes("  - {source: /srv/a, location: /a}\n"),
                                       {}, std::nullopt, shared_, "");
  EXPECT_EQ(v.binds.size(), 1u);
}

TEST_F(Volumes, AutoNamedFilesAreFreshWritableFilesInAuto) {
  Built b = build(
      "  - {location: /in/a.txt, content: 'hello {name}', mode: ro}\n"
      "  - {location: /in/b.txt}\n",
      Mapping{{"name", "world"}});
  ASSERT_EQ(b.binds.size(), 2u);
  const auto& [first, first_bind] = b.binds.entries()[0];
  const auto& [second, second_bind] = b.binds.entries()[1];
  // Each auto-named file gets a fresh 32-hex-character name under auto/, so the two never collide.
  EXPECT_THAT(first, MatchesRegex(run_dir_ + "/auto/[0-9a-f]{32}"));
  EXPECT_THAT(second, MatchesRegex(run_dir_ + "/auto/[0-9a-f]{32}"));
  EXPECT_NE(first, second);
  // Auto-named files are bound rw even when the entry asks for ro.
  EXPECT_EQ(first_bind.mode, "rw");
  EXPECT_EQ(first_bind.bind, "/in/a.txt");
  EXPECT_EQ(read_file(first), "hello world");
  EXPECT_TRUE(fs::is_regular_file(second));
  // With no content, an empty file is still created.
  EXPECT_EQ(read_file(second), "");
}

TEST_F(Volumes, FoldersAndFilesLiveInTheRunDirectory) {
  Built b = build(
      "  - {source: out/, location: /out/}\n"
      "  - {source: 'conf/{name}.ini', location: /etc/app.ini, content: \"v={value}\\r\\n\"}\n",
      Mapping{{"name", "app"}, {"value", "1"}});
  // A trailing slash makes a folder, and the host path keeps the slash; a file's parent folders
  // (conf/) are created.
  EXPECT_THAT(host_paths(b.binds), ElementsAre(run_dir_ + "/out/", run_dir_ + "/conf/app.ini"));
  EXPECT_TRUE(fs::is_directory(run_dir_ + "/out"));
  // Written without any line-end conversion.
  EXPECT_EQ(read_file(run_dir_ + "/conf/app.ini"), "v=1\r\n");
  EXPECT_EQ(b.binds.find(run_dir_ + "/conf/app.ini")->bind, "/etc/app.ini");
}

TEST_F(Volumes, ExternalDirNamesTheRunDirectoryOnTheEnginesHost) {
  Built b = build(
      "  - {source: in.txt, location: /in.txt}\n"
      "  - {source: out/, location: /out/}\n",
      {}, "/host/qorin");
  // Host paths are translated into ExternalDir (out/ loses its slash, as _to_host_path does),
  // while the files are still written under the local run directory.
  EXPECT_THAT(host_paths(b.binds),
              ElementsAre("/host/qorin/cid-1/in.txt", "/host/qorin/cid-1/out"));
  EXPECT_TRUE(fs::exists(run_dir_ + "/in.txt"));
}

TEST_F(Volumes, SharedDirStaysLiteralInSourcesAndContents) {
  build("  - {source: '%sharedDir.txt', location: /a, content: 'at %sharedDir'}\n");
  // Unlike the environment, volumes keep %sharedDir literal in both source and content.
  EXPECT_EQ(read_file(run_dir_ + "/%sharedDir.txt"), "at %sharedDir");
}

TEST_F(Volumes, ModeIsRwWhenMissingAndOtherwisePassedOn) {
  Built b = build(
      "  - {source: a, location: /a}\n"
      "  - {source: b, location: /b, mode: ''}\n"
      "  - {source: c, location: /c, mode: null}\n"
      "  - {source: d/, location: /d/, mode: 'ro,rshared'}\n"
      "  - {source: e, location: /e, mode: z}\n");
  std::vector<std::string> modes;
  for (const auto& [host, bind] : b.binds.entries()) modes.push_back(bind.mode);
  // Missing, empty and null give "rw"; every other value is passed on unchanged, even 'z', which a
  // container run later refuses.
  EXPECT_THAT(modes, ElementsAre("rw", "rw", "rw", "ro,rshared", "z"));
}

TEST_F(Volumes, OneHostPathIsOneBindMountCarryingTheLaterEntry) {
  Built b = build(
      "  - {source: same.txt, location: /first, mode: ro, content: one, preserve: 'yes'}\n"
      "  - {source: ./same.txt, location: /x, content: x}\n"
      "  - {source: same.txt, location: /second, content: two, preserve: flatten}\n");
  ASSERT_EQ(b.binds.size(), 2u);
  const VolumeBind* bind = b.binds.find(run_dir_ + "/same.txt");
  ASSERT_NE(bind, nullptr);
  // The map keeps the first entry's position but the last entry's location and mode; the mode
  // falls back to rw because the last entry gives none.
  EXPECT_EQ(bind->bind, "/second");
  EXPECT_EQ(bind->mode, "rw");
  EXPECT_EQ(host_paths(b.binds)[0], run_dir_ + "/same.txt");
  // Each entry writes its content in turn, so the last one's "two" remains.
  EXPECT_EQ(read_file(run_dir_ + "/same.txt"), "two");
  // One spec per preserving entry; the middle entry preserves nothing.
  ASSERT_EQ(b.specs.size(), 2u);
  EXPECT_EQ(b.specs[0].preserve_mode, "yes");
  EXPECT_EQ(b.specs[1].preserve_mode, "flatten");
}

TEST_F(Volumes, PreserveValuesDecideTheSpecs) {
  Built b = build(
      "  - {source: a, location: /a, preserve: FLATTEN, preservePrefix: pre}\n"
      "  - {source: b/, location: /b/, preserve: true}\n"
      "  - {location: /c, preserve: 'Yes'}\n"
      "  - {source: d, location: /d, preserve: null}\n"
      "  - {source: e, location: /e, preserve: false}\n"
      "  - {source: f, location: /f, preserve: NONE}\n"
      "  - {source: g, location: /g, preserve: 'False'}\n"
      "  - {source: h, location: /h}\n");
  // Only "yes", "true" and "flatten" produce specs, in any letter case; null, false, NONE, 'False'
  // and a missing key give none.
  ASSERT_EQ(b.specs.size(), 3u);
  EXPECT_EQ(b.specs[0].local_path, run_dir_ + "/a");
  EXPECT_FALSE(b.specs[0].is_dir);
  // The mode is stored in lower case: FLATTEN becomes "flatten", and the YAML boolean true becomes
  // "true".
  EXPECT_EQ(b.specs[0].preserve_mode, "flatten");
  EXPECT_EQ(b.specs[0].prefix, Value("pre"));
  EXPECT_EQ(b.specs[1].local_path, run_dir_ + "/b/");
  // is_dir comes from the trailing slash in the source.
  EXPECT_TRUE(b.specs[1].is_dir);
  EXPECT_EQ(b.specs[1].preserve_mode, "true");
  // With no preservePrefix the prefix stays null.
  EXPECT_TRUE(b.specs[1].prefix.is_null());
  EXPECT_THAT(b.specs[2].local_path, MatchesRegex(run_dir_ + "/auto/[0-9a-f]{32}"));
  EXPECT_EQ(b.specs[2].preserve_mode, "yes");
}

TEST_F(Volumes, RenderedSourcesThatLeaveTheRunDirectoryAreRefused) {
  const std::string outside = tmp_.sub("escape");
  for (const std::string& value :
       {std::string("../escape"), std::string("a/../../escape"), outside, std::string("/")}) {
    for (const char* suffix : {"", "/"}) {
      SCOPED_TRACE(value + suffix);
      const std::string volumes = std::string("  - {source: first.txt, location: /f}\n") +
                                  "  - {source: '{p}" + suffix + "', location: /p" + suffix +
                                  ", content: leak}\n";
      try {
        build(volumes, Mapping{{"p", value}});
        ADD_FAILURE() << "refused path was accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("lies outside the run directory"));
      }
      // The escaping entry wrote nothing outside the run directory.
      EXPECT_FALSE(fs::exists(shared_ + "/escape"));
      EXPECT_FALSE(fs::exists(outside));
      // What came before stays for the run directory's removal.
      EXPECT_TRUE(fs::exists(run_dir_ + "/first.txt"));
    }
  }
  // The run directory itself and what lies below it are fine.
  Built b = build("  - {source: '{p}', location: /p}\n", Mapping{{"p", "x/../y"}});
  EXPECT_THAT(host_paths(b.binds), ElementsAre(run_dir_ + "/x/../y"));
  EXPECT_TRUE(fs::exists(run_dir_ + "/y"));
}

TEST_F(Volumes, AFailingEntryStopsTheBuildAndLeavesEarlierOnes) {
  // A file stands where the third entry needs a folder.
  Built first = build("  - {source: blocker, location: /b}\n");
  try {
    build(
        "  - {source: one.txt, location: /1}\n"
        "  - {source: two/, location: /2/}\n"
        "  - {source: blocker/three.txt, location: /3}\n"
        "  - {source: four.txt, location: /4}\n");
    ADD_FAILURE() << "expected a failure";
  } catch (const std::runtime_error& e) {
    // The message names the blocking path.
    EXPECT_THAT(e.what(), HasSubstr(run_dir_ + "/blocker"));
  }
  // Entries before the failure remain on disk; the fourth is never reached.
  EXPECT_TRUE(fs::exists(run_dir_ + "/one.txt"));
  EXPECT_TRUE(fs::is_directory(run_dir_ + "/two"));
  EXPECT_FALSE(fs::exists(run_dir_ + "/four.txt"));
}

TEST_F(Volumes, RenderFailuresAndMissingRunDirectoryFailTheBuild) {
  EXPECT_THROW(
      build("  - {source: \"{replace(p, /(/, 'x')}\", location: /a}\n", Mapping{{"p", "v"}}),
      RegexError);
  // A relative source with no run directory fails the build with runtime_error.
  EXPECT_THROW(_build_volumes(alias_with_volumes("  - {source: a, location: /a}\n"), {},
                              std::nullopt, shared_, ""),
               std::runtime_error);
}

TEST(WriteVolumeFile, ReplacesAnExistingFileAndMakesItsFolder) {
  TempDir tmp("qorin-volume-file-test");
  const std::string path = tmp.sub("a/b/file.txt");
  _write_volume_file(path, Value("first, longer text"), {});
  // The second, shorter text fully replaces the first, and its template is rendered.
  _write_volume_file(path, Value("{x}"), Mapping{{"x", "second"}});
  EXPECT_EQ(read_file(path), "second");
  // A null value writes an empty file.
  _write_volume_file(path, Value(), {});
  EXPECT_EQ(read_file(path), "");
  // The process's file-creation mask decides the permissions.
  const mode_t old = ::umask(027);
  _write_volume_file(tmp.sub("masked"), Value("x"), {});
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(tmp.sub("masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A path that is a folder cannot be written and throws.
  EXPECT_THROW(_write_volume_file(tmp.sub("a/b"), Value("x"), {}), std::runtime_error);
}

}  // namespace
}  // namespace qorin::executor
