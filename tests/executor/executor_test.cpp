// The execution engine end to end through execute_alias, and its private
// steps (environment, input files, output files) one by one.
#include "executor/executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "config/config.h"
#include "engine/engine.h"
#include "executor/executor_internal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logger/logger.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/yaml.h"

namespace qorin::executor {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using test_support::entries_in;
using test_support::read_file;
using test_support::write_file;
using test_support::yaml;

// How many members of the group are still running once they have had
// `patience` to end: a killed process closes its descriptors a moment
// before it is a zombie.
size_t live_members_after(pid_t pgid, std::chrono::milliseconds patience) {
  // The deadline is fixed once, before the first count, so the loop polls every 10 ms and stops as
  // soon as the group is empty; a count above zero comes back only once `patience` has fully run
  // out, and it is the last count taken.
  const auto end = std::chrono::steady_clock::now() + patience;
  size_t live = 0;
  while ((live = test_support::live_members_of_group(pgid)) > 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return live;
}

// Settings point into a temporary folder; aliases are written to AliasDir
// and published as a real reload would.
class ExecutorRun : public ::testing::Test {
 protected:
  // Only the alias folder is made here; SharedDir and LogDir are left for the code under test to
  // create, so tests can check what it makes and what it leaves behind.
  void SetUp() override {
    shared_ = tmp_.sub("shared");
    logs_ = tmp_.sub("logs");
    alias_dir_ = tmp_.sub("aliases");
    fs::create_directories(alias_dir_);
    // Settings must be loaded before any alias is written, because loading aliases reads AliasDir
    // from them.
    configure();
    // Preserved streams go to LogDir/<correlation id>, and run directories begin with
    // SharedDir/<correlation id>, so every expectation on "cid-test" depends on this value;
    // TearDown clears it again.
    logger::set_correlation_id("cid-test");
  }
  void TearDown() override { logger::set_correlation_id(std::nullopt); }

  // The named settings file does not exist, so every value comes from defaults plus these
  // overrides. Calling this again reloads the whole configuration, which is how a test changes
  // MaxTimeout part way through.
  void configure(std::optional<std::string> max_timeout = std::nullopt) {
    config::CliOverrides o = {{"SharedDir", shared_}, {"LogDir", logs_}, {"AliasDir", alias_dir_}};
    // MaxTimeout is added only when given; leaving it out keeps the default cap.
    if (max_timeout) o.emplace_back("MaxTimeout", *max_timeout);
    config::config().load(tmp_.sub("absent.conf"), &o);
  }

  // `body` is the alias definition below its name, indented by two spaces.
  void aliases(std::string_view text) {
    // Every call rewrites the same test.yaml, so a later call replaces the aliases of an earlier
    // one instead of adding to them.
    write_file(alias_dir_ + "/test.yaml", text);
    config::AliasLoadResult loaded = config::config().load_aliases();
    // An ASSERT inside a void helper returns only from the helper; the calling test keeps running
    // after a load error, with whatever aliases were published before.
    ASSERT_THAT(loaded.errors, ::testing::IsEmpty());
    config::config().apply_aliases(loaded.table);
  }

  // A process alias `a` with `command` and any further keys.
  void process_alias(std::string_view command, std::string_view extra = "") {
    // The command is pasted unquoted after `command: `, so callers wrap any shell syntax in single
    // quotes to keep it one YAML string. `extra` follows the default single_value output and must
    // be indented two spaces to stay under `a`.
    aliases(std::string("a:\n  type: process\n  mode: inline\n  command: ") + std::string(command) +
            "\n  output:\n    single_value:\n      source: '%stdOut'\n"
            "      content-type: text/plain\n" +
            std::string(extra));
  }

  // A null pointer passes no mapping at all; RefusedParametersGiveTheCheckMessages shows it is
  // treated exactly like an empty mapping.
  ExecutionResult run(const Mapping* params = nullptr) {
    return executor().execute_alias("a", params);
  }

  // Members are initialised in declaration order, so tmp_ exists before SetUp derives the three
  // folders from it.
  TempDir tmp_{"qorin-executor-test"};
  std::string shared_;
  std::string logs_;
  std::string alias_dir_;
};

// ---- Dispatch ---------------------------------------------------------------

TEST_F(ExecutorRun, UnknownAliasIsNotFound) {
  // An alias is defined so the failure comes from the name, not from an empty table; the name
  // holds a quote to show it appears verbatim inside double quotes in the message.
  process_alias("echo hi");
  ExecutionResult r = executor().execute_alias("it's");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Alias \"it's\" not found");
  // Nothing was started, so no process id is reported.
  EXPECT_FALSE(r.pid.has_value());
}

TEST_F(ExecutorRun, RefusedParametersGiveTheCheckMessages) {
  // The validator needs at least one lowercase letter, so a missing x is the only fault in the
  // first two runs.
  process_alias("echo {x}", "  parameters:\n    x:\n      validator: '[a-z]+'\n");
  const Mapping empty;
  // Once with no mapping and once with an empty one; both must give the same single message.
  for (const Mapping* params : {static_cast<const Mapping*>(nullptr), &empty}) {
    ExecutionResult r = run(params);
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.validation_error);
    EXPECT_THAT(r.errors, ElementsAre("Missing required parameter: x"));
    EXPECT_EQ(r.error, "Parameter validation failed: Missing required parameter: x");
  }
  // Two faults at once: y is not declared and "A1" fails the validator. The expected text shows
  // both joined by ", " after the prefix, the unexpected parameter first.
  Mapping bad{{"x", "A1"}, {"y", "1"}};
  ExecutionResult r = run(&bad);
  EXPECT_EQ(r.error,
            "Parameter validation failed: Unexpected parameter: y, Parameter 'x' failed "
            "validation against '[a-z]+'");
}

TEST_F(ExecutorRun, DefaultsFillACopyOfTheCallersMapping) {
  // The validator '[a-z]*' accepts the empty string, yet the output is "dflt": an empty value is
  // replaced by the default rather than passed on.
  process_alias("echo {x}",
                "  parameters:\n    x:\n      validator: '[a-z]*'\n"
                "      default: dflt\n");
  Mapping params{{"x", ""}};
  ExecutionResult r = run(&params);
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.stdout_text, "dflt\n");
  // The caller's mapping keeps its empty value and gains no key, so defaults are applied to a
  // copy.
  EXPECT_EQ(params.find("x")->as_text(), "");
  EXPECT_EQ(params.size(), 1u);
}

TEST_F(ExecutorRun, ContainerAliasesAreHandedToTheContainerRunner) {
  // The alias has an image and no command; the container path fails here before any process
  // exists, so there is an error but no pid, unlike a started process run.
  aliases(
      "c:\n  type: container\n  mode: inline\n  image: busybox\n  output:\n    single_value:\n"
      "      source: '%stdOut'\n      content-type: text/plain\n");
  ExecutionResult r = executor().execute_alias("c");
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.pid.has_value());
  EXPECT_TRUE(r.error.has_value());
}

// ---- Process runs -----------------------------------------------------------

TEST_F(ExecutorRun, ExitStatusAndStreams) {
  struct Row {
    const char* name;
    const char* command;
    int64_t returncode;
    const char* out;
    const char* err;
  };
  // A run killed by signal 9 reports returncode -9; a non-zero exit is still a successful run with
  // its code. The pwd row's expected output is not used, see below.
  const Row rows[] = {
      {"plain", "echo hi", 0, "hi\n", ""},
      {"non-zero is still a success", "'echo out; echo err >&2; exit 3'", 3, "out\n", "err\n"},
      {"signal gives its negative number", "'kill -9 $$'", -9, "", ""},
      {"CR LF and lone CR become LF", "'printf \"a\\r\\nb\\rc\\r\"'", 0, "a\nb\nc\n", ""},
      {"working directory is the service's", "pwd", 0, "", ""},
  };
  // Each row replaces alias `a` and runs it once, so rows do not share state beyond the fixture's
  // folders.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    process_alias(row.command);
    ExecutionResult r = run();
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.returncode, row.returncode);
    ASSERT_TRUE(r.pid.has_value());
    EXPECT_GT(*r.pid, 0);
    // The service's working directory is the test's own, which is not known when the table is
    // built, so the pwd row is compared here.
    if (std::string_view(row.command) == "pwd") {
      EXPECT_EQ(*r.stdout_text, fs::current_path().string() + "\n");
    } else {
      EXPECT_EQ(r.stdout_text, row.out);
    }
    EXPECT_EQ(r.stderr_text, row.err);
    // Every alias from process_alias outputs only %stdOut, so there are no file outputs to report.
    EXPECT_TRUE(r.file_outputs.empty());
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.error.has_value());
  }
}

