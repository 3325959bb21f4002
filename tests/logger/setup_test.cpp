/*
 * Tests how the logger is set up: how AppLog words and LogLevel pick each sink's level and format,
 * where records go for files, standard streams and unopenable paths, when a console copy is added
 * on a terminal, and how correlation IDs and exceptions show in records. The regex builders and
 * `matches` describe whole expected lines, and `log_one_of_each` gives a level threshold that
 * shows as a line count. Most tests loop over rows, each calling set-up again with a file of its
 * own under the temporary folder, so the rows' lines never mix.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "common/text.h"
#include "config/config.h"
#include "logger_test_support.h"
#include "support/log_capture.h"

namespace qorin::logger {
namespace {

using test::LoggingTest;
using test::read_lines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A JSON line of the logger "qorin" with this level and message, no ID.
std::string json_re(const std::string& level, const std::string& message) {
  // The level and message go into the regex as they are, so any regex characters in them must
  // already be escaped, as in LEVEL_WORDS_RE. The pattern ends right after the message, so a line
  // carrying a "correlation_id" key does not match.
  return R"(\{"timestamp": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", "level": ")" + level +
         R"(", "logger": "qorin", "message": ")" + message + R"("\})";
}

// Plain lines are the UTC timestamp with milliseconds, the level word as given, " qorin " and the
// message; a " [cid=...]" suffix would make the match fail.
std::string plain_re(const std::string& level, const std::string& message) {
  return R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )" + level + " qorin " + message;
}

// The whole line must match, not just a part of it; the regex is compiled on every call.
bool matches(const std::string& line, const std::string& re) {
  return std::regex_match(line, std::regex(re));
}

// The level words as the unknown-word warning lists them, as a regex.
const std::string LEVEL_WORDS_RE = R"(\(trace, debug, info, warn, warning, error, critical\))";

// Logs one record at each of the six levels, lowest first, so the number of lines a sink keeps
// gives its threshold: at info, 4 lines (i, w, e, c) remain.
void log_one_of_each() {
  log::trace("t");
  log::debug("d");
  log::info("i");
  log::warning("w");
  log::error("e");
  log::critical("c");
}

class SetupTest : public LoggingTest {
 protected:
  // Set-up with standard output not a terminal.
  void setup(const detail::LogSettings& settings) {
    // Standard output goes to a file only while set-up runs, so set-up sees no terminal and adds
    // no console sink; records logged later are not captured.
    test::Capture out(STDOUT_FILENO, tmp_);
    detail::setup_logging(settings);
  }
  std::string audit() const { return tmp_.sub("audit.log"); }
};

// Counts the entries of /proc/self/task, one per thread of this process; this only works on Linux.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST_F(SetupTest, FileInJsonAtTheLogLevelWithItsFoldersMade) {
  const std::string path = tmp_.sub("a/b/app.log");
  const size_t threads = thread_count();
  setup({.app_log = path, .log_level = "info", .audit_log = audit()});
  // Equal counts before and after show that set-up starts no thread of its own.
  EXPECT_EQ(thread_count(), threads);  // the service forks after the set-up
  log_one_of_each();
  const std::vector<std::string> lines = read_lines(path);
  // With no format word the file is JSON, and info drops the trace and debug records.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(matches(lines[0], json_re("info", "i"))) << lines[0];
  EXPECT_TRUE(matches(lines[1], json_re("warning", "w"))) << lines[1];
  EXPECT_TRUE(matches(lines[2], json_re("error", "e"))) << lines[2];
  EXPECT_TRUE(matches(lines[3], json_re("critical", "c"))) << lines[3];
  ASSERT_EQ(detail::installed_sinks().size(), 1u);  // no console off a terminal
}

TEST_F(SetupTest, AppLogWordsChooseLevelAndFormat) {
  struct Row {
    const char* name;
    std::string words;
    std::string log_level;
    std::vector<std::string> expected;  // regexes of the file's lines
  };
  // Words after the path take precedence over LogLevel for the file: "plain trace" keeps all six
  // records even though LogLevel is error. Without words, LogLevel is read in any letter case
  // ("WARN" gives warning); a misspelt or empty one means warning, and a misspelt one also writes
  // its own warning as the first line of the file.
  const std::vector<Row> rows = {
      {"plain and trace",
       "plain trace",
       "error",
       {plain_re("TRACE", "t"), plain_re("DEBUG", "d"), plain_re("INFO", "i"),
        plain_re("WARNING", "w"), plain_re("ERROR", "e"), plain_re("CRITICAL", "c")}},
      {"key-value words",
       "level=ERROR format=PLAIN",
       "debug",
       {plain_re("ERROR", "e"), plain_re("CRITICAL", "c")}},
      {"explicit json", "json", "critical", {json_re("critical", "c")}},
      {"LogLevel in capitals",
       "",
       "WARN",
       {json_re("warning", "w"), json_re("error", "e"), json_re("critical", "c")}},
      {"LogLevel misspelt means warning, and says so",
       "",
       "wran",
       {json_re("warning",
                "LogLevel 'wran' is not a level " + LEVEL_WORDS_RE + ": WARNING is used instead"),
        json_re("warning", "w"), json_re("error", "e"), json_re("critical", "c")}},
      {"empty LogLevel means warn",
       "",
       "",
       {json_re("warning", "w"), json_re("error", "e"), json_re("critical", "c")}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = tmp_.sub("app" + std::to_string(++n) + ".log");
    setup({.app_log = path + " " + row.words, .log_level = row.log_level, .audit_log = audit()});
    log_one_of_each();
    const std::vector<std::string> lines = read_lines(path);
    // Checking the count first keeps the loop below from indexing past either vector.
    ASSERT_EQ(lines.size(), row.expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(matches(lines[i], row.expected[i])) << lines[i];
    }
  }
}

// A word outside the table means WARNING; the set-up says so once, naming
// the word, whichever source gave it. Words of the table in any letter case
// and the empty default draw nothing.
TEST_F(SetupTest, UnknownLogLevelWordIsNamedInAWarning) {
  struct Row {
    std::string log_level;
    std::string app_log_words;
    bool warned;
  };
  // "info " with its trailing space counts as unknown, so the word is not trimmed. In the last row
  // the file takes its level from "debug", yet the warning still appears because LogLevel is read
  // for the console copy.
  const Row rows[] = {
      {"loud", "", true},      {"verbose", "plain", true}, {"info ", "", true},
      {"Warning", "", false},  {"TRACE", "", false},       {"", "", false},
      {"loud", "debug", true},  // the console copy still uses LogLevel
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE("LogLevel '" + row.log_level + "', AppLog words '" + row.app_log_words + "'");
    // Created before set-up, so it also receives the warning that set-up itself logs.
    log::CaptureLog capture;
    setup({.app_log = tmp_.sub("w" + std::to_string(++n) + ".log") + " " + row.app_log_words,
           .log_level = row.log_level,
           .audit_log = audit()});
    std::vector<std::string> expected;
    if (row.warned) {
      expected.push_back("LogLevel " + quoted(row.log_level) +
                         " is not a level (trace, debug, info, warn, warning, error, critical): "
                         "WARNING is used instead");
    }
    // Exactly one warning when the word is unknown, and none otherwise.
    EXPECT_EQ(capture.messages(log::Level::Warning), expected);
  }
}

TEST_F(SetupTest, StandardStreams) {
  {
    SCOPED_TRACE("stdout");
    test::Capture out(STDOUT_FILENO, tmp_);
    // setup() is not used here because its capture of standard output would take the record
    // instead of this one; "debug" lowers the threshold so the debug record reaches the stream as
    // JSON.
    detail::setup_logging({.app_log = "/dev/stdout debug", .log_level = "", .audit_log = audit()});
    log::debug("to stdout");
    const std::vector<std::string> lines = test::lines_of(out.stop());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(matches(lines[0], json_re("debug", "to stdout"))) << lines[0];
  }
  {
    SCOPED_TRACE("stderr");
    test::Capture err(STDERR_FILENO, tmp_);
    // setup() can be used here since it only takes standard output, while standard error stays in
    // this test's capture.
    setup({.app_log = "/dev/stderr plain", .log_level = "info", .audit_log = audit()});
    log::info("to stderr");
    const std::vector<std::string> lines = test::lines_of(err.stop());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(matches(lines[0], plain_re("INFO", "to stderr"))) << lines[0];
  }
  // The comparison is exact: another spelling is a file path.
  setup({.app_log = tmp_.sub("dev/STDOUT"), .log_level = "", .audit_log = audit()});
  log::warning("to a file");
  EXPECT_EQ(read_lines(tmp_.sub("dev/STDOUT")).size(), 1u);
}

TEST_F(SetupTest, FileThatCannotBeOpenedFallsBackToStandardError) {
  struct Row {
    const char* name;
    std::string path;
  };
  // A regular file in the folder part makes blocker + "/app.log" impossible to create, and a path
  // that is a folder cannot be opened as a log file either.
  const std::string blocker = tmp_.sub("file");
  std::ofstream(blocker) << "x";
  std::filesystem::create_directory(tmp_.sub("dir"));
  const Row rows[] = {
      {"folder part is a file", blocker + "/app.log"},
      {"path is a folder", tmp_.sub("dir")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Capture err(STDERR_FILENO, tmp_);
    setup({.app_log = row.path + " plain", .log_level = "info", .audit_log = audit()});
    log::info("still logged");
    const std::vector<std::string> lines = test::lines_of(err.stop());
    // The first line is the warning, written straight to standard error; the second is the record
    // itself, still in the plain format the AppLog words asked for.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("WARNING: cannot open AppLog " + row.path + ": [Errno "))
        << lines[0];
    EXPECT_TRUE(matches(lines[1], plain_re("INFO", "still logged"))) << lines[1];
  }
  // A reopening does not try the file again.
  test::Capture err(STDERR_FILENO, tmp_);
  reopen_logs();
  EXPECT_EQ(err.stop(), "");
}

// A standard stream whose reader has gone (a closed pipe) loses the line and
// nothing else: the process is not ended by SIGPIPE, none is left pending,
// and the caller's signal mask is as it was.
TEST_F(SetupTest, StreamWhoseReaderHasGoneLosesOnlyTheLine) {
  struct Row {
    const char* name;
    int fd;
    std::string app_log;
    std::string audit_log;
  };
  const std::string file = tmp_.sub("app.log");
  const Row rows[] = {
      {"AppLog on stdout", STDOUT_FILENO, "/dev/stdout", audit()},
      {"AppLog on stderr", STDERR_FILENO, "/dev/stderr", audit()},
      {"AuditLog on stdout", STDOUT_FILENO, file, "/dev/stdout"},
      {"AuditLog on stderr", STDERR_FILENO, file, "/dev/stderr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The block runs in a child process, so its pipe, descriptor and signal changes never reach
    // the test process. With SIGPIPE at its default, a raised signal would kill the child and fail
    // ExitedWithCode(0); with the read end closed, every write to the stream fails. Exit code 10
    // means pipe() failed, 11 that SIGPIPE is pending and 12 that it is left blocked. Both a log
    // record and an audit record are written, so whichever log is on the stream gets tried.
    EXPECT_EXIT(
        {
          ::signal(SIGPIPE, SIG_DFL);
          int p[2];
          if (::pipe(p) != 0) ::_exit(10);
          ::close(p[0]);
          ::dup2(p[1], row.fd);
          setup({.app_log = row.app_log, .log_level = "", .audit_log = row.audit_log});
          log::warning("lost");
          write_audit(AuditRecord{.source = "-", .user = "-", .alias = "-", .app_code = "x"});
          sigset_t pending;
          sigset_t blocked;
          ::sigpending(&pending);
          ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
          ::_exit(sigismember(&pending, SIGPIPE) ? 11 : sigismember(&blocked, SIGPIPE) ? 12 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(SetupTest, RelativePathCountsFromTheCurrentFolder) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The current folder is changed only around set-up; because the record logged after it is
  // restored still lands under tmp_, the relative path must be resolved against the folder that
  // was current at set-up.
  std::filesystem::current_path(tmp_.path());
  setup({.app_log = "rel/app.log", .log_level = "", .audit_log = audit()});
  std::filesystem::current_path(cwd);
  log::warning("relative");
  EXPECT_EQ(read_lines(tmp_.sub("rel/app.log")).size(), 1u);
}

TEST_F(SetupTest, ConsoleOnlyOnATerminal) {
  struct Row {
    const char* name;
    std::string app_log;
    std::string audit_log;
    bool console;
  };
  const std::string file = tmp_.sub("app.log");
  const Row rows[] = {
      {"both files", file, audit(), true},
      {"AppLog on stdout", "/dev/stdout", audit(), false},
      {"AppLog on stderr", "/dev/stderr", audit(), false},
      {"AuditLog on stdout", file, "/dev/stdout", false},
      {"AuditLog on stderr", file, "/dev/stderr", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Standard error is captured so that nothing set-up writes there reaches the test output;
    // PtyStdout makes standard output a terminal.
    test::Capture err(STDERR_FILENO, tmp_);
    test::PtyStdout tty;
    detail::setup_logging({.app_log = row.app_log, .log_level = "", .audit_log = row.audit_log});
    const size_t sinks = detail::installed_sinks().size();
    detail::reset_logging();
    tty.stop();
    // Two sinks mean the file plus a console copy; either log on a standard stream rules the
    // console out.
    EXPECT_EQ(sinks, row.console ? 2u : 1u);
  }
}

TEST_F(SetupTest, ConsoleLevelIsLogLevelBelowTheLoggersOwn) {
  struct Row {
    const char* name;
    std::string app_log_level;
    std::string log_level;
    size_t file_lines;
    std::string console;
  };
  // The file follows the AppLog level and the console follows LogLevel, but a record below the
  // file's level never reaches the console: with AppLog error and LogLevel debug the console shows
  // only E and C. Console lines are the level's initial, a space and the message.
  const Row rows[] = {
      {"AppLog debug, LogLevel warn", "debug", "warn", 5, "W w\nE e\nC c\n"},
      {"AppLog error, LogLevel debug", "error", "debug", 2, "E e\nC c\n"},
      {"no AppLog level, LogLevel trace", "", "trace", 6, "T t\nD d\nI i\nW w\nE e\nC c\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = tmp_.sub("app" + std::to_string(++n) + ".log");
    test::PtyStdout tty;
    detail::setup_logging({.app_log = path + " " + row.app_log_level,
                           .log_level = row.log_level,
                           .audit_log = audit()});
    log_one_of_each();
    EXPECT_EQ(tty.stop(), row.console);
    EXPECT_EQ(read_lines(path).size(), row.file_lines);
  }
}

// The file cannot be opened, so records fall back to standard error as JSON, and because standard
// output is a terminal a console copy is added too: each record appears once on each stream.
// lines[0] on standard error is the "cannot open" warning.
TEST_F(SetupTest, FailedFileOnATerminalShowsARecordTwice) {
  const std::string blocker = tmp_.sub("file");
  std::ofstream(blocker) << "x";
  test::Capture err(STDERR_FILENO, tmp_);
  test::PtyStdout tty;
  // The ID is set on this thread before logging, and both copies then carry it: " [cid=r1]" on the
  // console and a "correlation_id" key in JSON.
  set_correlation_id("r1");
  detail::setup_logging({.app_log = blocker + "/app.log", .log_level = "", .audit_log = audit()});
  log::error("twice");
  EXPECT_EQ(tty.stop(), "E twice [cid=r1]\n");
  const std::vector<std::string> lines = test::lines_of(err.stop());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr(R"("message": "twice", "correlation_id": "r1"})"));
}

TEST_F(SetupTest, RecordsCarryTheLoggingThreadsCorrelationId) {
  const std::string path = tmp_.sub("app.log");
  setup({.app_log = path + " plain", .log_level = "info", .audit_log = audit()});
  set_correlation_id("main-req");
  // A new thread starts with no ID, and an empty ID adds no suffix, just as no ID does.
  std::thread other([] {
    log::info("other thread");  // never sees the main thread's ID
    set_correlation_id("other-req");
    log::info("other with id");
    set_correlation_id("");
    log::info("other empty");
  });
  other.join();
  log::info("main");
  set_correlation_id(std::nullopt);
  log::info("cleared");
  const std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ends_with(" INFO qorin other thread")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" INFO qorin other with id [cid=other-req]")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" INFO qorin other empty")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(" INFO qorin main [cid=main-req]")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with(" INFO qorin cleared")) << lines[4];
}

TEST_F(SetupTest, CorrelationIdIsPerThread) {
  EXPECT_EQ(get_correlation_id(), std::nullopt);
  set_correlation_id("abc");
  EXPECT_EQ(get_correlation_id(), "abc");
  // A fresh thread starts with no ID, whatever the main thread has set.
  std::thread([] { EXPECT_EQ(get_correlation_id(), std::nullopt); }).join();
  set_correlation_id("");
  EXPECT_EQ(get_correlation_id(), "");
  set_correlation_id(std::nullopt);
  EXPECT_EQ(get_correlation_id(), std::nullopt);
}

TEST_F(SetupTest, LoggedExceptionFollowsTheMessage) {
  const std::string json = tmp_.sub("app.log");
  setup({.app_log = json, .log_level = "", .audit_log = audit()});
  set_correlation_id("x1");
  try {
    throw std::runtime_error("disk on fire");
  } catch (...) {
    // Called inside the catch so that it can read the exception in flight. The Info call falls
    // below the default warning level and writes no line at all.
    log_exception(log::Level::Error, "request failed");
    log_exception(log::Level::Info, "below the level: not even formatted");
  }
  log::error("no exception after it");
  const std::vector<std::string> lines = read_lines(json);
  ASSERT_EQ(lines.size(), 2u);
  // In JSON the exception is a key after the correlation ID, holding the type name and the what()
  // text.
  EXPECT_TRUE(lines[0].ends_with(R"("message": "request failed", "correlation_id": "x1", )"
                                 R"("exception": "std::runtime_error: disk on fire"})"))
      << lines[0];
  EXPECT_EQ(lines[1].find("\"exception\""), std::string::npos) << lines[1];

  const std::string plain = tmp_.sub("plain.log");
  // Set-up again moves logging to a new plain file; the ID "x1" is still set on this thread.
  setup({.app_log = plain + " plain", .log_level = "", .audit_log = audit()});
  try {
    throw std::runtime_error("disk on fire");
  } catch (...) {
    log_exception(log::Level::Error, "request failed");
  }
  const std::vector<std::string> plain_lines = read_lines(plain);
  ASSERT_EQ(plain_lines.size(), 2u);
  // In plain format the exception text is a line of its own after the message, and the cid suffix
  // goes at the end of that last line, not on the message line.
  EXPECT_TRUE(plain_lines[0].ends_with(" ERROR qorin request failed"));
  EXPECT_EQ(plain_lines[1], "std::runtime_error: disk on fire [cid=x1]");
}

TEST_F(SetupTest, CaptureLogKeepsWorking) {
  // A capture made before set-up, as well as one made after, keeps receiving records alongside the
  // file.
  log::CaptureLog before;
  const std::string path = tmp_.sub("app.log");
  setup({.app_log = path, .log_level = "error", .audit_log = audit()});
  log::CaptureLog after;
  log::error("seen by all");
  EXPECT_THAT(before.messages(), ElementsAre("seen by all"));
  EXPECT_THAT(after.messages(), ElementsAre("seen by all"));
  EXPECT_EQ(read_lines(path).size(), 1u);
}

TEST_F(SetupTest, ReadsItsSettingsFromTheConfiguration) {
  const std::string conf = tmp_.sub("qorin.conf");
  // AppLog and AuditLog are relative to LogDir, and the "audit" subfolder is created; the AppLog
  // words "plain debug" take precedence over LogLevel error, so the debug record still reaches the
  // file.
  std::ofstream(conf) << "LogDir " << tmp_.sub("logs") << "\n"
                      << "AppLog app.log plain debug\n"
                      << "AuditLog audit/audit.log\n"
                      << "LogLevel error\n";
  config::Config cfg;
  cfg.load(conf);
  test::Capture out(STDOUT_FILENO, tmp_);
  // Set-up from a configuration returns the same logger that log::logger() gives.
  EXPECT_EQ(&setup_logging(cfg), &log::logger());
  out.stop();
  log::debug("from config");
  write_audit(
      AuditRecord{.source = "-", .user = "-", .alias = "-", .status = 404, .app_code = "x"});
  const std::vector<std::string> lines = read_lines(tmp_.sub("logs/app.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(matches(lines[0], plain_re("DEBUG", "from config"))) << lines[0];
  EXPECT_EQ(read_lines(tmp_.sub("logs/audit/audit.log")).size(), 1u);
}

}  // namespace
}  // namespace qorin::logger
