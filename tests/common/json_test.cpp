/*
 * Tests the JSON reader and writer through parse_json, to_json, json_quote and append_json_string.
 * Reading is checked for every value kind, integers of any length kept exact, key order with
 * repeated keys, exact error texts with line and column, and a nesting limit of 512 levels.
 * Writing is checked for float and escape forms under three escape sets and custom separators, and
 * written text must read back equal. A last test builds keys that share one standard-library
 * string hash and requires them to parse not much slower than distinct keys.
 */
#include "common/json.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/text.h"

namespace qorin {
namespace {

// EXPECT rather than ASSERT, so a failed parse is reported and the caller still gets a value; a
// failed parse leaves it null, as RefusesInvalidInput checks.
Value must_parse(std::string_view text) {
  ParseResult r = parse_json(text);
  EXPECT_TRUE(r.ok()) << r.error;
  return std::move(r.value);
}

TEST(Json, ReadsEveryKindOfValue) {
  struct Row {
    const char* text;
    Value expected;
  };
  const Row rows[] = {
      {"null", nullptr},
      {" true ", true},
      {"false", false},
      {"0", 0},
      {"-0", 0},
      {"-12", -12},
      {"9223372036854775807", Integer(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", Integer(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", *Integer::from_decimal("9223372036854775808")},
      {"18446744073709551616", *Integer::from_decimal("18446744073709551616")},
      {"123456789012345678901234567890", *Integer::from_decimal("123456789012345678901234567890")},
      {"-123456789012345678901234567890",
       *Integer::from_decimal("-123456789012345678901234567890")},
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {"1E+2", 100.0},
      {"-2.5e-3", -0.0025},
      {"1.0", 1.0},
      {"\"a\\\"b\\\\c\\/d\\n\\t\\u00e9\\ud83d\\ude00\"", "a\"b\\c/d\n\t\u00e9\U0001F600"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"[1, \"x\", [], {}]", List{1, "x", List{}, Mapping{}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Value v = must_parse(row.text);
    // Kind is checked apart from equality, so a row such as "1.0" fails if it reads back as an
    // integer rather than a float.
    EXPECT_EQ(v.kind(), row.expected.kind()) << text_form(v);
    EXPECT_EQ(v, row.expected) << text_form(v);
  }
}

TEST(Json, KeepsIntegersBeyondTheDoubleRangeExact) {
  // long_digits has 402 digits and longer has 5000, both far beyond int64 and the double range.
  const std::string long_digits = "1" + std::string(400, '0') + "7";
  const std::string longer = "9" + std::string(4999, '8');
  struct Row {
    const char* name;
    std::string text;
    std::string expected;  // text form
  };
  const Row rows[] = {
      {"alone", long_digits, long_digits},
      {"negative", "-" + long_digits, "-" + long_digits},
      {"in a list beside other numbers", "[1, " + long_digits + ", 2.5, -" + longer + ", 3]",
       "[1, " + long_digits + ", 2.5, -" + longer + ", 3]"},
      {"as a value after keys and texts that hold digits",
       R"({"a1": "12\"34", "n": )" + long_digits + R"(, "m": -7})",
       "{'a1': '12\"34', 'n': " + long_digits + ", 'm': -7}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value v = must_parse(row.text);
    EXPECT_EQ(text_form(v), row.expected);
  }
  Value v = must_parse(long_digits);
  ASSERT_TRUE(v.is_int());
  EXPECT_EQ(v.as_int().to_string(), long_digits);

  // Not JSON however long: a leading zero, and a fault after a long literal
  // is reported at its own position.
  EXPECT_FALSE(parse_json("0" + long_digits).ok());
  EXPECT_FALSE(parse_json("[-0" + long_digits + "]").ok());
  // The column is long_digits.size() + 3: "[" is column 1, the 402 digits fill columns 2 to 403,
  // the space is 404, and the "x" is 405 = 402 + 3.
  const std::string error = parse_json("[" + long_digits + " x]").error;
  // rfind(prefix, 0) == 0 checks only that the error starts with this text; the "last read" part
  // after the semicolon is left free.
  EXPECT_EQ(error.rfind("parse error at line 1, column " + std::to_string(long_digits.size() + 3) +
                            ": syntax error while parsing array - invalid literal;",
                        0),
            0u)
      << error;
  // A float beyond the double range stays refused.
  EXPECT_FALSE(parse_json(long_digits + ".0").ok());
}

TEST(Json, KeepsKeyOrderAndRepeatedKeyTakesLastValueAtFirstPosition) {
  // The second "b" replaces the first one's value but keeps the first key's place, so "b" is still
  // printed first.
  Value v = must_parse(R"({"b": 1, "a": 2, "c": {"z": 1, "y": 2}, "b": 3})");
  EXPECT_EQ(text_form(v), "{'b': 3, 'a': 2, 'c': {'z': 1, 'y': 2}}");
}

TEST(Json, RefusesInvalidInput) {
  struct Row {
    const char* name;
    std::string text;
    // An empty string here means only the failure itself is checked, not its text.
    const char* error;  // expected error, or "" to check only that it fails
  };
  const Row rows[] = {
      {"lone high surrogate", R"("\ud800")",
       "parse error at line 1, column 8: syntax error while parsing value - invalid string: "
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"lone low surrogate", R"(["\udc00"])", ""},
      {"high surrogate then text", R"("\ud800x")", ""},
      {"NaN", "NaN",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
       "last read: 'N'"},
      {"Infinity", "[Infinity]", ""},
      {"negative Infinity", "-Infinity", ""},
      {"trailing garbage", "{} x", ""},
      {"two values", "1 2", ""},
      {"empty", "", ""},
      {"white space only", " \n", ""},
      {"invalid UTF-8 in a string", "\"a\xff\"", ""},
      {"overlong UTF-8", "\"\xc0\xaf\"", ""},
      {"encoded surrogate", "\"\xed\xa0\x80\"", ""},
      {"invalid UTF-8 outside a string", "\xff", ""},
      {"truncated escape", R"("\u12)", ""},
      {"bad escape", R"("\x41")", ""},
      {"raw control character", "\"a\nb\"", ""},
      {"unterminated", R"({"a": [1, 2)", ""},
      {"single quotes", "{'a': 1}", ""},
      {"trailing comma", "[1,]", ""},
      {"comment", "[1] // c", ""},
      {"leading zero", "01", ""},
      {"float beyond double range", "1e400", "number overflow parsing '1e400'"},
      // The reader must not take a NUL byte for the end of the input.
      {"NUL then a second object", std::string("{\"a\":1}\0{\"b\":2}", 15),
       "parse error at line 1, column 8: syntax error while parsing value - unexpected NUL byte; "
       "expected end of input"},
      {"NUL inside a number",
       std::string("12\x00"
                   "34",
                   5),
       "parse error at line 1, column 3: syntax error while parsing value - unexpected NUL byte; "
       "expected end of input"},
      {"NUL after the value", std::string("[1]\n \0", 6),
       "parse error at line 2, column 2: syntax error while parsing value - unexpected NUL byte; "
       "expected end of input"},
      {"NUL alone", std::string(1, '\0'), ""},
      {"NUL inside an array", std::string("[1,\0 2]", 7), ""},
      {"raw NUL inside a string", std::string("\"a\0b\"", 5), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ParseResult r = parse_json(row.text);
    EXPECT_FALSE(r.ok());
    // A failed parse must leave the value null, and the error must be one line with no library
    // exception tag.
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
    EXPECT_EQ(r.error.find("[json.exception"), std::string::npos) << r.error;
    if (*row.error) {
      EXPECT_EQ(r.error, row.error);
    }
  }
}

TEST(Json, ErrorTextIsValidUtf8) {
  // The bad bytes must not be copied raw into the message, or the error text itself would not be
  // valid UTF-8.
  ParseResult r = parse_json("[\xff\xfe]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.find('\xff'), std::string::npos) << r.error;
}

TEST(Json, RefusesDeepNestingWithoutOverflowingTheStack) {
  // Objects need a key before each nested value, so the "{" case is rebuilt as 100000 copies of
  // {"a": instead of bare braces.
  for (char open : {'[', '{'}) {
    std::string text(100000, open);
    if (open == '{') {
      text.clear();
      for (int i = 0; i < 100000; ++i) text += "{\"a\":";
    }
    ParseResult r = parse_json(text);
    // Both cases fail with the depth message rather than a crash, even though the text never
    // closes.
    EXPECT_EQ(r.error, "nesting too deep (more than 512 levels)");
  }
  // Exactly 512 levels are accepted and 513 are refused, which pins the limit from both sides.
  EXPECT_TRUE(parse_json(std::string(512, '[') + std::string(512, ']')).ok());
  EXPECT_FALSE(parse_json(std::string(513, '[') + std::string(513, ']')).ok());
}

TEST(Json, WritesValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    Value value;
    const char* expected;
  };
  // The writer goes beyond strict JSON here: floats keep a ".0" or an exponent, non-finite values
  // are written as Infinity, -Infinity and NaN, and keys that are not strings are written as text,
  // such as true as "True" and null as "None".
  const Row rows[] = {
      {"null", nullptr, "null"},
      {"booleans", List{true, false}, "[true,false]"},
      {"big integer", *Integer::from_decimal("-123456789012345678901234567890"),
       "-123456789012345678901234567890"},
      {"floats", List{1.0, 0.5, 1e16, 1.5e-5, -0.0, 123456789.125},
       "[1.0,0.5,1e+16,1.5e-05,-0.0,123456789.125]"},
      {"non-finite floats", List{inf, -inf, std::numeric_limits<double>::quiet_NaN()},
       "[Infinity,-Infinity,NaN]"},
      {"escapes", "q\" b\\ \n\r\t\b\f \x01\x1f\x7f /",
       R"("q\" b\\ \n\r\t\b\f \u0001\u001f)"
       "\x7f"
       R"( /")"},
      {"non-ASCII kept", "\u00e9\U0001F600\u2028", "\"\u00e9\U0001F600\u2028\""},
      {"invalid UTF-8 replaced",
       "a\xff"
       "b\xc3",
       "\"a\uFFFDb\uFFFD\""},
      {"key order and typed keys",
       Mapping{{"z", 1}, {1, "i"}, {true, "b"}, {nullptr, "n"}, {1.5, "f"}},
       R"({"z":1,"1":"i","True":"b","None":"n","1.5":"f"})"},
      {"nested", Mapping{{"a", List{Mapping{{"b", List{}}}, Mapping{}}}}, R"({"a":[{"b":[]},{}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With no style given, items are joined with no spaces, as the expected texts show.
    EXPECT_EQ(to_json(row.value), row.expected);
  }
}

TEST(Json, WritesAsciiWithLowerCaseEscapesAndSurrogatePairs) {
  Value v = Mapping{{"\u00e9", "x\U0001F600\uFFFF\xff"}};
  EXPECT_EQ(to_json(v, JsonStyle{.ascii = true}), R"({"\u00e9":"x\ud83d\ude00\uffff\ufffd"})");
  // The second argument true selects the ASCII form; without it, json_quote keeps non-ASCII
  // characters raw.
  EXPECT_EQ(json_quote("\u00c9\n", true), R"("\u00c9\n")");
  EXPECT_EQ(json_quote("\u00c9"), "\"\u00c9\"");
}

// The three escape sets differ only in what JSON leaves free: non-ASCII
// characters and DEL. Both buffers the writers use get the same text.
TEST(Json, StringEscapesByStyle) {
  struct Row {
    const char* name;
    std::string text;
    const char* utf8;
    const char* ascii;
    const char* printable_ascii;
  };
  const Row rows[] = {
      {"quote, backslash, slash", "a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")",
       R"("a\"b\\c/d")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")",
       R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
      {"DEL", "\x7f", "\"\x7f\"", "\"\x7f\"", R"("\u007f")"},
      {"non-ASCII", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\"",
       R"("\u00e9\ud83d\ude00")", R"("\u00e9\ud83d\ude00")"},
      {"not UTF-8", "a\xff", "\"a\xef\xbf\xbd\"", R"("a\ufffd")", R"("a\ufffd")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row is written under all three escape sets, and each set has its own expected text.
    for (const auto& [escape, expected] :
         {std::pair{JsonEscape::Utf8, row.utf8}, std::pair{JsonEscape::Ascii, row.ascii},
          std::pair{JsonEscape::PrintableAscii, row.printable_ascii}}) {
      std::string text;
      // The std::string overload and the spdlog memory buffer overload must give the same bytes.
      append_json_string(text, row.text, escape);
      EXPECT_EQ(text, expected);
      spdlog::memory_buf_t buffer;
      append_json_string(buffer, row.text, escape);
      EXPECT_EQ(fmt::to_string(buffer), expected);
    }
    // json_quote maps onto the Utf8 set by default and onto the Ascii set when asked, so it never
    // escapes DEL.
    EXPECT_EQ(json_quote(row.text), row.utf8);
    EXPECT_EQ(json_quote(row.text, true), row.ascii);
  }
}

TEST(Json, UsesTheGivenSeparators) {
  Value v = Mapping{{"a", List{1, 2}}, {"b", nullptr}};
  // Only the separators are set, so the other style fields keep their defaults.
  JsonStyle style{.item_separator = ", ", .key_separator = ": "};
  EXPECT_EQ(to_json(v, style), R"({"a": [1, 2], "b": null})");
}

TEST(Json, WrittenTextReadsBackEqual) {
  // The input mixes negative zero, values near both ends of the double range, a value with no
  // exact binary form (0.1), a big integer, an empty key and escaped controls, so each survives a
  // round trip.
  Value v = must_parse(
      R"({"a": [1, -0.0, 1e-300, 1.7976931348623157e308, 0.1, 123456789012345678901234567890],)"
      R"( "\u00e9\n": {"": null, "t": true}, "s": "\u0001\"\\\ud83d\ude00"})");
  for (bool ascii : {false, true}) {
    SCOPED_TRACE(ascii);
    std::string written = to_json(v, JsonStyle{.ascii = ascii});
    Value back = must_parse(written);
    EXPECT_EQ(back, v);
    // Writing the value read back must give the same text again, so the written form is stable
    // after one round trip.
    EXPECT_EQ(to_json(back, JsonStyle{.ascii = ascii}), written);
  }
}

// 16-byte keys that all share one value of the standard library's unseeded
// string hash (libstdc++'s 64-bit _Hash_bytes). Its per-block step is
// invertible, so for any first block a second block can be computed that
// brings the state to one fixed value; keeping only second blocks of ASCII
// makes the keys valid JSON text (control characters are escaped).
std::vector<std::string> colliding_keys(size_t count) {
  constexpr uint64_t MUL = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  constexpr uint64_t SEED = 0xc70f6907;
  uint64_t inverse = MUL;  // Newton's iteration for MUL^-1 modulo 2^64
  // Newton's step x = x(2 - ax) doubles the number of correct low bits. MUL is odd, so MUL·MUL ≡ 1
  // mod 8 gives 3 correct bits to start, and six steps give 3, 6, 12, 24, 48, then 96 ≥ 64.
  for (int i = 0; i < 6; ++i) inverse *= 2 - MUL * inverse;
  // Because the shift of 47 is more than half of 64, shift_mix applied twice gives back its input,
  // so unstep undoes step by multiplying by the inverse, applying shift_mix, and multiplying by
  // the inverse again.
  auto shift_mix = [](uint64_t v) { return v ^ (v >> 47); };
  auto step = [&](uint64_t k) { return shift_mix(k * MUL) * MUL; };
  auto unstep = [&](uint64_t d) { return shift_mix(d * inverse) * inverse; };
  // This is the hash state before the first block, set from SEED and the key length of 16.
  const uint64_t start = SEED ^ (16 * MUL);
  // The final MUL and inverse cancel, so target is the fixed state that every key must reach after
  // its second block.
  const uint64_t target = ((((start ^ step(0)) * MUL) ^ step(0)) * MUL) * inverse;
  std::vector<std::string> keys;
  for (uint64_t a = 0; keys.size() < count; ++a) {
    uint64_t first = 0;
    // The first block holds the base-26 digits of a as eight upper-case letters, lowest digit
    // first. For example, a = 27 gives the bytes "BB" followed by six "A".
    for (uint64_t rest = a, b = 0; b < 64; rest /= 26, b += 8) first |= (0x41 + rest % 26) << b;
    // Solving step(second) = target ^ (state after the first block) makes the two blocks mix to
    // target whatever the first block is.
    const uint64_t second = unstep(target ^ ((start ^ step(first)) * MUL));
    // Any second block with a byte of 0x80 or above is skipped and a is advanced, so the loop runs
    // until count keys pass.
    if (second & 0x8080808080808080) continue;  // ASCII only, so valid UTF-8
    std::string key(16, '\0');
    std::memcpy(key.data(), &first, 8);
    std::memcpy(key.data() + 8, &second, 8);
    keys.push_back(std::move(key));
  }
  return keys;
}

double seconds_to_parse(const std::vector<std::string>& keys) {
  std::string body = "{";
  // From the second key on, body already holds more than "{", so only the first entry gets no
  // leading comma.
  for (const std::string& key : keys) body += (body.size() > 1 ? "," : "") + json_quote(key) + ":0";
  body += "}";
  // Processor time: on a machine busy with other work, wall-clock time
  // also counts the waits for a processor, which differ between the two
  // parses by far more than the parses themselves.
  timespec begin{}, end{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &begin);
  ParseResult r = parse_json(body);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  // tv_nsec may be smaller at the end than at the start; adding the possibly negative nanosecond
  // difference to the second difference still gives the right total.
  const double took = static_cast<double>(end.tv_sec - begin.tv_sec) +
                      static_cast<double>(end.tv_nsec - begin.tv_nsec) / 1e9;
  EXPECT_TRUE(r.ok()) << r.error;
  // The map size must equal the key count, so no two colliding keys were merged as one.
  EXPECT_EQ(r.value.as_map().size(), keys.size());
  return took;
}

TEST(Json, CollidingKeysParseAboutAsFastAsDistinctOnes) {
  constexpr size_t N = 20000;
  const std::vector<std::string> colliding = colliding_keys(N);
  // Every key must give the first key's hash; otherwise the library hashes differently, the keys
  // do not collide, and the timing would prove nothing.
  const size_t hash = std::hash<std::string_view>{}(colliding[0]);
  for (const std::string& key : colliding) {
    if (std::hash<std::string_view>{}(key) != hash) {
      GTEST_SKIP() << "this standard library hashes strings differently";
    }
  }
  std::vector<std::string> distinct;
  for (size_t i = 0; i < N; ++i) {
    std::string key = "key-" + std::to_string(i);
    // Padding to 16 bytes gives the distinct keys the same length as the colliding ones. For
    // example, "key-7" becomes "key-7" followed by 11 dots.
    key.resize(16, '.');
    distinct.push_back(std::move(key));
  }
  const double distinct_seconds = seconds_to_parse(distinct);
  const double colliding_seconds = seconds_to_parse(colliding);
  // Colliding keys may take up to ten times as long plus 0.25 s of slack, which a store that
  // degrades to quadratic time on one hash bucket would far exceed at 20000 keys.
  EXPECT_LT(colliding_seconds, 10 * distinct_seconds + 0.25)
      << "distinct keys: " << distinct_seconds << " s";
}

}  // namespace
}  // namespace qorin