TEST_F(ExecutorRun, LargeOutputOnBothStreamsNeverBlocks) {
  // 1 MiB on each stream, interleaved: a runner that read one pipe to its end
  // first would deadlock on the other.
  process_alias(
      "'i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr \"\\0\" a; "
      "head -c 65536 /dev/zero | tr \"\\0\" b >&2; i=$((i+1)); done'",
      "  timeout: 20\n");
  // 16 rounds of 65,536 bytes give 1,048,576 bytes, which is 1 << 20, on each stream; the 20 s
  // timeout leaves slow machines room.
  ExecutionResult r = run();
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // Sizes only: every byte of both streams must have arrived, not just what fit in a pipe.
  EXPECT_EQ(r.stdout_text->size(), 1u << 20);
  EXPECT_EQ(r.stderr_text->size(), 1u << 20);
}

TEST_F(ExecutorRun, InvalidUtf8FailsWithPidAndPreservesNothing) {
  // printf writes "ok" and then octal 377, the byte 0xFF, which is not valid UTF-8; standard error
  // stays valid.
  process_alias("'printf \"ok\\377\"; echo fine >&2'", "  preserveStreams: true\n");
  ExecutionResult r = run();
  EXPECT_FALSE(r.success);
  // The process did start, so its pid is still reported although the run failed.
  EXPECT_TRUE(r.pid.has_value());
  EXPECT_THAT(r.error.value_or(""), HasSubstr("UTF-8"));
  EXPECT_FALSE(r.stdout_text.has_value());
  // Even with preserveStreams on, no LogDir/cid-test folder is made, so the decode failure stops
  // preservation as well.
  EXPECT_FALSE(fs::exists(logs_ + "/cid-test"));
}

TEST_F(ExecutorRun, OutputPastItsBoundFailsTheRunAndStopsItsGroup) {
  struct Row {
    const char* name;
    const char* command;
    const char* error;
    const char* preserved;  // the stream file that keeps the first 16 MiB
  };
  // The background jobs would write (or sleep) far beyond the 60 s time
  // limit: the kill at the bound must stop them with the shell, so the run is
  // not timed out. That is the check, not the wall time: a sanitizer build on
  // a busy machine spends a minute on the text it kept after the kill. The one
  // writing a file output closed the shell's streams, so only the kill at the
  // output bound can stop it.
  const Row rows[] = {
      {"standard output", "'(sleep 300 &); head -c 200M /dev/zero | tr \"\\0\" a'",
       "Process standard output is larger than the limit of 16777216 bytes", "stdout.log"},
      {"standard error", "'echo small; head -c 200M /dev/zero | tr \"\\0\" b >&2'",
       "Process standard error is larger than the limit of 16777216 bytes", "stderr.log"},
      {"a file output", "'truncate -s 1G %sharedDir/big.bin'",
       "Output files and folders of the run are larger than the limit of 67108864 bytes (at '",
       nullptr},
      {"files together", "'truncate -s 40M %sharedDir/a.bin %sharedDir/out/b.bin'",
       "Output files and folders of the run are larger than the limit of 67108864 bytes (at '",
       nullptr},
      {"a job still writing a file output",
       "'(yes >%sharedDir/big.bin 2>/dev/null </dev/null &);"
       " until [ \"$(stat -c %s %sharedDir/big.bin)\" -gt 67108864 ]; do sleep 0.05; done'",
       "Output files and folders of the run are larger than the limit of 67108864 bytes (at '",
       nullptr},
  };
  // LogDir is cleared so each row's preserved file is its own and not left from an earlier row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(logs_);
    // The outputs name every file a row writes: a.bin, the out/ folder that holds b.bin, and
    // big.bin.
    process_alias(row.command,
                  "  timeout: 60\n  preserveStreams: true\n"
                  "  output:\n    multiple_values:\n      - {parameter_name: a, source: a.bin}\n"
                  "      - {parameter_name: b, source: out/}\n"
                  "      - {parameter_name: c, source: big.bin}\n");
    ExecutionResult r = run();
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.pid.has_value());
    // StartsWith, because the file messages go on with the path that crossed the bound.
    EXPECT_THAT(r.error.value_or(""), StartsWith(row.error));
    if (row.preserved != nullptr) {
      // 16 << 20 is 16,777,216 bytes, the bound itself: the preserved stream keeps exactly what
      // was read up to the limit.
      EXPECT_EQ(fs::file_size(logs_ + "/cid-test/" + row.preserved), size_t{16} << 20);
    }
    if (r.pid) {
      // The run's pid is used as a process group id here and below, so kill(-group) reaches every
      // job the shell left running.
      const auto group = static_cast<pid_t>(*r.pid);
      EXPECT_EQ(live_members_after(group, std::chrono::seconds(10)), 0u);
      ::kill(-group, SIGKILL);  // whatever the check found left running
    }
    // The run directory is removed whichever bound was crossed.
    EXPECT_EQ(entries_in(shared_), 0u);
  }
}

TEST_F(ExecutorRun, ARunThatRemovesItsRunDirectoryStillAnswers) {
  // %sharedDir stands for the run directory, so the command deletes it before printing "hi" with
  // no newline.
  process_alias("'rm -rf %sharedDir; printf hi'",
                "  files:\n    - {location: in.txt, content: x}\n"
                "  output:\n    multiple_values:\n      - {parameter_name: a, source: '%stdOut'}\n"
                "      - {parameter_name: b, source: in.txt}\n"
                "      - {parameter_name: c, source: out/}\n");
  ExecutionResult r = run();
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.stdout_text, "hi");
  // in.txt held "x" before the run; once removed it reads as empty text instead of failing the
  // run, and so does the out/ folder.
  EXPECT_EQ(*r.file_output("in.txt"), "");
  EXPECT_EQ(*r.file_output("out/"), "");
  EXPECT_EQ(entries_in(shared_), 0u);
}

TEST_F(ExecutorRun, StreamsArePreservedIntoLogDir) {
  process_alias("'echo out; echo err >&2'", "  preserveStreams: true\n");
  ExecutionResult r = run();
  ASSERT_TRUE(r.success);
  // Preserved streams go to LogDir/<correlation id>/stdout.log and stderr.log, holding the raw
  // text.
  EXPECT_EQ(read_file(logs_ + "/cid-test/stdout.log"), "out\n");
  EXPECT_EQ(read_file(logs_ + "/cid-test/stderr.log"), "err\n");
}

TEST_F(ExecutorRun, TimeLimitKillsTheWholeGroupWithinTheBound) {
  // The background job keeps standard output open after the shell exits.
  process_alias("'sleep 30 & echo started'", "  timeout: 1\n  preserveStreams: true\n");
  const auto start = std::chrono::steady_clock::now();
  ExecutionResult r = run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.returncode.has_value());
  ASSERT_TRUE(r.pid.has_value());
  // The message names the limit in whole seconds, as the alias wrote it.
  EXPECT_EQ(r.error, "Command timed out after 1 seconds");
  // A timed-out run returns no stream text, although what was read is preserved below.
  EXPECT_FALSE(r.stdout_text.has_value());
  EXPECT_GE(took, std::chrono::seconds(1));
  // The upper bound is 1 s + 2 s + 1.5 s = 4.5 s, far below the 30 s the background sleep would
  // keep standard output open, so only killing the group can end the run in time.
  EXPECT_LT(took, std::chrono::seconds(1) + std::chrono::milliseconds(2000) +
                      std::chrono::milliseconds(1500));
  // Nothing of the group is left running, and what was read went to
  // preservation.
  EXPECT_EQ(live_members_after(static_cast<pid_t>(*r.pid), std::chrono::seconds(1)), 0u);
  // "started" was read before the kill and is kept in the preserved file though stdout_text is
  // empty.
  EXPECT_EQ(read_file(logs_ + "/cid-test/stdout.log"), "started\n");
}

