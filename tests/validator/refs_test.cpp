/*
 * Pins down, by example, three scans the validator uses: extract_param_refs pulls parameter names
 * out of a value's text, _placeholder_fields lists the alias fields to scan with their labels, and
 * unquoted_command_params finds defined parameters placed in a command outside shell_quote(). The
 * expected results show that extract_param_refs is the looser of the two name scans. It keeps
 * every identifier-like run inside a brace block, while unquoted_command_params follows how the
 * renderer reads a block.
 */
#include "validator/refs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/yaml.h"

namespace qorin::validator {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test_support::yaml;

using Refs = std::set<std::string>;

// A run starts with a letter or underscore, so '1e3' yields 'e3', '1_000' yields '_000' and '0x1f'
// yields 'x1f'. A run followed by '(' is a call and is dropped. Quoted text is not skipped. A
// block that is never closed, as in 'a { b', gives nothing. A '{' inside an open block does not
// end it, which is why '{a{b}' yields both names.
TEST(ExtractParamRefs, FindsReferencesAsTheScanDefinesThem) {
  struct Row {
    const char* text;
    // A set, so a name seen several times, as in the '{x} and {x} and { x }' row, is listed once.
    Refs refs;
  } rows[] = {
      {"{name}", {"name"}},
      {"{ name }", {"name"}},
      {"{trim}", {"trim"}},
      {"{ trim ( name ) }", {"name"}},
      {"{base64()}", {}},
      {"{}", {}},
      {"{ }", {}},
      {"{1}", {}},
      {"{-}", {}},
      {"{", {}},
      {"a { b", {}},
      {"{a}}", {"a"}},
      {"{{a}", {"a"}},
      {"{a{b}", {"a", "b"}},
      {"{a\nb}", {"a", "b"}},
      {"{na\xC3\xAFve}", {"na", "ve"}},
      {"{x} and {x} and { x }", {"x"}},
      {"{wrap(name, '<b>')}", {"name", "b"}},
      {"{replace(path, /dir/, 'out')}", {"path", "dir", "out"}},
      {"{replace(name, '-', '_')}", {"name", "_"}},
      {"{trim(name, 1e3)}", {"name", "e3"}},
      {"{trim(name, 1_000)}", {"name", "_000"}},
      {"{trim(name, 0x1f)}", {"name", "x1f"}},
      {"{wrap(name, 5)}", {"name"}},
      {"{other(x)}", {"x"}},
      {"{wrap(trim, 'x')}", {"x"}},
      {"{base64(trim(value))}", {"value"}},
      {"{\t\xE3\x80\x80name\xE2\x80\x83}", {"name"}},  // Unicode white space is trimmed
      // U+001C..U+001F and U+0085 are white space too, both when trimming a block
      // and before the "(" of a called function.
      {"{\x1Cname\x1F}", {"name"}},
      {"{\xC2\x85name\xC2\x85}", {"name"}},
      {"{other\x1E(x)}", {"x"}},
      {"{other\xC2\x85(x)}", {"x"}},
      {"{a} {{b}} {c d}", {"a", "b", "c", "d"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // A function name passed as an argument is not counted ('{wrap(trim, 'x')}' gives only 'x'),
    // yet a block holding just that name keeps it ('{trim}' gives 'trim').
    EXPECT_EQ(extract_param_refs(Value(row.text)), row.refs);
  }
}

// The scan reads a value's text form. Null, empty text, 0, false and an empty list give nothing,
// and so does 5, whose text holds no brace.
TEST(ExtractParamRefs, ValuesThatAreNotSetGiveNothingOthersUseTheirTextForm) {
  EXPECT_THAT(extract_param_refs(Value()), IsEmpty());
  EXPECT_THAT(extract_param_refs(Value("")), IsEmpty());
  EXPECT_THAT(extract_param_refs(Value(0)), IsEmpty());
  EXPECT_THAT(extract_param_refs(Value(5)), IsEmpty());
  EXPECT_THAT(extract_param_refs(Value(false)), IsEmpty());
  EXPECT_THAT(extract_param_refs(Value(List{})), IsEmpty());
  // A list's text form is ['{a}', 1]: the block is found inside it.
  EXPECT_EQ(extract_param_refs(Value(List{Value("{a}"), Value(1)})), Refs{"a"});
  // {'k': '{v}'}: one block whose content is 'k': '{v
  EXPECT_EQ(extract_param_refs(yaml("{k: '{v}'}")), (Refs{"k", "v"}));
}

// Fields come as command, files[i].content, environment.<name>, then output sources. The 'just
// text' entry, the empty content, the nested mapping B and the '%stdOut' source are left out,
// while the null C is kept with the text 'None'.
TEST(PlaceholderFields, ProcessAliasGivesFieldsInTableOrder) {
  Value alias = yaml(R"(
type: process
command: echo {x}
files:
  - content: '{y}'
  - just text
  - content: ''
environment:
  A: '{z}'
  B: {nested: '{w}'}
  C:
output:
  single_value:
    source: '%stdOut'
)");
  EXPECT_THAT(_placeholder_fields(alias), ElementsAre(PlaceholderField{"command", "echo {x}"},
                                                      PlaceholderField{"files[0].content", "{y}"},
                                                      PlaceholderField{"environment.A", "{z}"},
                                                      PlaceholderField{"environment.C", "None"}));
}

// A container alias contributes volumes[i].content but not its command, and a volume with only a
// source adds no field.
TEST(PlaceholderFields, ContainerAliasScansVolumeContentButNotItsCommand) {
  Value alias = yaml(R"(
type: container
command: '{c}'
volumes:
  - source: data
  - content: '{v}'
)");
  EXPECT_THAT(_placeholder_fields(alias),
              ElementsAre(PlaceholderField{"volumes[1].content", "{v}"}));
}

// Labels use the entry's position in the list, so '{m}' is labelled [2] although entries 0 and 1
// give no field.
TEST(PlaceholderFields, OutputSourcesSkipSpecialSourcesAndKeepTheirIndex) {
  Value alias = yaml(R"(
output:
  single_value:
    source: out/{n}.txt
  multiple_values:
    - source: '%exitCode'
    - text entry
    - source: '{m}'
)");
  EXPECT_THAT(_placeholder_fields(alias),
              ElementsAre(PlaceholderField{"output.single_value.source", "out/{n}.txt"},
                          PlaceholderField{"output.multiple_values[2].source", "{m}"}));
}

TEST(PlaceholderFields, NonTextVariableNamesAreLabelledByTheirTextForm) {
  // Unquoted true is a boolean key, 010 a YAML 1.1 octal integer key.
  Value alias = yaml(R"(
environment:
  1: a
  true: b
  010: c
)");
  // Keys 1, true and 010 are labelled by their text forms '1', 'True' and '8'.
  EXPECT_THAT(_placeholder_fields(alias), ElementsAre(PlaceholderField{"environment.1", "a"},
                                                      PlaceholderField{"environment.True", "b"},
                                                      PlaceholderField{"environment.8", "c"}));
}

// Each row gives one key the wrong shape beside a valid command. That key adds no field, and the
// command field still appears.
TEST(PlaceholderFields, WrongShapesContributeNothingAndTheScanGoesOn) {
  struct Row {
    const char* name;
    const char* yaml;
  } rows[] = {
      {"files is a number", "type: process\nfiles: 5\ncommand: '{x}'\n"},
      {"environment is a list", "type: process\nenvironment: ['{a}']\ncommand: '{x}'\n"},
      {"output is a list", "type: process\noutput: ['{a}']\ncommand: '{x}'\n"},
      {"output is text", "type: process\noutput: '{a}'\ncommand: '{x}'\n"},
      {"single_value is text", "type: process\noutput: {single_value: '{a}'}\ncommand: '{x}'\n"},
      {"source is a number",
       "type: process\noutput: {single_value: {source: 5}}\ncommand: '{x}'\n"},
      {"volumes on a process alias",
       "type: process\nvolumes: [{content: '{a}'}]\ncommand: '{x}'\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(_placeholder_fields(yaml(row.yaml)),
                ElementsAre(PlaceholderField{"command", "{x}"}));
  }
  // files is read only for process aliases, so this container gives nothing.
  EXPECT_THAT(_placeholder_fields(yaml("type: container\nfiles: [{content: '{a}'}]\n")), IsEmpty());
  // A type that is neither (letter case counts) gets only environment and output.
  EXPECT_THAT(_placeholder_fields(yaml("type: Process\ncommand: '{x}'\nenvironment: {E: '{e}'}\n")),
              ElementsAre(PlaceholderField{"environment.E", "{e}"}));
  // A definition that is not a mapping has no fields at all.
  EXPECT_THAT(_placeholder_fields(Value("not a mapping")), IsEmpty());
}

// Only names in defined are returned, each once, as the '{ a } {a}' row shows. Unlike
// extract_param_refs, '{a{b}' yields only 'b'. shell_quote protects a name only as the outermost
// call; the spaced '{shell_quote (a)}' still counts. Upper-case SHELL_QUOTE is an unknown call and
// renders nothing.
TEST(UnquotedCommandParams, FindsParametersPlacedOutsideShellQuote) {
  const std::set<std::string> defined = {"a", "b", "c", "d", "escape", "trim"};
  struct Row {
    const char* command;
    std::vector<std::string> placed;
  } rows[] = {
      {"echo {a}", {"a"}},
      {"echo { a } {a}", {"a"}},
      {"echo {shell_quote(a)}", {}},
      {"echo {shell_quote(trim(a))}", {}},
      {"echo {shell_quote (a)} {b}", {"b"}},
      {"echo {trim(a)} {wrap(b, 'c')}", {"a", "b", "c"}},
      {"echo {trim(shell_quote(a))}", {"a"}},  // the outer call may undo the quoting
      {"echo {other(a)} {a b} {'a'}", {}},     // render as empty text
      {"echo {x} {c}", {"c"}},                 // only the given names
      {"echo {a{b}", {"b"}},                   // the renderer's blocks hold no brace
      {"echo {d}\n{SHELL_QUOTE(a)}", {"d"}},
      // As an argument a built-in name is a parameter: its value is placed.
      {"echo {wrap(escape, 'x')} {trim (trim)}", {"escape", "trim"}},
      {"echo {shell_quote(escape)} {trim(escape(a))}", {"a"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(unquoted_command_params(Value(row.command), defined), row.placed);
  }
  // A null command places nothing.
  EXPECT_THAT(unquoted_command_params(Value(), defined), IsEmpty());
}

}  // namespace
}  // namespace qorin::validator
