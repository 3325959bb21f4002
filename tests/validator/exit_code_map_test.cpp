/*
 * Tests for parse_exit_code_map, which turns an alias's raw exitCodeMap value into a
 * ParsedExitCodeMap: nothing, a single shorthand status, or an ordered list of entries, each an
 * exit-code range with a status and optional text. Faults are appended to the caller's error
 * vector and parsing goes on past them. Overlaps between entries are only logged as warnings, so
 * the helper parse captures the log around each call. The tables cover the key grammar, the value
 * forms, status limits, error order and the shadowing warnings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/value.h"
#include "support/log_capture.h"
#include "validator/validator.h"

namespace qorin::validator {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Everything one parse call yields: the result, the errors it appended and the warnings it logged.
struct Outcome {
  ParsedExitCodeMap parsed;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Captures log output only around this one call; the alias name defaults to "a", which every
// expected warning text assumes.
Outcome parse(const Value& raw, const Value& alias_name = "a") {
  log::CaptureLog capture;
  Outcome out;
  out.parsed = parse_exit_code_map(raw, alias_name, out.errors);
  // Only Warning-level messages are kept, so a test can tell a logged overlap from a reported
  // error.
  out.warnings = capture.messages(log::Level::Warning);
  return out;
}

// Builds an expected entry; status defaults to 500 because KeyForms gives every accepted key the
// value 500.
ExitCodeMapEntry entry(ExitCodeMapKind kind, int lo, int hi, const std::string& raw_key,
                       int status = 500, std::optional<std::string> text = std::nullopt) {
  // The aggregate order is kind, lo, hi, status, text, raw_key, so raw_key goes last here although
  // it is the fourth parameter.
  return {kind, lo, hi, status, std::move(text), raw_key};
}

// A mapping with one key, in the order given.
Value map_of(std::initializer_list<Mapping::Entry> entries) { return Value(Mapping(entries)); }

// A top-level integer is the shorthand form only when it is a 2xx/4xx/5xx status; any other
// non-mapping value is refused and gives the none form, and a missing value is none with no error.
// Refused values are shown Python-style: quoted text, True, 404.0, [404], and a huge integer in
// full.
TEST(ParseExitCodeMap, ShorthandAndItsRefusals) {
  struct Row {
    const char* name;
    Value raw;
    ParsedExitCodeMap parsed;
    std::vector<std::string> errors;
  };
  // Shorthand errors carry no key label, just 'exitCodeMap:'.
  const std::string prefix =
      "exitCodeMap: must be an integer status or a {status, text} mapping, got ";
  const Row rows[] = {
      {"no value", Value(), ParsedExitCodeMap::none(), {}},
      {"404", 404, ParsedExitCodeMap::shorthand(404), {}},
      {"200", 200, ParsedExitCodeMap::shorthand(200), {}},
      {"599", 599, ParsedExitCodeMap::shorthand(599), {}},
      {"text 404", "404", ParsedExitCodeMap::none(), {prefix + "'404'"}},
      {"true", true, ParsedExitCodeMap::none(), {prefix + "True"}},
      {"0", 0, ParsedExitCodeMap::none(), {prefix + "0"}},
      {"302", 302, ParsedExitCodeMap::none(), {prefix + "302"}},
      {"list", Value(List{404}), ParsedExitCodeMap::none(), {prefix + "[404]"}},
      {"float", 404.0, ParsedExitCodeMap::none(), {prefix + "404.0"}},
      {"huge",
       *Integer::from_decimal("404000000000000000000000"),
       ParsedExitCodeMap::none(),
       {prefix + "404000000000000000000000"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome out = parse(row.raw);
    EXPECT_EQ(out.parsed, row.parsed);
    EXPECT_EQ(out.errors, row.errors);
    EXPECT_THAT(out.warnings, IsEmpty());
  }
}

// A top-level mapping is always the map form, so 'status' and 'text' are read as exit-code keys
// and refused in key order, leaving an empty map rather than none.
TEST(ParseExitCodeMap, StatusAndTextAtTopLevelAreKeysOfTheMapForm) {
  const Outcome out = parse(map_of({{"status", 404}, {"text", "Not Found"}}));
  EXPECT_EQ(out.parsed, ParsedExitCodeMap::map({}));
  EXPECT_THAT(out.errors,
              ElementsAre("exitCodeMap: invalid key 'status'", "exitCodeMap: invalid key 'text'"));
}

// An empty mapping is the map form with no entries, not the none form.
TEST(ParseExitCodeMap, EmptyMappingIsAnEmptyMapForm) {
  const Outcome out = parse(Value(Mapping{}));
  EXPECT_EQ(out.parsed, ParsedExitCodeMap::map({}));
  EXPECT_THAT(out.errors, IsEmpty());
  EXPECT_THAT(out.warnings, IsEmpty());
}

// The error vector is only appended to; an earlier error keeps its place at the front.
TEST(ParseExitCodeMap, AppendsToExistingErrorsWithoutTouchingThem) {
  std::vector<std::string> errors{"earlier"};
  (void)parse_exit_code_map(map_of({{"x", 500}}), "a", errors);
  EXPECT_THAT(errors, ElementsAre("earlier", "exitCodeMap: invalid key 'x'"));
}

// Integer and text keys share one grammar: an exact code, '0', '*' (1-255), 'N-' (N to 255), '-N'
// (1 to N) or 'N-M'. Any Unicode decimal digits count, leading zeros survive in raw_key, and one
// final line feed is tolerated. Text keys are labelled with quotes and escapes, integer keys bare.
TEST(ParseExitCodeMap, KeyForms) {
  using K = ExitCodeMapKind;
  struct Row {
    const char* name;
    Value key;
    std::optional<ExitCodeMapEntry> entry;  // nullopt: refused with `error`
    std::string error;
  };
  // Thirty digits exceed any 64-bit integer; the row expects the key reported digit for digit as
  // out of range.
  const std::string nines(30, '9');
  // A two-sided range or an 'N-' form with a 0 bound gets this hint before bounds or order are
  // checked, as with '5-0' and '0-300'; '-0' gets the plain bound message instead.
  const std::string zero_start = ": range cannot start at 0 (use \"0\" to target exit code 0)";
  // Only the exact spelling '0' or integer 0 is the Zero kind, so '00' and '0\n' are out of range.
  // Range checks run zero bound, then 1-255 bounds, then start not above end: '300-1' fails
  // bounds, '09-003' fails order as 9 and 3. Keys fitting no form are 'invalid key' with no
  // bracket label.
  const Row rows[] = {
      {"integer 1", 1, entry(K::Exact, 1, 1, "1"), ""},
      {"text 1", "1", entry(K::Exact, 1, 1, "1"), ""},
      {"leading zeros kept in raw_key", "007", entry(K::Exact, 7, 7, "007"), ""},
      {"255", "255", entry(K::Exact, 255, 255, "255"), ""},
      {"integer 0", 0, entry(K::Zero, 0, 0, "0"), ""},
      {"text 0", "0", entry(K::Zero, 0, 0, "0"), ""},
      {"wildcard", "*", entry(K::Wildcard, 1, 255, "*"), ""},
      {"from", "10-", entry(K::From, 10, 255, "10-"), ""},
      {"to", "-10", entry(K::To, 1, 10, "-10"), ""},
      {"integer -5 is a to form", -5, entry(K::To, 1, 5, "-5"), ""},
      {"range of one", "10-10", entry(K::Range, 10, 10, "10-10"), ""},
      {"range", "1-255", entry(K::Range, 1, 255, "1-255"), ""},
      {"arabic-indic digits", "\u0663", entry(K::Exact, 3, 3, "\u0663"), ""},
      {"full-width range", "\uff11-\uff11\uff12", entry(K::Range, 1, 12, "\uff11-\uff11\uff12"),
       ""},
      {"final line feed", "5\n", entry(K::Exact, 5, 5, "5\n"), ""},
      {"range with final line feed", "1-5\n", entry(K::Range, 1, 5, "1-5\n"), ""},
      {"00", "00", std::nullopt, "exitCodeMap['00']: exit code 0 out of range 1-255"},
      {"000", "000", std::nullopt, "exitCodeMap['000']: exit code 0 out of range 1-255"},
      {"arabic-indic zero", "\u0660", std::nullopt,
       "exitCodeMap['\u0660']: exit code 0 out of range 1-255"},
      {"0 and line feed", "0\n", std::nullopt,
       "exitCodeMap['0\\n']: exit code 0 out of range 1-255"},
      {"256", "256", std::nullopt, "exitCodeMap['256']: exit code 256 out of range 1-255"},
      {"integer 256", 256, std::nullopt, "exitCodeMap[256]: exit code 256 out of range 1-255"},
      {"thirty nines", nines, std::nullopt,
       "exitCodeMap['" + nines + "']: exit code " + nines + " out of range 1-255"},
      {"0256 without leading zero", "0256", std::nullopt,
       "exitCodeMap['0256']: exit code 256 out of range 1-255"},
      {"0-5", "0-5", std::nullopt, "exitCodeMap['0-5']" + zero_start},
      {"5-0", "5-0", std::nullopt, "exitCodeMap['5-0']" + zero_start},
      {"0-300 zero before bounds", "0-300", std::nullopt, "exitCodeMap['0-300']" + zero_start},
      {"10-300", "10-300", std::nullopt,
       "exitCodeMap['10-300']: range bounds must be within 1-255"},
      {"9-3", "9-3", std::nullopt, "exitCodeMap['9-3']: range start 9 is greater than end 3"},
      {"09-003", "09-003", std::nullopt,
       "exitCodeMap['09-003']: range start 9 is greater than end 3"},
      {"300-1 bounds before order", "300-1", std::nullopt,
       "exitCodeMap['300-1']: range bounds must be within 1-255"},
      {"0-", "0-", std::nullopt, "exitCodeMap['0-']" + zero_start},
      {"300-", "300-", std::nullopt, "exitCodeMap['300-']: range bound must be within 1-255"},
      {"-0", "-0", std::nullopt, "exitCodeMap['-0']: range bound must be within 1-255"},
      {"-300", "-300", std::nullopt, "exitCodeMap['-300']: range bound must be within 1-255"},
      {"integer -300", -300, std::nullopt, "exitCodeMap[-300]: range bound must be within 1-255"},
      {"space before", " 5", std::nullopt, "exitCodeMap: invalid key ' 5'"},
      {"space after", "5 ", std::nullopt, "exitCodeMap: invalid key '5 '"},
      {"spaces around dash", "1 - 5", std::nullopt, "exitCodeMap: invalid key '1 - 5'"},
      {"1-5-9", "1-5-9", std::nullopt, "exitCodeMap: invalid key '1-5-9'"},
      {"abc", "abc", std::nullopt, "exitCodeMap: invalid key 'abc'"},
      {"text 1.5", "1.5", std::nullopt, "exitCodeMap: invalid key '1.5'"},
      {"real 1.5", 1.5, std::nullopt, "exitCodeMap: invalid key 1.5"},
      {"real 5.0", 5.0, std::nullopt, "exitCodeMap: invalid key 5.0"},
      {"boolean", true, std::nullopt, "exitCodeMap: invalid key True"},
      {"no value", Value(), std::nullopt, "exitCodeMap: invalid key None"},
      {"two final line feeds", "5\n\n", std::nullopt, "exitCodeMap: invalid key '5\\n\\n'"},
      {"carriage return is no line feed", "5\r", std::nullopt, "exitCodeMap: invalid key '5\\r'"},
      {"empty", "", std::nullopt, "exitCodeMap: invalid key ''"},
      {"dash only", "-", std::nullopt, "exitCodeMap: invalid key '-'"},
      {"superscript two is no decimal digit", "\u00b2", std::nullopt,
       "exitCodeMap: invalid key '\u00b2'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A refused key's value is not examined: a bad value adds nothing.
    const Value value = row.entry ? Value(500) : Value("not a status");
    // Each row is a one-key mapping, so its single expected error or entry can be compared
    // exactly.
    const Outcome out = parse(Value(Mapping{{row.key, value}}));
    // Even when its only key is refused, the result stays the map form.
    ASSERT_TRUE(out.parsed.is_map());
    if (row.entry) {
      EXPECT_THAT(out.errors, IsEmpty());
      EXPECT_THAT(out.parsed.entries, ElementsAre(*row.entry));
    } else {
      EXPECT_THAT(out.errors, ElementsAre(row.error));
      EXPECT_THAT(out.parsed.entries, IsEmpty());
    }
  }
}

// An accepted key takes a bare status or a mapping with 'status' and optional 'text'; a null text
// means no text, but an empty text is kept. Unexpected keys are reported without costing the
// entry, listed with texts sorted by code point and integers by value, before any missing-status
// error.
TEST(ParseExitCodeMap, ValueChecks) {
  struct Row {
    const char* name;
    Value value;
    std::optional<ExitCodeMapValue> accepted;
    std::vector<std::string> errors;
  };
  // Every row uses key '1', whose label the messages carry.
  const std::string label = "exitCodeMap['1']";
  const std::string bad_status = label + ": status must be a 3-digit 2xx/4xx/5xx HTTP status, got ";
  const std::string bad_value =
      label + ": must be an integer status or a {status, text} mapping, got ";
  // Within a mapping 'text' is checked before 'status', and a bad status gets the HTTP-status
  // message, while a bare bad value or null gets the general one.
  const Row rows[] = {
      {"bare status", 404, ExitCodeMapValue{404, std::nullopt}, {}},
      {"status and text",
       map_of({{"status", 201}, {"text", "Created"}}),
       ExitCodeMapValue{201, "Created"},
       {}},
      {"empty text is a text",
       map_of({{"status", 202}, {"text", ""}}),
       ExitCodeMapValue{202, ""},
       {}},
      {"text with no value",
       map_of({{"status", 202}, {"text", Value()}}),
       ExitCodeMapValue{202, std::nullopt},
       {}},
      {"unexpected key beside a good status still gives an entry",
       map_of({{"status", 404}, {"text", "Not Found"}, {"extra", 1}}),
       ExitCodeMapValue{404, "Not Found"},
       {label + ": unexpected key(s) ['extra']"}},
      {"unexpected texts sorted by code point",
       map_of({{"zeta", 1}, {"status", 404}, {"Zeta", 1}, {"alpha", 1}}),
       ExitCodeMapValue{404, std::nullopt},
       {label + ": unexpected key(s) ['Zeta', 'alpha', 'zeta']"}},
      {"non-ASCII texts after ASCII ones, by code point",
       map_of({{"\u00e9", 1}, {"status", 404}, {"z", 1}, {"\u0100", 1}}),
       ExitCodeMapValue{404, std::nullopt},
       {label + ": unexpected key(s) ['z', '\u00e9', '\u0100']"}},
      {"unexpected integers sorted by value",
       map_of({{10, 1}, {"status", 404}, {9, 1}}),
       ExitCodeMapValue{404, std::nullopt},
       {label + ": unexpected key(s) [9, 10]"}},
      {"unexpected key then missing status",
       map_of({{"extra", 1}}),
       std::nullopt,
       {label + ": unexpected key(s) ['extra']", label + ": missing 'status'"}},
      {"empty mapping", Value(Mapping{}), std::nullopt, {label + ": missing 'status'"}},
      {"status with no value",
       map_of({{"status", Value()}, {"text", "x"}}),
       std::nullopt,
       {label + ": missing 'status'"}},
      {"text not a string",
       map_of({{"status", 404}, {"text", 5}}),
       std::nullopt,
       {label + ": 'text' must be a string"}},
      {"text checked before status",
       map_of({{"status", 302}, {"text", true}}),
       std::nullopt,
       {label + ": 'text' must be a string"}},
      {"status 302 in a mapping", map_of({{"status", 302}}), std::nullopt, {bad_status + "302"}},
      {"status text in a mapping",
       map_of({{"status", "404"}}),
       std::nullopt,
       {bad_status + "'404'"}},
      {"status true in a mapping", map_of({{"status", true}}), std::nullopt, {bad_status + "True"}},
      {"list value", Value(List{404}), std::nullopt, {bad_value + "[404]"}},
      {"no value", Value(), std::nullopt, {bad_value + "None"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Key '1' makes every accepted entry Exact 1-1 with raw key '1'.
    const Outcome out = parse(Value(Mapping{{"1", row.value}}));
    EXPECT_EQ(out.errors, row.errors);
    if (row.accepted) {
      EXPECT_THAT(out.parsed.entries, ElementsAre(entry(ExitCodeMapKind::Exact, 1, 1, "1",
                                                        row.accepted->status, row.accepted->text)));
    } else {
      EXPECT_THAT(out.parsed.entries, IsEmpty());
    }
  }
}

// Boundary rows around each allowed hundred, plus negative, four-digit, text, real and boolean
// values. The three ways of writing a status accept the same set and differ only in message: a
// mapping's 'status' gets the HTTP-status text, while bare values and the shorthand get the
// general one, the shorthand with no key label.
TEST(ParseExitCodeMap, ValidStatusesAreExactly2xx4xx5xxIntegers) {
  struct Row {
    Value status;
    const char* shown;  // nullptr when valid
  };
  const Row rows[] = {
      {200, nullptr},   {299, nullptr},   {400, nullptr}, {499, nullptr},
      {500, nullptr},   {599, nullptr},   {199, "199"},   {300, "300"},
      {399, "399"},     {600, "600"},     {-404, "-404"}, {2000, "2000"},
      {"404", "'404'"}, {404.0, "404.0"}, {true, "True"}, {false, "False"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(text_form(row.status));
    // Bare value, {status} value and the shorthand must agree.
    const Outcome bare = parse(Value(Mapping{{"*", row.status}}));
    const Outcome mapped = parse(Value(Mapping{{"*", map_of({{"status", row.status}})}}));
    const Outcome shorthand = parse(row.status);
    if (row.shown == nullptr) {
      // Only valid rows reach here, and all of them are integers, so the conversion is defined.
      const int status = static_cast<int>(*row.status.as_int().as_int64());
      EXPECT_THAT(bare.errors, IsEmpty());
      EXPECT_THAT(mapped.errors, IsEmpty());
      EXPECT_EQ(bare.parsed.entries.at(0).status, status);
      EXPECT_EQ(mapped.parsed.entries.at(0).status, status);
      EXPECT_EQ(shorthand.parsed, ParsedExitCodeMap::shorthand(status));
    } else {
      const std::string shown = row.shown;
      EXPECT_THAT(bare.errors,
                  ElementsAre("exitCodeMap['*']: must be an integer status or a {status, "
                              "text} mapping, got " +
                              shown));
      EXPECT_THAT(
          mapped.errors,
          ElementsAre("exitCodeMap['*']: status must be a 3-digit 2xx/4xx/5xx HTTP status, got " +
                      shown));
      EXPECT_THAT(shorthand.errors,
                  ElementsAre("exitCodeMap: must be an integer status or a {status, "
                              "text} mapping, got " +
                              shown));
      // A refused shorthand gives the none form, not an empty map.
      EXPECT_TRUE(shorthand.parsed.is_none());
    }
  }
}

// One bad key does not stop the rest: errors follow key order, 'abc', '9-3' and '3' add no entry,
// and '2' keeps its entry despite its unexpected key because its status is valid.
TEST(ParseExitCodeMap, ReportsEveryFaultInKeyOrderAndKeepsAcceptedEntries) {
  using K = ExitCodeMapKind;
  const Outcome out = parse(map_of({
      {"abc", 500},
      {"1", 400},
      {"9-3", 500},
      {"2", map_of({{"status", 404}, {"bogus", 1}})},
      {"3", 302},
      {"*", map_of({{"status", 503}, {"text", "Busy"}})},
  }));
  EXPECT_THAT(
      out.errors,
      ElementsAre(
          "exitCodeMap: invalid key 'abc'",
          "exitCodeMap['9-3']: range start 9 is greater than end 3",
          "exitCodeMap['2']: unexpected key(s) ['bogus']",
          "exitCodeMap['3']: must be an integer status or a {status, text} mapping, got 302"));
  EXPECT_THAT(out.parsed.entries,
              ElementsAre(entry(K::Exact, 1, 1, "1", 400), entry(K::Exact, 2, 2, "2", 404),
                          entry(K::Wildcard, 1, 255, "*", 503, "Busy")));
}

// A later entry draws one warning per earlier entry it overlaps, naming the shared codes as one
// number or lo-hi. In these rows a warning appears just when the later entry does not strictly
// contain the earlier one: '*' after '5' and '1-4' after '1-3' and '2-4' stay silent, while equal
// ranges and partial overlaps warn.
TEST(ParseExitCodeMap, WarnsAboutShadowedEntries) {
  struct Row {
    const char* name;
    std::vector<Value> keys;
    std::vector<std::string> warnings;
  };
  // The expected warning names the shadowed entry, the shared codes and then the earlier entry,
  // joined by an em dash.
  auto w = [](const std::string& later, const std::string& codes, const std::string& earlier) {
    return "Alias 'a': exitCodeMap entry '" + later + "' is unreachable for exit code(s) " + codes +
           " \u2014 already matched by earlier entry '" + earlier + "'";
  };
  const Row rows[] = {
      {"exact inside range", {"1-10", "5"}, {w("5", "5", "1-10")}},
      {"wider fallback behind narrower", {"5", "*"}, {}},
      {"exact behind wildcard", {"*", "1"}, {w("1", "1", "*")}},
      {"partial overlap", {"1-10", "5-20"}, {w("5-20", "5-10", "1-10")}},
      {"from then to", {"10-", "-20"}, {w("-20", "10-20", "10-")}},
      {"equal ranges", {"1-5", "-5"}, {w("-5", "1-5", "1-5")}},
      {"containing both earlier", {"1-3", "2-4", "1-4"}, {w("2-4", "2-3", "1-3")}},
      {"one warning per earlier entry",
       {"1-10", "5-20", "7"},
       {w("5-20", "5-10", "1-10"), w("7", "7", "1-10"), w("7", "7", "5-20")}},
      {"disjoint", {"1-4", "5-9", "10-"}, {}},
      {"integer and text zero", {0, "0"}, {w("0", "0", "0")}},
      {"integer and text five", {5, "5"}, {w("5", "5", "5")}},
      {"zero and wildcard never meet", {"0", "*"}, {}},
      {"refused keys take no part", {"1-10", "abc", "0-3", "5"}, {w("5", "5", "1-10")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Mapping raw;
    // Every key maps to 500, so only the keys decide the warnings; integer 5 and text '5' are
    // distinct mapping keys and both stay.
    for (const Value& key : row.keys) raw.set(key, 500);
    const Outcome out = parse(Value(std::move(raw)));
    EXPECT_EQ(out.warnings, row.warnings);
  }
}

// The alias name is quoted exactly as given, space included.
TEST(ParseExitCodeMap, WarningNamesTheAliasAsWritten) {
  const Outcome out = parse(map_of({{"*", 500}, {"3", 404}}), "my alias");
  EXPECT_THAT(
      out.warnings,
      ElementsAre(
          "Alias 'my alias': exitCodeMap entry '3' is unreachable for exit code(s) 3 \u2014 "
          "already matched by earlier entry '*'"));
}

// Integer 0 and text '0' are separate mapping keys, so each parses to a Zero entry with raw key
// '0', in mapping order.
TEST(ParseExitCodeMap, DuplicateZeroKeysGiveTwoZeroEntries) {
  const Outcome out = parse(map_of({{0, 201}, {"0", 202}}));
  EXPECT_THAT(out.parsed.entries, ElementsAre(entry(ExitCodeMapKind::Zero, 0, 0, "0", 201),
                                              entry(ExitCodeMapKind::Zero, 0, 0, "0", 202)));
}

}  // namespace
}  // namespace qorin::validator