TEST_F(ExecutorRun, MaxTimeoutCapsTheLimitAndZeroMeansNoCap) {
  aliases(
      "a:\n  type: process\n  mode: inline\n  command: echo\n  output:\n    single_value:\n"
      "      source: '%stdOut'\n      content-type: text/plain\n"
      "t:\n  type: process\n  mode: inline\n  command: echo\n  timeout: 100\n  output:\n"
      "    single_value:\n      source: '%stdOut'\n      content-type: text/plain\n");
  // The definitions are taken as loaded, so _resolve_timeout sees the same values a run would.
  const Value plain = *config::config().get_alias("a");
  const Value hundred = *config::config().get_alias("t");
  // No timeout key gives the default of 60; a value of 0 or an empty value gives the same.
  EXPECT_EQ(_resolve_timeout(plain), 60);
  EXPECT_EQ(_resolve_timeout(yaml("timeout: 0")), 60);
  EXPECT_EQ(_resolve_timeout(yaml("timeout:")), 60);
  // A boolean true counts as 1 second.
  EXPECT_EQ(_resolve_timeout(yaml("timeout: true")), 1);
  EXPECT_EQ(_resolve_timeout(hundred), 100);
  // A cap of 30 lowers both the default 60 and the explicit 100 to 30.
  configure("30");
  EXPECT_EQ(_resolve_timeout(plain), 30);
  EXPECT_EQ(_resolve_timeout(hundred), 30);
  configure("0");
  // A cap of "0" means no cap, so the explicit 100 stands again.
  EXPECT_EQ(_resolve_timeout(hundred), 100);

  // With a cap of 1 a 5 s sleep really times out, and the message reports the capped 1 second.
  configure("1");
  process_alias("'sleep 5'");
  ExecutionResult r = run();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.error, "Command timed out after 1 seconds");
}

TEST_F(ExecutorRun, UnknownUserFailsBeforeStartAndRemovesTheRunDir) {
  // The input file makes a run directory exist before the user lookup fails, so its removal is
  // what the last check sees.
  process_alias("'echo never > /dev/null'",
                "  user: qorin-no-such-user\n  files:\n    - location: in.txt\n"
                "      content: x\n");
  ExecutionResult r = run();
  EXPECT_FALSE(r.success);
  // The lookup fails before any process is made, so there is no pid.
  EXPECT_FALSE(r.pid.has_value());
  EXPECT_EQ(r.error, "Unknown user: 'qorin-no-such-user'");
  EXPECT_EQ(entries_in(shared_), 0u);
}

TEST_F(ExecutorRun, EmptyUserRunsAsTheServiceAccount) {
  // An empty user means no switch: `id -u` prints the test's own effective user id.
  process_alias("'id -u'", "  user: ''\n");
  ExecutionResult r = run();
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.stdout_text, std::to_string(::geteuid()) + "\n");
}

TEST_F(ExecutorRun, AnotherUserOwnsTheRunDirectoryAndWritesItsOutputs) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  // The account must be able to reach SharedDir.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  // The command prints its user and group ids, reads the input file and writes one output file and
  // one file in a folder output.
  process_alias(
      "'id -u; id -g; cat %sharedDir/conf/in.txt; echo made > %sharedDir/out/r.txt; "
      "echo deep > %sharedDir/dir/x.txt'",
      "  user: nobody\n  files:\n    - location: conf/in.txt\n      content: secret-ish\n"
      "  output:\n    multiple_values:\n      - parameter_name: a\n        source: out/r.txt\n"
      "      - parameter_name: b\n        source: dir/\n");
  ExecutionResult r = run();
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.returncode, 0) << *r.stderr_text;
  // The input file's content has no newline, so the output ends directly after it.
  EXPECT_EQ(r.stdout_text, "65534\n65534\nsecret-ish");
  EXPECT_EQ(*r.file_output("out/r.txt"), "made\n");
  // dir/ holds x.txt, so its archive is not empty.
  EXPECT_FALSE(r.file_output("dir/")->empty());
  EXPECT_EQ(entries_in(shared_), 0u);
}

TEST_F(ExecutorRun, SharedDirStaysLiteralWithoutARunDirectory) {
  // No files and no file outputs, so no run directory is made and %sharedDir is left as written.
  process_alias("'echo %sharedDir'");
  ExecutionResult r = run();
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, "%sharedDir\n");
  EXPECT_TRUE(r.file_outputs.empty());
  EXPECT_TRUE(fs::is_directory(shared_));  // made even without a run directory
}

TEST_F(ExecutorRun, ServiceSecretsNeverReachTheCommand) {
  ::setenv("QORIN_LOGS_API_KEY", "logs-secret", 1);
  ::setenv("QORIN_HEALTH_API_KEY", "health-secret", 1);
  ::setenv("QORIN_EXECUTOR_TEST_VISIBLE", "seen", 1);
  // The first run has no environment key and inherits the service's environment; the second builds
  // one from the alias. Both must show the ordinary variable and neither secret.
  const char* command = "env";
  process_alias(command);
  // Alias `a` is redefined before the second run, so each result belongs to its own definition.
  ExecutionResult inherited = run();
  process_alias(command,
                "  environment:\n    EXTRA: '{x}-%sharedDir'\n"
                "  parameters:\n    x:\n      validator: '[a-z]+'\n");
  Mapping params{{"x", "val"}};
  // The variables are removed before any ASSERT can return early, so a failure here does not leave
  // them set for later tests.
  ExecutionResult built = run(&params);
  ::unsetenv("QORIN_LOGS_API_KEY");
  ::unsetenv("QORIN_HEALTH_API_KEY");
  ::unsetenv("QORIN_EXECUTOR_TEST_VISIBLE");
  for (const ExecutionResult* r : {&inherited, &built}) {
    ASSERT_TRUE(r->success) << r->error.value_or("");
    EXPECT_THAT(*r->stdout_text, HasSubstr("QORIN_EXECUTOR_TEST_VISIBLE=seen\n"));
    EXPECT_THAT(*r->stdout_text, Not(HasSubstr("secret")));
    EXPECT_THAT(*r->stdout_text, Not(HasSubstr("QORIN_LOGS_API_KEY")));
  }
  // The parameter is substituted but %sharedDir stays literal, as this alias has no files and so
  // no run directory.
  EXPECT_THAT(*built.stdout_text, HasSubstr("EXTRA=val-%sharedDir\n"));
}

