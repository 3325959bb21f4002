#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "logger_test_support.h"

namespace qorin::logger {
namespace {

using test::LoggingTest;
using test::read_file;
using test::read_lines;

class ReopenTest : public LoggingTest {
 protected:
  void SetUp() override {
    path_ = tmp_.sub("logs/app.log");
    test::Capture out(STDOUT_FILENO, tmp_);
    detail::setup_logging(
        {.app_log = path_ + " plain info", .log_level = "", .audit_log = tmp_.sub("audit.log")});
  }
  void rotate(const std::string& to) { ASSERT_EQ(std::rename(path_.c_str(), to.c_str()), 0); }
  std::string path_;
};

TEST_F(ReopenTest, RotatedFileIsReplacedByANewOne) {
  log::info("before");
  rotate(path_ + ".1");
  log::info("between");  // still the moved file: the service has not been told yet
  test::Capture err(STDERR_FILENO, tmp_);
  reopen_logs();
  log::info("after");
  EXPECT_EQ(err.stop(), "");
  const auto old_lines = read_lines(path_ + ".1");
  const auto new_lines = read_lines(path_);
  ASSERT_EQ(old_lines.size(), 2u);
  EXPECT_TRUE(old_lines[0].ends_with(" before"));
  EXPECT_TRUE(old_lines[1].ends_with(" between"));
  ASSERT_EQ(new_lines.size(), 1u);
  EXPECT_TRUE(new_lines[0].ends_with(" after"));
}

TEST_F(ReopenTest, WithoutRotationLinesGoOnInTheSameFile) {
  log::info("one");
  reopen_logs();
  reopen_logs();
  log::info("two");
  const auto lines = read_lines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" one"));
  EXPECT_TRUE(lines[1].ends_with(" two"));
}

TEST_F(ReopenTest, FailureKeepsTheOldFileAndALaterReopenRecovers) {
  const std::string folder = tmp_.sub("logs");
  const std::string moved = tmp_.sub("logs.old");
  std::filesystem::rename(folder, moved);  // the folder is gone from the path
  test::Capture err(STDERR_FILENO, tmp_);
  reopen_logs();
  EXPECT_EQ(
      err.stop(),
      "WARNING: failed to reopen log file: [Errno 2] No such file or directory: '" + path_ + "'\n");
  log::info("kept");                              // not lost: still the old file
  EXPECT_FALSE(std::filesystem::exists(folder));  // reopening creates no folder
  std::filesystem::create_directory(folder);
  reopen_logs();
  log::info("recovered");
  const auto old_lines = read_lines(moved + "/app.log");
  ASSERT_EQ(old_lines.size(), 1u);
  EXPECT_TRUE(old_lines[0].ends_with(" kept"));
  const auto new_lines = read_lines(path_);
  ASSERT_EQ(new_lines.size(), 1u);
  EXPECT_TRUE(new_lines[0].ends_with(" recovered"));
}

TEST_F(ReopenTest, StandardStreamsAreLeftAlone) {
  for (const char* stream : {"/dev/stdout", "/dev/stderr"}) {
    SCOPED_TRACE(stream);
    test::Capture out(STDOUT_FILENO, tmp_);
    test::Capture err(STDERR_FILENO, tmp_);
    detail::setup_logging({.app_log = stream, .log_level = "", .audit_log = tmp_.sub("audit.log")});
    reopen_logs();
    log::warning("w");
    const std::string out_text = out.stop();
    const std::string err_text = err.stop();
    EXPECT_EQ(test::lines_of(out_text + err_text).size(), 1u) << out_text << err_text;
  }
}

TEST_F(ReopenTest, ConsoleStaysAndTheFileMoves) {
  test::PtyStdout tty;
  detail::setup_logging(
      {.app_log = path_, .log_level = "info", .audit_log = tmp_.sub("audit.log")});
  log::info("a");
  rotate(path_ + ".1");
  reopen_logs();
  log::info("b");
  EXPECT_EQ(tty.stop(), "I a\nI b\n");
  EXPECT_EQ(read_lines(path_ + ".1").size(), 1u);
  EXPECT_EQ(read_lines(path_).size(), 1u);
}

// Rotations and reopenings, two at a time, while threads keep logging:
// every line lands whole in exactly one of the files, none twice.
TEST_F(ReopenTest, NoLineLostWhileOtherThreadsLog) {
  constexpr int THREADS = 4;
  constexpr int ROTATIONS = 20;
  std::atomic<bool> stop{false};
  std::vector<int> written(THREADS, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      int i = 0;
      while (!stop.load()) log::info("t{} n{}", t, i++);
      written[t] = i;
    });
  }
  for (int r = 1; r <= ROTATIONS; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rotate(path_ + "." + std::to_string(r));
    std::thread second([] { reopen_logs(); });
    reopen_logs();
    second.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop = true;
  for (auto& w : writers) w.join();

  std::map<int, std::vector<bool>> seen;
  for (int t = 0; t < THREADS; ++t) seen[t].assign(static_cast<size_t>(written[t]), false);
  const std::regex line_re(R"(\S{24} INFO qorin t(\d) n(\d+))");
  size_t total = 0;
  for (int r = 0; r <= ROTATIONS; ++r) {
    const std::string file = r == 0 ? path_ : path_ + "." + std::to_string(r);
    for (const std::string& line : read_lines(file)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << file << ": " << line;
      const int t = std::stoi(m[1]);
      const size_t n = std::stoul(m[2]);
      ASSERT_LT(n, seen[t].size());
      EXPECT_FALSE(seen[t][n]) << "written twice: " << line;
      seen[t][n] = true;
      ++total;
    }
  }
  size_t expected = 0;
  for (int t = 0; t < THREADS; ++t) expected += static_cast<size_t>(written[t]);
  EXPECT_EQ(total, expected);
  EXPECT_GT(read_lines(path_).size(), 0u);
}

