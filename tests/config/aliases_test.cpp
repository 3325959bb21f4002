/*
 * Checks how Config loads alias definitions from the YAML files in AliasDir. load_aliases builds a
 * new table and an error list and leaves the table in force unchanged. apply_aliases installs a
 * table, and reload_aliases does both but keeps the old table whenever it reports any error. The
 * fixture points AliasDir at a fresh temporary directory and turns container mode off through CLI
 * overrides; each test writes files there before loading. A global environment starts a fake
 * engine so that image pulls made during reloads are answered locally.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/text.h"
#include "config/config.h"
#include "engine/fake_engine.h"
#include "support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qorin::config {
namespace {

using engine::testing::FakeEngine;
using test_support::TempDir;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EnvGuard;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// One fake engine for the whole program: the pulls of a reload go through
// the puller's process-wide client, which reads DOCKER_HOST once. Pulls of an
// image whose name contains "broken" fail.
class FakeEngineEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test. The handler answers only image-create requests; any other target
  // gets a 404, so a request to another endpoint fails visibly. DOCKER_TLS_VERIFY is cleared so
  // that no value left in the outer environment affects the client.
  void SetUp() override {
    engine_ = std::make_unique<FakeEngine>([](const FakeEngine::Request& r) {
      // rfind with position 0 is a prefix test: the condition holds when the target does not begin
      // with the image-create path.
      if (r.target.rfind("/v1.41/images/create?", 0) != 0) {
        return FakeEngine::json(404, "Not Found", R"({"message":"not here"})");
      }
      // Matches anywhere in the target, so an alias whose image is 'broken:1' gets this 500 with
      // the message that the reload test looks for.
      if (r.target.find("broken") != std::string::npos) {
        return FakeEngine::json(500, "Internal Server Error", R"({"message":"registry refused"})");
      }
      // A successful pull is answered as a stream of JSON status lines.
      return FakeEngine::lines({R"({"status":"Status: Downloaded newer image"})"});
    });
    ::setenv("DOCKER_HOST", engine_->host().c_str(), 1);
    ::unsetenv("DOCKER_TLS_VERIFY");
  }
  // Releases the engine after the last test; engine() dereferences engine_, so it must not be
  // called after this.
  void TearDown() override { engine_.reset(); }
  static FakeEngine& engine() { return *engine_; }

 private:
  // Static so that engine() can reach it from tests without an instance.
  static inline std::unique_ptr<FakeEngine> engine_;
};
::testing::Environment* const fake_engine_environment =
    ::testing::AddGlobalTestEnvironment(new FakeEngineEnvironment);

// A valid process alias whose command is `command`.
std::string process_alias(std::string_view command) {
  // The command sits inside single quotes, so callers pass commands without a single quote.
  // Several tests insert extra keys at index 1, right after the opening brace, e.g. insert(1,
  // "timeout: 100, ").
  return "{type: process, mode: inline, command: '" + std::string(command) +
         "', output: {single_value: {source: '%stdOut', content-type: text/plain}}}";
}
// A valid container alias; `extra` is added inside the mapping.
std::string container_alias(std::string_view image, std::string_view extra = "") {
  std::string out = "{type: container, mode: inline, image: '" + std::string(image) + "'";
  // The separating comma is added only when there is extra text, so the mapping never gets an
  // empty entry.
  if (!extra.empty()) out += ", " + std::string(extra);
  return out + ", output: {single_value: {source: '%stdOut', content-type: text/plain}}}";
}

// The names (text form) of a table, in order.
std::vector<std::string> names(const AliasTable& table) {
  std::vector<std::string> out;
  // Structured bindings walk the table in its own order; text_form turns a number key such as 42
  // into "42".
  for (const auto& [name, definition] : table) out.push_back(text_form(name));
  return out;
}

class Aliases : public ::testing::Test {
 protected:
  // Every test starts with AliasDir at dir_ and Container set to false.
  Aliases() { use_settings({}); }

  // Settings with AliasDir at the test's directory, outside a container.
  void use_settings(CliOverrides extra) {
    // The defaults come first and extra is appended after them; tests that pass AliasDir or
    // Container expect the appended entry to win.
    CliOverrides overrides = {{"AliasDir", dir_}, {"Container", "false"}};
    for (auto& entry : extra) overrides.push_back(std::move(entry));
    // The test never creates this file, so the settings come only from the defaults and the
    // overrides.
    cfg_.load(tmp_.sub("absent.conf"), &overrides);
  }
  void write(const std::string& name, const std::string& text) {
    // Binary mode keeps bytes such as invalid UTF-8 unchanged, and trunc makes a rewrite replace
    // the old text. The temporary stream closes at the end of the statement, so the file is
    // complete before any load.
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }

  // Declared first, so it is built before all the other members and destroyed after them.
  EnvGuard env_;
  TempDir tmp_{"qorin-config-test"};
  // Members are initialised in declaration order, so tmp_ already exists when this lambda calls
  // tmp_.sub.
  const std::string dir_ = [this] {
    const std::string d = tmp_.sub("alias.d");
    ::mkdir(d.c_str(), 0755);
    return d;
  }();
  // Declared after dir_, because the constructor's use_settings reads dir_.
  Config cfg_;
};

TEST_F(Aliases, MissingAliasDirGivesOneError) {
  // Three cases: a path that does not exist, a regular file, and an empty path. Each must give one
  // identical error and an empty but non-null table.
  for (const std::string& path : {tmp_.sub("nope"), tmp_.sub("file"), std::string()}) {
    SCOPED_TRACE(path);
    // Rewritten on every pass, so the "file" case is always a regular file.
    std::ofstream(tmp_.sub("file")) << "a: 1\n";
    use_settings({{"AliasDir", path}});
    AliasLoadResult r = cfg_.load_aliases();
    ASSERT_TRUE(r.table);
    EXPECT_TRUE(r.table->empty());
    EXPECT_THAT(r.errors, ElementsAre("AliasDir does not exist: " + path));
  }
}

TEST_F(Aliases, AliasDirThatCannotBeListedGivesOneError) {
  // Permission bits do not stop root, so the listing would succeed and the expected error would
  // never appear.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every directory";
  write("a.yaml", "a: " + process_alias("echo 1"));
  ASSERT_EQ(::chmod(dir_.c_str(), 0300), 0);  // search and write, no read
  // Permissions are restored straight after the load, before any check.
  AliasLoadResult r = cfg_.load_aliases();
  ::chmod(dir_.c_str(), 0755);
  EXPECT_TRUE(r.table->empty());
  EXPECT_THAT(r.errors, ElementsAre("AliasDir cannot be listed: [Errno 13] Permission denied: '" +
                                    dir_ + "'"));
}

TEST_F(Aliases, EmptyDirectoryGivesAnEmptyTable) {
  AliasLoadResult r = cfg_.load_aliases();
  ASSERT_TRUE(r.table);
  EXPECT_TRUE(r.table->empty());
  EXPECT_THAT(r.errors, IsEmpty());
}

// Only files directly in the directory that end in lower-case .yaml or .yml are read, ordered by
// code point: '.' before digits, digits before capitals, capitals before lower case, and non-ASCII
// last. So "10.yaml" comes before "9.yaml", and keys keep their order within a file (b1, b2).
TEST_F(Aliases, ReadsYamlFilesInCodePointOrder) {
  write("b.yaml", "b1: " + process_alias("echo b1") + "\nb2: " + process_alias("echo b2"));
  write("a.yml", "a: " + process_alias("echo a"));
  write("B.yaml", "B: " + process_alias("echo B"));
  write("10.yaml", "ten: " + process_alias("echo 10"));
  write("9.yaml", "nine: " + process_alias("echo 9"));
  // A leading dot does not hide a file from the load.
  write(".hidden.yaml", "hidden: " + process_alias("echo h"));
  write("\xc3\xa9.yaml", "accent: " + process_alias("echo e"));
  // The suffix match is exact and case-sensitive, so .YAML, .Yml and .yaml.bak are all skipped.
  write("x.YAML", "upper: " + process_alias("echo u"));
  write("x.Yml", "upper2: " + process_alias("echo u"));
  write("x.yaml.bak", "bak: " + process_alias("echo k"));
  write("notes.txt", "txt: " + process_alias("echo t"));
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  // Subdirectories are not entered.
  write("sub/deep.yaml", "deep: " + process_alias("echo d"));

  AliasLoadResult r = cfg_.load_aliases();
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_THAT(names(*r.table),
              ElementsAre("hidden", "ten", "nine", "B", "a", "b1", "b2", "accent"));
  const Value* a = r.table->find("a");
  ASSERT_TRUE(a);
  // The loader adds a name field to each definition, taken from its key.
  EXPECT_EQ(*a->as_map().find("name"), Value("a"));
  EXPECT_EQ(*a->as_map().find("command"), Value("echo a"));
}

// Each bad file gives exactly one error and later files still load. 05-empty-map is a valid
// mapping with no aliases and gives no error, so ten files yield eight errors.
TEST_F(Aliases, ReportsFileProblemsAndKeepsGoing) {
  write("01-empty.yaml", "");
  write("02-comment.yaml", "# nothing here\n");
  write("03-list.yaml", "- a\n- b\n");
  write("04-scalar.yaml", "just text\n");
  write("05-empty-map.yaml", "{}\n");
  // Two documents make the file invalid YAML as a whole; the first document is not used on its
  // own.
  write("06-two-docs.yaml", "a: 1\n---\nb: 2\n");
  write("07-bad.yaml", "a: [1, 2\n");
  // "caf" is three bytes, so the first invalid byte is at offset 3, as the expected message says.
  write("08-latin1.yaml", "caf\xe9: " + process_alias("echo x"));
  // A YAML tag on a value makes the file invalid YAML.
  write("09-tag.yaml", "a: !!python/object {}\n");
  write("10-good.yaml", "good: " + process_alias("echo ok"));
  AliasLoadResult r = cfg_.load_aliases();
  ASSERT_THAT(r.errors, SizeIs(8));
  EXPECT_EQ(r.errors[0], "01-empty.yaml: top-level value must be a YAML mapping");
  EXPECT_EQ(r.errors[1], "02-comment.yaml: top-level value must be a YAML mapping");
  EXPECT_EQ(r.errors[2], "03-list.yaml: top-level value must be a YAML mapping");
  EXPECT_EQ(r.errors[3], "04-scalar.yaml: top-level value must be a YAML mapping");
  EXPECT_THAT(r.errors[4], StartsWith("06-two-docs.yaml: invalid YAML: "));
  EXPECT_THAT(r.errors[5], StartsWith("07-bad.yaml: invalid YAML: "));
  EXPECT_EQ(r.errors[6], "08-latin1.yaml: cannot read: invalid UTF-8 (byte 0xe9 at offset 3)");
  EXPECT_THAT(r.errors[7], StartsWith("09-tag.yaml: invalid YAML: "));
  EXPECT_THAT(names(*r.table), ElementsAre("good"));
}

TEST_F(Aliases, FilesThatCannotBeReadAreErrorsOfThoseFiles) {
  // A directory named like a YAML file, a symlink to a missing target, and a FIFO each produce a
  // per-file error.
  ASSERT_EQ(::mkdir((dir_ + "/a-dir.yaml").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir_ + "/gone").c_str(), (dir_ + "/b-dangling.yml").c_str()), 0);
  // A FIFO must be refused, not opened and waited on: that would hang the load.
  ASSERT_EQ(::mkfifo((dir_ + "/b-fifo.yaml").c_str(), 0644), 0);
  write("c-good.yaml", "good: " + process_alias("echo ok"));
  AliasLoadResult r = cfg_.load_aliases();
  // Errors follow name order: a-dir, then b-dangling before b-fifo because 'd' < 'f', and c-good
  // loads last.
  EXPECT_THAT(r.errors,
              ElementsAre("a-dir.yaml: cannot read: [Errno 21] Is a directory",
                          "b-dangling.yml: cannot read: [Errno 2] No such file or directory",
                          "b-fifo.yaml: cannot read: not a regular file"));
  EXPECT_THAT(names(*r.table), ElementsAre("good"));
}

TEST_F(Aliases, UnreadableFileDuringReloadKeepsTheServiceRunning) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("a.yaml", "good: " + process_alias("echo ok"));
  write("b.yaml", "other: " + process_alias("echo ok"));
  ASSERT_THAT(cfg_.reload_aliases(), IsEmpty());
  // Mode 0 makes b.yaml unreadable, so the reload fails and must leave 'other' from the first
  // reload in force.
  ASSERT_EQ(::chmod((dir_ + "/b.yaml").c_str(), 0), 0);
  EXPECT_THAT(cfg_.reload_aliases(),
              ElementsAre("b.yaml: cannot read: [Errno 13] Permission denied"));
  EXPECT_TRUE(cfg_.get_alias("other"));
}

TEST_F(Aliases, ChecksEveryAlias) {
  // The file holds non-mapping values, a definition with its own name field, an empty key, a
  // number key, a key repeated within one file, and a definition with no command.
  write("a.yaml",
        "null-alias:\n"
        "text-alias: hello\n"
        "list-alias: [1]\n"
        "renamed: " +
            process_alias("echo r").insert(1, "name: other, ") +
            "\n"
            "'': " +
            process_alias("echo empty") +
            "\n"
            "42: " +
            process_alias("echo number") +
            "\n"
            "twice: " +
            process_alias("echo first") +
            "\n"
            "twice: " +
            process_alias("echo second") +
            "\n"
            "bad: {type: process}\n");
  AliasLoadResult r = cfg_.load_aliases();
  // Four fixed errors plus at least one for 'bad'; the number of errors for 'bad' is left open.
  ASSERT_GE(r.errors.size(), 5u);
  EXPECT_EQ(r.errors[0], "a.yaml: alias 'null-alias' must be a mapping");
  EXPECT_EQ(r.errors[1], "a.yaml: alias 'text-alias' must be a mapping");
  EXPECT_EQ(r.errors[2], "a.yaml: alias 'list-alias' must be a mapping");
  // The empty key gives no usable name, so this alias is rejected.
  EXPECT_EQ(r.errors[3], "a.yaml: alias '': missing mandatory field 'name'");
  for (size_t i = 4; i < r.errors.size(); ++i) {
    EXPECT_THAT(r.errors[i], StartsWith("a.yaml: alias 'bad': "));
  }
  // A key repeated within one file is not reported. It keeps the position of its first occurrence
  // and takes the later value ("echo second"). The inner name 'other' is replaced by the key
  // 'renamed'.
  EXPECT_THAT(names(*r.table), ElementsAre("renamed", "42", "twice"));
  EXPECT_EQ(*r.table->find("renamed")->as_map().find("name"), Value("renamed"));
  EXPECT_EQ(*r.table->find("twice")->as_map().find("command"), Value("echo second"));
  // A number key is no text key.
  EXPECT_TRUE(r.table->find(Value(42)));
  cfg_.apply_aliases(r.table);
  // get_alias looks names up as text, so the number key 42 cannot be reached through it.
  EXPECT_FALSE(cfg_.get_alias("42"));
  EXPECT_TRUE(cfg_.get_alias("twice"));
}

// Across files the first definition that is accepted owns a name. A definition that is rejected
// claims nothing, so b.yaml's 'broken' is accepted even though a.yml defines 'broken' first.
TEST_F(Aliases, FirstAcceptedDefinitionOwnsTheName) {
  write("a.yml", "dup: " + process_alias("echo a") + "\nbroken: {type: process}\n");
  write("b.yaml", "dup: " + process_alias("echo b") + "\nbroken: " + process_alias("echo ok"));
  AliasLoadResult r = cfg_.load_aliases();
  ASSERT_FALSE(r.errors.empty());
  // Every error except the last comes from a.yml's 'broken'; the last reports the duplicate 'dup'
  // in b.yaml.
  for (size_t i = 0; i + 1 < r.errors.size(); ++i) {
    EXPECT_THAT(r.errors[i], StartsWith("a.yml: alias 'broken': "));
  }
  EXPECT_EQ(r.errors.back(), "b.yaml: duplicate alias name 'dup' (first defined in a.yml)");
  // 'broken' comes after 'dup' because its accepted definition is in the later file.
  EXPECT_THAT(names(*r.table), ElementsAre("dup", "broken"));
  EXPECT_EQ(*r.table->find("dup")->as_map().find("command"), Value("echo a"));
  EXPECT_EQ(*r.table->find("broken")->as_map().find("command"), Value("echo ok"));
}

// The messages of the "unknown key" warnings among everything logged.
std::vector<std::string> unknown_key_warnings(const log::CaptureLog& capture) {
  std::vector<std::string> out;
  for (const std::string& m : capture.messages(log::Level::Warning)) {
    if (m.rfind("Unknown key ", 0) == 0) out.push_back(m);
  }
  return out;
}

// Keys the schema does not know give warnings, with a suggestion when the key is close to a known
// one. An alias with an unknown key still loads; 'broken' fails only because its misspelled
// 'comand' leaves it with no command.
TEST_F(Aliases, WarnsOfKeysTheSchemaDoesNotKnowAndLoadsAsBefore) {
  std::string greet = process_alias("echo {shell_quote(name)}");
  // The misspelled 'validatr' is nested inside a parameter definition, so the check also reaches
  // nested keys.
  greet.insert(1, "parameters: {name: {validatr: '^[a-z]+$'}}, ");
  write("greet.yaml", "greet: " + greet +
                          "\nother: " + process_alias("echo o").insert(1, "colour: red, ") +
                          "\nbroken: {type: process, mode: inline, comand: echo}\n");
  const std::vector<std::string> expected = {
      "Unknown key 'validatr' in alias 'greet' (greet.yaml); did you mean 'validator'?",
      "Unknown key 'colour' in alias 'other' (greet.yaml)",
      "Unknown key 'comand' in alias 'broken' (greet.yaml); did you mean 'command'?",
  };
  // Created before the load so that it records the load's warnings.
  log::CaptureLog capture;
  AliasLoadResult r = cfg_.load_aliases();
  EXPECT_THAT(unknown_key_warnings(capture), ElementsAreArray(expected));
  // The keys are still ignored: only the alias that lacks its command fails.
  EXPECT_THAT(names(*r.table), ElementsAre("greet", "other"));
  ASSERT_THAT(r.errors, Not(IsEmpty()));
  for (const std::string& e : r.errors) EXPECT_THAT(e, StartsWith("greet.yaml: alias 'broken': "));
  // The suggestion is only a hint: 'validatr' is not stored as 'validator'.
  EXPECT_FALSE(r.table->find("greet")->find("parameters")->find("name")->find("validator"));

  // Reloads (SIGHUP, the watcher) read the files through the same load.
  write("greet.yaml", "greet: " + greet + "\n");
  capture.clear();
  ASSERT_THAT(cfg_.reload_aliases(), IsEmpty());
  EXPECT_THAT(unknown_key_warnings(capture), ElementsAreArray({expected[0]}));
}

// The messages of the warnings about "%sharedDir" among everything logged.
std::vector<std::string> shared_dir_warnings(const log::CaptureLog& capture) {
  std::vector<std::string> out;
  for (const std::string& m : capture.messages(log::Level::Warning)) {
    if (m.find("%sharedDir") != std::string::npos) out.push_back(m);
  }
  return out;
}

// "%sharedDir" is replaced only in a run that has a run directory, and
// never in a container's command; wherever it would stay as written the
// load says so, and the alias loads all the same.
TEST_F(Aliases, WarnsWhereSharedDirWouldStayAsWritten) {
  const std::string no_run_dir =
      "stays as written, since the alias gets no run directory (a 'files' entry or a file "
      "output gives it one)";
  const std::string file_output = "output: {single_value: {source: out.txt, content-type: x}}";
  // One case: an alias definition and the exact %sharedDir warnings its load must log, in order.
  struct Row {
    const char* name;
    std::string alias;  // the definition, in YAML flow form
    std::vector<std::string> warnings;
  };
  // A 'files' entry or a file output gives a process alias a run directory and silences its
  // warning. Special output sources such as %stdOut do not. A container's command is always warned
  // about, even when it has volumes, and its environment never is.
  const Row rows[] = {
      {"process command, no run directory",
       process_alias("mkdir -p %sharedDir/s"),
       {"Alias 'a' (a.yaml): %sharedDir in its command " + no_run_dir}},
      {"process environment value, no run directory",
       process_alias("echo $OUT").insert(1, "environment: {KEEP: x, OUT: '%sharedDir/o'}, "),
       {"Alias 'a' (a.yaml): %sharedDir in environment variable 'OUT' " + no_run_dir}},
      {"command and environment, no run directory",
       process_alias("cat %sharedDir/x").insert(1, "environment: {A: '%sharedDir', B: 2}, "),
       {"Alias 'a' (a.yaml): %sharedDir in its command " + no_run_dir,
        "Alias 'a' (a.yaml): %sharedDir in environment variable 'A' " + no_run_dir}},
      {"process alias with files",
       process_alias("cat %sharedDir/in")
           .insert(1,
                   "environment: {IN: '%sharedDir/in'}, "
                   "files: [{location: in, content: x}], "),
       {}},
      {"process alias with a file output",
       "{type: process, mode: inline, command: 'date > %sharedDir/out.txt', "
       "environment: {D: '%sharedDir'}, " +
           file_output + "}",
       {}},
      {"output sources that are all special",
       "{type: process, mode: inline, command: 'ls %sharedDir', output: {multiple_values: "
       "[{parameter_name: o, source: '%stdOut'}, {parameter_name: c, source: '%exitCode'}]}}",
       {"Alias 'a' (a.yaml): %sharedDir in its command " + no_run_dir}},
      {"container command, no run directory",
       container_alias("busybox", "command: 'ls %sharedDir'"),
       {"Alias 'a' (a.yaml): %sharedDir in its command stays as written, since a container's "
        "command is never given the run directory (bind files in through 'volumes' instead)"}},
      {"container command, with a run directory",
       container_alias("busybox",
                       "command: 'ls %sharedDir', volumes: [{source: d/, location: /d/}]"),
       {"Alias 'a' (a.yaml): %sharedDir in its command stays as written, since a container's "
        "command is never given the run directory (bind files in through 'volumes' instead)"}},
      {"container environment", container_alias("busybox", "environment: {D: '%sharedDir'}"), {}},
      {"no %sharedDir anywhere",
       process_alias("echo shared").insert(1, "environment: {S: '%shared'}, "),
       {}},
  };
  // Each case rewrites the single file and uses a fresh capture, so warnings from earlier cases
  // cannot leak into later ones.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write("a.yaml", "a: " + row.alias + "\n");
    log::CaptureLog capture;
    AliasLoadResult r = cfg_.load_aliases();
    EXPECT_THAT(r.errors, IsEmpty());
    EXPECT_THAT(names(*r.table), ElementsAre("a"));
    EXPECT_THAT(shared_dir_warnings(capture), ElementsAreArray(row.warnings));
  }
}

TEST_F(Aliases, MaxTimeoutZeroMeansNoLimit) {
  // The alias asks for timeout 100.
  write("a.yaml", "slow: " + process_alias("sleep 1").insert(1, "timeout: 100, "));
  // 0 means no limit, and a maximum of 100 accepts a timeout of 100, so the bound is inclusive.
  for (const char* max : {"0", "100"}) {
    SCOPED_TRACE(max);
    use_settings({{"MaxTimeout", max}});
    EXPECT_THAT(cfg_.load_aliases().errors, IsEmpty());
  }
  use_settings({{"MaxTimeout", "50"}});
  // With a maximum of 50 the only alias is rejected, so the table is empty and the error names the
  // limit.
  AliasLoadResult r = cfg_.load_aliases();
  ASSERT_THAT(r.errors, SizeIs(1));
  EXPECT_THAT(r.errors[0], AllOf(StartsWith("a.yaml: alias 'slow': "), HasSubstr("50")));
  EXPECT_TRUE(r.table->empty());
}

TEST_F(Aliases, ExternalDirIsRequiredInAContainerForSharedDirVolumes) {
  // 'bound' has a volume with content and a location but no source; the expected error treats this
  // as a SharedDir-relative volume.
  write("a.yaml", "plain: " + container_alias("busybox") + "\nbound: " +
                      container_alias("busybox", "volumes: [{location: /in.txt, content: hi}]"));
  const std::string required =
      "ExternalDir is required: Qorin is running in a container and at least one alias mounts a "
      "SharedDir-relative volume, but ExternalDir is not set";
  struct Row {
    const char* container;
    const char* external_dir;
    std::vector<std::string> errors;
  };
  // "true" and "1" mean running in a container, while "false" and "" do not. Setting ExternalDir
  // clears the error.
  const Row rows[] = {
      {"true", "", {required}}, {"1", "", {required}}, {"true", "/host/shared", {}},
      {"false", "", {}},        {"", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.container) + "/" + row.external_dir);
    use_settings({{"Container", row.container}, {"ExternalDir", row.external_dir}});
    AliasLoadResult r = cfg_.load_aliases();
    EXPECT_EQ(r.errors, row.errors);
    // The ExternalDir error does not drop aliases: both are still in the loaded table.
    EXPECT_THAT(names(*r.table), ElementsAre("plain", "bound"));
  }
  // Detection when Container is not set: the variable `container` says yes.
  env_.set("container", "");
  // Leaving out the Container override lets detection decide.
  const CliOverrides detect = {{"AliasDir", dir_}};
  cfg_.load(tmp_.sub("absent.conf"), &detect);
  EXPECT_THAT(cfg_.load_aliases().errors, ElementsAre(required));
}

// A load alone changes nothing in force; only apply_aliases installs the table.
TEST_F(Aliases, LoadingNeverTouchesTheTableInForce) {
  write("a.yaml", "a: " + process_alias("echo 1"));
  EXPECT_FALSE(cfg_.get_alias("a"));
  AliasLoadResult r = cfg_.load_aliases();
  EXPECT_FALSE(cfg_.get_alias("a"));
  EXPECT_TRUE(cfg_.get_all_aliases().empty());
  cfg_.apply_aliases(r.table);
  std::shared_ptr<const Value> held = cfg_.get_alias("a");
  ASSERT_TRUE(held);
  // get_alias returns a pointer into the installed table itself, and lookups are case-sensitive,
  // so "A" is not found.
  EXPECT_EQ(held.get(), r.table->find("a"));  // the table itself, no copy
  EXPECT_FALSE(cfg_.get_alias("A"));
  EXPECT_EQ(cfg_.alias_table(), r.table);

  // A held definition outlives the table it came from.
  write("a.yaml", "b: " + process_alias("echo 2"));
  // Dropping r leaves Config as the only owner of the first table, so the reload must free it;
  // held must still point to a live definition.
  r = AliasLoadResult{};
  ASSERT_THAT(cfg_.reload_aliases(), IsEmpty());
  EXPECT_FALSE(cfg_.get_alias("a"));
  EXPECT_EQ(*held->as_map().find("command"), Value("echo 1"));
  std::vector<std::shared_ptr<const Value>> all = cfg_.get_all_aliases();
  ASSERT_THAT(all, SizeIs(1));
  EXPECT_EQ(*all[0]->as_map().find("name"), Value("b"));

  // Applying nullptr clears the table in force.
  cfg_.apply_aliases(nullptr);
  EXPECT_TRUE(cfg_.get_all_aliases().empty());
}

TEST_F(Aliases, ReloadKeepsTheOldTableOnALoadError) {
  write("a.yaml", "a: " + process_alias("echo 1"));
  ASSERT_THAT(cfg_.reload_aliases(), IsEmpty());
  write("b.yaml", "b: {type: process}\n");
  // a.yaml on its own is valid, but the error in b.yaml makes the whole reload fail, so neither
  // the new 'a' nor 'c' takes effect.
  write("a.yaml", "a: " + process_alias("echo 2") + "\nc: " + process_alias("echo 3"));
  std::vector<std::string> errors = cfg_.reload_aliases();
  ASSERT_FALSE(errors.empty());
  for (const std::string& e : errors) EXPECT_THAT(e, StartsWith("b.yaml: alias 'b': "));
  EXPECT_EQ(*cfg_.get_alias("a")->as_map().find("command"), Value("echo 1"));
  EXPECT_FALSE(cfg_.get_alias("c"));
}

// With PrefetchImage set to on-config-change, a reload pulls container images, and a failed pull
// is a reload error that keeps the old table.
TEST_F(Aliases, ReloadPullsChangedImagesAndKeepsTheOldTableWhenAPullBlocks) {
  FakeEngine& engine = FakeEngineEnvironment::engine();
  use_settings({{"PrefetchImage", "on-config-change"}});
  write("a.yaml", "p: " + process_alias("echo 1"));
  ASSERT_THAT(cfg_.reload_aliases(), IsEmpty());

  // The process alias needs no image, so the count so far is the baseline.
  const size_t pulls_before = engine.count("POST", "/v1.41/images/create");
  write("a.yaml", "p: " + process_alias("echo 1") + "\nc: " + container_alias("broken:1"));
  std::vector<std::string> errors = cfg_.reload_aliases();
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0], AllOf(HasSubstr("'broken:1'"), HasSubstr("registry refused")));
  EXPECT_FALSE(cfg_.get_alias("c"));
  EXPECT_TRUE(cfg_.get_alias("p"));

  write("a.yaml", "p: " + process_alias("echo 1") + "\nc: " + container_alias("fine:1"));
  EXPECT_THAT(cfg_.reload_aliases(), IsEmpty());
  EXPECT_TRUE(cfg_.get_alias("c"));
  // Two pulls: the failed one for 'broken:1' and the successful one for 'fine:1'; a failed request
  // is counted too.
  EXPECT_EQ(engine.count("POST", "/v1.41/images/create"), pulls_before + 2);
}

// Readers on several threads always find one whole table while reloads and
// applies replace it from other threads.
TEST_F(Aliases, ReadersSeeWholeTablesWhileReloadsRun) {
  // Two directories hold 20 aliases each. They differ only in the command ("echo v0" or "echo
  // v1"), so a table mixing both would show up.
  constexpr int ALIASES = 20;
  TempDir dirs("qorin-config-stress");
  std::string dir_of[2];
  for (int v = 0; v < 2; ++v) {
    dir_of[v] = dirs.sub(v == 0 ? "A" : "B");
    ASSERT_EQ(::mkdir(dir_of[v].c_str(), 0755), 0);
    std::string text;
    for (int i = 0; i < ALIASES; ++i) {
      text += "a" + std::to_string(i) + ": " + process_alias("echo v" + std::to_string(v)) + "\n";
    }
    std::ofstream(dir_of[v] + "/aliases.yaml") << text;
  }
  use_settings({{"AliasDir", dir_of[0]}});
  ASSERT_THAT(cfg_.reload_aliases(), IsEmpty());
  // Taken from table A before the threads start, to check later that it is never changed.
  std::shared_ptr<const Value> held = cfg_.get_alias("a0");

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Each reader expects exactly 20 definitions, all with one command, and 'a7' present; any
    // other result adds to torn.
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::vector<std::shared_ptr<const Value>> all = cfg_.get_all_aliases();
        if (all.size() != ALIASES) {
          ++torn;
          // A table of the wrong size skips the rest of the checks for this pass.
          continue;
        }
        const Value first = *all[0]->as_map().find("command");
        for (const auto& definition : all) {
          if (*definition->as_map().find("command") != first) ++torn;
        }
        // A separate call that may see a newer table, but every table contains a7.
        if (!cfg_.get_alias("a7")) ++torn;
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // The two writers load settings with different AliasDirs and race, so the table in force
    // switches between A and B. Every fourth pass also applies a load result directly.
    writers.emplace_back([&, w] {
      const CliOverrides overrides = {{"AliasDir", dir_of[w]}, {"Container", "false"}};
      for (int i = 0; i < 40; ++i) {
        cfg_.load(tmp_.sub("absent.conf"), &overrides);
        // A failed reload counts as torn.
        if (!cfg_.reload_aliases().empty()) ++torn;
        if (i % 4 == 0) cfg_.apply_aliases(cfg_.load_aliases().table);
      }
    });
  }
  for (auto& t : writers) t.join();
  // Readers stop only after both writers finish, so they run through every replacement.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Makes sure readers completed whole checks, so a torn count of zero means something.
  EXPECT_GT(reads.load(), 0);
  // Later reloads and applies leave the definition held from table A unchanged.
  EXPECT_EQ(*held->as_map().find("command"), Value("echo v0"));
}

}  // namespace
}  // namespace qorin::config