TEST_F(ExecutorRun, ANulByteInTheCommandOrEnvironmentFailsInsteadOfCuttingItShort) {
  // A C string ends at the first NUL: passed on, "echo {x} tail" would run as
  // "echo a" and lose the rest of the line.
  struct Row {
    const char* name;
    const char* command;
    const char* extra;
  };
  const Row rows[] = {
      {"command", "'echo {x} tail'", ""},
      {"environment value", "'echo $V'", "  environment:\n    V: '{x}-tail'\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // '(?s).*' accepts any text, so the NUL value gets past validation and reaches the command
    // builder.
    process_alias(row.command,
                  std::string(row.extra) + "  parameters:\n    x:\n      validator: '(?s).*'\n");
    // The length is given, so the string keeps all three bytes; a plain literal would end at "a".
    Mapping params{{"x", std::string("a\0b", 3)}};
    ExecutionResult r = run(&params);
    EXPECT_FALSE(r.success);
    // The run is refused before a process is made, so there is no pid.
    EXPECT_FALSE(r.pid.has_value());
    EXPECT_EQ(r.error, "embedded null byte");
  }
}

TEST_F(ExecutorRun, InputFilesAndOutputFilesRoundTrip) {
  // The command copies the input file to a file output and writes a CR LF file.
  process_alias(
      "'cat %sharedDir/conf/{name}.ini > %sharedDir/out/{name}.txt; "
      "printf \"x\\r\\ny\" > %sharedDir/crlf.txt'",
      "  parameters:\n    name:\n      validator: '[a-z0-9]+'\n"
      "  files:\n    - location: conf/{name}.ini\n      content: 'dir=%sharedDir'\n"
      "  output:\n    multiple_values:\n"
      "      - {parameter_name: a, source: 'out/{name}.txt'}\n"
      "      - {parameter_name: b, source: 'crlf.txt'}\n"
      "      - {parameter_name: c, source: 'never.txt'}\n"
      "      - {parameter_name: d, source: '%stdOut'}\n"
      "      - {parameter_name: e, source: '%other'}\n"
      "      - {parameter_name: f, source: 'empty/'}\n");
  Mapping params{{"name", "r1"}};
  // The parameter fills the input file's location and the output sources alike, so "r1" names both
  // files.
  ExecutionResult r = run(&params);
  ASSERT_TRUE(r.success) << r.error.value_or("");
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.file_outputs) keys.push_back(key);
  // Keys keep the sources as written, placeholders included, in declaration order; the %stdOut
  // source adds no key.
  EXPECT_THAT(keys, ElementsAre("out/{name}.txt", "crlf.txt", "never.txt", "%other", "empty/"));
  // The input file's %sharedDir became the run directory's path, which starts with SharedDir and
  // the correlation id.
  EXPECT_THAT(*r.file_output("out/{name}.txt"), StartsWith("dir=" + shared_ + "/cid-test"));
  // A file output has its CR LF turned into LF.
  EXPECT_EQ(*r.file_output("crlf.txt"), "x\ny");
  EXPECT_EQ(*r.file_output("never.txt"), "");
  // %other is not a stream, so it is read as a file name; no such file exists in the run
  // directory, so it is empty.
  EXPECT_EQ(*r.file_output("%other"), "");
  // An empty folder, made before the run: an archive without entries.
  EXPECT_EQ(*r.file_output("empty/"), "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(entries_in(shared_), 0u);
}

TEST_F(ExecutorRun, SymlinkOutOfTheRunDirectoryFailsTheRun) {
  write_file(tmp_.sub("outside.txt"), "private");
  // The link is made by the command inside its own run directory and points to a file in the
  // temporary folder outside it.
  process_alias("'ln -s " + tmp_.sub("outside.txt") + " %sharedDir/leak.txt'",
                "  output:\n    single_value:\n      source: leak.txt\n"
                "      content-type: text/plain\n");
  ExecutionResult r = run();
  EXPECT_FALSE(r.success);
  // The check happens while collecting outputs after the process ran, so the pid is set while the
  // run fails.
  EXPECT_TRUE(r.pid.has_value());
  EXPECT_THAT(r.error.value_or(""), HasSubstr("outside the run directory"));
  EXPECT_EQ(entries_in(shared_), 0u);
}

TEST_F(ExecutorRun, RefusedLocationWritesNothing) {
  // One location climbs out with "..", the other is absolute outside; the first file `x` is valid
  // and is written before `{p}` is refused.
  for (const char* location : {"../escape.txt", "/tmp/qorin-executor-escape.txt"}) {
    SCOPED_TRACE(location);
    process_alias("'echo never'", std::string("  files:\n    - location: x\n      content: a\n") +
                                      "    - location: '{p}'\n      content: b\n"
                                      "  parameters:\n    p:\n      validator: '.*'\n");
    Mapping params{{"p", location}};
    log::CaptureLog log;
    ExecutionResult r = run(&params);
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.pid.has_value());
    EXPECT_THAT(r.error.value_or(""), HasSubstr("outside the run directory"));
    // The refusal is also logged with this prefix.
    EXPECT_THAT(log.messages(), ::testing::Contains(StartsWith("Process execution error: ")));
    EXPECT_FALSE(fs::exists(shared_ + "/escape.txt"));
    EXPECT_FALSE(fs::exists("/tmp/qorin-executor-escape.txt"));
    // The partly filled run directory is removed too.
    EXPECT_EQ(entries_in(shared_), 0u);
  }
}

TEST_F(ExecutorRun, ConcurrentRunsSeeNoForeignDescriptors) {
  // Each run lists the descriptors its own child has open.
  process_alias("'ls /proc/self/fd'");
  std::vector<std::thread> threads;
  std::vector<ExecutionResult> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own slot of `results`, so the vector needs no lock; ten runs per
    // thread make overlapping runs likely.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) results[i] = run();
    });
  }
  for (auto& t : threads) t.join();
  for (const ExecutionResult& r : results) {
    ASSERT_TRUE(r.success) << r.error.value_or("");
    // ls's own directory descriptor is 3; nothing of the service or of the
    // other runs is there.
    EXPECT_EQ(r.stdout_text, "0\n1\n2\n3\n");
  }
}

TEST_F(ExecutorRun, ManyRunsLeaveNothingBehind) {
  process_alias("'cat %sharedDir/in.txt'", "  files:\n    - location: in.txt\n      content: hi\n");
  run();  // first-use allocations out of the way
  // The baseline is taken after the first run so lasting first-use allocations are not counted as
  // leaks.
  const size_t fds_before = test_support::open_descriptors();
  for (int i = 0; i < 200; ++i) {
    ExecutionResult r = run();
    ASSERT_TRUE(r.success) << r.error.value_or("");
    ASSERT_EQ(r.stdout_text, "hi");
  }
  // 200 runs later the count is the same: no pipe or file handle is left open.
  EXPECT_EQ(test_support::open_descriptors(), fds_before);
  EXPECT_EQ(entries_in(shared_), 0u);
  // Every child was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // waitpid(-1, WNOHANG) gives -1 with ECHILD only when the process has no child at all, running
  // or zombie.
  EXPECT_EQ(errno, ECHILD);
}

// Every carriage return becomes a line feed, and one that a line feed
// follows takes it along; the text between moves as a whole.
TEST(UnifyLineEnds, CarriageReturnsBecomeLineFeeds) {
  struct Row {
    std::string in, out;
  };
  // "\n\r" gives two line feeds because the CR after the LF stands alone; in "\r\r\n" the first CR
  // is alone and the second takes the LF with it. The last row moves 200,002 characters.
  const Row rows[] = {
      {"", ""},
      {"plain\ntext", "plain\ntext"},
      {"\r", "\n"},
      {"\r\n", "\n"},
      {"\n\r", "\n\n"},
      {"\r\r\n", "\n\n"},
      {"\r\n\r\n", "\n\n"},
      {"a\r\nb\rc\r", "a\nb\nc\n"},
      {"one\r\ntwo\rthree", "one\ntwo\nthree"},
      {std::string(100000, 'x') + "\r\n" + std::string(100000, 'y'),
       std::string(100000, 'x') + "\n" + std::string(100000, 'y')},
  };
  // Only the first 20 characters are printed on failure, so the long row does not flood the
  // output.
  for (const Row& row : rows)
    EXPECT_EQ(_unify_line_ends(row.in), row.out) << testing::PrintToString(row.in.substr(0, 20));
}

// ---- Environment and input files ------------------------------------------

TEST(EnvValue, TemplateTextOfEachKind) {
  // Plain scalars are read by their YAML type: yes and off as booleans, 010 as octal 8, 0x1F as
  // hex 31, 1_000 with its underscore dropped; 'yes' in quotes stays text.
  Value values = yaml(
      "bool_yes: yes\nquoted_yes: 'yes'\nflag_off: off\nreal: 1.10\noctal: 010\nhex: 0x1F\n"
      "under: 1_000\nneg: -5\nnothing:\ntilde: ~\nlist: [1, a, 'it''s']\nsmall: 0.00001\n"
      "big: 1.0e+16\nhundred: 100.0\n");
  // Null prints as "None"; a list prints its strings in single quotes, or in double quotes when
  // they hold one; 1.10 drops its trailing zero, 100.0 keeps ".0", and very small or large numbers
  // take exponent form.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bool_yes", "true"},
      {"quoted_yes", "yes"},
      {"flag_off", "false"},
      {"real", "1.1"},
      {"octal", "8"},
      {"hex", "31"},
      {"under", "1000"},
      {"neg", "-5"},
      {"nothing", "None"},
      {"tilde", "None"},
      {"list", "[1, 'a', \"it's\"]"},
      {"small", "1e-05"},
      {"big", "1e+16"},
      {"hundred", "100.0"},
  };
  // Each key is looked up in the parsed map, so a missing key fails this row only.
  for (const auto& [key, text] : expected) {
    SCOPED_TRACE(key);
    const Value* v = values.as_map().find(std::string_view(key));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(_env_value(*v), text);
  }
}