// Files this process writes may grow only `room` bytes past the size of
// `path` until the end of the scope: a write across the limit stops short
// and one at the limit fails (EFBIG), as on a disk that has just filled up.
class FullDisk {
 public:
  FullDisk(const std::string& path, off_t room) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(st.st_size + room);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FullDisk() { free(); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  void free() {
    if (freed_) return;
    freed_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
  bool freed_ = false;
};

// One of the two logs, in a folder of its own: the application log (plain,
// at INFO) or the audit log, whichever a row tests.
struct LogUnderTest {
  bool audit;
  std::string path;

  // Writes one record that names `mark` to this log.
  void record(const std::string& mark) const {
    if (audit) {
      write_audit({.source = "10.0.0.1", .user = mark, .alias = "greet", .status = 200});
    } else {
      log::info("{} of a record long enough to be torn", mark);
    }
  }
};

class FullDiskTest : public LoggingTest {
 protected:
  // Sets up both logs in the folder `name` (standard output kept off the
  // terminal) and hands back the one a row tests.
  LogUnderTest set_up_log(const std::string& name, bool audit) {
    const std::string dir = tmp_.sub(name);
    const std::string app = dir + "/app.log";
    const std::string audit_log = dir + "/audit.log";
    test::Capture out(STDOUT_FILENO, tmp_);
    detail::setup_logging(
        {.app_log = app + " plain info", .log_level = "", .audit_log = audit_log});
    return {audit, audit ? audit_log : app};
  }
};

// After a write that stopped inside a record, or put nothing in the file,
// the next record of that file starts on a line of its own; a rotated file
// starts without an empty line.
TEST_F(FullDiskTest, RecordAfterAFullDiskStartsOnANewLine) {
  struct Row {
    const char* name;
    bool audit;   // the audit log, else the application log
    off_t room;   // bytes the full disk still takes
    bool rotate;  // the file is rotated once space is back
  };
  const Row rows[] = {
      {"app.log, short write", false, 12, false},
      {"app.log, failed write", false, 0, false},
      {"app.log, short write, then rotated", false, 12, true},
      {"audit.log, short write", true, 12, false},
      {"audit.log, failed write", true, 0, false},
      {"audit.log, short write, then rotated", true, 12, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LogUnderTest target = set_up_log(std::to_string(++n), row.audit);
    const std::string& path = target.path;
    target.record("first");
    {
      FullDisk full(path, row.room);
      target.record("second");
      target.record("third");  // still full: nothing more of it reaches the file
      full.free();
      if (row.rotate) {
        ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
        if (!row.audit) reopen_logs();
      }
      target.record("fourth");
    }
    std::vector<std::string> lines = read_lines(path);
    if (row.rotate) {
      ASSERT_EQ(lines.size(), 1u) << read_file(path);
      EXPECT_NE(lines[0].find("fourth"), std::string::npos) << lines[0];
      lines = read_lines(path + ".1");
      lines.push_back("fourth");
    }
    const size_t torn = row.room > 0 ? 1 : 0;
    ASSERT_EQ(lines.size(), 2 + torn) << read_file(path);
    EXPECT_NE(lines[0].find("first"), std::string::npos) << lines[0];
    if (torn == 1) {
      EXPECT_EQ(lines[1].size(), static_cast<size_t>(row.room)) << lines[1];
    }
    EXPECT_NE(lines.back().find("fourth"), std::string::npos) << lines.back();
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("second"), std::string::npos) << line;
      EXPECT_EQ(line.find("third"), std::string::npos) << line;
    }
  }
}

// A file-size limit in force when the logs are set up or reopened is known
// before a line is written: a record that would cross it is left out whole,
// so the file ends with the last record that fitted, and nothing is torn.
TEST_F(FullDiskTest, UnderAFileSizeLimitNoRecordIsTorn) {
  struct Row {
    const char* name;
    bool audit;
  };
  int n = 0;
  for (const Row& row : {Row{"app.log", false}, Row{"audit.log", true}}) {
    SCOPED_TRACE(row.name);
    const LogUnderTest target = set_up_log("limit" + std::to_string(++n), row.audit);
    const std::string& path = target.path;
    target.record("first");
    const size_t record_size = read_file(path).size();
    {
      // Room for one more record and half of another.
      FullDisk full(path, static_cast<off_t>(record_size + record_size / 2));
      reopen_logs();
      target.record("second");
      target.record("third");
      target.record("fourth");
      full.free();
      reopen_logs();
      target.record("fifth");
    }
    const std::string text = read_file(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::regex whole(row.audit
                               ? R"(\S{24} src=10\.0\.0\.1 cid=\S* user=(\w+) alias=greet )"
                                 R"(status=200 code=\S* duration=\d+ms)"
                               : R"(\S{24} INFO qorin (\w+) of a record long enough to be torn)");
    std::vector<std::string> marks;
    for (const std::string& line : read_lines(path)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, whole)) << "not a whole record: " << line;
      marks.push_back(m.size() > 1 ? m[1].str() : line);
    }
    EXPECT_EQ(marks, (std::vector<std::string>{"first", "second", "fifth"})) << text;
  }
}

}  // namespace
}  // namespace qorin::logger
