/*
 * Tests the reader for the key/value configuration text. _split_setting_line splits one line.
 * _parse_ini_text turns a whole text into an IniResult of converted values plus error texts
 * prefixed with the given path and the 1-based line number. _parse_ini reads a file first and
 * throws IniReadError when it cannot. Bad lines are reported and skipped without stopping the
 * parse, and values of known keys are stored already converted to their setting type.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/text.h"
#include "config/config_internal.h"
#include "support.h"
#include "support/temp_dir.h"

namespace qorin::config {
namespace {

using test_support::TempDir;
using ::testing::ElementsAre;
using testing::error_of;
using ::testing::IsEmpty;

constexpr const char* PATH = "/etc/qorin/qorin.conf";

// Flattens a Mapping into text-key pairs in the order it yields them, which the expectations show
// to be the order keys appear in the text, so a whole result compares with one EXPECT_EQ.
std::vector<std::pair<std::string, Value>> entries(const Mapping& m) {
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& [k, v] : m) out.emplace_back(k.as_text(), v);
  return out;
}

using Entries = std::vector<std::pair<std::string, Value>>;

// The key is the shortest non-blank prefix of at least one character that is followed by a
// separator, either '=' with optional blanks around it or a run of blanks; the rest is the value.
// So '=x' has no split, since its one-character key '=' is followed by no separator, while '==x'
// gives key '=' and value 'x'.
TEST(SettingLine, SplitsBothFormsLikeTheSeparatorPattern) {
  struct Row {
    const char* line;
    std::optional<std::pair<std::string_view, std::string_view>> split;
  };
  using P = std::pair<std::string_view, std::string_view>;
  const Row rows[] = {
      {"Key=Value", P{"Key", "Value"}},
      {"Key = Value", P{"Key", "Value"}},
      {"Key\t=\tValue x", P{"Key", "Value x"}},
      {"Key=", P{"Key", ""}},
      {"Key =", P{"Key", ""}},
      {"A=b=c", P{"A", "b=c"}},
      {"==x", P{"=", "x"}},
      {"= x", P{"=", "x"}},
      {"=x", std::nullopt},
      {"Key Value=x", P{"Key", "Value=x"}},
      {"Key Value", P{"Key", "Value"}},
      {"Key\xc2\xa0Value", P{"Key", "Value"}},  // no-break space separates
      {"Key\x1fValue", P{"Key", "Value"}},      // so does U+001F
      {"Key", std::nullopt},
      {"[server]", std::nullopt},
      {"K\xc3\xa9y=v", P{"K\xc3\xa9y", "v"}},
      {"ListenPort: 443", P{"ListenPort:", "443"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(_split_setting_line(row.line), row.split);
  }
}

// The byte-order-mark line splits into an unknown key because the mark is neither blank nor a
// comment sign, and lower-case pidfile is unknown because keys are case-sensitive. Lines that fail
// to split or to convert add no value, so ListenPort is missing from the result. An empty
// Container, unlike empty integers, is accepted as text.
TEST(IniText, ReadsEveryLineFormAndReportsBadLinesWithNumbers) {
  const std::string text =
      "\xEF\xBB\xBF# comment\n"           // 1: U+FEFF is a character, no white space
      "PidFile=/a.pid\n"                  // 2
      "  # indented comment\n"            // 3
      "\t# tab comment\r\n"               // 4
      "\n"                                // 5
      "LogLevel debug # note\r"           // 6: lone CR ends a line; "#" kept
      "AuditLog = a=b=c\n"                // 7
      "ListenPort\n"                      // 8
      "[server]\n"                        // 9
      "=x\n"                              // 10
      "= x\n"                             // 11
      "==x\n"                             // 12
      "pidfile /p\n"                      // 13
      "ListenPort: 443\n"                 // 14
      "SslEnabled=yes\n"                  // 15
      "SslEnabled=TRUE\n"                 // 16
      "ListenPort=\n"                     // 17
      "MaxTimeout=\n"                     // 18
      "Container=\n"                      // 19
      "AppLog\tapp.log  debug json   \n"  // 20: inner blanks kept, trailing dropped
      "SharedDir Value=x";                // 21: no line end
  IniResult r = _parse_ini_text(PATH, text);
  EXPECT_THAT(
      r.errors,
      ElementsAre(
          "/etc/qorin/qorin.conf:1: unknown parameter '\xEF\xBB\xBF#'",
          "/etc/qorin/qorin.conf:8: invalid line (expected Key Value, Key=Value or Key = Value)",
          "/etc/qorin/qorin.conf:9: invalid line (expected Key Value, Key=Value or Key = Value)",
          "/etc/qorin/qorin.conf:10: invalid line (expected Key Value, Key=Value or Key = Value)",
          "/etc/qorin/qorin.conf:11: unknown parameter '='",
          "/etc/qorin/qorin.conf:12: unknown parameter '='",
          "/etc/qorin/qorin.conf:13: unknown parameter 'pidfile'",
          "/etc/qorin/qorin.conf:14: unknown parameter 'ListenPort:'",
          "/etc/qorin/qorin.conf:15: Invalid boolean value: 'yes' (expected true/false/1/0)",
          "/etc/qorin/qorin.conf:17: Invalid integer value: ''",
          "/etc/qorin/qorin.conf:18: Invalid integer value: ''"));
  EXPECT_EQ(entries(r.values), (Entries{{"PidFile", "/a.pid"},
                                        {"LogLevel", "debug # note"},
                                        {"AuditLog", "a=b=c"},
                                        {"SslEnabled", true},
                                        {"Container", ""},
                                        {"AppLog", "app.log  debug json"},
                                        {"SharedDir", "Value=x"}}));
}

// Blank lines, comments, CRLF and lone-CR line ends alone yield neither values nor errors.
TEST(IniText, EmptyAndCommentOnlyFilesGiveNothing) {
  for (const char* text : {"", "\n\n", "# a\n   \n\t# b", "\r\n\r"}) {
    SCOPED_TRACE(text);
    IniResult r = _parse_ini_text(PATH, text);
    EXPECT_THAT(r.errors, IsEmpty());
    EXPECT_TRUE(r.values.empty());
  }
}

// The later AuthReload replaces the earlier one, but AliasReload keeps 1 because '1.5' fails
// conversion; the error's line number counts the blank lines too.
TEST(IniText, LastConvertingLineWins) {
  IniResult r = _parse_ini_text(
      "q.conf", "x\n\nAuthReload 5\n\n\n\nAuthReload 7\nAliasReload 1\nAliasReload 1.5\n");
  EXPECT_THAT(r.errors,
              ElementsAre("q.conf:1: invalid line (expected Key Value, Key=Value or Key = Value)",
                          "q.conf:9: Invalid integer value: '1.5'"));
  EXPECT_EQ(entries(r.values), (Entries{{"AuthReload", 7}, {"AliasReload", 1}}));
}

TEST(IniText, KeyErrorShowsTheKeyBareAndCountsCrLfOnce) {
  IniResult r = _parse_ini_text("c", "a\r\nit's x\r\n\r\nK\xc3\xa9y 1");
  EXPECT_THAT(r.errors,
              ElementsAre("c:1: invalid line (expected Key Value, Key=Value or Key = Value)",
                          "c:2: unknown parameter 'it's'", "c:4: unknown parameter 'K\xc3\xa9y'"));
}

// Offset 25 is the bad byte's position: 'LogLevel info\n' takes 14 bytes and 'SslCert caf' 11
// more. Read failures throw rather than landing in errors; for a missing file only the exception
// type is checked.
TEST(IniFile, ReadsAFileAndReportsOneThatCannotBeRead) {
  TempDir tmp("qorin-config-test");
  const std::string good = tmp.sub("good.conf");
  std::ofstream(good) << "ListenPort 8080\nSslEnabled 1\n";
  IniResult r = _parse_ini(good);
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_EQ(entries(r.values), (Entries{{"ListenPort", 8080}, {"SslEnabled", true}}));

  const std::string bad_utf8 = tmp.sub("latin1.conf");
  std::ofstream(bad_utf8) << "LogLevel info\nSslCert caf\xe9\n";
  EXPECT_EQ(
      error_of([&] { (void)_parse_ini(bad_utf8); }),
      bad_utf8 + ": cannot read the configuration file: invalid UTF-8 (byte 0xe9 at offset 25)");

  const std::string dir = tmp.sub("dir.conf");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(error_of([&] { (void)_parse_ini(dir); }),
            dir + ": cannot read the configuration file: [Errno 21] Is a directory");
  EXPECT_THROW((void)_parse_ini(tmp.sub("missing.conf")), IniReadError);
}

TEST(IniFile, UnreadableFileIsAReadError) {
  // The superuser's reads ignore permission bits, so the test skips; otherwise mode 0 makes the
  // open fail with EACCES.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir tmp("qorin-config-test");
  const std::string path = tmp.sub("secret.conf");
  std::ofstream(path) << "ListenPort 1\n";
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(error_of([&] { (void)_parse_ini(path); }),
            path + ": cannot read the configuration file: [Errno 13] Permission denied");
}

}  // namespace
}  // namespace qorin::config
