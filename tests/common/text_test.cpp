/*
 * Checks the text helpers against tables of input and expected output: number and value display,
 * quoting, list forms, error messages, path joining and ASCII lower-casing. Each table test loops
 * over its rows and names the row with SCOPED_TRACE, so a failure points at one case.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

namespace qorin {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The rows pin the layout. Whole values below 1e16 print in full with ".0", so 1e15 gives
// "1000000000000000.0" and 1e16 gives "1e+16". Small values stay plain down to 0.0001, while
// 1.5e-05 takes an exponent of at least two digits. Digits are the shortest that read back to the
// same double, so 0.1 + 0.2 needs 17 of them.
TEST(FloatForm, ShortestDigitsLaidOutByExponent) {
  struct Row {
    double in;
    const char* out;
  } rows[] = {
      {1e16, "1e+16"},
      {1.5e-05, "1.5e-05"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1000.0, "1000.0"},
      {0.0001, "0.0001"},
      {30.0, "30.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {INF, "inf"},
      {-INF, "-inf"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1.5, "-1.5"},
      {-1e-07, "-1e-07"},
      {0.00012, "0.00012"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& r : rows) {
    // The expected text names the row, since inputs such as 0.0 and -0.0 differ only in sign.
    SCOPED_TRACE(r.out);
    EXPECT_EQ(float_form(r.in), r.out);
  }
}

TEST(FloatForm, NanIgnoresItsSign) {
  EXPECT_EQ(float_form(std::nan("")), "nan");
  EXPECT_EQ(float_form(-std::nan("")), "nan");
  // A Value holding a negative NaN shows "nan" too, the same as float_form.
  EXPECT_EQ(text_form(Value(std::copysign(std::nan(""), -1.0))), "nan");
}

// Text shows bare at the top level but quoted inside lists and mappings. Mappings keep the order
// given, and their keys 1, True and '1' stay three distinct entries.
TEST(TextForm, ShowsEachKind) {
  struct Row {
    Value in;
    const char* out;
  } rows[] = {
      {Value("plain 'text' \\ stays"), "plain 'text' \\ stays"},
      {Value(404), "404"},
      {Value(-7), "-7"},
      {Value(*Integer::from_decimal("+000123456789012345678901234567890")),
       "123456789012345678901234567890"},
      {Value(1e16), "1e+16"},
      {Value(30.0), "30.0"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(), "None"},
      {Value(List{}), "[]"},
      {Value(Mapping{}), "{}"},
      {Value(List{1, "a"}), "[1, 'a']"},
      {Value(Mapping{{"k", 1}}), "{'k': 1}"},
      {Value(List{Value(), true, 1.5, "it's"}), "[None, True, 1.5, \"it's\"]"},
      {Value(Mapping{{1, "x"}, {true, List{}}, {"1", Mapping{{"n", Value()}}}}),
       "{1: 'x', True: [], '1': {'n': None}}"},
      {Value(List{List{1, List{"a\tb"}}, Mapping{{"k", List{2.0}}}}),
       "[[1, ['a\\tb']], {'k': [2.0]}]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.out);
    EXPECT_EQ(text_form(r.in), r.out);
  }
}

TEST(Quoted, FollowsReprRulesForText) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "''"},
      {"404", "'404'"},
      {"^\\d+$", "'^\\\\d+$'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
      {"caf\u00e9 \u00fcber \u4e2d \U0001F600", "'caf\u00e9 \u00fcber \u4e2d \U0001F600'"},
      {"\u0085\u00a0\u00ad", "'\\x85\\xa0\\xad'"},        // Cc, Zs, Cf
      {"\u1680\u2007\u3000", "'\\u1680\\u2007\\u3000'"},  // Zs
      {"\u2028\u2029", "'\\u2028\\u2029'"},               // Zl, Zp
      {"\u200b\ufeff", "'\\u200b\\ufeff'"},               // Cf
      {"\ue000\U000F0000", "'\\ue000\\U000f0000'"},       // Co
      {"\u0378\U0010FFFF", "'\\u0378\\U0010ffff'"},       // Cn
      {"\U000E0001", "'\\U000e0001'"},                    // Cf outside the BMP
      {"\\'\"", "'\\\\\\'\"'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(quoted(r.in), r.out);
    // Quoting a Value that holds text must give the same result as quoting the plain text.
    EXPECT_EQ(quoted(Value(r.in)), r.out);
  }
}

// The length 3 keeps the NUL inside the string instead of ending it there.
TEST(Quoted, KeepsEmbeddedNul) { EXPECT_EQ(quoted(std::string("a\0b", 3)), "'a\\x00b'"); }

TEST(Quoted, ShowsBytesThatAreNotUtf8AsLoneSurrogates) {
  EXPECT_EQ(quoted("a\xff"
                   "b"),
            "'a\\udcffb'");
  // A cut-off sequence yields one escape per byte.
  EXPECT_EQ(quoted("\xe2\x82"), "'\\udce2\\udc82'");
  // An encoded surrogate is refused as UTF-8 and shown byte by byte.
  EXPECT_EQ(quoted("\xed\xa0\x80"), "'\\udced\\udca0\\udc80'");
}

// Values other than text print their text form with no quotes. A std::string argument is always
// quoted.
TEST(Quoted, NonTextShowsItsTextForm) {
  EXPECT_EQ(quoted(Value(404)), "404");
  EXPECT_EQ(quoted(Value(true)), "True");
  EXPECT_EQ(quoted(Value()), "None");
  EXPECT_EQ(quoted(Value(0.0001)), "0.0001");
  EXPECT_EQ(quoted(Value(List{1, "a"})), "[1, 'a']");
  EXPECT_EQ(quoted(std::string("x")), "'x'");
}

TEST(ListForm, QuotesItemsInOrder) {
  EXPECT_EQ(list_form({}), "[]");
  EXPECT_EQ(list_form({"b", "a", "it's"}), "['b', 'a', \"it's\"]");
}

TEST(SortedListForm, SortsByCodePoint) {
  EXPECT_EQ(sorted_list_form({"on-start", "no", "always"}), "['always', 'no', 'on-start']");
  // Upper case sorts before lower case; non-ASCII after ASCII, and U+FF21 after
  // U+00E9 even though both are multi-byte.
  EXPECT_EQ(sorted_list_form({"\uff21", "b", "\u00e9", "B", ""}),
            "['', 'B', 'b', '\u00e9', '\uff21']");
  // U+FFFF sorts first despite its shorter encoding, and it is escaped as unassigned.
  EXPECT_EQ(sorted_list_form({"\U0001F600", "\uffff"}), "['\\uffff', '\U0001F600']");
}

// The form is "[Errno N] message", followed by ": " and the path quoted by the rules above when a
// path is given.
TEST(FailureText, ErrnoAndSystemMessage) {
  EXPECT_EQ(failure_text(EACCES, "/var/log/qorin/c"),
            "[Errno 13] Permission denied: '/var/log/qorin/c'");
  EXPECT_EQ(failure_text(ENOENT), "[Errno 2] No such file or directory");
  EXPECT_EQ(failure_text(ENOENT, "it's"), "[Errno 2] No such file or directory: \"it's\"");
  EXPECT_EQ(failure_text(EEXIST, "a\nb"), "[Errno 17] File exists: 'a\\nb'");
  // A number the system does not know still gets its system text.
  EXPECT_EQ(failure_text(99999), "[Errno 99999] Unknown error 99999");
}

TEST(FailureText, FromErrorCode) {
  const std::error_code sys(EACCES, std::system_category());
  const std::error_code gen = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(failure_text(sys), "[Errno 13] Permission denied");
  EXPECT_EQ(failure_text(sys, "/x"), "[Errno 13] Permission denied: '/x'");
  EXPECT_EQ(failure_text(gen, "/y"), "[Errno 2] No such file or directory: '/y'");
  const std::error_code other = std::make_error_code(std::io_errc::stream);
  // Codes outside the system and generic categories give only their own message, with no Errno
  // prefix.
  EXPECT_EQ(failure_text(other), other.message());
}

// An absolute second part replaces the first. A slash is added only when the first part is
// non-empty and lacks one. Repeated slashes, "." and ".." pass through unchanged.
TEST(PathJoin, JoinsWithoutNormalising) {
  struct Row {
    const char* first;
    const char* second;
    const char* out;
  } rows[] = {
      {"a", "b", "a/b"},
      {"a/", "b", "a/b"},
      {"", "b", "b"},
      {"a", "/b", "/b"},
      {"/tmp/qorin", "/etc/passwd", "/etc/passwd"},
      {"/", "b", "/b"},
      {"a", "", "a/"},
      {"", "", ""},
      {"a//b/", "./../c//d", "a//b/./../c//d"},
      {"a//", "b", "a//b"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.first) + " + " + r.second);
    EXPECT_EQ(path_join(r.first, r.second), r.out);
  }
}

}  // namespace
}  // namespace qorin

namespace qorin {
namespace {

TEST(AsciiLower, LowersAsciiLettersOnly) {
  // Only A to Z change. Bytes of multi-byte characters are left untouched.
  EXPECT_EQ(ascii_lower("On-Config-CHANGE"), "on-config-change");
  // Non-ASCII letters (and the Kelvin sign, which full lower-casing maps to
  // "k") stay as written.
  EXPECT_EQ(ascii_lower("\xc3\x89T\xe2\x84\xaa"), "\xc3\x89t\xe2\x84\xaa");
}

}  // namespace
}  // namespace qorin
