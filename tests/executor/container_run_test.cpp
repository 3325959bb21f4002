// Container runs through execute_alias, against the private engine and
// registry of the test harness (CTest fixture "docker"), and against a fake
// engine for the answers a real one cannot be made to give.
//
// Every container these tests start runs an image of their own whose label
// its containers inherit, so "nothing left behind" is checked per test even
// while other test programs use the same engine.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/json.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/fake_engine.h"
#include "engine/test_support.h"
#include "executor/executor.h"
#include "executor/executor_internal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logger/logger.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace qorin::executor {
namespace {

namespace fs = std::filesystem;
using engine::testing::engine_env;
using engine::testing::FakeEngine;
using engine::testing::ScopedEnv;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Label committed into the test image and inherited by every container started from it; TearDown
// lists containers by this label, so only this program's leftovers are counted even on a shared
// engine.
constexpr const char* LABEL = "qorin.test=executor-container";
// Tag that image_problem commits and that container_alias uses unless a test passes another image.
constexpr const char* IMAGE = "qorin-test/executor-container:latest";
// Correlation id set in SetUp; the tests expect the run directory at SharedDir/CID and preserved
// files under LogDir/CID.
constexpr const char* CID = "cid-container";

using test_support::read_file;
using test_support::write_file;

// Every regular file below `dir`, relative to it, sorted.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload of the constructor means a folder that cannot be opened, such as a
  // LogDir that was never made, leaves `ec` set and yields an empty list instead of throwing.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); ++it) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  // Sorting makes ElementsAre checks independent of the order the file system lists entries in.
  std::sort(out.begin(), out.end());
  return out;
}

bool is_empty_dir(const std::string& dir) {
  std::error_code ec;
  // A missing folder sets `ec` and so counts as not empty: a check that SharedDir is empty also
  // requires that it still exists.
  return fs::is_empty(dir, ec) && !ec;
}

// The docker command line against the private engine; its standard output,
// trailing line feeds removed. Throws when the command fails.
std::string docker(const std::string& args) {
  // The host is single-quoted into a shell line, and `2>&1` folds the error stream into the
  // output, so a failure's message ends up in the exception text.
  const std::string command =
      "docker --host '" + engine_env().get("QORIN_TEST_DOCKER_HOST") + "' " + args + " 2>&1";
  test_support::ShellResult r = test_support::run_shell(command);
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  // A nonzero status throws with the whole command line and output, so callers such as
  // image_problem can report the reason as text.
  if (r.status != 0) throw std::runtime_error(command + ": " + r.output);
  return r.output;
}