TEST(BuildEnv, NoneWithoutVariablesElseTheServicesWithTheAliasOnTop) {
  const Mapping params{{"dir", "x"}};
  // No environment key, an empty map and a null value all give nullopt: the command inherits the
  // environment as it is.
  EXPECT_FALSE(_build_env(yaml("type: process"), params, "/run/d").has_value());
  EXPECT_FALSE(_build_env(yaml("environment: {}"), params, "/run/d").has_value());
  EXPECT_FALSE(_build_env(yaml("environment:"), params, "/run/d").has_value());

  // PATH replaces the service's own, OUT takes a parameter, TMPD the run directory, and one key
  // reuses a service secret's name.
  const Value alias = yaml(
      "environment:\n  PATH: /only/here\n  OUT: '{dir}/out'\n  TMPD: '%sharedDir/tmp'\n"
      "  QORIN_LOGS_API_KEY: nope\n");
  auto find = [](const Environment& env, std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : env) {
      if (k == name) return v;
    }
    return std::nullopt;
  };
  const std::optional<Environment> with_dir = _build_env(alias, params, "/run/d");
  ASSERT_TRUE(with_dir.has_value());
  EXPECT_EQ(find(*with_dir, "PATH"), "/only/here");
  EXPECT_EQ(find(*with_dir, "OUT"), "x/out");
  EXPECT_EQ(find(*with_dir, "TMPD"), "/run/d/tmp");
  // A name reserved for a service secret is dropped even when the alias sets it.
  EXPECT_EQ(find(*with_dir, "QORIN_LOGS_API_KEY"), std::nullopt);
  // Variables the alias does not name still come from the service's environment.
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(find(*with_dir, "HOME"), home);
  }
  const std::optional<Environment> without = _build_env(alias, params, std::nullopt);
  // With no run directory %sharedDir stays literal, as in the command.
  EXPECT_EQ(find(*without, "TMPD"), "%sharedDir/tmp");
}

class ProcessFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(run_dir_); }
  void create(std::string_view file_yaml, const Mapping& params = {}) {
    // Each call writes one input file into run_dir_; locations and contents are templates over
    // `params`.
    _create_process_file(yaml(file_yaml), params, run_dir_);
  }
  TempDir tmp_{"qorin-executor-files"};
  std::string run_dir_ = tmp_.sub("run");
};

TEST_F(ProcessFile, LocationsAndContents) {
  const Mapping params{{"name", "a"}};
  struct Row {
    const char* file;
    const char* path;
    std::string content;
  };
  // Content 0 and false give empty files while 42 gives "42"; %sharedDir is not expanded in the
  // location but is in the content; CR LF content is written as given.
  const Row rows[] = {
      {"{location: 'conf/{name}.ini', content: 'k={name}'}", "conf/a.ini", "k=a"},
      {"{location: zero.txt, content: 0}", "zero.txt", ""},
      {"{location: false.txt, content: false}", "false.txt", ""},
      {"{location: num.txt, content: 42}", "num.txt", "42"},
      {"{location: none.txt}", "none.txt", ""},
      {"{location: '%sharedDir/lit.txt', content: '%sharedDir'}", "%sharedDir/lit.txt", run_dir_},
      {"{location: crlf.txt, content: \"a\\r\\nb\"}", "crlf.txt", "a\r\nb"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    create(row.file, params);
    EXPECT_EQ(read_file(run_dir_ + "/" + row.path), row.content);
  }
  // Writing the same location twice replaces the first content.
  create("{location: twice.txt, content: first}");
  create("{location: twice.txt, content: second}");
  EXPECT_EQ(read_file(run_dir_ + "/twice.txt"), "second");
}

TEST_F(ProcessFile, RefusedAndFailingLocations) {
  struct Row {
    std::string location;
    const char* error;
  };
  // A location ending in "/" names a folder, and writing it fails with errno 21's text.
  const Row rows[] = {
      {"../up.txt", "Path '../up.txt' lies outside the run directory"},
      {"a/../../up.txt", "Path 'a/../../up.txt' lies outside the run directory"},
      {"/etc/qorin-test.txt", "Path '/etc/qorin-test.txt' lies outside the run directory"},
      {"sub/", "[Errno 21] Is a directory: "},
      // The system would stop at the NUL and write "cut" instead.
      {std::string("cut\0.txt", 8), "embedded null byte"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location);
    const Mapping params{{"p", row.location}};
    // Each location comes in through {p}, so it is checked after substitution, as a client's value
    // would be.
    try {
      create("{location: '{p}', content: x}", params);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith(row.error));
    }
  }
  EXPECT_FALSE(fs::exists(tmp_.sub("up.txt")));
  EXPECT_FALSE(fs::exists("/etc/qorin-test.txt"));
  EXPECT_FALSE(fs::exists(run_dir_ + "/cut"));
  // A link in a folder of the path is not followed, wherever it points.
  fs::create_directories(tmp_.sub("elsewhere"));
  // The link sits inside the run directory but points to a folder outside it; writes through it,
  // one or two levels down, are refused.
  fs::create_symlink(tmp_.sub("elsewhere"), run_dir_ + "/linked");
  EXPECT_THROW(create("{location: linked/x.txt, content: x}"), std::runtime_error);
  EXPECT_THROW(create("{location: linked/sub/x.txt, content: x}"), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(tmp_.sub("elsewhere")));
  // Inside, even through "..", is fine; an absolute path inside too.
  create("{location: 'a/../in.txt', content: x}");
  EXPECT_EQ(read_file(run_dir_ + "/in.txt"), "x");
  // An absolute path under run_dir_ is accepted.
  create("{location: '{p}', content: y}", Mapping{{"p", run_dir_ + "/abs.txt"}});
  EXPECT_EQ(read_file(run_dir_ + "/abs.txt"), "y");
}

// ---- Output files -----------------------------------------------------------

// One central-directory record of an archive, read without libzip.
struct CentralEntry {
  std::string name;
  // The general-purpose flag bits of the entry.
  uint16_t flags;
  uint16_t method;
  uint16_t dos_time;
  uint16_t dos_date;
  // The external attributes; their high 16 bits hold the Unix mode.
  uint32_t external;
};

// The end record is found by its signature, searching from the end; its count of entries (offset
// 10) and the start of the central directory (offset 16) drive a walk over fixed 46-byte headers,
// each followed by a name, extra field and comment whose lengths sit at offsets 28, 30 and 32. No
// signature gives an empty list.
std::vector<CentralEntry> central_directory(const std::string& zip) {
  // Little-endian: the first byte is the low one. Each char goes through uint8_t so a byte above
  // 0x7F is not sign-extended.
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(zip[at]) |
                                 (static_cast<uint8_t>(zip[at + 1]) << 8));
  };
  // Two 16-bit halves, the lower at `at`.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(u16(at) | (uint32_t{u16(at + 2)} << 16));
  };
  const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  std::vector<CentralEntry> out;
  if (eocd == std::string::npos) return out;
  size_t at = u32(eocd + 16);
  // The entry count is read from the end record on each pass.
  for (uint16_t i = 0; i < u16(eocd + 10); ++i) {
    const uint16_t name_len = u16(at + 28);
    out.push_back({zip.substr(at + 46, name_len), u16(at + 8), u16(at + 10), u16(at + 12),
                   u16(at + 14), u32(at + 38)});
    // Skip the fixed header and the three variable-length fields to reach the next record.
    at += 46 + name_len + u16(at + 30) + u16(at + 32);
  }
  return out;
}

// `bits` starts at -8, so a byte comes out only once 8 bits are held: after four characters bits
// goes -2, 4 (emit, -4), 2 (emit, -6), 0 (emit, -8), giving three bytes. The first character
// outside the alphabet, such as the '=' padding, ends decoding.
std::string base64_decode(const std::string& text) {
  std::string out;
  int val = 0;
  int bits = -8;
  for (char c : text) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t pos = alphabet.find(c);
    if (pos == std::string_view::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(run_dir_); }
  // Every output shares parameter name p; results are told apart by their source, which is their
  // key.
  static Value alias_with(std::vector<std::string> sources) {
    std::string text = "output:\n  multiple_values:\n";
    for (const std::string& s : sources) text += "    - {parameter_name: p, source: '" + s + "'}\n";
    return yaml(text);
  }
  FileOutputs collect(std::vector<std::string> sources, const Mapping& params = {}) {
    return _collect_output_files(alias_with(std::move(sources)), params, run_dir_);
  }
  TempDir tmp_{"qorin-executor-outputs"};
  std::string run_dir_ = tmp_.sub("run");
};

