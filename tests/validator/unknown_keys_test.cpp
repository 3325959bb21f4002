/*
 * Tests unknown_keys, which takes a parsed alias definition and returns the keys it does not
 * recognise, each paired with a suggested known key or with none. Every case appends a YAML
 * fragment to PROCESS, which has no unknown keys of its own, so anything reported comes from the
 * fragment. One table checks keys at each nesting level and the suggestion picked there. A second
 * checks that author-chosen names and wrongly shaped values produce nothing. The last test checks
 * that validate_alias_definition still rejects an unknown exitCodeMap key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base_alias.h"
#include "support/yaml.h"
#include "validator/validator.h"

namespace qorin::validator {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using test_support::yaml;

using test::PROCESS;  // a process alias without unknown keys

// One case: name labels failures through SCOPED_TRACE, extra is the YAML appended after PROCESS,
// and expected lists the reported keys in order, each with its suggestion or std::nullopt.
struct Row {
  const char* name;
  std::string_view extra;
  std::vector<UnknownKey> expected;
};

TEST(UnknownKeys, AreFoundAtEveryLevelWithTheNearestKnownKeyOfThatLevel) {
  // The rows pin the suggestion rule by example: mod, one edit from mode, gets it, while tag gets
  // none. A numeric key 5 is reported in text form with no suggestion. The last row shows
  // ordering: nmae comes before defualt even though defualt is written first, so an outer
  // mapping's keys are reported before those nested inside it.
  const Row rows[] = {
      {"typo in a parameter definition",
       "parameters: {name: {validatr: '^[a-z]+$'}}",
       {{"validatr", "validator"}}},
      {"typo at the top", "comand: echo x", {{"comand", "command"}}},
      {"letter case only", "Timeout: 5", {{"Timeout", "timeout"}}},
      {"swapped neighbours", "exitCodeMpa: 404", {{"exitCodeMpa", "exitCodeMap"}}},
      {"far-off key, no suggestion", "colour: red", {{"colour", std::nullopt}}},
      {"short key, one edit from a known one", "mod: inline", {{"mod", "mode"}}},
      {"short key, two edits from a known one: no suggestion", "tag: x", {{"tag", std::nullopt}}},
      {"key that is not text", "5: x", {{"5", std::nullopt}}},
      {"output itself",
       "output: {single_values: {source: '%stdOut', content-type: text/plain}}",
       {{"single_values", "single_value"}}},
      {"output.single_value",
       "output: {single_value: {source: '%stdOut', content_type: text/plain}}",
       {{"content_type", "content-type"}}},
      {"output.multiple_values entries",
       "output: {multiple_values: [{parameter_name: a, source: x}, {parameter: b, sourc: y}]}",
       {{"parameter", std::nullopt}, {"sourc", "source"}}},
      {"files entries", "files: [{location: in.txt, contents: x}]", {{"contents", "content"}}},
      {"volumes entries",
       "volumes: [{source: data/, location: /data/, preserve: yes, preserve_prefix: p}]",
       {{"preserve_prefix", "preservePrefix"}}},
      {"preserveStreams entries",
       "preserveStreams: [{stream: stdout, flaten: true}]",
       {{"flaten", "flatten"}}},
      {"exitCodeMap values", "exitCodeMap: {1: {status: 404, txt: No}}", {{"txt", "text"}}},
      {"outer mapping before the ones it holds",
       "parameters: {p: {defualt: x}}\nnmae: b",
       {{"nmae", "name"}, {"defualt", "default"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // ElementsAreArray compares order as well as content, so the reporting order is part of what
    // each row checks.
    EXPECT_THAT(unknown_keys(yaml(std::string(PROCESS) + std::string(row.extra))),
                ElementsAreArray(row.expected));
  }
}

TEST(UnknownKeys, NeverIncludeTheAuthorsNamesOrValuesOfTheWrongShape) {
  // Keys under parameters, environment and exitCodeMap are the author's own names, so validatr or
  // comand there is not reported. Keys of the other alias type are accepted. Values of the wrong
  // shape are left to the schema check rather than searched for unknown keys.
  const Row rows[] = {
      {"parameter, environment and exit-code names",
       "parameters: {validatr: {validator: '^x$'}}\n"
       "environment: {MODE: x, comand: y}\n"
       "exitCodeMap: {'1-5': 404, '*': {status: 500, text: Bad}}",
       {}},
      {"the other type's keys, user and a stored exit-code map",
       "image: busybox\nvolumes: []\nrefreshImage: always\nprefetchImage: no\nuser: nobody\n"
       "_exit_code_map: null\ntimeout: 5\npreserveStreams: true",
       {}},
      {"shapes the schema check reports",
       "parameters: [validatr]\nvolumes: 7\nfiles: {locaton: x}\n"
       "preserveStreams: [stdout]\nexitCodeMap: 404\noutput: text",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(unknown_keys(yaml(std::string(PROCESS) + std::string(row.extra))),
                ElementsAreArray(row.expected));
  }
  // A top-level sequence and a default-constructed Value both give an empty list, not a failure.
  EXPECT_THAT(unknown_keys(yaml("[a, b]")), IsEmpty());
  EXPECT_THAT(unknown_keys(Value()), IsEmpty());
}

// The check of exitCodeMap values reads the same list of known keys.
TEST(UnknownKeys, ExitCodeMapValuesStillRefuseThem) {
  // This is the same txt key the first table reports with a suggestion. Here it must also surface
  // as a validation message naming the exitCodeMap entry.
  Value alias = yaml(std::string(PROCESS) + "exitCodeMap: {1: {status: 404, txt: No}}");
  EXPECT_THAT(validate_alias_definition(alias),
              ElementsAreArray({"exitCodeMap[1]: unexpected key(s) ['txt']"}));
}

}  // namespace
}  // namespace qorin::validator
