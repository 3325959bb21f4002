/*
 * Tests for turning a process return code into an HTTP status and text through a parsed exit code
 * map, and for the stored Value encoding of that map, which can be resolved without decoding. The
 * helper parsed builds each map through the validator and fails the test on any error. A table
 * fixes the resolution rules; round trips and malformed stored values follow.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"
#include "validator/validator_internal.h"

namespace qorin::validator {
namespace {

ParsedExitCodeMap parsed(const Value& raw) {
  std::vector<std::string> errors;
  ParsedExitCodeMap result = parse_exit_code_map(raw, "a", errors);
  // gtest streams the message only on failure, so front() is reached only when errors is
  // non-empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
  return result;
}

Value map_of(std::initializer_list<Mapping::Entry> entries) { return Value(Mapping(entries)); }

ExitStatus status(int code, std::optional<std::string> text) { return {code, std::move(text)}; }

// The text a result gets when its entry supplies none.
std::string dflt(int64_t rc) { return "Command exited with code " + std::to_string(rc); }

// The code is printed signed and in full, even at the 64-bit minimum.
TEST(ExitStatusDefaultText, NamesTheCodeInDecimal) {
  EXPECT_EQ(exit_status_default_text(1), "Command exited with code 1");
  EXPECT_EQ(exit_status_default_text(-9), "Command exited with code -9");
  EXPECT_EQ(exit_status_default_text(std::numeric_limits<int64_t>::min()),
            "Command exited with code -9223372036854775808");
}

// Rules fixed by the rows: 0 with no Zero entry gives 200 and no text; an uncovered code,
// negatives and codes above 255 included, gives 422; the shorthand answers every nonzero code; the
// first covering entry in key order wins; a matched entry with no or empty text uses the default
// text, even for code 0.
TEST(ResolveExitStatus, Table) {
  struct Row {
    const char* name;
    Value raw_map;
    int64_t returncode;
    ExitStatus expected;
  };
  // '5' sits inside '1-10', so it only draws a warning and never matches; '*' catches 11-255.
  const Value ranges = map_of({{"1-10", 400}, {"5", 500}, {"*", 503}});
  const Value only_to = map_of({{"-3", 404}});
  const Row rows[] = {
      {"no map, 0", Value(), 0, status(200, std::nullopt)},
      {"no map, 1", Value(), 1, status(422, dflt(1))},
      {"no map, -9", Value(), -9, status(422, dflt(-9))},
      {"shorthand, 0", 503, 0, status(200, std::nullopt)},
      {"shorthand, 2", 503, 2, status(503, dflt(2))},
      {"shorthand, -15", 503, -15, status(503, dflt(-15))},
      {"shorthand, 300", 503, 300, status(503, dflt(300))},
      {"zero entry with text", map_of({{"0", map_of({{"status", 201}, {"text", "Created"}})}}), 0,
       status(201, "Created")},
      {"zero entry bare 200", map_of({{"0", 200}}), 0, status(200, dflt(0))},
      {"zero entry empty text", map_of({{"0", map_of({{"status", 202}, {"text", ""}})}}), 0,
       status(202, dflt(0))},
      {"first covering entry wins", ranges, 5, status(400, dflt(5))},
      {"wildcard after range", ranges, 11, status(503, dflt(11))},
      {"wildcard upper end", ranges, 255, status(503, dflt(255))},
      {"above 255", ranges, 256, status(422, dflt(256))},
      {"0 without zero entry", ranges, 0, status(200, std::nullopt)},
      {"negative", ranges, -1, status(422, dflt(-1))},
      {"only a zero entry, 1", map_of({{"0", 201}}), 1, status(422, dflt(1))},
      {"to form, 0", only_to, 0, status(200, std::nullopt)},
      {"to form, 3", only_to, 3, status(404, dflt(3))},
      {"to form, 4", only_to, 4, status(422, dflt(4))},
      {"1 mapped to 200", map_of({{"1", 200}}), 1, status(200, dflt(1))},
      {"text of a covering entry",
       map_of({{"2-", map_of({{"status", 409}, {"text", "Conflict"}})}}), 7,
       status(409, "Conflict")},
      {"empty map, 0", Value(Mapping{}), 0, status(200, std::nullopt)},
      {"empty map, 7", Value(Mapping{}), 7, status(422, dflt(7))},
      {"two zero entries: the first decides", map_of({{0, 201}, {"0", 202}}), 0,
       status(201, dflt(0))},
      {"huge code", ranges, std::numeric_limits<int64_t>::max(),
       status(422, dflt(std::numeric_limits<int64_t>::max()))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ParsedExitCodeMap map = parsed(row.raw_map);
    EXPECT_EQ(resolve_exit_status(map, row.returncode), row.expected);
    // The stored encoding answers the same, read in place or decoded.
    const Value stored = exit_code_map_to_value(map);
    EXPECT_EQ(resolve_exit_status(stored, row.returncode), row.expected);
    // Decoding restores the struct exactly, so both read paths see the same entries.
    EXPECT_EQ(exit_code_map_from_value(stored), map);
  }
}

// Round trip of each form, with every entry kind and raw keys that differ from their numbers, such
// as '007' and '1-5\n'; the none form is stored as null.
TEST(ExitCodeMapEncoding, KeepsEveryFieldOfEveryForm) {
  const ParsedExitCodeMap forms[] = {
      ParsedExitCodeMap::none(),
      ParsedExitCodeMap::shorthand(503),
      ParsedExitCodeMap::map({}),
      ParsedExitCodeMap::map({
          {ExitCodeMapKind::Zero, 0, 0, 201, "Created", "0"},
          {ExitCodeMapKind::Wildcard, 1, 255, 503, std::nullopt, "*"},
          {ExitCodeMapKind::Exact, 7, 7, 404, "", "007"},
          {ExitCodeMapKind::Range, 1, 5, 400, std::nullopt, "1-5\n"},
          {ExitCodeMapKind::From, 9, 255, 500, std::nullopt, "9-"},
          {ExitCodeMapKind::To, 1, 3, 409, std::nullopt, "-3"},
      }),
  };
  for (const ParsedExitCodeMap& form : forms) {
    SCOPED_TRACE(static_cast<int>(form.form));
    EXPECT_EQ(exit_code_map_from_value(exit_code_map_to_value(form)), form);
  }
  EXPECT_TRUE(exit_code_map_to_value(ParsedExitCodeMap::none()).is_null());
}

TEST(ExitCodeMapEncoding, ForeignValuesReadAsNoMapOrAreSkipped) {
  // Only validation writes "_exit_code_map", but a malformed value must never
  // crash a request.
  const Value junk_entries = Value(List{
      "text",
      map_of({{"kind", "exact"}, {"lo", 1}}),
      map_of({{"kind", "exact"},
              {"lo", 4},
              {"hi", 4},
              {"status", 418},
              {"text", Value()},
              {"raw_key", "4"}}),
  });
  // List items that are not mappings or lack fields are skipped, so the full entry for 4 still
  // answers, and its null text gives the default text.
  EXPECT_EQ(resolve_exit_status(junk_entries, 4), status(418, dflt(4)));
  // The item holding only kind and lo is dropped, leaving code 1 uncovered.
  EXPECT_EQ(resolve_exit_status(junk_entries, 1), status(422, dflt(1)));
  EXPECT_EQ(exit_code_map_from_value(junk_entries).entries.size(), 1u);

  // Stored values that are neither null nor a list, even a mapping with a status, read as no map,
  // so code 3 gives 422.
  for (const Value& v : {Value("404"), Value(true), Value(2.5), Value(Mapping{{"status", 404}})}) {
    EXPECT_EQ(resolve_exit_status(v, 3), status(422, dflt(3)));
    EXPECT_TRUE(exit_code_map_from_value(v).is_none());
  }
}

}  // namespace
}  // namespace qorin::validator