// Without a run directory nothing is made, and no source gets an entry, not even the empty ones a
// run directory would give.
TEST_F(OutputFiles, NothingWithoutARunDirectory) {
  const Value alias = alias_with({"out/", "%other", "x.txt"});
  _precreate_output_dirs(alias, {}, std::nullopt);
  EXPECT_TRUE(_collect_output_files(alias, {}, std::nullopt).empty());
}

TEST_F(OutputFiles, PrecreatesFoldersAndParents) {
  const Mapping params{{"name", "r1"}};
  // A source ending in "/" is made whole; a file source gets only its parent; a source starting
  // with % is skipped, so no %pct folder appears.
  _precreate_output_dirs(alias_with({"out/{name}.txt", "dir/sub/", "top.txt", "%pct/x", "{none}"}),
                         params, run_dir_);
  EXPECT_TRUE(fs::is_directory(run_dir_ + "/out"));
  EXPECT_FALSE(fs::exists(run_dir_ + "/out/r1.txt"));
  EXPECT_TRUE(fs::is_directory(run_dir_ + "/dir/sub"));
  EXPECT_FALSE(fs::exists(run_dir_ + "/top.txt"));
  EXPECT_FALSE(fs::exists(run_dir_ + "/%pct"));
  // A folder outside the run directory is refused before anything is made there.
  EXPECT_THROW(_precreate_output_dirs(alias_with({"../x/"}), {}, run_dir_), std::runtime_error);
  EXPECT_FALSE(fs::exists(tmp_.sub("x")));
  // A plain file where a folder is wanted makes the precreation throw.
  write_file(run_dir_ + "/blocker", "");
  EXPECT_THROW(_precreate_output_dirs(alias_with({"blocker/"}), {}, run_dir_), std::runtime_error);
}

TEST_F(OutputFiles, FolderArchiveNamesOrderAndAttributes) {
  write_file(run_dir_ + "/out/b.txt", "b");
  write_file(run_dir_ + "/out/a.txt", "a\r\nline");
  write_file(run_dir_ + "/out/s/c.txt", "c");
  write_file(run_dir_ + "/out/\xc3\xa9t\xc3\xa9.txt", "e");
  fs::create_directories(run_dir_ + "/out/empty");
  ::chmod((run_dir_ + "/out/b.txt").c_str(), 0640);
  ASSERT_EQ(::mkfifo((run_dir_ + "/out/fifo").c_str(), 0600), 0);
  // A doubled slash gives the same archive as a single one.
  const FileOutputs both = collect({"out/", "out//"});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].second, both[1].second);

  const std::string zip = base64_decode(both[0].second);
  const std::vector<CentralEntry> entries = central_directory(zip);
  std::vector<std::string> names;
  for (const CentralEntry& e : entries) names.push_back(e.name);
  // Files first, in code-point order; the FIFO is left out.
  EXPECT_THAT(names, ElementsAre("a.txt", "b.txt", "\xc3\xa9t\xc3\xa9.txt", "s/c.txt"));
  for (const CentralEntry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, 8);  // deflate
    // Bit 0x800 of the flags is expected set exactly for the one name starting with byte 0xC3, the
    // non-ASCII name.
    EXPECT_EQ((e.flags & 0x800) != 0, e.name[0] == '\xc3');
    // The DOS date keeps years since 1980 above bit 9, so 40 or more shows the file's real date
    // was stored.
    EXPECT_GE(e.dos_date >> 9, 40);  // not clamped to 1980 for a fresh file
  }
  // entries[1] is b.txt: the regular-file type plus the 0640 set above.
  EXPECT_EQ(entries[1].external >> 16, S_IFREG | 0640);

  // libzip reads back the bytes unchanged.
  zip_error_t error;
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  zip_file_t* file = zip_fopen(archive, "a.txt", 0);
  ASSERT_NE(file, nullptr);
  char buf[32] = {};
  // Folder archives keep the raw bytes, CR LF included, unlike a single file output; `buf` is
  // zeroed, so the 7 bytes read form a C string.
  EXPECT_EQ(zip_fread(file, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf), "a\r\nline");
  zip_fclose(file);
  zip_close(archive);
}

TEST_F(OutputFiles, FileSourcesAndSpecialEntries) {
  // CR LF, a lone CR and the invalid byte 0xFF in one file.
  write_file(run_dir_ + "/t.txt", "one\r\ntwo\rthree\xff");
  write_file(run_dir_ + "/%other", "pct");
  ASSERT_EQ(::mkfifo((run_dir_ + "/pipe").c_str(), 0600), 0);
  // The stream sources are skipped; "t.txt" appears twice but is kept once, at its first place.
  const FileOutputs got = collect({"t.txt", "%stdOut", "%stdErr", "%exitCode", "%other", "pipe",
                                   "missing.txt", "missing/", "t.txt/", "t.txt"});
  std::vector<std::string> keys;
  for (const auto& [k, v] : got) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("t.txt", "%other", "pipe", "missing.txt", "missing/", "t.txt/"));
  // Line ends are unified, and 0xFF becomes U+FFFD, bytes EF BF BD.
  EXPECT_EQ(got[0].second, "one\ntwo\nthree\xef\xbf\xbd");
  EXPECT_EQ(got[1].second, "pct");
  EXPECT_EQ(got[2].second, "");  // a FIFO is never opened for reading
  EXPECT_EQ(got[3].second, "");
  EXPECT_EQ(got[4].second, "");
  EXPECT_EQ(got[5].second, "");  // a file named as a folder
}

TEST_F(OutputFiles, LinksOutOfTheRunDirectoryAreRefused) {
  write_file(tmp_.sub("secret/s.txt"), "secret");
  fs::create_directories(run_dir_ + "/out");
  fs::create_symlink(tmp_.sub("secret/s.txt"), run_dir_ + "/file-link");
  fs::create_symlink(tmp_.sub("secret"), run_dir_ + "/dir-link");
  fs::create_symlink(tmp_.sub("secret/s.txt"), run_dir_ + "/out/inner-link");
  // A link to a file, a link to a folder, a folder holding a link out, a climb with ".." and an
  // absolute path are all refused.
  for (const char* source : {"file-link", "dir-link/", "out/", "../secret/s.txt", "/etc/passwd"}) {
    SCOPED_TRACE(source);
    EXPECT_THROW(collect({source}), std::runtime_error);
  }
  // A link inside that stays inside is followed; a link to a folder inside
  // a collected folder is not entered.
  write_file(run_dir_ + "/real.txt", "real");
  fs::create_symlink(run_dir_ + "/real.txt", run_dir_ + "/ok-link");
  // A link whose target stays inside the run directory is read through.
  EXPECT_EQ(collect({"ok-link"})[0].second, "real");
  fs::remove(run_dir_ + "/out/inner-link");
  fs::create_symlink(tmp_.sub("secret"), run_dir_ + "/out/dir-inside");
  // With the outward file link gone, out/ holds only a link to a folder, which is not entered: the
  // archive has no entries, the same text as an empty folder earlier.
  EXPECT_EQ(collect({"out/"})[0].second, "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==");
  // A dangling link inside a folder fails the archive.
  fs::create_symlink(run_dir_ + "/nowhere", run_dir_ + "/out/dangling");
  EXPECT_THROW(collect({"out/"}), std::runtime_error);
}

