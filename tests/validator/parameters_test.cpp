/*
 * Tests for an alias's parameter checks: _is_required decides whether a parameter must be given,
 * _stringify renders default values, apply_defaults fills a request from the alias's definitions,
 * and validate_parameters reports missing, unexpected and failing parameters. Definitions sit
 * under the alias's 'parameters' mapping, each with an optional 'validator' pattern and 'default'.
 * Validation matches a value's Python-like text form in full, while defaults become text through
 * _stringify, so the two render booleans differently.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "common/value.h"
#include "validator/validator_internal.h"

namespace qorin::validator {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A definition holding only a pattern.
Value param(const char* pattern) { return Mapping{{"validator", pattern}}; }

Value alias_with(Mapping parameters) {
  return Mapping{{"name", "a"}, {"type", "process"}, {"parameters", Value(std::move(parameters))}};
}

// A parameter is required when its pattern cannot match the empty text. Null, false, 0 and empty
// text count as no pattern, while a pattern that fails to compile or is not text makes the
// parameter required.
TEST(IsRequired, FollowsWhetherThePatternAcceptsTheEmptyText) {
  struct Row {
    const char* name;
    Value pattern;
    bool required;
  };
  const Row rows[] = {
      {"null", Value(), false},
      {"false", false, false},
      {"zero", 0, false},
      {"empty text", "", false},
      {"letters", "^[a-z]+$", true},
      {"digits without anchors", "\\d+", true},
      {"dot star", ".*", false},
      {"alternative with empty", "^$|^[a-z]+$", false},
      {"refused pattern", "(", true},
      {"not text", 5, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(_is_required(row.pattern), row.required);
  }
}

// Booleans come out lower case and null as 'None', unlike the 'True' that validation matches
// against.
TEST(Stringify, LowerCasesBooleansAndKeepsTexts) {
  struct Row {
    Value value;
    const char* text;
  };
  const Row rows[] = {
      {true, "true"}, {false, "false"}, {"True", "True"},  {"", ""},
      {3, "3"},       {2.5, "2.5"},     {Value(), "None"}, {1e16, "1e+16"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(_stringify(row.value), row.text);
  }
}

// Errors come in three passes: missing required parameters in definition order, then unexpected
// ones, then failed patterns, the last two in request order. Without a parameters mapping every
// given key is unexpected. Empty text counts as given; an unexpected value is never checked; an
// uncompilable pattern makes its parameter required but checks nothing; a match must cover the
// whole value, so a final line feed fails; a non-mapping definition, or one with no pattern,
// accepts anything.
TEST(ValidateParameters, ReportsMissingThenUnexpectedThenFailed) {
  struct Row {
    const char* name;
    Value alias;
    Mapping request;
    std::vector<std::string> errors;
  };
  // The message quotes the pattern Python-style: backslashes doubled, and double quotes when it
  // holds a single quote.
  const Row rows[] = {
      {"no parameters key, empty request", Mapping{{"name", "a"}}, {}, {}},
      {"no parameters key, one parameter",
       Mapping{{"name", "a"}},
       {{"q", "x"}},
       {"Unexpected parameter: q"}},
      {"null parameters key",
       Mapping{{"name", "a"}, {"parameters", Value()}},
       {{"q", "x"}},
       {"Unexpected parameter: q"}},
      {"missing in definition order before unexpected",
       alias_with({{"a", param("^[a-z]+$")}, {"b", param("\\d+")}}),
       {{"z", "1"}},
       {"Missing required parameter: a", "Missing required parameter: b",
        "Unexpected parameter: z"}},
      {"empty text is present but fails",
       alias_with({{"a", param("^[a-z]+$")}}),
       {{"a", ""}},
       {"Parameter 'a' failed validation against '^[a-z]+$'"}},
      {"backslashes doubled in the message",
       alias_with({{"n", param("^\\d+$")}}),
       {{"n", "x"}},
       {"Parameter 'n' failed validation against '^\\\\d+$'"}},
      {"single quote in pattern uses double quotes",
       alias_with({{"n", param("^it's$")}}),
       {{"n", "x"}},
       {"Parameter 'n' failed validation against \"^it's$\""}},
      {"unexpected with a bad value is only unexpected",
       alias_with({{"a", param("^[a-z]*$")}}),
       {{"zz", Value(List{1, 2})}},
       {"Unexpected parameter: zz"}},
      {"passes 2 and 3 in request order, after pass 1",
       alias_with({{"a", param("^[a-z]+$")}, {"b", param("^[a-z]+$")}, {"c", param("^[a-z]+$")}}),
       {{"b", "1"}, {"x", "1"}, {"a", "2"}, {"y", "1"}},
       {"Missing required parameter: c", "Unexpected parameter: x", "Unexpected parameter: y",
        "Parameter 'b' failed validation against '^[a-z]+$'",
        "Parameter 'a' failed validation against '^[a-z]+$'"}},
      {"refused pattern: mandatory, but its value is not checked",
       alias_with({{"a", param("(")}, {"b", param("(")}}),
       {{"b", "anything"}},
       {"Missing required parameter: a"}},
      {"a match that ends before a final line feed does not count",
       alias_with({{"a", param("^[a-z]+$")}}),
       {{"a", "abc\n"}},
       {"Parameter 'a' failed validation against '^[a-z]+$'"}},
      {"definition that is not a mapping is known and optional",
       alias_with({{"a", Value()}, {"b", "text"}}),
       {{"a", Value(List{})}},
       {}},
      {"no pattern accepts any value",
       alias_with({{"a", Mapping{{"default", "x"}}}, {"b", param("")}}),
       {{"a", Value(List{1, "x"})}, {"b", Value(Mapping{{"k", 1}})}},
       {}},
      {"optional patterns",
       alias_with({{"a", param(".*")}, {"b", param("^$|^[a-z]+$")}}),
       {{"b", "abc"}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(validate_parameters(row.request, row.alias), row.errors);
  }
}

// The pattern sees the value's text form: True, 5.0, None, and lists and mappings with quoted
// texts; \d also matches Unicode digits.
TEST(ValidateParameters, MatchesTheTextFormOfJsonValues) {
  struct Row {
    const char* name;
    const char* pattern;
    Value value;
    bool passes;
  };
  const Row rows[] = {
      {"true is True", "^(true|false)$", true, false},
      {"True matches", "^True$", true, true},
      {"integer", "^\\d+$", 5, true},
      {"float keeps its point", "^\\d+$", 5.0, false},
      {"float form", "^5\\.0$", 5.0, true},
      {"null is None", "^None$", Value(), true},
      {"null fails digits", "^\\d+$", Value(), false},
      {"list in quoted form", "^\\[1, 'a'\\]$", Value(List{1, "a"}), true},
      {"mapping in quoted form", "^\\{'k': 1\\}$", Value(Mapping{{"k", 1}}), true},
      {"unicode digits are digits", "^\\d+$", "\u0663\u0664", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto errors =
        validate_parameters({{"p", row.value}}, alias_with({{"p", param(row.pattern)}}));
    EXPECT_EQ(errors.empty(), row.passes);
  }
}

// A true default becomes 'true' before validation, so it passes a pattern that a raw true, seen as
// 'True', would fail.
TEST(ValidateParameters, DefaultAppliedFirstPassesItsOwnPattern) {
  const Value alias =
      alias_with({{"flag", Mapping{{"validator", "^(true|false)$"}, {"default", true}}}});
  const Mapping completed = apply_defaults({}, alias);
  EXPECT_EQ(Value(completed), Value(Mapping{{"flag", "true"}}));
  EXPECT_THAT(validate_parameters(completed, alias), IsEmpty());
}

// A subject that makes this pattern backtrack heavily is reported as a failed match, not as
// another kind of error.
TEST(ValidateParameters, BacktrackingLimitCountsAsFailedValidation) {
  const Value alias = alias_with({{"p", param("^(a|aa)+$")}});
  const std::string subject = std::string(5000, 'a') + "b";
  EXPECT_THAT(validate_parameters({{"p", subject}}, alias),
              ElementsAre("Parameter 'p' failed validation against '^(a|aa)+$'"));
}

// Only keys that are absent or hold empty text take the default; blank text, null, false and 0
// stay as they are. Definitions with no default, or that are not mappings, add nothing, and new
// keys go after the request's own.
TEST(ApplyDefaults, FillsMissingAndEmptyTextOnly) {
  const Value alias = alias_with({
      {"m", Mapping{{"default", "abc"}}},
      {"e", Mapping{{"default", "abc"}}},
      {"blank", Mapping{{"default", "abc"}}},
      {"null", Mapping{{"default", "abc"}}},
      {"f", Mapping{{"default", "abc"}}},
      {"zero", Mapping{{"default", "abc"}}},
      {"nodefault", Mapping{{"validator", ".*"}}},
      {"notmap", "abc"},
  });
  const Mapping request{{"zero", 0}, {"e", ""}, {"blank", " "}, {"null", Value()}, {"f", false}};
  // A copy, to show that apply_defaults leaves its argument untouched.
  const Mapping before = request;

  const Mapping result = apply_defaults(request, alias);

  const Mapping expected{{"zero", 0},       {"e", "abc"}, {"blank", " "},
                         {"null", Value()}, {"f", false}, {"m", "abc"}};
  ASSERT_EQ(result.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.entries()[i].first, expected.entries()[i].first);
    EXPECT_EQ(result.entries()[i].second, expected.entries()[i].second);
    // 0 == 0.0 and the like would hide a retyped value.
    EXPECT_EQ(result.entries()[i].second.kind(), expected.entries()[i].second.kind());
  }
  EXPECT_EQ(Value(request), Value(before));
  EXPECT_EQ(request.entries()[1].second, Value(""));
}

// Missing defaults are appended in definition order, each turned into text by _stringify: false
// becomes 'false' and null 'None'.
TEST(ApplyDefaults, AddsDefaultsInDefinitionOrderAsText) {
  const Value alias = alias_with({
      {"t", Mapping{{"default", "x"}}},
      {"b", Mapping{{"default", false}}},
      {"i", Mapping{{"default", 3}}},
      {"d", Mapping{{"default", 2.5}}},
      {"n", Mapping{{"default", Value()}}},
  });
  const Mapping result = apply_defaults({{"given", "v"}}, alias);
  std::vector<std::string> keys;
  std::vector<Value> values;
  for (const auto& [k, v] : result) {
    keys.push_back(k.as_text());
    values.push_back(v);
  }
  EXPECT_THAT(keys, ElementsAre("given", "t", "b", "i", "d", "n"));
  EXPECT_THAT(values, ElementsAre(Value("v"), Value("x"), Value("false"), Value("3"), Value("2.5"),
                                  Value("None")));
}

// An alias with no parameters mapping, a null or a list there, or a null alias gives the request
// back as it was.
TEST(ApplyDefaults, WithoutDefinitionsCopiesTheRequest) {
  for (const Value& alias : {Value(Mapping{{"name", "a"}}), Value(Mapping{{"parameters", Value()}}),
                             Value(Mapping{{"parameters", Value(List{1})}}), Value()}) {
    SCOPED_TRACE(text_form(alias));
    const Mapping result = apply_defaults({{"q", ""}}, alias);
    EXPECT_EQ(Value(result), Value(Mapping{{"q", ""}}));
  }
}

}  // namespace
}  // namespace qorin::validator
