/*
 * Tests the audit log in two layers: `detail::audit_line` and `detail::append_audit_value` turn an
 * `AuditRecord` into one text line, and `write_audit` delivers that line to the target that
 * `detail::setup_logging` chose. `AuditTest::setup` must run before any `write_audit`; without it
 * a write produces nothing. The later tests check the file itself: it is created on the first
 * line, a rename sends later lines to a new file, a lost folder drops lines without a message, the
 * standard streams are not buffered, a folder that cannot be made turns auditing off, and lines
 * from many threads never interleave.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "logger_test_support.h"

namespace qorin::logger {
namespace {

using namespace std::chrono_literals;
using test::LoggingTest;
using test::read_file;
using test::read_lines;

// It carries 89 ms and 999 µs, yet the expected text shows .089, so the timestamp cuts
// sub-millisecond parts rather than rounding them.
const std::chrono::system_clock::time_point T0 =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 89ms + 999us;

// Every line test starts from these fields and changes only the ones under test, so `PREFIX` holds
// for all of them.
AuditRecord base_record() {
  AuditRecord r;
  r.source = "10.0.0.1";
  r.user = "alice";
  r.alias = "greet";
  r.duration_ms = 42;
  r.status = 200;
  r.app_code = "ok";
  r.correlation_id = "cid-1";
  return r;
}

// The fields come in the order that `audit_line` fixes (src, cid, user, alias, status, code), not
// in the order the record's fields are set.
const std::string PREFIX =
    "2026-03-04T05:06:07.089Z src=10.0.0.1 cid=cid-1 user=alice alias=greet status=200 code=ok";

// The run fields follow duration in the fixed order exitcode, pid, containerid, imageid. An absent
// one ({}) is left out entirely, `UNKNOWN` prints "-", and 0 still prints, so absent and zero stay
// distinct.
TEST(AuditLine, RunFieldsPresentAbsentOrUnknown) {
  struct Row {
    const char* name;
    AuditNumber exit_code;
    AuditNumber pid;
    AuditText container_id;
    AuditText image_id;
    const char* tail;  // after PREFIX and " duration=42ms"
  };
  const Row rows[] = {
      {"all absent", {}, {}, {}, {}, ""},
      {"exit code and pid unknown", UNKNOWN, UNKNOWN, {}, {}, " exitcode=- pid=-"},
      {"exit code 0 is written", 0, {}, {}, {}, " exitcode=0"},
      {"negative exit code", -9, 4321, {}, {}, " exitcode=-9 pid=4321"},
      {"container run",
       3,
       {},
       "0123456789ab",
       "ba9876543210",
       " exitcode=3 containerid=0123456789ab imageid=ba9876543210"},
      {"container IDs unknown", UNKNOWN, {}, "-", "-", " exitcode=- containerid=- imageid=-"},
      {"all four", 1, 2, "c", "i", " exitcode=1 pid=2 containerid=c imageid=i"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AuditRecord r = base_record();
    r.exit_code = row.exit_code;
    r.pid = row.pid;
    r.container_id = row.container_id;
    r.image_id = row.image_id;
    EXPECT_EQ(detail::audit_line(r, T0), PREFIX + " duration=42ms" + row.tail);
  }
}

TEST(AuditLine, ZeroDurationAndNegativeStatus) {
  AuditRecord r = base_record();
  r.duration_ms = 0;
  r.status = -1;
  EXPECT_EQ(detail::audit_line(r, T0),
            "2026-03-04T05:06:07.089Z src=10.0.0.1 cid=cid-1 user=alice alias=greet status=-1 "
            "code=ok duration=0ms");
}

// Encoding is per byte with upper-case hex. Blank, percent, controls below 0x20, DEL, NUL, the C1
// controls and Unicode white space (in their UTF-8 bytes) and bytes that are not valid UTF-8 are
// all encoded. '=' and other valid non-ASCII text are kept.
TEST(AuditLine, ValuesThatCouldForgeFieldsArePercentEncoded) {
  struct Row {
    const char* name;
    std::string value;
    const char* expected;
  };
  const Row rows[] = {
      {"plain text kept", "greet-v2_x.y", "greet-v2_x.y"},
      {"unknown", "-", "-"},
      {"empty", "", ""},
      {"equals sign kept", "a=b", "a=b"},
      {"blank", "a b", "a%20b"},
      {"percent", "100%", "100%25"},
      {"line feed and carriage return", "x\r\ny", "x%0D%0Ay"},
      {"tab and other controls", std::string("\t\x01\x7f", 3), "%09%01%7F"},
      {"NUL", std::string("a\0b", 3), "a%00b"},
      {"non-ASCII kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"C1 control",
       "a\xc2\x85"
       "b\xc2\x9b",
       "a%C2%85b%C2%9B"},
      {"Unicode white space",
       "a\xc2\xa0"
       "b\xe2\x80\xa8"
       "c\xe3\x80\x80",
       "a%C2%A0b%E2%80%A8c%E3%80%80"},
      {"bytes that are not UTF-8", "a\xff\xc3", "a%FF%C3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    detail::append_audit_value(out, row.value);
    EXPECT_EQ(out, row.expected);
  }
}

// The alias carries a line feed and a fake second record, and the container id carries a blank
// with a fake user field; encoding must keep both inside their own fields.
TEST(AuditLine, ForgedAliasStaysInsideItsField) {
  AuditRecord r = base_record();
  r.user = "bob";
  r.alias = "greet\n2026-03-04T05:06:07.089Z src=x user=admin";
  r.container_id = "c user=admin";
  const std::string line = detail::audit_line(r, T0);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Split at blanks, every field is a known key once; "user" is bob's.
  std::vector<std::string> keys;
  std::string user;
  // 25 skips the 24-character timestamp and the blank after it, so only key=value fields are left.
  std::istringstream in(line.substr(25));
  for (std::string field; in >> field;) {
    // The key ends at the first '=', so the '=' kept inside the encoded alias cannot add a key.
    const size_t eq = field.find('=');
    ASSERT_NE(eq, std::string::npos) << field;
    keys.push_back(field.substr(0, eq));
    if (keys.back() == "user") user = field.substr(eq + 1);
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("src", "cid", "user", "alias", "status", "code",
                                           "duration", "containerid"));
  EXPECT_EQ(user, "bob");
  // The line feed became %0A and each blank %20, which is why the forged text shows up as part of
  // the alias.
  EXPECT_NE(line.find(" alias=greet%0A2026-03-04T05:06:07.089Z%20src=x%20user=admin "),
            std::string::npos);
}

// The `Capture` of standard output lasts only while setup runs; it keeps standard output from
// being a terminal as logging is set up.
class AuditTest : public LoggingTest {
 protected:
  // Sets up with the audit log at `audit_log` and the application log in the
  // temporary folder, standard output not a terminal.
  void setup(const std::string& audit_log) {
    test::Capture out(STDOUT_FILENO, tmp_);
    detail::setup_logging(
        {.app_log = tmp_.sub("app.log"), .log_level = "", .audit_log = audit_log});
  }
};

// Writing before any setup must print nothing on either standard stream.
TEST_F(AuditTest, NothingBeforeSetUp) {
  test::Capture out(STDOUT_FILENO, tmp_);
  test::Capture err(STDERR_FILENO, tmp_);
  write_audit(base_record());
  EXPECT_EQ(out.stop(), "");
  EXPECT_EQ(err.stop(), "");
}

// Setup creates the missing parent folder right away, but the file only appears when the first
// line is written.
TEST_F(AuditTest, AppendsToFileCreatingItWhenMissing) {
  const std::string path = tmp_.sub("logs/audit.log");
  setup(path);
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.sub("logs")));
  EXPECT_FALSE(std::filesystem::exists(path));  // the file waits for the first line

  const auto before = std::chrono::system_clock::now();
  write_audit(base_record());
  AuditRecord second = base_record();
  second.exit_code = 0;
  write_audit(second);

  const std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z src=10\.0\.0\.1 cid=cid-1 )"
                           R"(user=alice alias=greet status=200 code=ok duration=42ms)")))
      << lines[0];
  // The timestamp text has a fixed width, so comparing it as a string against the time before
  // writing shows that the stamp is not earlier.
  EXPECT_GE(lines[0].substr(0, 24), detail::format_timestamp(before));
  EXPECT_TRUE(lines[1].ends_with(" duration=42ms exitcode=0")) << lines[1];
}

// After the rename, the renamed file keeps only the first line and the next line goes to a new
// file at the same path.
TEST_F(AuditTest, RotatedFileGetsNoMoreLinesAndANewOneStarts) {
  const std::string path = tmp_.sub("audit.log");
  setup(path);
  write_audit(base_record());
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  AuditRecord r = base_record();
  r.user = "carol";
  write_audit(r);
  EXPECT_EQ(read_lines(path + ".1").size(), 1u);
  const std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" user=carol "), std::string::npos);
}

// The count of 1 shows that the line written while the folder was missing is lost and not held
// back for later.
TEST_F(AuditTest, MissingFolderLosesLinesSilentlyUntilItIsBack) {
  const std::string folder = tmp_.sub("gone");
  const std::string path = folder + "/audit.log";
  setup(path);
  std::filesystem::remove_all(folder);
  test::Capture err(STDERR_FILENO, tmp_);
  write_audit(base_record());  // must not throw or print
  EXPECT_EQ(err.stop(), "");
  EXPECT_FALSE(std::filesystem::exists(folder));  // never created again here
  std::filesystem::create_directory(folder);
  write_audit(base_record());
  EXPECT_EQ(read_lines(path).size(), 1u);
}

// `setup` runs once per stream. The text is read while the capture is still running, so the line
// must already have been written out.
TEST_F(AuditTest, StandardStreamsGetEachLineAtOnce) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(fd);
    setup(fd == STDOUT_FILENO ? "/dev/stdout" : "/dev/stderr");
    test::Capture stream(fd, tmp_);
    write_audit(base_record());
    // Read back before the capture ends: nothing waits in a buffer.
    const std::vector<std::string> lines = test::lines_of(stream.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with(" src=10.0.0.1 cid=cid-1 user=alice alias=greet status=200 code=ok "
                           "duration=42ms"));
  }
}

// The blocker is a regular file, so the folder under it cannot be created. Setup prints one
// warning with the errno text, leaves no audit target, and later writes neither fail nor create
// the folder.
TEST_F(AuditTest, FolderThatCannotBeMadeTurnsAuditingOff) {
  const std::string blocker = tmp_.sub("file");
  std::ofstream(blocker) << "x";
  const std::string path = blocker + "/sub/audit.log";
  test::Capture err(STDERR_FILENO, tmp_);
  setup(path);
  const std::string text = err.stop();
  EXPECT_TRUE(
      text.starts_with("WARNING: cannot create AuditLog directory for " + path + ": [Errno "))
      << text;
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(detail::audit_target(), nullptr);
  write_audit(base_record());
  EXPECT_FALSE(std::filesystem::exists(blocker + "/sub"));
}

// 8 threads each write 300 lines with long aliases. Every line must match the full layout, which
// shows no line was cut or mixed with another.
TEST_F(AuditTest, ConcurrentLinesNeverMix) {
  const std::string path = tmp_.sub("audit.log");
  setup(path);
  constexpr int THREADS = 8;
  constexpr int LINES = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      AuditRecord r = base_record();
      r.user = "user" + std::to_string(t);
      // Thread t uses the letter 'a'+t repeated 200+50t times: 'a'×200 for thread 0 up to 'h'×550
      // for thread 7.
      r.alias = std::string(200 + t * 50, 'a' + t);  // long enough to matter
      for (int i = 0; i < LINES; ++i) {
        r.pid = i;
        write_audit(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * LINES));
  std::vector<int> next(THREADS, 0);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex(R"(\S{24} src=10\.0\.0\.1 cid=cid-1 user=user(\d) )"
                                            R"(alias=([a-h]+) status=200 code=ok )"
                                            R"(duration=42ms pid=(\d+))")))
        << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[2].str(), std::string(200 + t * 50, 'a' + t));
    // `pid` counts 0 to 299 for each thread, and `next[t]` checks that each thread's lines appear
    // in the order they were written.
    EXPECT_EQ(std::stoi(m[3]), next[t]++);  // one thread's lines keep their order
  }
}

}  // namespace
}  // namespace qorin::logger