TEST_F(OutputFiles, ADeepFolderIsArchivedWholeWithFewDescriptors) {
  // 40 levels, with descriptors for fewer than half of them: a walk holding
  // one per level would drop the deepest file.
  std::string deep = run_dir_ + "/out";
  for (int i = 0; i < 40; ++i) deep += "/x";
  write_file(deep + "/bottom.txt", "bottom");
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit low = old_limit;
  // Only 16 descriptors more than are open now, against 40 levels of folders.
  low.rlim_cur = test_support::open_descriptors() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  FileOutputs got;
  // The exception is caught so the old limit is restored before any ASSERT can return.
  try {
    got = collect({"out/"});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_EQ(got.size(), 1u);
  std::string name;
  for (int i = 0; i < 40; ++i) name += "x/";
  const std::vector<CentralEntry> entries = central_directory(base64_decode(got[0].second));
  // One entry: the folders on the way are not stored as entries of their own.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, name + "bottom.txt");
}

TEST_F(OutputFiles, EachFolderEntryCostsItsPathAndAFixedCharge) {
  // Entries without data cost their path and the fixed charge, so a folder
  // of countless empty files is bounded as large files are.
  write_file(run_dir_ + "/out/a.txt", "");
  write_file(run_dir_ + "/out/bb.txt", "12345");
  write_file(run_dir_ + "/out/s/c.txt", "");
  // Entries a.txt, bb.txt, s and s/c.txt with their paths, and bb.txt's data.
  const uint64_t cost = 4 * OUTPUT_ENTRY_COST + (5 + 6 + 1 + 7) + 5;
  // _zip_folder is given the run directory with links resolved, to judge paths against.
  const std::string real_run_dir = fs::canonical(run_dir_).string();
  const std::string folder = run_dir_ + "/out";
  struct Row {
    const char* name;
    uint64_t limit;
    bool fits;
  };
  // The exact cost fits and leaves nothing; one byte less must fail.
  const Row rows[] = {{"exactly the allowance", cost, true}, {"one byte short", cost - 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A path-only handle on the folder, as _zip_folder expects.
    Fd handle(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(handle.valid());
    OutputBudget budget(row.limit);
    if (row.fits) {
      // Three entries in the archive although four were charged: folder s is charged but not
      // stored.
      EXPECT_EQ(central_directory(_zip_folder(handle.get(), folder, real_run_dir, budget)).size(),
                3u);
      EXPECT_EQ(budget.left(), 0u);
    } else {
      // The last entry met is the one that does not fit.
      EXPECT_THAT(
          [&] { _zip_folder(handle.get(), folder, real_run_dir, budget); },
          ::testing::ThrowsMessage<OutputLimitError>(HasSubstr(
              "limit of " + std::to_string(row.limit) + " bytes (at '" + folder + "/s/c.txt')")));
    }
  }
}

// ---- Runs the system cannot serve ---------------------------------------------

TEST_F(ExecutorRun, ARunShortOfDescriptorsAnywhereSaysSoAndLeavesNothingBehind) {
  // A run that takes every kind of descriptor a process run takes: its run
  // directory, an input file, the output folder made before the start, the
  // pipes, an output file and an output folder's walk.
  aliases(
      "a:\n  type: process\n  mode: inline\n"
      "  command: 'cat %sharedDir/in.txt > %sharedDir/out.txt; echo x > %sharedDir/dir/f.txt'\n"
      "  files:\n    - location: in.txt\n      content: ran\n"
      "  output:\n    multiple_values:\n"
      "      - {parameter_name: a, source: out.txt}\n"
      "      - {parameter_name: b, source: dir/}\n");
  // Skipped where the test cannot shrink the descriptors available.
  if (auto why = test_support::scarce_descriptors_unavailable()) GTEST_SKIP() << *why;
  // Only the service is short: the command starts with the limit the process
  // began with, as the service's commands do. Under the scarce limit the
  // shell itself would fail (dash keeps each descriptor a redirection saves
  // at 10 or above) and the run would pass with an empty file.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // Commands start with the test's own full limit, so only the service side runs short.
  set_run_descriptor_limit(own.rlim_cur);
  log::CaptureLog capture;
  bool finished = false;
  // Each descriptor more takes the run further, until it has all it needs.
  for (size_t free = 0; free <= 64 && !finished; ++free) {
    SCOPED_TRACE(std::to_string(free) + " descriptors free");
    ExecutionResult r;
    {
      // The shortage lasts only for the run; the checks after it have descriptors again.
      test_support::ScarceDescriptors scarce(free);
      r = run();
    }
    if (r.success) {
      finished = true;
      // Nothing was taken for missing for want of a descriptor.
      EXPECT_EQ(*r.file_output("out.txt"), "ran");
      const std::vector<CentralEntry> entries =
          central_directory(base64_decode(*r.file_output("dir/")));
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].name, "f.txt");
    } else {
      // Each run short of descriptors must say so with errno 24's text, never pass with an empty
      // output.
      EXPECT_EQ(r.shortage, Shortage::descriptors) << r.error.value_or("");
      EXPECT_THAT(r.error.value_or(""), StartsWith("[Errno 24] Too many open files"));
    }
    // Whatever the point of failure, the run directory is gone and no child is left.
    EXPECT_EQ(entries_in(shared_), 0u);
    EXPECT_THAT(test_support::children_of(::getpid()), ::testing::IsEmpty());
  }
  // 64 free descriptors must be enough for a whole run.
  EXPECT_TRUE(finished);
  // Telling a shortage is the caller's, once, with the alias it struck.
  EXPECT_THAT(capture.messages(log::Level::Error), ::testing::IsEmpty());
}

TEST_F(ExecutorRun, ARunPastTheProcessLimitIsAShortageOfProcesses) {
  // The run is made where no process can start.
  if (auto why = test_support::no_processes_unavailable()) GTEST_SKIP() << *why;
  // The account must reach SharedDir, which a first run makes.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  process_alias("'echo never'");
  // The first run makes SharedDir while processes can still be made.
  ASSERT_TRUE(run().success);

  // The check runs in a child where no process can start; the lambda's result sets the child's
  // exit status, and the expected status is 0.
  const int status = test_support::in_child_without_processes([&] {
    const ExecutionResult r = run();
    // Only a failed run marked as a process shortage, with errno 11's text, counts as told.
    const bool told = !r.success && r.shortage == Shortage::processes &&
                      r.error.value_or("").starts_with("[Errno 11]");
    // The child prints what the run gave so a wrong status can be traced.
    if (!told) std::fprintf(stderr, "run gave: %s\n", r.error.value_or("success").c_str());
    return told;
  });
  EXPECT_EQ(status, 0) << test_support::WITHOUT_PROCESSES_STATUSES;
}

TEST_F(OutputFiles, ShortOfDescriptorsNothingReadsAsMissing) {
  // For each source, the free descriptors grow until collection succeeds; every failure before
  // must be a descriptor shortage.
  if (auto why = test_support::scarce_descriptors_unavailable()) GTEST_SKIP() << *why;
  write_file(run_dir_ + "/out.txt", "ran");
  write_file(run_dir_ + "/dir/f.txt", "x");
  // What a source holds, once it could be read.
  const std::map<std::string, std::function<void(const std::string&)>> checks = {
      {"out.txt", [](const std::string& text) { EXPECT_EQ(text, "ran"); }},
      {"dir/",
       [](const std::string& text) {
         const std::vector<CentralEntry> entries = central_directory(base64_decode(text));
         ASSERT_EQ(entries.size(), 1u);
         EXPECT_EQ(entries[0].name, "f.txt");
       }},
  };
  for (const auto& [source, check] : checks) {
    bool collected = false;
    for (size_t free = 0; free <= 64 && !collected; ++free) {
      SCOPED_TRACE(source + " with " + std::to_string(free) + " descriptors free");
      try {
        FileOutputs got;
        {
          test_support::ScarceDescriptors scarce(free);
          // The scarce limit ends with this block, before the result is checked.
          got = collect({source});
        }
        collected = true;
        ASSERT_EQ(got.size(), 1u);
        check(got[0].second);
      } catch (const std::exception& e) {
        EXPECT_EQ(_shortage_of(e), Shortage::descriptors) << e.what();
      }
    }
    EXPECT_TRUE(collected) << source;
  }
}

TEST_F(ExecutorRun, AnOutputTheRunKeepsFromBeingReadIsTheRunsOwnNotAShortage) {
  // A job of the command holds a lease on what the service collects. The
  // service's open that a write lease refuses answers EAGAIN, as a process
  // that cannot be made does; the run would fail the same way on every try.
  const std::string holder = QORIN_LEASE_HOLDER;
  struct Row {
    const char* name;
    std::string command;
    const char* source;
    bool leased;                       // the command takes a lease
    std::optional<std::string> value;  // the output's text, or nullopt: the run fails
    const char* error = "";            // then the run's error holds this
  };
  // A write lease makes the file read as empty, a read lease still lets "ran" through, and a FIFO
  // is read as empty; only a leased file inside a folder fails the run.
  const Row rows[] = {
      {"a write lease on the output file",
       "printf ran > %sharedDir/out.txt && " + holder + " write %sharedDir/out.txt", "out.txt",
       true, ""},
      {"a read lease on the output file",
       "printf ran > %sharedDir/out.txt && " + holder + " read %sharedDir/out.txt", "out.txt", true,
       "ran"},
      {"a named pipe as the output file", "mkfifo %sharedDir/out.txt", "out.txt", false, ""},
      // A file of a folder that cannot be read fails the folder's archive.
      {"a write lease on a file of the output folder",
       "mkdir -p %sharedDir/dir && echo ran > %sharedDir/dir/f.txt && " + holder +
           " write %sharedDir/dir/f.txt",
       "dir/", true, std::nullopt, "[Errno 11] Resource temporarily unavailable: '"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The holder's path holds neither a quote nor a space.
    aliases("a:\n  type: process\n  mode: inline\n  command: '" + row.command +
            "'\n  output:\n    multiple_values:\n      - {parameter_name: a, source: '" +
            row.source + "'}\n");
    log::CaptureLog capture;
    const ExecutionResult r = run();
    ASSERT_TRUE(r.pid.has_value()) << r.error.value_or("");
    // A leased row whose command exited non-zero never got its lease, so the rest would prove
    // nothing.
    if (row.leased && r.success && *r.returncode != 0) {
      // The lease was never taken, so nothing here would show.
      GTEST_SKIP() << "no lease here: " << r.stderr_text.value_or("");
    }
    // EAGAIN from an open refused by a lease is never reported as a shortage.
    EXPECT_EQ(r.shortage, std::nullopt) << r.error.value_or("");
    if (row.value) {
      ASSERT_TRUE(r.success) << r.error.value_or("");
      EXPECT_EQ(r.returncode, 0);
      EXPECT_EQ(*r.file_output(row.source), *row.value);
      EXPECT_THAT(capture.messages(log::Level::Error), ::testing::IsEmpty());
    } else {
      EXPECT_FALSE(r.success);
      EXPECT_THAT(r.error.value_or(""), HasSubstr(row.error));
      // The failure names the leased file.
      EXPECT_THAT(r.error.value_or(""), HasSubstr("/dir/f.txt'"));
    }
    // The lease holder ends once its lease is broken or its file removed.
    EXPECT_EQ(live_members_after(static_cast<pid_t>(*r.pid), std::chrono::seconds(10)), 0u);
    ::kill(-static_cast<pid_t>(*r.pid), SIGKILL);  // whatever the check found left running
    EXPECT_EQ(entries_in(shared_), 0u);
  }
}

TEST(ShortageOf, OnlyWhatTheFailingCallCarriedCountsNeverItsText) {
  // The connection prefix is the same in every engine row, so only the carried code tells them
  // apart.
  constexpr std::string_view CONNECT = "Cannot connect to the Docker Engine at unix:///d.sock: ";
  struct Row {
    const char* name;
    std::function<void()> raise;
    std::optional<Shortage> expected;
  };
  // Shortage comes from the code an exception carries: EMFILE and ENFILE give descriptors, ENOMEM
  // and bad_alloc give memory, and EAGAIN gives processes only from StartFailure and an engine
  // thread failure. Plain text never counts.
  const Row rows[] = {
      {"allocation", [] { throw std::bad_alloc(); }, Shortage::memory},
      {"run directory without a descriptor",
       [] {
         throw scratch::DirectoryError(std::error_code(EMFILE, std::generic_category()),
                                       "[Errno 24] Too many open files: '/s/c'");
       },
       Shortage::descriptors},
      {"unsafe SharedDir",
       [] {
         throw scratch::DirectoryError(std::make_error_code(std::errc::operation_not_permitted),
                                       "SharedDir '/s' is a symbolic link");
       },
       std::nullopt},
      {"a call short of the system's file table",
       [] { throw SystemFailure(ENFILE, "[Errno 23] Too many open files in system: '/x'"); },
       Shortage::descriptors},
      {"a call short of memory",
       [] { throw SystemFailure(ENOMEM, "[Errno 12] Cannot allocate memory"); }, Shortage::memory},
      {"a missing file", [] { throw SystemFailure(ENOENT, "[Errno 2] No such file: '/x'"); },
       std::nullopt},
      // EAGAIN means the process table only where a process is created.
      {"the run's shell past the process limit",
       [] { throw StartFailure(EAGAIN, "[Errno 11] Resource temporarily unavailable: '/bin/sh'"); },
       Shortage::processes},
      {"account switch past the process limit",
       [] {
         throw StartFailure(EAGAIN,
                            "Cannot switch to user 'u': setuid failed: [Errno 11] Resource "
                            "temporarily unavailable");
       },
       Shortage::processes},
      {"the run's shell without memory",
       [] { throw StartFailure(ENOMEM, "[Errno 12] Cannot allocate memory: '/bin/sh'"); },
       Shortage::memory},
      {"an output file a job of the run holds a lease on",
       [] { throw SystemFailure(EAGAIN, "[Errno 11] Resource temporarily unavailable: '/r/o'"); },
       std::nullopt},
      {"EAGAIN of the system's code anywhere else",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       std::nullopt},
      // A text says nothing, whoever wrote it.
      {"text of a shortage of descriptors",
       [] { throw std::runtime_error("[Errno 24] Too many open files: '/x'"); }, std::nullopt},
      {"text of a shortage of memory",
       [] { throw std::runtime_error("[Errno 12] Cannot allocate memory"); }, std::nullopt},
      {"text of a process that could not be made",
       [] { throw std::runtime_error("[Errno 11] Resource temporarily unavailable: '/bin/sh'"); },
       std::nullopt},
      {"a client's value that reads like one",
       [] { throw std::runtime_error("Path '[Errno 24] x' lies outside the run directory"); },
       std::nullopt},
      {"engine out of reach by its text alone",
       [&] { throw engine::DockerError(std::string(CONNECT) + "Too many open files"); },
       std::nullopt},
      {"engine out of reach for want of a descriptor",
       [&] {
         throw engine::DockerError::system_failure(std::string(CONNECT) + "Too many open files",
                                                   EMFILE);
       },
       Shortage::descriptors},
      {"engine out of reach for want of memory",
       [&] {
         throw engine::DockerError::system_failure(std::string(CONNECT) + "Cannot allocate memory",
                                                   ENOMEM);
       },
       Shortage::memory},
      {"engine's listen queue full, which the client tries again",
       [&] {
         throw engine::DockerError::system_failure(
             std::string(CONNECT) + "Resource temporarily unavailable", EAGAIN);
       },
       std::nullopt},
      {"no thread to resolve the engine's name",
       [&] {
         throw engine::DockerError::thread_failure(
             std::string(CONNECT) + "Resource temporarily unavailable", EAGAIN);
       },
       Shortage::processes},
      {"the engine's own answer", [] { throw engine::DockerError("Too many open files", 500); },
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      // Each row's exception is caught as std::exception, so the answer cannot depend on a catch
      // clause.
      EXPECT_EQ(_shortage_of(e), row.expected);
    }
  }
}

TEST_F(OutputFiles, AFolderPastTheAllowanceIsChargedAsItIsReadNotListedWholeFirst) {
  // 40,000 empty files with 250-character names: some 12 MB of names that a
  // walk listing the folder whole before charging its first entry would
  // hold. An allowance of 256 KiB lets a few hundred through.
  const std::string folder = run_dir_ + "/out";
  fs::create_directories(folder);
  {
    // Files are created through the folder's descriptor with openat, so each name is not resolved
    // from the root.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 40'000; ++i) {
      // 240 'n's plus a ten-digit number from 1,000,000,000 give 250 characters, all unique:
      // 40,000 × 250 = 10,000,000 bytes of name text.
      const std::string name = std::string(240, 'n') + std::to_string(1'000'000'000 + i);
      const int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  const std::string real_run_dir = fs::canonical(run_dir_).string();
  Fd handle(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(handle.valid());
  // 256 << 10 is 262,144 bytes.
  OutputBudget budget(256 << 10);
  if (!test_support::reset_peak_memory()) GTEST_SKIP() << "cannot reset the peak memory figure";
  // Peak resident memory is read before the walk.
  const long before = test_support::status_kib(0, "VmHWM");
  EXPECT_THAT([&] { _zip_folder(handle.get(), folder, real_run_dir, budget); },
              ::testing::ThrowsMessage<OutputLimitError>(
                  HasSubstr("larger than the limit of 262144 bytes (at '" + folder + "/")));
  const long grown = test_support::status_kib(0, "VmHWM") - before;
  // The peak may grow by less than 4 MiB, far below what the full list of names would take.
  EXPECT_LT(grown, 4 * 1024) << "KiB";
}

}  // namespace
}  // namespace qorin::executor