// The tests' image: the harness's busybox with the label and a default
// command. Made once per engine; an empty text when that worked.
const std::string& image_problem() {
  // A function-local static: the lambda runs once per process and later calls return the stored
  // text, so a failure is also remembered and every test reports the same problem without trying
  // again.
  static const std::string problem = []() -> std::string {
    try {
      // The process id keeps the temporary container's name apart from other test programs
      // building the image on the same engine at the same time.
      const std::string base = "qorin-executor-container-base-" + std::to_string(::getpid());
      // `create` makes a stopped container from the harness image without running it; `true` only
      // fills the command slot until commit replaces it.
      docker("create --name " + base + " '" + engine_env().get("QORIN_TEST_IMAGE") + "' true");
      // The committed CMD prints "default command", which WithoutACommandTheImageDefaultRuns
      // expects when an alias gives no command.
      docker("commit --change 'LABEL " + std::string(LABEL) +
             "' --change 'CMD [\"echo\", \"default command\"]' " + base + " " + IMAGE);
      // Only the committed image is kept; the base container is removed right away.
      docker("rm " + base);
      // An empty text means success; ContainerRun::SetUp asserts on exactly that.
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }();
  return problem;
}

std::string containers_of_the_tests() {
  // `-a` includes stopped containers and `-q` prints only ids, one per line; with none left,
  // docker() returns an empty text.
  return docker(std::string("ps -aq --filter label=") + LABEL);
}

// Settings in a temporary folder, aliases published as a reload would.
class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binds are read by the engine: the folders must be traversable.
    ::chmod(tmp_.path().c_str(), 0755);
    // Only the alias folder is created below; LogDir is left absent, so a test can show that
    // nothing was written there by its absence.
    shared_ = tmp_.sub("shared");
    logs_ = tmp_.sub("logs");
    alias_dir_ = tmp_.sub("aliases");
    fs::create_directories(alias_dir_);
    // Settings must be in place before any alias is loaded, because container_alias reads AliasDir
    // from the loaded configuration.
    configure();
    // The correlation id is what names the run directory and the LogDir subfolder; the tests build
    // their expected paths from CID.
    logger::set_correlation_id(CID);
  }
  // Cleared so a later test on the same thread does not inherit this test's id.
  void TearDown() override { logger::set_correlation_id(std::nullopt); }

  void configure(const config::CliOverrides& extra = {}) {
    // The private engine sees the test's own folders: no ExternalDir is
    // needed, even when the tests themselves run in a container.
    config::CliOverrides o = {{"SharedDir", shared_},
                              {"LogDir", logs_},
                              {"AliasDir", alias_dir_},
                              {"Container", "false"}};
    // Extra keys are appended after the fixture's own, which is how
    // ExternalDirIsWhereTheEngineLooks adds ExternalDir.
    o.insert(o.end(), extra.begin(), extra.end());
    // The tests never write this file, so the settings in force are the overrides in `o`.
    config::config().load(tmp_.sub("absent.conf"), &o);
  }

  // A container alias `a`: `extra` holds further keys, indented by two
  // spaces; an `output` is added when it has none.
  void container_alias(std::string_view extra, std::string_view image = IMAGE) {
    std::string text = "a:\n  type: container\n  mode: inline\n  image: '" + std::string(image) +
                       "'\n" + std::string(extra);
    // With no output given, the standard output becomes the alias's single value, which the tests
    // read back as r.stdout_text.
    if (extra.find("  output:") == std::string_view::npos) {
      text +=
          "  output:\n    single_value:\n      source: '%stdOut'\n      content-type: text/plain\n";
    }
    // Every call rewrites the same test.yaml, so each call replaces the previous definition of
    // alias `a`.
    write_file(alias_dir_ + "/test.yaml", text);
    config::AliasLoadResult loaded = config::config().load_aliases();
    ASSERT_THAT(loaded.errors, IsEmpty());
    // The loaded table is applied here; the next execute_alias uses this definition of `a`.
    config::config().apply_aliases(loaded.table);
  }

  // The parameters go in by pointer; the default empty Mapping means the alias receives none.
  ExecutionResult run(const Mapping& params = {}) { return executor().execute_alias("a", &params); }

  // The path the tests expect for the run directory: SharedDir followed by the correlation id.
  std::string run_dir() const { return shared_ + "/" + CID; }

  // Holds every folder the fixture configures.
  test_support::TempDir tmp_{"qorin-container-test"};
  std::string shared_;
  std::string logs_;
  std::string alias_dir_;
};

// Against the real engine. The process-wide client is made from DOCKER_HOST
// at the first run and kept, so every test points it at the private engine.
class ContainerRun : public RunFixture {
 protected:
  void SetUp() override {
    // Skipping leaves `engaged_` false, so TearDown does not query an engine that is not there.
    if (!engine_env().skip_reason.empty()) GTEST_SKIP() << engine_env().skip_reason;
    ::setenv("DOCKER_HOST", engine_env().get("QORIN_TEST_DOCKER_HOST").c_str(), 1);
    ::unsetenv("DOCKER_TLS_VERIFY");
    // A failed image build stops the test here, before `engaged_` is set.
    ASSERT_EQ(image_problem(), "");
    RunFixture::SetUp();
    // From here on TearDown checks for leftover containers.
    engaged_ = true;
  }

  void TearDown() override {
    // The base teardown runs first, so the correlation id is cleared even when the container check
    // below fails.
    RunFixture::TearDown();
    if (!engaged_) return;
    const std::string left = containers_of_the_tests();
    EXPECT_EQ(left, "") << "containers left on the engine";
    // Leftovers are force-removed so the next test's check counts only its own containers.
    if (!left.empty()) docker("rm -f " + left);
  }

  bool engaged_ = false;
};

// ---- Results, streams, command and environment ------------------------------

TEST_F(ContainerRun, StreamsApartExitCodeAndIds) {
  // The script writes to both streams, includes bytes that are not valid UTF-8, and exits with 3.
  container_alias(
      "  command: >-\n"
      "    sh -c \"echo out; printf 'a\\377b'; echo err >&2; printf 'c\\376' >&2; exit 3\"\n");
  ExecutionResult r = run();
  // A nonzero exit is still a successful run; the exit code is reported in returncode.
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.returncode, 3);
  // Each invalid byte (\377 on stdout, \376 on stderr) is expected back as the UTF-8 replacement
  // character, and the two streams are kept apart.
  EXPECT_EQ(r.stdout_text,
            "out\na\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(r.stderr_text, "err\nc\xEF\xBF\xBD");
  // Container ids are reported in short form: twelve lowercase hex characters.
  EXPECT_THAT(r.container_id.value_or(""), MatchesRegex("[0-9a-f]{12}"));
  const std::string image_id = docker(std::string("image inspect --format '{{.Id}}' ") + IMAGE);
  // inspect prints the full "sha256:…" id; _short_id reduces it to the same twelve characters the
  // result carries.
  EXPECT_EQ(r.image_id, _short_id(image_id));
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(r.file_outputs.empty());
}

