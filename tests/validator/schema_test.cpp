/*
 * Checks validate_alias_definition by comparing the exact list of error texts it returns, in
 * order, for YAML alias definitions. Most cases append keys to a valid base alias, PROCESS or
 * CONTAINER; since a later duplicate key replaces the earlier one, appended text can change or
 * blank a base key. Other tests read what the check leaves in the alias (the parsed exit-code map
 * under _exit_code_map) and the warnings it logs about unvalidated command parameters. Values in
 * messages appear in a quoted text form: text in single quotes, booleans as True or False, null as
 * None.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base_alias.h"
#include "common/yaml.h"
#include "support/log_capture.h"
#include "support/yaml.h"
#include "validator/validator.h"

namespace qorin::validator {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Texts = std::vector<std::string>;

using test_support::yaml;

// Parses text and validates it with the given limit. The parsed alias is local, so anything the
// check stores in it is dropped.
Texts validate(std::string_view text, std::optional<int64_t> max_timeout = std::nullopt) {
  Value alias = yaml(text);
  return validate_alias_definition(alias, max_timeout);
}

using test::PROCESS;

// A minimal container alias that gives no errors on its own, so any error in a container case
// comes from the appended keys.
constexpr std::string_view CONTAINER = R"(
name: c
type: container
mode: inline
image: busybox:1.36
output:
  single_value:
    source: '%stdOut'
    content-type: text/plain
)";

// Appends extra to PROCESS. A key in extra that PROCESS also has replaces it, as the 'type
// Process' case shows.
Texts process_with(std::string_view extra, std::optional<int64_t> max_timeout = std::nullopt) {
  return validate(std::string(PROCESS) + std::string(extra), max_timeout);
}
Texts container_with(std::string_view extra) {
  return validate(std::string(CONTAINER) + std::string(extra));
}

// One row of expect_cases: a label for SCOPED_TRACE, the keys to append and the texts expected.
struct Case {
  const char* name;
  const char* yaml;  // appended to the base alias
  // Exact texts in report order; an empty list means the alias must be valid.
  Texts errors;
};

// ElementsAreArray checks both count and order, so a text reported out of turn fails the case.
void expect_cases(std::string_view base, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(validate(std::string(base) + c.yaml), ElementsAreArray(c.errors));
  }
}

// ---- Common keys -----------------------------------------------------------

TEST(ValidateAliasDefinition, BaseAliasesAreValid) {
  // Every case built on these bases relies on them reporting nothing.
  EXPECT_THAT(validate(PROCESS), IsEmpty());
  EXPECT_THAT(validate(CONTAINER), IsEmpty());
}

// _exit_code_map is written even when no exitCodeMap is given and other mandatory fields are
// missing; here it holds null.
TEST(ValidateAliasDefinition, NameOnlyGivesExactlyThreeTextsAndStoresNoExitCodeMap) {
  Value alias = yaml("name: a\n");
  EXPECT_THAT(validate_alias_definition(alias),
              ElementsAre("missing mandatory field 'type'", "missing mandatory field 'mode'",
                          "missing mandatory field 'output'"));
  // The check writes into the alias it is given, which is why this test keeps the parsed Value
  // instead of calling validate.
  const Value* stored = alias.as_map().find("_exit_code_map");
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->is_null());
}

TEST(ValidateAliasDefinition, EmptyMappingReportsInCheckOrder) {
  // Texts follow the check order name, type, mode, output.
  EXPECT_THAT(validate("{}"),
              ElementsAre("missing mandatory field 'name'", "missing mandatory field 'type'",
                          "missing mandatory field 'mode'", "missing mandatory field 'output'"));
}

// type and mode are compared with exact letter case. Values read as not set are reported as
// missing: unquoted no is false, and name '' or 0 counts as no name. A wrong value is shown in its
// quoted text form, such as 'Inline', ['inline'] or True.
TEST(ValidateAliasDefinition, NameTypeAndModeMustBeExact) {
  expect_cases(
      PROCESS,
      {
          {"type Process",
           "type: Process\n",
           {"type must be 'process' or 'container', got 'Process'"}},
          {"type a number", "type: 5\n", {"type must be 'process' or 'container', got 5"}},
          {"type false is not set", "type: no\n", {"missing mandatory field 'type'"}},
          {"mode Inline", "mode: Inline\n", {"mode must be one of ['inline'], got 'Inline'"}},
          {"mode a list", "mode: [inline]\n", {"mode must be one of ['inline'], got ['inline']"}},
          {"mode a mapping",
           "mode: {inline: 1}\n",
           {"mode must be one of ['inline'], got {'inline': 1}"}},
          {"mode true", "mode: yes\n", {"mode must be one of ['inline'], got True"}},
          {"name empty", "name: ''\n", {"missing mandatory field 'name'"}},
          {"name zero", "name: 0\n", {"missing mandatory field 'name'"}},
      });
}

// A parameter with no value is still defined, since {p} in the command brings no
// undefined-reference text. When the validator is not a usable regex, the parameter counts as
// mandatory, so a default adds a second text. A default is matched in a text form: true as 'true',
// null as 'None', 010 as '8'. Messages show True and double the validator's backslashes. An empty
// validator with a default passes, and without a validator any default is allowed.
TEST(ValidateAliasDefinition, ParameterDefinitions) {
  expect_cases(
      PROCESS,
      {
          {"null parameter is still defined",
           "command: echo {p}\nparameters:\n  p:\n",
           {"parameter 'p' must be a mapping"}},
          {"text parameter", "parameters:\n  p: '^x$'\n", {"parameter 'p' must be a mapping"}},
          {"bad regex with a default",
           "parameters:\n  p:\n    validator: '('\n    default: x\n",
           {"parameter 'p' has invalid regex: missing closing parenthesis at offset 1",
            "parameter 'p' has 'default' but is mandatory (validator does not accept "
            "empty string)"}},
          {"validator not text, with a default",
           "parameters:\n  p:\n    validator: 5\n    default: x\n",
           {"parameter 'p' has invalid regex: expected a string, got 5",
            "parameter 'p' has 'default' but is mandatory (validator does not accept "
            "empty string)"}},
          {"mandatory with a default",
           "parameters:\n  p:\n    validator: '^[a-z]+$'\n    default: abc\n",
           {"parameter 'p' has 'default' but is mandatory (validator does not accept "
            "empty string)"}},
          {"default without validator, any value",
           "parameters:\n  p:\n    default: [1, {a: b}]\n  q:\n    validator: ''\n"
           "    default: x\n",
           {}},
          {"unquoted true matched as true",
           "parameters:\n  p:\n    validator: '^(true|false)?$'\n    default: true\n",
           {}},
          {"unquoted true shown as True",
           "parameters:\n  p:\n    validator: '^(yes)?$'\n    default: true\n",
           {"parameter 'p' has 'default' value True that does not match its own validator "
            "'^(yes)?$'"}},
          {"no-value default matched as None",
           "parameters:\n  p:\n    validator: '^[a-z]*$'\n    default:\n",
           {"parameter 'p' has 'default' value None that does not match its own "
            "validator '^[a-z]*$'"}},
          {"no-value default accepted when None matches",
           "parameters:\n  p:\n    validator: '^(None)?$'\n    default:\n",
           {}},
          {"octal default matched in decimal",
           "parameters:\n  p:\n    validator: '^(\\d)?$'\n    default: 010\n",
           {}},
          {"backslash of the validator doubled in the message",
           "parameters:\n  p:\n    validator: '^(\\d+)?$'\n    default: '1e3'\n",
           {"parameter 'p' has 'default' value '1e3' that does not match its own "
            "validator '^(\\\\d+)?$'"}},
          {"parameters not a mapping",
           "parameters: [p]\n",
           {"parameters must be a mapping, got ['p']"}},
          {"parameters false is not set", "parameters: no\n", {}},
          {"integer parameter name in text form",
           "parameters:\n  7:\n",
           {"parameter '7' must be a mapping"}},
      });
}

// timeout must be a positive integer. Unquoted yes counts, while 0, negatives, false, quoted '30',
// floats and lists do not; 1e3 is read as text. Size is unlimited, and the exceeded text prints
// the value as read: 010 becomes 8, and true stays True. A MaxTimeout of 0 turns the limit off,
// but -1 does not, so true exceeds it.
TEST(ValidateAliasDefinition, TimeoutTable) {
  struct Row {
    const char* timeout;
    std::optional<int64_t> max_timeout;
    Texts errors;
  } rows[] = {
      {"0", std::nullopt, {"timeout must be a positive integer, got 0"}},
      {"-5", std::nullopt, {"timeout must be a positive integer, got -5"}},
      {"no", std::nullopt, {"timeout must be a positive integer, got False"}},
      {"'30'", std::nullopt, {"timeout must be a positive integer, got '30'"}},
      {"30.0", std::nullopt, {"timeout must be a positive integer, got 30.0"}},
      {"1e3", std::nullopt, {"timeout must be a positive integer, got '1e3'"}},
      {"[30]", std::nullopt, {"timeout must be a positive integer, got [30]"}},
      {"yes", std::nullopt, {}},
      {"99999999999999999999999", std::nullopt, {}},
      {"30", 30, {}},
      {"31", 30, {"timeout 31 exceeds MaxTimeout 30"}},
      {"010", 7, {"timeout 8 exceeds MaxTimeout 7"}},
      {"true", -1, {"timeout True exceeds MaxTimeout -1"}},
      {"99999999999999999999999", 30, {"timeout 99999999999999999999999 exceeds MaxTimeout 30"}},
      // MaxTimeout 0 means no limit, as at run time.
      {"1", 0, {}},
      {"100000", 0, {}},
      {"", 30, {}},  // no value: not given
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("timeout: ") + row.timeout);
    // Each row appends one timeout line to PROCESS and passes its own limit.
    EXPECT_THAT(process_with(std::string("timeout: ") + row.timeout + "\n", row.max_timeout),
                ElementsAreArray(row.errors));
  }
}

// An empty output mapping counts as missing. single_value needs a text source and a content-type,
// and an empty multiple_values list is accepted. In the entries case, text at index 0 is not a
// mapping, {} lacks both keys and a list source is refused. The last two entries pass although
// both are named rc, so neither a repeated name nor a '%exitCode' source brings a text.
TEST(ValidateAliasDefinition, EveryOutputShape) {
  expect_cases(
      PROCESS,
      {
          {"missing", "output:\n", {"missing mandatory field 'output'"}},
          {"empty mapping is not set", "output: {}\n", {"missing mandatory field 'output'"}},
          {"text",
           "output: '%stdOut'\n",
           {"output must define either 'single_value' or 'multiple_values'"}},
          {"neither form",
           "output: {other: 1}\n",
           {"output must define either 'single_value' or 'multiple_values'"}},
          {"both forms",
           "output: {single_value: 1, multiple_values: 2}\n",
           {"output cannot define both 'single_value' and 'multiple_values'"}},
          {"single_value no value",
           "output:\n  single_value:\n",
           {"output.single_value must be a mapping"}},
          {"single_value empty",
           "output:\n  single_value: {}\n",
           {"output.single_value missing 'source'", "output.single_value missing 'content-type'"}},
          {"single_value source not text",
           "output:\n  single_value: {source: 5, content-type: text/plain}\n",
           {"output.single_value.source must be a string, got 5"}},
          {"single_value without content-type",
           "output:\n  single_value: {source: out.txt}\n",
           {"output.single_value missing 'content-type'"}},
          {"multiple_values not a list",
           "output:\n  multiple_values: {a: b}\n",
           {"output.multiple_values must be a list"}},
          {"multiple_values empty list", "output:\n  multiple_values: []\n", {}},
          {"multiple_values entries",
           "output:\n  multiple_values:\n"
           "    - text\n"
           "    - {}\n"
           "    - {parameter_name: x, source: [a]}\n"
           "    - {parameter_name: rc, source: '%exitCode'}\n"
           "    - {parameter_name: rc, source: out/}\n",
           {"output.multiple_values[0] must be a mapping",
            "output.multiple_values[1] missing 'parameter_name'",
            "output.multiple_values[1] missing 'source'",
            "output.multiple_values[2].source must be a string, got ['a']"}},
      });
}

// Any environment value other than a mapping is accepted, lists included. The name '{1}' passes
// because '1' is not a reference to the scan, while 'X_{p}' is refused although p is defined.
TEST(ValidateAliasDefinition, EnvironmentVariables) {
  expect_cases(
      PROCESS,
      {
          {"name placeholder and mapping value give both texts, name first",
           "parameters: {p: {}}\nenvironment:\n  'X_{p}':\n    a: 1\n",
           {"environment variable name 'X_{p}' must be a fixed string (no parameter "
            "placeholders)",
            "environment variable 'X_{p}' value must be a plain scalar (e.g. MY_VAR: "
            "\"value\"), not a mapping"}},
          {"plain values of any kind",
           "environment: {A: [1], B: 2, C: no, D: ~, E: '', '{1}': x}\n",
           {}},
          {"not a mapping", "environment: [A]\n", {"environment must be a mapping, got ['A']"}},
          {"false is not set", "environment: no\n", {}},
          {"undefined reference in a value",
           "environment:\n  A: '{x}'\n",
           {"'environment.A' references undefined parameters: ['x']"}},
      });
}

// One fault in every step: the texts come in the fixed step order, which is
// not the order in which the keys are written.
TEST(ValidateAliasDefinition, EveryStepReportsInTheFixedOrder) {
  // Each row writes one fault per check, mostly in reverse of the report order, so only a fixed
  // check order gives the listed sequence. That order is: name, type, mode, parameters, the type's
  // own keys, preserveStreams, exitCodeMap, environment, output, timeout, and last the undefined
  // references by field.
  struct Row {
    const char* name;
    const char* yaml;
    // The limit passed to the check; the container row uses 30, so its timeout 31 is reported.
    std::optional<int64_t> max_timeout;
    // In the container row, 'img:{t}' is refused without an undefined-reference text for t, while
    // the volume content that is not allowed is still scanned for references.
    Texts errors;
  } rows[] = {
      {"process",
       "timeout: 0\n"
       "output: {single_value: {source: 'out/{u3}'}}\n"
       "environment: {'{p}': {a: 1}, E: '{u2}'}\n"
       "exitCodeMap: {'2': {status: 302}}\n"
       "preserveStreams: 1\n"
       "files: [{location: /f, content: '{u1}'}]\n"
       "refreshImage: x\n"
       "parameters: {p: 5}\n"
       "mode: Inline\n"
       "type: process\n",
       std::nullopt,
       {"missing mandatory field 'name'", "mode must be one of ['inline'], got 'Inline'",
        "parameter 'p' must be a mapping", "process alias missing mandatory field 'command'",
        "'refreshImage' is only valid for container-type aliases",
        "files[0] 'location' must be a relative path, got absolute: '/f'",
        "'preserveStreams' must be a boolean or a list of stream entries, got 1",
        "exitCodeMap['2']: status must be a 3-digit 2xx/4xx/5xx HTTP status, got 302",
        "environment variable name '{p}' must be a fixed string (no parameter placeholders)",
        "environment variable '{p}' value must be a plain scalar (e.g. MY_VAR: \"value\"), not "
        "a mapping",
        "output.single_value missing 'content-type'", "timeout must be a positive integer, got 0",
        "'files[0].content' references undefined parameters: ['u1']",
        "'environment.E' references undefined parameters: ['u2']",
        "'output.single_value.source' references undefined parameters: ['u3']"}},
      {"container",
       "timeout: 31\n"
       "output: 5\n"
       "environment: 5\n"
       "exitCodeMap: {'2': {status: 302}}\n"
       "preserveStreams: [{stream: out}]\n"
       "volumes: [{source: /s, mode: rw, content: '{v}'}]\n"
       "prefetchImage: never\n"
       "image: 'img:{t}'\n"
       "parameters: [p]\n"
       "mode: [inline]\n"
       "type: container\n"
       "name: c\n",
       30,
       {"mode must be one of ['inline'], got ['inline']", "parameters must be a mapping, got ['p']",
        "'image' cannot reference parameters",
        "prefetchImage must be one of ['no', 'on-config-change', 'on-start'], got 'never'",
        "volumes[0]: 'content' is not allowed when source is an absolute path",
        "volumes[0]: absolute source requires mode 'ro', got 'rw'",
        "preserveStreams[0]: 'stream' must be one of ['stderr', 'stdout'], got 'out'",
        "exitCodeMap['2']: status must be a 3-digit 2xx/4xx/5xx HTTP status, got 302",
        "environment must be a mapping, got 5",
        "output must define either 'single_value' or 'multiple_values'",
        "timeout 31 exceeds MaxTimeout 30",
        "'volumes[0].content' references undefined parameters: ['v']"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // validate passes the row's own limit, and the process row passes none.
    EXPECT_THAT(validate(row.yaml, row.max_timeout), ElementsAreArray(row.errors));
  }
}

// Each field gives one text listing its undefined names sorted by byte value, so 'Host' precedes
// 'alpha'. Only text keys of parameters define names, so the boolean key true leaves {true}
// undefined. A parameters value that is not a mapping defines nothing.
TEST(ValidateAliasDefinition, UndefinedReferencesAreReportedPerFieldSorted) {
  expect_cases(PROCESS,
               {
                   {"port undefined",
                    "parameters: {host: {}}\ncommand: 'curl {host}:{port}'\n",
                    {"'command' references undefined parameters: ['port']"}},
                   {"letter case counts, names sorted",
                    "parameters: {host: {}}\ncommand: '{zeta} {Host} {alpha}'\n",
                    {"'command' references undefined parameters: ['Host', 'alpha', 'zeta']"}},
                   {"non-text parameter keys define nothing",
                    "parameters: {true: {}}\ncommand: 'echo {true}'\n",
                    {"'command' references undefined parameters: ['true']"}},
                   {"several fields in order",
                    "command: '{a}'\nfiles: [{location: f, content: '{b}'}]\n"
                    "output:\n  multiple_values:\n    - {parameter_name: x, source: 'out/{c}'}\n",
                    {"'command' references undefined parameters: ['a']",
                     "'files[0].content' references undefined parameters: ['b']",
                     "'output.multiple_values[0].source' references undefined parameters: ['c']"}},
                   {"after the parameters' own errors",
                    "parameters: 5\ncommand: '{a}'\n",
                    {"parameters must be a mapping, got 5",
                     "'command' references undefined parameters: ['a']"}},
               });
}

TEST(ValidateAliasDefinition, UnknownKeysAndUserAddNothing) {
  // Keys the check does not know, and user, bring no text.
  EXPECT_THAT(process_with("whatever: {x: 1}\nuser: [1, 2]\n"), IsEmpty());
  Value alias = yaml(std::string(PROCESS) + "whatever: 1\n");
  EXPECT_THAT(validate_alias_definition(alias), IsEmpty());
  // The unknown key stays in the alias after the check.
  EXPECT_NE(alias.as_map().find("whatever"), nullptr);
}

TEST(ValidateAliasDefinition, NonMappingDefinitionGivesOneError) {
  Value alias = yaml("[a]");
  // A definition that is not a mapping stops after this one text.
  EXPECT_THAT(validate_alias_definition(alias),
              ElementsAre("alias definition must be a mapping, got ['a']"));
  // The alias is left as parsed, with no _exit_code_map added.
  EXPECT_EQ(alias, yaml("[a]"));
}

// ---- Process aliases -------------------------------------------------------

TEST(ValidateAliasDefinition, ProcessAliasKeys) {
  // command is required but any non-null value passes. refreshImage is reported whenever present,
  // even with no value, and before prefetchImage; image and volumes are ignored. files is walked
  // item by item when it is text or a mapping, so 'ab' and a two-key mapping each give two 'must
  // be a mapping' texts, while a number or true is refused as not a list. A location must be
  // present and non-empty. An absolute one is refused, while '../x', a templated path and a number
  // pass.
  expect_cases(
      PROCESS,
      {
          {"command missing", "command:\n", {"process alias missing mandatory field 'command'"}},
          {"command a number is accepted", "command: 5\n", {}},
          {"refreshImage with no value",
           "refreshImage:\n",
           {"'refreshImage' is only valid for container-type aliases"}},
          {"both image policies",
           "prefetchImage: no\nrefreshImage: always\n",
           {"'refreshImage' is only valid for container-type aliases",
            "'prefetchImage' is only valid for container-type aliases"}},
          {"image and volumes ignored", "image: '{x}'\nvolumes: 7\n", {}},
          {"absolute location",
           "files:\n  - location: /etc/motd\n",
           {"files[0] 'location' must be a relative path, got absolute: '/etc/motd'"}},
          {"relative, templated and numeric locations",
           "parameters: {dir: {}}\n"
           "files:\n  - location: ../x\n  - location: '{dir}/x'\n  - location: 5\n",
           {}},
          {"files written as a mapping",
           "files:\n  location: a\n  content: b\n",
           {"files[0] must be a mapping", "files[1] must be a mapping"}},
          {"files written as text",
           "files: ab\n",
           {"files[0] must be a mapping", "files[1] must be a mapping"}},
          {"files a number", "files: 3\n", {"files must be a list, got 3"}},
          {"files true", "files: yes\n", {"files must be a list, got True"}},
          {"files false, 0 or empty", "files: no\n", {}},
          {"files empty list", "files: []\n", {}},
          {"entry checks",
           "files:\n  -\n  - {location: ''}\n  - {content: x}\n  - {location: /a, content: x}\n",
           {"files[0] must be a mapping", "files[1] missing mandatory field 'location'",
            "files[2] missing mandatory field 'location'",
            "files[3] 'location' must be a relative path, got absolute: '/a'"}},
      });
}

// ---- Container aliases -----------------------------------------------------

TEST(ValidateAliasDefinition, ContainerImageAndPolicies) {
  // image is required and may not hold a closed placeholder, while a lone '{' passes. refreshImage
  // and prefetchImage ignore letter case, but unquoted no reads as false and is refused.
  // prefetchImage may have no value, and a list is shown with false as False. On a container,
  // command takes any value and files is not checked.
  expect_cases(
      CONTAINER,
      {
          {"image missing", "image:\n", {"container alias missing mandatory field 'image'"}},
          {"image with a placeholder",
           "parameters: {tag: {}}\nimage: 'busybox:{tag}'\n",
           {"'image' cannot reference parameters"}},
          {"image with a lone brace", "image: 'busybox{'\n", {}},
          {"refreshImage unquoted no is False",
           "refreshImage: no\n",
           {"refreshImage must be one of ['always', 'no', 'on-start'], got False"}},
          {"refreshImage quoted no", "refreshImage: 'no'\n", {}},
          {"refreshImage any letter case", "refreshImage: Always\n", {}},
          {"refreshImage unknown",
           "refreshImage: never\n",
           {"refreshImage must be one of ['always', 'no', 'on-start'], got 'never'"}},
          {"prefetchImage upper case", "prefetchImage: ON-START\n", {}},
          {"prefetchImage no value", "prefetchImage:\n", {}},
          {"prefetchImage unknown",
           "prefetchImage: [no]\n",
           {"prefetchImage must be one of ['no', 'on-config-change', 'on-start'], got [False]"}},
          {"command any value, files ignored", "command: [1]\nfiles: 3\n", {}},
      });
}

// A source and its location must agree on a trailing '/', and a missing location counts as a file.
// An absolute source must be read-only: a missing mode passes, 'RO' does not, and with a relative
// source mode is not looked at. Content is refused on an absolute source; for an absolute
// directory only the directory text is given. FLATTEN is refused on an absolute source, none is
// not. preservePrefix needs preserve set to something other than none or false, and must be fixed
// text without '/' or '\'. An unknown preserve such as keep leaves the prefix unchecked.
TEST(ValidateAliasDefinition, ContainerVolumes) {
  expect_cases(
      CONTAINER,
      {
          {"short form text", "volumes:\n  - ./data:/data\n", {"volumes[0] must be a mapping"}},
          {"volumes a number", "volumes: 7\n", {"volumes must be a list, got 7"}},
          {"directory source, file location",
           "volumes:\n  - {source: data/, location: /data}\n",
           {"volumes[0]: 'location' and 'source' must both end with '/' (directory) or neither "
            "(file)"}},
          {"file source, directory location",
           "volumes:\n  - {source: data, location: /data/}\n",
           {"volumes[0]: 'location' and 'source' must both end with '/' (directory) or neither "
            "(file)"}},
          {"directory source without location",
           "volumes:\n  - {source: data/}\n",
           {"volumes[0]: 'location' and 'source' must both end with '/' (directory) or neither "
            "(file)"}},
          {"absolute file source read-only",
           "volumes:\n  - {source: /etc/hosts, location: /etc/hosts}\n",
           {}},
          {"absolute source with rw",
           "volumes:\n  - {source: /etc/hosts, location: /etc/hosts, mode: rw}\n",
           {"volumes[0]: absolute source requires mode 'ro', got 'rw'"}},
          {"absolute source with content",
           "volumes:\n  - {source: /etc/hosts, location: /etc/hosts, content: x}\n",
           {"volumes[0]: 'content' is not allowed when source is an absolute path"}},
          {"absolute directory with content and no mode",
           "volumes:\n  - {source: /srv/data/, location: /data/, content: x}\n",
           {"volumes[0]: 'content' is not allowed when source is a directory"}},
          {"no source: content, no location, preservation",
           "volumes:\n  - {content: hello, preserve: yes}\n",
           {}},
          {"preserve unquoted yes",
           "volumes:\n  - {source: out/, location: /out/, preserve: yes}\n",
           {}},
          {"preserve keep, prefix then allowed",
           "volumes:\n  - {source: out/, location: /out/, preserve: keep, preservePrefix: run}\n",
           {"volumes[0]: 'preserve' must be one of ['false', 'flatten', 'none', 'true', 'yes'], "
            "got 'keep'"}},
          {"preserve on an absolute source",
           "volumes:\n  - {source: /srv/, location: /srv/, preserve: FLATTEN}\n",
           {"volumes[0]: 'preserve' is not applicable to an absolute-path source"}},
          {"preserve none on an absolute source",
           "volumes:\n  - {source: /srv/, location: /srv/, preserve: none}\n",
           {}},
          {"three ordered prefix errors",
           "parameters: {x: {}}\nvolumes:\n  - {source: out/, location: /out/, preservePrefix: "
           "'{x}/'}\n",
           {"volumes[0]: 'preservePrefix' is not allowed when 'preserve' is 'none'/'false' or "
            "unset",
            "volumes[0]: 'preservePrefix' must be a fixed literal string (no parameter "
            "placeholders)",
            "volumes[0]: 'preservePrefix' cannot contain '/' or '\\\\'"}},
          {"prefix with a backslash under preserve false",
           "volumes:\n  - {source: out/, location: /out/, preserve: no, preservePrefix: 'a\\b'}\n",
           {"volumes[0]: 'preservePrefix' is not allowed when 'preserve' is 'none'/'false' or "
            "unset",
            "volumes[0]: 'preservePrefix' cannot contain '/' or '\\\\'"}},
          {"source false: one text, preservation still checked",
           "volumes:\n  - {source: no, preservePrefix: p}\n",
           {"volumes[0]: 'source' must be a string, got False",
            "volumes[0]: 'preservePrefix' is not allowed when 'preserve' is 'none'/'false' or "
            "unset"}},
          {"mode of a relative source is not examined",
           "volumes:\n  - {source: data, location: /data, mode: rw}\n",
           {}},
          {"mode 'ro' passes, upper case does not",
           "volumes:\n  - {source: /a, location: /a, mode: ro}\n  - {source: /b, location: /b, "
           "mode: RO}\n",
           {"volumes[1]: absolute source requires mode 'ro', got 'RO'"}},
          {"undefined reference in content",
           "volumes:\n  - {source: in.txt, location: /in.txt, content: '{q}'}\n",
           {"'volumes[0].content' references undefined parameters: ['q']"}},
      });
}

// ---- preserveStreams and exitCodeMap ---------------------------------------

TEST(ValidateAliasDefinition, PreserveStreams) {
  // preserveStreams takes a boolean, null or a list of mapping entries; 1 and text are refused.
  // stream must be exactly stdout or stderr and may appear once. filename must be fixed text
  // without '/' or '\', so 'out/{x}.log' gives two texts, while a number passes. flatten must be a
  // boolean or null.
  expect_cases(
      PROCESS,
      {
          {"one",
           "preserveStreams: 1\n",
           {"'preserveStreams' must be a boolean or a list of stream entries, got 1"}},
          {"text",
           "preserveStreams: stdout\n",
           {"'preserveStreams' must be a boolean or a list of stream entries, got 'stdout'"}},
          {"unquoted yes", "preserveStreams: yes\n", {}},
          {"no value", "preserveStreams:\n", {}},
          {"duplicate stream",
           "preserveStreams:\n  - stream: stdout\n  - stream: stderr\n  - stream: stdout\n",
           {"preserveStreams: duplicate stream 'stdout'"}},
          {"stream letter case, missing, list",
           "preserveStreams:\n  - stream: STDOUT\n  - {}\n  - {stream: [stdout], flatten: 1}\n",
           {"preserveStreams[0]: 'stream' must be one of ['stderr', 'stdout'], got 'STDOUT'",
            "preserveStreams[1]: 'stream' must be one of ['stderr', 'stdout'], got None",
            "preserveStreams[2]: 'stream' must be one of ['stderr', 'stdout'], got ['stdout']",
            "preserveStreams[2]: 'flatten' must be a boolean, got 1"}},
          {"filename rules",
           "preserveStreams:\n  - {stream: stdout, filename: 'out/{x}.log'}\n"
           "  - {stream: stderr, filename: 2024}\n",
           {"preserveStreams[0]: 'filename' must be a fixed literal string (no parameter "
            "placeholders)",
            "preserveStreams[0]: 'filename' cannot contain '/' or '\\\\'"}},
          {"filename with a backslash",
           "preserveStreams:\n  - {stream: stdout, filename: 'a\\b'}\n",
           {"preserveStreams[0]: 'filename' cannot contain '/' or '\\\\'"}},
          {"flatten not a boolean",
           "preserveStreams:\n  - {stream: stdout, flatten: 'true'}\n"
           "  - {stream: stderr, flatten: null}\n",
           {"preserveStreams[0]: 'flatten' must be a boolean, got 'true'"}},
          {"flatten unquoted yes", "preserveStreams:\n  - {stream: stdout, flatten: yes}\n", {}},
          {"entry not a mapping",
           "preserveStreams:\n  - stdout\n",
           {"preserveStreams[0] must be a mapping"}},
      });
}

TEST(ValidateAliasDefinition, WrittenExitCodeMapIsReplacedByTheParsedForm) {
  // A _exit_code_map written in the definition is replaced by the parsed exitCodeMap, here the
  // shorthand 404.
  Value alias = yaml(std::string(PROCESS) + "_exit_code_map: {forged: 1}\nexitCodeMap: 404\n");
  EXPECT_THAT(validate_alias_definition(alias), IsEmpty());
  const Value* stored = alias.as_map().find("_exit_code_map");
  ASSERT_NE(stored, nullptr);
  // exit_code_map_to_value gives the stored form expected for that shorthand.
  EXPECT_EQ(*stored, exit_code_map_to_value(ParsedExitCodeMap::shorthand(404)));

  Value forged_only = yaml(std::string(PROCESS) + "_exit_code_map: 503\n");
  EXPECT_THAT(validate_alias_definition(forged_only), IsEmpty());
  // With no exitCodeMap the written 503 is dropped and null is stored.
  EXPECT_TRUE(forged_only.as_map().find("_exit_code_map")->is_null());
}

TEST(ValidateAliasDefinition, ExitCodeMapErrorsStandBetweenStreamsAndEnvironment) {
  // exitCodeMap texts come after preserveStreams and before environment. Keys 1 and 00 are
  // accepted, and '2' with status 302 is refused.
  Value alias = yaml(std::string(PROCESS) +
                     "preserveStreams: 1\nexitCodeMap: {1: 404, 00: 500, '2': {status: 302}}\n"
                     "environment: 5\ntype: bogus\n");
  Texts errors = validate_alias_definition(alias);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "type must be 'process' or 'container', got 'bogus'");
  EXPECT_EQ(errors[1], "'preserveStreams' must be a boolean or a list of stream entries, got 1");
  // Unquoted 00 is the integer 0 (YAML 1.1 octal): a valid zero key.
  EXPECT_EQ(errors[2],
            "exitCodeMap['2']: status must be a 3-digit 2xx/4xx/5xx HTTP status, got 302");
  EXPECT_EQ(errors[3], "environment must be a mapping, got 5");
  // Stored although the alias has errors, with the accepted entries.
  ParsedExitCodeMap parsed = exit_code_map_from_value(*alias.as_map().find("_exit_code_map"));
  ASSERT_TRUE(parsed.is_map());
  // Only the entries for 1 and 0 are stored; the refused '2' entry is left out.
  EXPECT_EQ(parsed.entries.size(), 2u);
}

// ---- Unquoted parameters in a process command ------------------------------

TEST(ValidateAliasDefinition, WarnsAboutUnvalidatedParametersOutsideShellQuote) {
  // A parameter without a validator, placed in a process command outside shell_quote(), gives one
  // warning and no error. It is logged once although raw appears twice. quoted is protected, and
  // checked has a validator.
  log::CaptureLog capture;
  Texts errors = process_with(
      "parameters:\n  raw: {}\n  quoted: {}\n  checked: {validator: '^[a-z]+$'}\n"
      "command: 'ls {raw} {shell_quote(quoted)} {checked} {raw}'\n");
  EXPECT_THAT(errors, IsEmpty());
  // Warnings are read from the captured log at Warning level; the text names the alias and the
  // parameter.
  EXPECT_THAT(capture.messages(log::Level::Warning),
              ElementsAre("Alias 'a': parameter 'raw' has no validator and is placed in the "
                          "command outside shell_quote(); its value reaches the shell as written"));

  // Drops the first part's warnings so the container check starts from none.
  capture.clear();
  EXPECT_THAT(container_with("parameters: {raw: {}}\ncommand: 'ls {raw}'\n"), IsEmpty());
  // A container command brings no such warning.
  EXPECT_THAT(capture.messages(log::Level::Warning), IsEmpty());
}

// ---- Robustness ------------------------------------------------------------

// Every key and every nested key, given every kind of YAML value: the check
// reports, it never throws, and it always stores the exit-code map.
TEST(ValidateAliasDefinition, NoValueOfAnyShapeMakesItThrow) {
  // Each shape is tried with each value for all three types. Every V in a shape is replaced, keys
  // included.
  const char* shapes[] = {
      "type: V",
      "mode: V",
      "name: V",
      "parameters: V",
      "parameters: {p: V}",
      "parameters: {p: {validator: V, default: V}}",
      "parameters: {V: {}}",
      "environment: V",
      "environment: {V: V}",
      "output: V",
      "output: {single_value: V}",
      "output: {single_value: {source: V, content-type: V}}",
      "output: {multiple_values: V}",
      "output: {multiple_values: [V, {parameter_name: V, source: V}]}",
      "timeout: V",
      "command: V",
      "files: V",
      "files: [V, {location: V, content: V}]",
      "refreshImage: V",
      "prefetchImage: V",
      "image: V",
      "volumes: V",
      "volumes: [V, {source: V, location: V, content: V, mode: V, preserve: V, "
      "preservePrefix: V}]",
      "preserveStreams: V",
      "preserveStreams: [V, {stream: V, filename: V, flatten: V}]",
      "exitCodeMap: V",
      "exitCodeMap: {V: V}",
  };
  // Values cover null, booleans, an integer too large for 64 bits, floats with NaN and infinity,
  // text with braces and slashes, and nested lists and mappings.
  const char* values[] = {
      "null",      "yes",
      "no",        "0",
      "-1",        "99999999999999999999",
      "1.5",       ".nan",
      "-.inf",     "''",
      "x",         "'{x}'",
      "'/'",       "'{'",
      "'}{'",      "[]",
      "[null]",    "[1, x]",
      "{}",        "{a: null}",
      "[{}]",      "{a: [{b: c}]}",
      "'%stdOut'", "'{shell_quote(x)} {trim(x, 1e3)}'",
  };
  for (const char* type : {"process", "container", "other"}) {
    for (const char* shape : shapes) {
      for (const char* value : values) {
        std::string line = shape;
        // The search starts over after each replacement, so no value may contain 'V'.
        for (size_t at; (at = line.find('V')) != std::string::npos;) line.replace(at, 1, value);
        // Mandatory keys come first, so the tested line either adds a key or replaces one of them.
        const std::string text = std::string("name: a\nmode: inline\ntype: ") + type + "\n" +
                                 "command: echo\nimage: i\n" +
                                 "output: {single_value: {source: o, content-type: t}}\n" + line +
                                 "\n";
        SCOPED_TRACE(text);
        ParseResult parsed = parse_yaml(text);
        if (!parsed.ok()) continue;  // the reader refuses lists and mappings as keys
        Value alias = parsed.value;
        // The limit 10 makes the timeout comparison run.
        EXPECT_NO_THROW({
          Texts errors = validate_alias_definition(alias, 10);
          (void)errors;
        });
        // Whatever it reports, the check must leave the alias a mapping with _exit_code_map
        // stored.
        ASSERT_TRUE(alias.is_map());
        EXPECT_NE(alias.as_map().find("_exit_code_map"), nullptr);
      }
    }
  }
}

// ---- Realistic aliases -----------------------------------------------------

TEST(ValidateAliasDefinition, RealisticProcessAliasIsValid) {
  // Every parameter placed in the command is inside shell_quote(), so no warning is logged. label
  // and depth accept empty text, so their defaults are allowed, and 010 reads as 8, which matches
  // '^\d*$'. path has no default and is mandatory.
  Value alias = yaml(R"(
name: disk-usage
type: process
mode: inline
command: du -sh {shell_quote(path)} > out/usage.txt; echo {shell_quote(trim(label))}
timeout: 20
user: nobody
parameters:
  path:
    validator: '^/srv/[a-z0-9/_-]+$'
  label:
    validator: '^[\w .-]{0,40}$'
    default: report
  depth:
    validator: '^\d*$'
    default: 010
environment:
  LC_ALL: C
  DEPTH: '{depth}'
  VERBOSE: no
files:
  - location: in/args.txt
    content: |
      path={path}
      label={label}
preserveStreams:
  - stream: stdout
    filename: du.log
  - stream: stderr
    flatten: yes
exitCodeMap:
  0: {status: 200, text: Measured}
  1: 404
  '2-10': {status: 500, text: Failed}
  '*': 503
output:
  multiple_values:
    - parameter_name: usage
      source: out/usage.txt
    - parameter_name: rc
      source: '%exitCode'
)");
  log::CaptureLog capture;
  EXPECT_THAT(validate_alias_definition(alias, 60), IsEmpty());
  EXPECT_THAT(capture.messages(log::Level::Warning), IsEmpty());
  // The stored value is read back and must be a map holding all four entries, the '2-10' range and
  // '*' included.
  ParsedExitCodeMap parsed = exit_code_map_from_value(*alias.as_map().find("_exit_code_map"));
  ASSERT_TRUE(parsed.is_map());
  EXPECT_EQ(parsed.entries.size(), 4u);
}

TEST(ValidateAliasDefinition, RealisticContainerAliasIsValid) {
  // Mixes an absolute read-only volume, a preserved directory with a prefix, a content-only volume
  // whose '{format}' is defined, and a relative file with preserve no. format's validator accepts
  // empty text, so its default pdf is allowed.
  Value alias = yaml(R"(
name: render-report
type: container
mode: inline
image: registry.local:5000/tools/report:1.4
refreshImage: on-start
prefetchImage: on-config-change
command: report --title {shell_quote(title)} --out /out/
timeout: 120
parameters:
  title:
    validator: '^.{1,80}$'
  format:
    validator: '^(pdf|html)?$'
    default: pdf
environment:
  FORMAT: '{format}'
  TZ: UTC
volumes:
  - source: /etc/ssl/certs/
    location: /etc/ssl/certs/
    mode: ro
  - source: out/
    location: /out/
    preserve: flatten
    preservePrefix: report-
  - location: /in/settings.json
    content: '{{"format": "{format}"}}'
  - source: work.txt
    location: /work.txt
    preserve: no
preserveStreams: yes
exitCodeMap: 500
output:
  single_value:
    source: out/
    content-type: application/zip
)");
  // No MaxTimeout is given, so timeout 120 is not limited.
  EXPECT_THAT(validate_alias_definition(alias), IsEmpty());
}

}  // namespace
}  // namespace qorin::validator
