/*
 * Tests the logger's formatting helpers on fixed records. `format_timestamp` gives a 24-character
 * UTC text cut to milliseconds. `JsonFormatter` and `PlainFormatter` both turn a `Record` into one
 * line, or, when an exception is attached, plain text on several lines. `exception_text` writes a
 * chain of nested exceptions. `level_of_setting` and `level_from_word` turn words into levels. The
 * `record` helper fixes the time and the logger name, so the expected strings differ only in
 * level, message and the optional fields.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "logger/logger_internal.h"

namespace qorin::logger::detail {
namespace {

using std::chrono::microseconds;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2026-01-02T03:04:05.678000Z
const std::chrono::system_clock::time_point T0 =
    sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s + 678ms;

// Every test starts from `T0` and the logger name "qorin"; only the level and message vary, and
// tests then set correlation_id or exception themselves.
Record record(std::string_view message, std::string_view level = "INFO") {
  Record r;
  r.time = T0;
  r.level_name = level;
  r.logger_name = "qorin";
  r.message = message;
  return r;
}

// Parts below a millisecond are dropped: 999999 µs prints as .999. One microsecond before the
// epoch prints as the last millisecond of the day before, so the cut goes to the earlier
// millisecond and not toward zero.
TEST(Timestamp, MillisecondsCutNeverRounded) {
  struct Row {
    const char* name;
    std::chrono::system_clock::time_point time;
    const char* expected;
  };
  const sys_days day = sys_days{std::chrono::year{2026} / 12 / 31};
  const Row rows[] = {
      {"epoch", std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {"noon .999999", day + 12h + microseconds(999999), "2026-12-31T12:00:00.999Z"},
      {"year end .9999", day + 23h + 59min + 59s + microseconds(999900),
       "2026-12-31T23:59:59.999Z"},
      {"one microsecond", day + microseconds(1), "2026-12-31T00:00:00.000Z"},
      {"leap day", sys_days{std::chrono::year{2024} / 2 / 29} + 1ms, "2024-02-29T00:00:00.001Z"},
      {"before the epoch", std::chrono::system_clock::time_point{} - microseconds(1),
       "1969-12-31T23:59:59.999Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = format_timestamp(row.time);
    EXPECT_EQ(text, row.expected);
    EXPECT_EQ(text.size(), 24u);
  }
}

// The members come in the fixed order timestamp, level, logger, message, with ", " between members
// and ": " after each key.
TEST(JsonFormatter, MembersInOrderWithBlanks) {
  EXPECT_EQ(JsonFormatter().format(record("hello")),
            R"({"timestamp": "2026-01-02T03:04:05.678Z", "level": "info", "logger": "qorin", )"
            R"("message": "hello"})");
}

TEST(JsonFormatter, LevelNamesInLowerCase) {
  for (std::string_view level : {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}) {
    const std::string line = JsonFormatter().format(record("m", level));
    std::string lower;
    // This lowercasing works only for upper-case letters, which every listed level name is.
    for (char c : level) lower += static_cast<char>(c - 'A' + 'a');
    EXPECT_NE(line.find("\"level\": \"" + lower + "\""), std::string::npos) << line;
  }
}

TEST(JsonFormatter, EscapesEverythingOutsidePrintableAscii) {
  struct Row {
    const char* name;
    std::string message;
    const char* expected;  // the JSON string, quotes included
  };
  const Row rows[] = {
      {"quote and backslash", "a\"b\\c/d", R"("a\"b\\c/d")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"DEL", "\x7f", R"("\u007f")"},
      {"Latin-1 and lower-case hex", "caf\xc3\xa9 \xc3\xbe", R"("caf\u00e9 \u00fe")"},
      {"BMP", "\xe2\x82\xac\xef\xbf\xbf", R"("\u20ac\uffff")"},
      {"above U+FFFF as a surrogate pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"invalid UTF-8 as U+FFFD",
       "a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"lone surrogate bytes as U+FFFD", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string line = JsonFormatter().format(record(row.message));
    EXPECT_TRUE(line.ends_with(std::string(", \"message\": ") + row.expected + "}")) << line;
  }
}

// The line feed is written as the two characters backslash and n, so the record stays on one
// physical line.
TEST(JsonFormatter, LineFeedInMessageStaysOneLine) {
  const std::string line = JsonFormatter().format(record("one\ntwo"));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(R"("message": "one\ntwo")"), std::string::npos);
}

// The member is left out both when the id was never set and when it is empty; when it is set, it
// follows message.
TEST(JsonFormatter, CorrelationIdOnlyWhenNonEmpty) {
  Record r = record("m");
  EXPECT_EQ(JsonFormatter().format(r).find("correlation_id"), std::string::npos);
  r.correlation_id = "";
  EXPECT_EQ(JsonFormatter().format(r).find("correlation_id"), std::string::npos);
  r.correlation_id = "abc-123";
  EXPECT_EQ(JsonFormatter().format(r),
            R"({"timestamp": "2026-01-02T03:04:05.678Z", "level": "info", "logger": "qorin", )"
            R"("message": "m", "correlation_id": "abc-123"})");
}

// The exception comes after correlation_id, with its line feed escaped like any other string.
TEST(JsonFormatter, ExceptionIsTheLastMember) {
  Record r = record("failed");
  r.correlation_id = "c1";
  r.exception = "std::runtime_error: boom\nCaused by: std::logic_error: x";
  EXPECT_EQ(JsonFormatter().format(r),
            R"({"timestamp": "2026-01-02T03:04:05.678Z", "level": "info", "logger": "qorin", )"
            R"("message": "failed", "correlation_id": "c1", )"
            R"("exception": "std::runtime_error: boom\nCaused by: std::logic_error: x"})");
}

// By default a line is time, full level, logger name, message. Each flag drops or shortens one
// part without changing the order of the rest.
TEST(PlainFormatter, LayoutsByFlags) {
  struct Row {
    const char* name;
    PlainFormatter::Options options;
    const char* expected;
  };
  const Row rows[] = {
      {"defaults", {}, "2026-01-02T03:04:05.678Z WARNING qorin hello"},
      {"no name", {.include_name = false}, "2026-01-02T03:04:05.678Z WARNING hello"},
      {"no time", {.include_timestamp = false}, "WARNING qorin hello"},
      {"console",
       {.include_timestamp = false, .include_name = false, .abbreviate_level = true},
       "W hello"},
      {"abbreviated with time",
       {.abbreviate_level = true},
       "2026-01-02T03:04:05.678Z W qorin hello"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PlainFormatter(row.options).format(record("hello", "WARNING")), row.expected);
  }
}

// A short level is the level name's first character. That also holds for a name outside the usual
// set ("NOTICE" gives N). An empty name gives no letter, so the line starts with the blank.
TEST(PlainFormatter, LevelLetters) {
  const PlainFormatter console(
      {.include_timestamp = false, .include_name = false, .abbreviate_level = true});
  struct Row {
    const char* level;
    const char* expected;
  };
  const Row rows[] = {{"TRACE", "T m"},
                      {"DEBUG", "D m"},
                      {"INFO", "I m"},
                      {"WARNING", "W m"},
                      {"ERROR", "E m"},
                      {"CRITICAL", "C m"},
                      {"NOTICE", "N m"},  // outside the table: its first
                                          // character
                      {"", " m"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    EXPECT_EQ(console.format(record("m", row.level)), row.expected);
  }
}

// The same const record formats first as abbreviated, then with the full TRACE, then in JSON, so
// abbreviating must not change the record.
TEST(PlainFormatter, AbbreviationLeavesTheRecordForTheNextFormatter) {
  const Record r = record("m", "TRACE");
  EXPECT_EQ(PlainFormatter({.include_timestamp = false, .abbreviate_level = true}).format(r),
            "T qorin m");
  EXPECT_EQ(PlainFormatter().format(r), "2026-01-02T03:04:05.678Z TRACE qorin m");
  EXPECT_EQ(JsonFormatter().format(r).find("\"level\": \"trace\"") != std::string::npos, true);
}

// Plain text keeps valid UTF-8, C1 controls and backslashes as written. It turns \n \r \t into
// short escapes and other controls and DEL into \x with lower-case hex, and replaces bad bytes
// with U+FFFD (EF BF BD). A line feed in a forged record is escaped, so the forgery cannot start a
// line of its own.
TEST(PlainFormatter, MessageStaysOnItsLine) {
  struct Row {
    const char* name;
    std::string message;
    const char* expected;  // the line without its time
  };
  const Row rows[] = {
      {"UTF-8 as written", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "INFO qorin caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"invalid UTF-8 as U+FFFD", "bad \xff byte", "INFO qorin bad \xef\xbf\xbd byte"},
      {"short escapes", "a\nb\rc\td", R"(INFO qorin a\nb\rc\td)"},
      {"other controls and DEL", std::string("\0\x01\x1b[2J\x1f\x7f", 8),
       R"(INFO qorin \x00\x01\x1b[2J\x1f\x7f)"},
      {"backslashes and C1 as written", "C:\\n \xc2\x85", "INFO qorin C:\\n \xc2\x85"},
      {"forged record", "Unknown parameter 'zz\n2026-12-14T23:59:59.000Z CRITICAL qorin FORGED'",
       R"(INFO qorin Unknown parameter 'zz\n2026-12-14T23:59:59.000Z CRITICAL qorin FORGED')"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PlainFormatter({.include_timestamp = false}).format(record(row.message)),
              row.expected);
  }
  // The console's short line escapes the same way.
  EXPECT_EQ(
      PlainFormatter({.include_timestamp = false, .include_name = false, .abbreviate_level = true})
          .format(record("x\ny")),
      R"(I x\ny)");
}

// The " [cid=...]" suffix goes after everything else, so with an exception it ends the exception's
// last line. An empty id adds no suffix.
TEST(PlainFormatter, CorrelationSuffixEndsTheLastLine) {
  Record r = record("failed", "ERROR");
  r.correlation_id = "";
  EXPECT_EQ(PlainFormatter({.include_timestamp = false}).format(r), "ERROR qorin failed");
  r.correlation_id = "c-9";
  EXPECT_EQ(PlainFormatter({.include_timestamp = false}).format(r), "ERROR qorin failed [cid=c-9]");
  r.exception = "std::runtime_error: boom\nCaused by: std::logic_error: x";
  EXPECT_EQ(
      PlainFormatter({.include_timestamp = false}).format(r),
      "ERROR qorin failed\nstd::runtime_error: boom\nCaused by: std::logic_error: x [cid=c-9]");
  // Only the message is escaped: the exception text keeps its lines.
  r.message = "failed\tfor\nx";
  EXPECT_EQ(
      PlainFormatter({.include_timestamp = false}).format(r),
      "ERROR qorin failed\\tfor\\nx\nstd::runtime_error: boom\nCaused by: std::logic_error: x "
      "[cid=c-9]");
}

// Each level prints as "type: message", and each nested cause follows on its own "Caused by:"
// line. A thrown value that is not a `std::exception` gives its type and a fixed note instead of a
// message.
TEST(ExceptionText, NamesTypeMessageAndNestedCauses) {
  std::exception_ptr error;
  try {
    try {
      throw std::invalid_argument("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    error = std::current_exception();
  }
  const std::string text = exception_text(error);
  EXPECT_EQ(text, "std::runtime_error: outer\nCaused by: std::invalid_argument: inner");

  try {
    throw 42;
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(exception_text(error), "int: (not a std::exception)");
}

// `level_of_setting` ignores case, accepts both "warn" and "warning", and falls back to Warning
// for unknown or empty words. `level_from_word` matches only exact words, so "DEBUG" finds
// nothing.
TEST(Levels, SettingWords) {
  struct Row {
    const char* word;
    log::Level expected;
  };
  const Row rows[] = {
      {"trace", log::Level::Trace},       {"debug", log::Level::Debug},
      {"info", log::Level::Info},         {"warn", log::Level::Warning},
      {"warning", log::Level::Warning},   {"error", log::Level::Error},
      {"critical", log::Level::Critical}, {"WARN", log::Level::Warning},
      {"Debug", log::Level::Debug},       {"verbose", log::Level::Warning},
      {"", log::Level::Warning},          {"fatal", log::Level::Warning},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(level_of_setting(row.word), row.expected);
  }
  EXPECT_EQ(log::level_from_word("DEBUG"), std::nullopt);  // exact lookup
  EXPECT_EQ(static_cast<int>(TRACE), 5);
}

}  // namespace
}  // namespace qorin::logger::detail