TEST_F(ContainerRun, WithoutACommandTheImageDefaultRuns) {
  // Both a missing `command` key and an empty one must fall back to the image's CMD.
  for (const char* command : {"", "  command: ''\n"}) {
    SCOPED_TRACE(command);
    container_alias(command);
    // A new capture in each pass, so the second pass checks only its own debug line.
    log::CaptureLog log;
    ExecutionResult r = run();
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.stdout_text, "default command\n");
    // The debug line shows "cmd=None" when no command was sent.
    EXPECT_THAT(log.messages(log::Level::Debug),
                Contains("Running container: image='" + std::string(IMAGE) + "' cmd=None"));
  }
}

TEST_F(ContainerRun, CommandWordsAreSplitLikeAShellWithoutExpansion) {
  container_alias(
      "  command: >-\n"
      "    printf '[%s]' {shell_quote(p)} \"two  words\" %sharedDir $HOME\n"
      "  parameters:\n    p:\n      validator: '.*'\n");
  // The value contains a quote, `$HOME`, a semicolon and backticks; shell_quote keeps it as one
  // word, and because no shell runs, printf prints it unchanged.
  ExecutionResult r = run(Mapping{{"p", "it's a $HOME; `id`"}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // Trace: printf prints each argument in brackets: the parameter, then "two  words" with both
  // spaces, then %sharedDir and $HOME, both unexpanded.
  EXPECT_EQ(r.stdout_text, "[it's a $HOME; `id`][two  words][%sharedDir][$HOME]");

  // A line a shell could not read is a failed run; nothing is started.
  container_alias("  command: \"echo 'unfinished\"\n");
  r = run();
  EXPECT_FALSE(r.success);
  // The unbalanced quote is reported as a plain error, and no container is ever created.
  EXPECT_EQ(r.error, "No closing quotation");
  EXPECT_FALSE(r.container_id.has_value());
}

TEST_F(ContainerRun, EnvironmentHoldsOnlyTheAliasVariables) {
  // Set in the service's own environment; expecting it to be absent below shows the container does
  // not inherit that environment.
  ScopedEnv service_only("QORIN_TEST_SERVICE_ONLY", "leak");
  const std::string env =
      "  command: env\n"
      "  parameters:\n    name:\n      validator: '[a-z]+'\n"
      "  environment:\n    GREETING: 'hi {name}'\n    FLAG: true\n    DIR: '%sharedDir/x'\n";
  // Without a run directory "%sharedDir" stays as written.
  container_alias(env);
  ExecutionResult r = run(Mapping{{"name", "bob"}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // Environment values are rendered with parameters, and FLAG, a YAML boolean, arrives as the text
  // "true".
  EXPECT_THAT(*r.stdout_text, HasSubstr("GREETING=hi bob\n"));
  EXPECT_THAT(*r.stdout_text, HasSubstr("FLAG=true\n"));
  EXPECT_THAT(*r.stdout_text, HasSubstr("DIR=%sharedDir/x\n"));
  EXPECT_THAT(*r.stdout_text, Not(HasSubstr("QORIN_TEST_SERVICE_ONLY")));

  // With one (an output file needs it) it becomes the run directory.
  container_alias(env +
                  "  output:\n    multiple_values:\n"
                  "      - {parameter_name: o, source: '%stdOut'}\n"
                  "      - {parameter_name: f, source: never.txt}\n");
  r = run(Mapping{{"name", "bob"}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_THAT(*r.stdout_text, HasSubstr("DIR=" + run_dir() + "/x\n"));
  // `env` never writes never.txt, yet the file output is an empty text rather than absent.
  EXPECT_EQ(*r.file_output("never.txt"), "");
  // The run directory is removed after the run even when it was made only for an output file.
  EXPECT_TRUE(is_empty_dir(shared_));
}

// ---- Volumes ------------------------------------------------------------------

TEST_F(ContainerRun, EachVolumeKindReachesTheContainer) {
  // A file outside SharedDir, bound through an absolute source.
  const std::string host_file = tmp_.sub("host/host.txt");
  write_file(host_file, "host data");
  // Four kinds of volume: an auto-named file from content, an absolute host file, a preserved
  // folder, and a rendered relative path with content.
  container_alias(
      "  command: >-\n"
      "    sh -c 'cat /in/auto.txt /data/host.txt /etc/app.ini;"
      " (echo x > /data/host.txt) 2>/dev/null || echo read-only;"
      " echo result > /out/result.txt'\n"
      "  parameters:\n    name:\n      validator: '[a-z]+'\n"
      "  volumes:\n"
      "    - {location: /in/auto.txt, content: \"auto {name}\\n\"}\n"
      "    - {source: '" +
      host_file +
      "', location: /data/host.txt}\n"
      "    - {source: out/, location: /out/, preserve: yes}\n"
      "    - {source: 'conf/{name}.ini', location: /etc/app.ini, content: \"name={name}\\n\"}\n"
      "  output:\n    multiple_values:\n"
      "      - {parameter_name: o, source: '%stdOut'}\n"
      "      - {parameter_name: r, source: out/result.txt}\n");
  ExecutionResult r = run(Mapping{{"name", "app"}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // Trace: cat prints "auto app\n", then "host data" (no newline), then "name=app\n"; the write to
  // the absolute bind fails because it is mounted read-only, so "read-only" is echoed.
  EXPECT_EQ(r.stdout_text, "auto app\nhost dataname=app\nread-only\n");
  EXPECT_EQ(*r.file_output("out/result.txt"), "result\n");
  // The read-only bind left the host file untouched.
  EXPECT_EQ(read_file(host_file), "host data");
  // The folder's contents were preserved before the run directory went.
  EXPECT_THAT(files_below(logs_), ElementsAre(std::string(CID) + "/result.txt"));
  EXPECT_TRUE(is_empty_dir(shared_));
}

TEST_F(ContainerRun, ExternalDirIsWhereTheEngineLooks) {
  // The engine's host sees the run directory under ExternalDir. Here that is
  // another folder holding its own copy, so the content shows which path
  // was bound.
  const std::string external = tmp_.sub("external");
  // A separate copy under ExternalDir/CID; the service itself writes different content under
  // SharedDir/CID.
  write_file(external + "/" + CID + "/in.txt", "as the engine sees it");
  configure({{"ExternalDir", external}});
  container_alias(
      "  command: cat /in.txt\n"
      "  volumes:\n    - {source: in.txt, location: /in.txt, content: as the service wrote it}\n");
  ExecutionResult r = run();
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // The container sees the ExternalDir copy, so the bind source was translated to ExternalDir.
  EXPECT_EQ(r.stdout_text, "as the engine sees it");
  EXPECT_TRUE(is_empty_dir(shared_));
}

TEST_F(ContainerRun, PathsThatClimbOutOfTheRunDirectoryAreRefused) {
  container_alias(
      "  command: 'true'\n"
      "  parameters:\n    p:\n      validator: '.*'\n"
      "  volumes:\n    - {source: '{p}', location: /p, content: leak}\n");
  // One value climbs out with "..", the other renders to an absolute path elsewhere; both must be
  // refused.
  for (const std::string& p : {std::string("../escape.txt"), tmp_.sub("escape.txt")}) {
    SCOPED_TRACE(p);
    log::CaptureLog log;
    ExecutionResult r = run(Mapping{{"p", p}});
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.error.value_or(""), HasSubstr("lies outside the run directory"));
    EXPECT_FALSE(r.container_id.has_value());
    // Exactly one error line is expected, and no other.
    EXPECT_THAT(log.messages(log::Level::Error),
                ElementsAre(StartsWith("Container execution error: Path ")));
    // The "leak" content was written at neither escaping location.
    EXPECT_FALSE(fs::exists(shared_ + "/escape.txt"));
    EXPECT_FALSE(fs::exists(tmp_.sub("escape.txt")));
    EXPECT_TRUE(is_empty_dir(shared_));
  }
}

TEST_F(ContainerRun, AModeTheMountCannotExpressFailsBeforeAnyContainer) {
  container_alias(
      "  command: 'true'\n"
      "  volumes:\n    - {source: a.txt, location: /a.txt, mode: 'ro,z'}\n");
  ExecutionResult r = run();
  EXPECT_FALSE(r.success);
  EXPECT_THAT(r.error.value_or(""), StartsWith("Volume mode 'ro,z' is not supported"));
  EXPECT_FALSE(r.container_id.has_value());
  // The run directory made for a.txt is removed on this failure too.
  EXPECT_TRUE(is_empty_dir(shared_));
}

TEST_F(ContainerRun, StreamsArePreservedAlsoWithoutARunDirectory) {
  // Only absolute volumes and no output file: no run directory, so neither
  // volume preservation nor its removal has anything to do.
  const std::string host_dir = tmp_.sub("host");
  write_file(host_dir + "/x", "x");
  // preserveStreams with only an absolute source: the streams still go to LogDir/CID.
  container_alias("  command: ls /h\n  preserveStreams: true\n  volumes:\n    - {source: '" +
                  host_dir + "', location: /h}\n");
  ExecutionResult r = run();
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.stdout_text, "x\n");
  // Only stdout.log appears; the empty standard error leaves no stderr.log.
  EXPECT_THAT(files_below(logs_), ElementsAre(std::string(CID) + "/stdout.log"));
  EXPECT_EQ(read_file(logs_ + "/" + CID + "/stdout.log"), "x\n");
  EXPECT_TRUE(is_empty_dir(shared_));
}

// ---- Failures -----------------------------------------------------------------

TEST_F(ContainerRun, TimeLimitKillsRemovesAndPreservesTheStreams) {
  container_alias(
      "  command: sh -c 'echo before; echo err >&2; exec sleep 60'\n"
      "  timeout: 1\n  preserveStreams: true\n");
  const auto start = std::chrono::steady_clock::now();
  ExecutionResult r = run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.timed_out);
  // A timed-out run has no exit code and no stdout_text, yet both streams are still preserved as
  // far as they got.
  EXPECT_FALSE(r.returncode.has_value());
  EXPECT_THAT(r.container_id.value_or(""), MatchesRegex("[0-9a-f]{12}"));
  EXPECT_TRUE(r.image_id.has_value());
  EXPECT_EQ(r.error, "Container timed out after 1 seconds");
  EXPECT_FALSE(r.stdout_text.has_value());
  // The bound leaves room for the kill and the removal while staying far below the 60 s the sleep
  // would take.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(read_file(logs_ + "/" + CID + "/stdout.log"), "before\n");
  EXPECT_EQ(read_file(logs_ + "/" + CID + "/stderr.log"), "err\n");
}

TEST_F(ContainerRun, MissingImageIsReportedAsSuch) {
  // The relative a.txt makes a run directory, so the test also checks that it is removed when the
  // image is missing.
  container_alias("  command: 'true'\n  volumes:\n    - {source: a.txt, location: /a.txt}\n",
                  "qorin-test/absent:latest");
  log::CaptureLog log;
  ExecutionResult r = run();
  EXPECT_FALSE(r.success);
  EXPECT_THAT(r.error.value_or(""), StartsWith("Container image not found: "));
  EXPECT_THAT(r.error.value_or(""), HasSubstr("qorin-test/absent"));
  EXPECT_FALSE(r.container_id.has_value());
  EXPECT_FALSE(r.image_id.has_value());
  // A missing image is reported only in the result; no error-level line is logged.
  EXPECT_THAT(log.messages(log::Level::Error), IsEmpty());
  EXPECT_TRUE(is_empty_dir(shared_));
}

TEST_F(ContainerRun, AContainerThatCannotStartIsRemoved) {
  // The container is created, but the program does not exist, so the start fails.
  container_alias("  command: /no/such/program\n");
  log::CaptureLog log;
  ExecutionResult r = run();
  EXPECT_FALSE(r.success);
  EXPECT_THAT(r.error.value_or(""), HasSubstr("/no/such/program"));
  // No id is reported, and TearDown's label check shows the created container was removed.
  EXPECT_FALSE(r.container_id.has_value());
  EXPECT_THAT(log.messages(log::Level::Error),
              ElementsAre(StartsWith("Container execution error: ")));
  // TearDown finds no container of the test left.
}

TEST_F(ContainerRun, OutputBeyondTheLimitFailsTheRun) {
  // One byte more than the limit; the run fails with the limit named in its message.
  container_alias("  command: head -c " + std::to_string(MAX_CONTAINER_LOG_BYTES + 1) +
                  " /dev/zero\n  preserveStreams: true\n");
  ExecutionResult r = run();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Container standard output is larger than the limit of " +
                         std::to_string(MAX_CONTAINER_LOG_BYTES) + " bytes");
  // The id is set because the container ran; nothing is preserved under LogDir/CID even with
  // preserveStreams.
  EXPECT_TRUE(r.container_id.has_value());
  EXPECT_FALSE(fs::exists(logs_ + "/" + CID));
}

// A registry that accepts connections and never answers: a pull from it
// hangs until the engine gives up.
class SilentRegistry {
 public:
  SilentRegistry() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialized, so the port is 0 and the kernel picks a free one, which getsockname reads
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    // The port is in network byte order and must be converted before it goes into the image name.
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket ends every pending connection.
  ~SilentRegistry() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ContainerRun, ARefreshThatUsesTheWholeBudgetLeavesNoneForTheContainer) {
  SilentRegistry registry;
  const std::string image =
      "127.0.0.1:" + std::to_string(registry.port()) + "/qorin-test/hang:latest";
  // The tag makes the image exist locally, so only the forced refresh (refreshImage: always)
  // hangs.
  docker(std::string("tag ") + IMAGE + " " + image);
  // Pull and run share the one-second budget: the pull uses all of it, so the container is created
  // and at once timed out.
  container_alias("  command: sleep 60\n  timeout: 1\n  refreshImage: always\n", image);
  log::CaptureLog log;
  const auto start = std::chrono::steady_clock::now();
  ExecutionResult r = run();
  const auto took = std::chrono::steady_clock::now() - start;
  // Only the extra tag goes; the image stays under IMAGE for the other tests.
  docker("rmi " + image);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.error, "Container timed out after 1 seconds");
  EXPECT_TRUE(r.container_id.has_value());
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_THAT(log.messages(log::Level::Error),
              Contains(HasSubstr("Image refresh (pull) for '" + image + "' timed out after 1s")));
}

// ---- Concurrency ----------------------------------------------------------------

TEST_F(ContainerRun, EightRunsAtOnceThroughExecuteAlias) {
  container_alias(
      "  command: sh -c 'cat /in.txt; echo done > /out/n.txt'\n"
      "  parameters:\n    n:\n      validator: '[0-9]+'\n"
      "  volumes:\n"
      "    - {source: in.txt, location: /in.txt, content: 'run {n}'}\n"
      "    - {source: out/, location: /out/}\n"
      "  output:\n    multiple_values:\n"
      "      - {parameter_name: o, source: '%stdOut'}\n"
      "      - {parameter_name: n, source: out/n.txt}\n");
  constexpr int THREADS = 8;
  std::vector<ExecutionResult> results(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&results, i] {
      // A correlation id per thread gives each run its own run directory, SharedDir/cid-thread-i.
      logger::set_correlation_id("cid-thread-" + std::to_string(i));
      const Mapping params{{"n", std::to_string(i)}};
      results[i] = executor().execute_alias("a", &params);
      logger::set_correlation_id(std::nullopt);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (int i = 0; i < THREADS; ++i) {
    SCOPED_TRACE(i);
    const ExecutionResult& r = results[i];
    // ASSERT inside the loop ends the test at the first failed run.
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.stdout_text, "run " + std::to_string(i));
    EXPECT_EQ(*r.file_output("out/n.txt"), "done\n");
    ids.insert(r.container_id.value_or(""));
  }
  // Eight distinct ids: every run used its own container.
  EXPECT_EQ(ids.size(), static_cast<size_t>(THREADS));
  // All eight run directories were removed.
  EXPECT_TRUE(is_empty_dir(shared_));
}

// ---- A fresh process: the client is made at the first run ----------------------

// Runs `body` in a fresh copy of this test program, where no run has made
// the process-wide client yet. `body` returns what it found wrong. The copy
// sets up the test's fixture afresh, and its `_Exit` skips the fixture's
// teardown: `own_folder`, the copy's own test folder, goes first.
void expect_in_fresh_process(const test_support::TempDir& own_folder,
                             const std::function<std::vector<std::string>()>& body) {
  // The threadsafe style starts a fresh run of the program for the child rather than forking, so
  // no client made earlier in this process is carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with 0; the empty pattern accepts any stderr, while the problems printed
  // there still appear in the failure message.
  EXPECT_EXIT(
      {
        const std::vector<std::string> problems = body();
        for (const std::string& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
        std::error_code ignored;  // best effort, as for every test folder
        std::filesystem::remove_all(own_folder.path(), ignored);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Collects what went wrong, for a child process to report.
class Problems {
 public:
  void check(bool ok, const std::string& what) {
    if (!ok) list_.push_back(what);
  }
  template <class T, class U>
  void equal(const T& actual, const U& expected, const std::string& what) {
    // Only == is needed, so types that cannot be printed can still be compared.
    if (!(actual == expected)) list_.push_back(what + ": not as expected");
  }
  // Moves the list out, leaving this object empty.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
};

TEST_F(ContainerRun, AnEngineThatCannotBeReachedLeavesNothingBehind) {
  container_alias(
      "  command: echo again\n  preserveStreams: true\n"
      "  volumes:\n    - {source: a.txt, location: /a.txt}\n");
  expect_in_fresh_process(tmp_, [this] {
    Problems p;
    {
      // DeadSocket's host() is used as DOCKER_HOST; the expected error says the engine cannot be
      // reached there.
      engine::testing::DeadSocket dead;
      // In the fresh process no client exists yet, so this first run reads the dead address.
      ScopedEnv host("DOCKER_HOST", dead.host());
      log::CaptureLog log;
      ExecutionResult r = run();
      p.check(!r.success, "the run succeeded");
      p.check(r.error.value_or("").rfind("Docker not available: Cannot connect to the Docker "
                                         "Engine at " +
                                             dead.host(),
                                         0) == 0,
              "error: " + r.error.value_or(""));
      const auto errors = log.messages(log::Level::Error);
      // Exactly one error line, with the client's failure.
      p.check(errors.size() == 1 && errors[0].rfind("Docker client unavailable: ", 0) == 0,
              "the error line is missing");
      p.check(is_empty_dir(shared_), "the run directory is left");
      // LogDir is not even created, despite preserveStreams.
      p.check(!fs::exists(logs_), "something was written into LogDir");
    }
    // Nothing was kept: the next run makes a client again.
    ExecutionResult r = run();
    p.check(r.success && r.stdout_text == "again\n", "retry: " + r.error.value_or(""));
    return p.take();
  });
}

TEST_F(ContainerRun, FirstRunsStartingTogetherShareOneClient) {
  container_alias("  command: 'true'\n");
  expect_in_fresh_process(tmp_, [this] {
    Problems p;
    constexpr int THREADS = 8;
    std::vector<ExecutionResult> results(THREADS);
    std::vector<const engine::DockerClient*> clients(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      // All eight threads start their first run at once in a process with no client yet.
      threads.emplace_back([&, i] {
        results[i] = run();
        // Pointer identity: every thread must see the same kept client.
        clients[i] = _get_docker_client().get();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < THREADS; ++i) {
      p.check(results[i].success,
              "run " + std::to_string(i) + ": " + results[i].error.value_or(""));
      p.check(clients[i] == clients[0], "a second client was kept");
    }
    return p.take();
  });
}

// Against a fake engine: the container answers whatever the test asks of it.
class FakeContainerRun : public RunFixture {
 protected:
  // An engine whose wait answers `wait`, whose kill and logs answer as
  // given; everything else succeeds.
  static FakeEngine::Handler handler(FakeEngine::Reply wait,
                                     FakeEngine::Reply kill = FakeEngine::empty(204, "No Content"),
                                     FakeEngine::Reply logs = FakeEngine::raw_body("")) {
    // Routes on substrings of the target; any request not matched falls through to the 500 at the
    // end, so an unexpected call fails the run.
    return [=](const FakeEngine::Request& req) -> FakeEngine::Reply {
      const std::string& t = req.target;
      if (t.find("/_ping") != std::string::npos) return FakeEngine::raw_body("OK");
      if (t.find("/containers/create") != std::string::npos) {
        // A 20-character id; the tests expect its first twelve as container_id.
        return FakeEngine::json(201, "Created", R"({"Id": "f00dfeedf00dfeedf00d"})");
      }
      if (t.find("/start") != std::string::npos) return FakeEngine::empty(204, "No Content");
      if (t.find("/json") != std::string::npos) {
        // _short_id keeps twelve characters after the colon, giving the image_id "0123456789ab".
        return FakeEngine::json(200, "OK",
                                R"({"Id": "f00dfeedf00dfeedf00d", "Image": "sha256:)"
                                R"(0123456789abcdef0123456789abcdef"})");
      }
      if (t.find("/wait") != std::string::npos) return wait;
      if (t.find("/kill") != std::string::npos) return kill;
      if (t.find("/logs") != std::string::npos) return logs;
      // Removal is the only DELETE the runner sends; it is counted in the tests.
      if (req.method == "DELETE") return FakeEngine::empty(204, "No Content");
      return FakeEngine::json(500, "Server Error", R"({"message": "unexpected call"})");
    };
  }
};

TEST_F(FakeContainerRun, AFirstRunNeverWaitsForAnotherRunsPing) {
  container_alias("  command: 'true'\n");
  expect_in_fresh_process(tmp_, [this] {
    Problems p;
    std::atomic<int> pings{0};
    std::thread first;
    {
      // The first ping never gets an answer; later ones do.
      FakeEngine engine([&](const FakeEngine::Request& req) {
        // The post-increment makes only the first ping hang; later pings get the handler's answer.
        if (req.target.find("/_ping") != std::string::npos && pings++ == 0) {
          return FakeEngine::hang();
        }
        return handler(FakeEngine::json(200, "OK", R"({"StatusCode": 0})"))(req);
      });
      ScopedEnv host("DOCKER_HOST", engine.host());
      first = std::thread([this] { run(); });
      // Waits up to five seconds (500 × 10 ms) until the first thread's ping has reached the
      // engine.
      for (int i = 0; i < 500 && pings == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto start = std::chrono::steady_clock::now();
      ExecutionResult second = run();
      const auto took = std::chrono::steady_clock::now() - start;
      p.check(second.success, "second run: " + second.error.value_or(""));
      // The second run must finish without waiting for the first run's unanswered ping.
      p.check(took < std::chrono::seconds(10), "the second run waited for the first run's ping");
    }
    // The stopped engine ends the first run's ping.
    first.join();
    return p.take();
  });
}

TEST_F(FakeContainerRun, AWaitWithoutStatusOrWithAnErrorIsAFailedRun) {
  const struct {
    const char* answer;
    const char* error;
  } rows[] = {
      {R"({})", "Container wait gave no exit status: {}"},
      {R"({"StatusCode": 0, "Error": {"Message": "container vanished"}})",
       "Container wait failed: container vanished"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    // "x y" holds a space: shell_quote keeps it as one Cmd word, while the environment gets the
    // raw value.
    container_alias(
        "  command: run {shell_quote(p)}\n"
        "  parameters:\n    p:\n      validator: '.*'\n"
        "  environment:\n    A: '{p}'\n"
        "  volumes:\n    - {source: out/, location: /out/, mode: 'ro,rslave'}\n");
    expect_in_fresh_process(tmp_, [&] {
      Problems p;
      FakeEngine engine(handler(FakeEngine::json(200, "OK", row.answer)));
      ScopedEnv host("DOCKER_HOST", engine.host());
      ExecutionResult r = run(Mapping{{"p", "x y"}});
      p.check(!r.success, "the run succeeded");
      p.equal(r.error, std::optional<std::string>(row.error), "error " + r.error.value_or(""));
      p.equal(r.container_id, std::optional<std::string>("f00dfeedf00d"), "container_id");
      p.equal(r.image_id, std::optional<std::string>("0123456789ab"), "image_id");
      // Exactly one forced DELETE: the runner removes the container itself even when the wait
      // fails.
      p.equal(engine.count("DELETE", "/v1.41/containers/f00dfeedf00dfeedf00d?force=1"), 1u,
              "forced removal");
      // What the engine was asked to create.
      for (const auto& req : engine.requests()) {
        if (req.target.find("/containers/create") == std::string::npos) continue;
        const Value body = parse_json(req.body).value;
        const Mapping& m = body.as_map();
        p.equal(*m.find("Cmd"), Value(List{"run", "x y"}), "Cmd " + req.body);
        p.equal(*m.find("Env"), Value(List{"A=x y"}), "Env " + req.body);
        const Mapping& host_config = m.find("HostConfig")->as_map();
        const Value* auto_remove = host_config.find("AutoRemove");
        // AutoRemove must be absent or false, which fits the runner doing the removal itself.
        p.check(!auto_remove || *auto_remove == Value(false), "AutoRemove " + req.body);
        const Value* mounts = host_config.find("Mounts");
        p.check(mounts && mounts->is_list() && mounts->as_list().size() == 1, "Mounts " + req.body);
        if (mounts && mounts->is_list() && !mounts->as_list().empty()) {
          const Mapping& mount = mounts->as_list()[0].as_map();
          p.equal(*mount.find("Type"), Value("bind"), "Type");
          // No ExternalDir is set, so the source is the local run directory, trailing slash kept.
          p.equal(*mount.find("Source"), Value(run_dir() + "/out/"), "Source");
          p.equal(*mount.find("Target"), Value("/out/"), "Target");
          p.equal(*mount.find("ReadOnly"), Value(true), "ReadOnly");
          p.equal(*mount.find("BindOptions")->as_map().find("Propagation"), Value("rslave"),
                  "Propagation");
        }
      }
      p.check(is_empty_dir(shared_), "the run directory is left");
      return p.take();
    });
  }
}

TEST_F(FakeContainerRun, ATimeOutWhoseKillAndLogsFailIsStillATimeOut) {
  container_alias("  command: sleep 60\n  timeout: 1\n  preserveStreams: true\n");
  expect_in_fresh_process(tmp_, [&] {
    Problems p;
    // The wait never answers, kill gets 409 and logs get 500: neither failure may turn the
    // time-out into another error.
    FakeEngine engine(handler(FakeEngine::hang(),
                              FakeEngine::json(409, "Conflict", R"({"message": "not running"})"),
                              FakeEngine::json(500, "Server Error", R"({"message": "no logs"})")));
    ScopedEnv host("DOCKER_HOST", engine.host());
    const auto start = std::chrono::steady_clock::now();
    ExecutionResult r = run();
    p.check(std::chrono::steady_clock::now() - start < std::chrono::seconds(10), "too slow");
    p.check(r.timed_out && !r.success, "not a time-out: " + r.error.value_or(""));
    p.equal(r.error, std::optional<std::string>("Container timed out after 1 seconds"), "error");
    // One kill and one forced removal, despite both errors.
    p.equal(engine.count("POST", "/v1.41/containers/f00dfeedf00dfeedf00d/kill"), 1u, "kill");
    p.equal(engine.count("DELETE", "/v1.41/containers/f00dfeedf00dfeedf00d?force=1"), 1u,
            "forced removal");
    // Logs failed, so nothing is preserved and LogDir is never created.
    p.check(!fs::exists(logs_), "streams were preserved");
    return p.take();
  });
}

}  // namespace
}  // namespace qorin::executor
