/*
 * Checks the qorin Unicode helpers against fixed tables and full sweeps of the code space. The
 * tables cover the white-space predicate and the trim and split functions built on it, decimal
 * digit values, and UTF-8 decoding, validation, sanitizing and encoding. Each UTF-8 row gives one
 * expected replacing decode, and the strict, validating, sanitizing and encoding calls are all
 * checked against that one row, so all four must agree on what counts as a bad byte. The sweeps
 * report each mismatch with ADD_FAILURE and keep going, so one run lists every wrong code point
 * instead of stopping at the first.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qorin {
namespace {

// Replacing decoding emits this for each ill-formed subpart, and encoding emits its three-byte
// form for a value that has no UTF-8 form.
constexpr char32_t FFFD = 0xFFFD;

TEST(WhiteSpace, IsExactlyTheListedSet) {
  // Inclusive ranges; single code points are written as one-point ranges so that the lookup below
  // needs only one test.
  const std::vector<std::pair<char32_t, char32_t>> ranges = {
      {0x09, 0x0D},     {0x1C, 0x1F},     {0x20, 0x20},     {0x85, 0x85},
      {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
      {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
  };
  const auto listed = [&](char32_t c) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [c](auto r) { return c >= r.first && c <= r.second; });
  };
  // The bound includes 0x110000, one past the last code point, so the predicate is also checked to
  // reject a value outside the code space.
  for (char32_t c = 0; c <= 0x110000; ++c) {
    if (is_white_space(c) != listed(c))
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c);
  }
  // Format characters that other white-space sets include.
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_white_space(0x180E));
  EXPECT_FALSE(is_white_space(0xFEFF));
}

// Each row gives the input and the expected results of trim, trim_left and trim_right; the bytes
// \x1c to \x1f count as white space here just as tab and newline do.
TEST(Trim, RemovesWhiteSpaceAtBothEnds) {
  struct Row {
    std::string in;
    std::string both, left, right;
  } rows[] = {
      {"", "", "", ""},
      {" \t\r\n ", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\x1c\x1dx\x1e\x1f", "x", "x\x1e\x1f", "\x1c\x1dx"},
      {"\u0085\u00a0x\u3000\u2028", "x", "x\u3000\u2028", "\u0085\u00a0x"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      // Bytes that are not UTF-8 are not white space: trimming stops there.
      {"  \xff  ", "\xff", "\xff  ", "  \xff"},
      {" \xe2\x80 ", "\xe2\x80", "\xe2\x80 ", " \xe2\x80"},
      {"\xc2 x", "\xc2 x", "\xc2 x", "\xc2 x"},
      // A truncated U+3000 is not U+3000.
      {"x\xe3\x80", "x\xe3\x80", "x\xe3\x80", "x\xe3\x80"},
  };
  for (const auto& r : rows) {
    // Prints the input of the failing row, since the rows share one set of checks.
    SCOPED_TRACE(r.in);
    EXPECT_EQ(trim(r.in), r.both);
    EXPECT_EQ(trim_left(r.in), r.left);
    EXPECT_EQ(trim_right(r.in), r.right);
  }
}

// trim returns a view into its argument rather than a copy: in "  abc " followed by U+3000, the
// two leading spaces are skipped, so the view starts at offset 2, and the trailing space and the
// three-byte U+3000 are cut, leaving size 3.
TEST(Trim, ReturnsViewIntoTheText) {
  const std::string text = "  abc \u3000";
  const std::string_view t = trim(text);
  EXPECT_EQ(t.data(), text.data() + 2);
  EXPECT_EQ(t.size(), 3u);
}

TEST(SplitWhiteSpace, GivesNonEmptyRuns) {
  struct Row {
    std::string in;
    std::vector<std::string> out;
  } rows[] = {
      {"", {}},
      {" \u3000 ", {}},
      {" x ", {"x"}},
      {"a  b\tc\u3000d\u2009e", {"a", "b", "c", "d", "e"}},
      {"a\x1f"
       "b\x1c"
       "c",
       {"a", "b", "c"}},
      {"a\u200bb c", {"a\u200bb", "c"}},
      {"\xff \xe2\x82 z", {"\xff", "\xe2\x82", "z"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(split_white_space(r.in), r.out);
  }
}

// Only general category Nd counts; superscript, Roman numeral and half digits give -1, as do
// values at or above 0x110000.
TEST(DecimalDigitValue, ReadsUnicodeDecimalDigits) {
  struct Row {
    char32_t c;
    int value;
  } rows[] = {
      {U'0', 0},    {U'9', 9},  {0x0663, 3},  // Arabic-Indic three
      {0xFF17, 7},                            // full-width seven
      {0x09EA, 4},                            // Bengali four
      {0x1D7CE, 0},                           // mathematical bold zero
      {0x00B2, -1},                           // superscript two: No, not Nd
      {0x2167, -1},                           // Roman numeral eight: Nl
      {0x0F2A, -1},                           // Tibetan half one: No
      {U'a', -1},   {U' ', -1}, {0x110000, -1}, {0xFFFFFFFF, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<uint32_t>(r.c));
    EXPECT_EQ(decimal_digit_value(r.c), r.value);
  }
}

TEST(Utf8, StrictAndReplacingDecoding) {
  struct Row {
    const char* name;
    std::string in;
    std::u32string replaced;  // strict decoding fails exactly when this holds U+FFFD
  } rows[] = {
      {"empty", "", U""},
      {"valid", "a\u00e9\u20ac\U0001F600", U"a\u00e9\u20ac\U0001F600"},
      {"nul", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
      {"bounds", "\x7f\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF",
       U"\x7f\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF"},
      {"truncated 2", "\xc3", {FFFD}},
      {"truncated 3", "\xe2\x82", {FFFD}},
      {"truncated 4", "\xf0\x9f\x98", {FFFD}},
      {"truncated then ascii",
       "\xf0\x9f\x98"
       "a",
       {FFFD, U'a'}},
      {"truncated then lead", "\xe2\x82\xe2\x82\xac", {FFFD, 0x20AC}},
      {"lone continuation", "\x80\xbf", {FFFD, FFFD}},
      {"invalid bytes", "\xc0\xc1\xf5\xff", {FFFD, FFFD, FFFD, FFFD}},
      {"overlong 2", "\xc0\xaf", {FFFD, FFFD}},
      {"overlong 3", "\xe0\x80\xaf", {FFFD, FFFD, FFFD}},
      {"overlong 4", "\xf0\x80\x80\xaf", {FFFD, FFFD, FFFD, FFFD}},
      {"surrogate high", "\xed\xa0\x80", {FFFD, FFFD, FFFD}},
      {"surrogate low", "\xed\xbf\xbf", {FFFD, FFFD, FFFD}},
      {"above max", "\xf4\x90\x80\x80", {FFFD, FFFD, FFFD, FFFD}},
      {"above max lead", "\xf5\x80\x80\x80", {FFFD, FFFD, FFFD, FFFD}},
      // The mixed example of the Unicode standard's "maximal subpart" practice.
      {"mixed",
       "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       {U'a', FFFD, FFFD, FFFD, U'b', FFFD, U'c', FFFD, FFFD, U'd'}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // valid is true only when the expected decode has no U+FFFD; for "truncated then lead" the row
    // {FFFD, 0x20AC} makes it false, so strict decoding must fail and is_valid_utf8 must return
    // false.
    const bool valid = r.replaced.find(FFFD) == std::u32string::npos;
    EXPECT_EQ(utf8_decode_replace(r.in), r.replaced);
    // Sanitizing must equal encoding the replaced decode, so each bad subpart becomes one encoded
    // U+FFFD and every valid character is kept.
    EXPECT_EQ(utf8_sanitize(r.in), utf8_encode(r.replaced));
    EXPECT_EQ(is_valid_utf8(r.in), valid);
    const auto strict = utf8_decode(r.in);
    // ASSERT rather than EXPECT, because *strict below may be read only when strict decoding
    // produced a value.
    ASSERT_EQ(strict.has_value(), valid);
    if (valid) {
      EXPECT_EQ(*strict, r.replaced);
      // For valid input, decoding and then encoding must give back the exact bytes, including the
      // embedded NUL of the "nul" row.
      EXPECT_EQ(utf8_encode(*strict), r.in);
    }
  }
}

// "\xe2\x82" starts a three-byte form that "(" cuts short, so next_code_point returns nullopt and
// moves pos past those two bytes only; the "(" is then read on its own instead of being swallowed.
TEST(Utf8, NextCodePointSkipsTheMaximalSubpart) {
  const std::string text = "\xe2\x82(\xf0\x9f\x98\x80";
  size_t pos = 0;
  EXPECT_EQ(next_code_point(text, pos), std::nullopt);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(next_code_point(text, pos), std::optional<char32_t>(U'('));
  // The four-byte U+1F600 is read in one step and leaves pos at the end of the text.
  EXPECT_EQ(next_code_point(text, pos), std::optional<char32_t>(0x1F600));
  EXPECT_EQ(pos, text.size());
  // At the end there is nothing to decode and nothing to skip.
  EXPECT_EQ(next_code_point(text, pos), std::nullopt);
  EXPECT_EQ(pos, text.size());
}

// Encodes fixed examples first, then round-trips every scalar value through append_utf8 and
// next_code_point.
TEST(Utf8, EncodesAndRoundTripsEveryScalarValue) {
  EXPECT_EQ(utf8_encode(U"A\u00e9\u20ac\U0001F600"), "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_encode(std::u32string(1, 0)), std::string(1, '\0'));
  // No UTF-8 form: surrogates and code points above U+10FFFF.
  EXPECT_EQ(utf8_encode(std::u32string{0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF}),
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // One buffer is cleared and reused on each pass instead of building a new string for over a
  // million values.
  std::string one;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no UTF-8 form, so they are left out of the round trip.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    one.clear();
    append_utf8(one, c);
    size_t pos = 0;
    const auto back = next_code_point(one, pos);
    // A round trip fails if decoding rejects the bytes, gives another value, or stops before the
    // end, which would mean append_utf8 wrote extra bytes.
    if (!back || *back != c || pos != one.size())
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace qorin
