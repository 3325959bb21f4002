// Internal to the validator module: the scan for parameter placeholders in an
// alias's texts. It looks for words inside braces and does not parse the
// template language: quoted texts, regex literals and numbers are not told
// apart, so it may find names the renderer never looks up. That errs on the
// side of refusing an alias at load rather than rendering an empty value
// at run time.
//
//   extract_param_refs(Value("echo {name} {shell_quote(path)}"))  -> {name, path}
//   for (auto& [label, text] : _placeholder_fields(alias)) ...
//
// All functions are pure and thread-safe; they read only their arguments and
// the constants below.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace qorin::validator {

// The eight built-in template function names, compared case-sensitively.
// Same members as the renderer's list, kept here on purpose: the validator
// must not depend on the renderer.
inline constexpr std::array<std::string_view, 8> BUILTIN_FUNCTIONS = {
    "escape", "wrap", "base64", "shell_quote", "replace", "trim", "json_escape", "url_encode"};

bool is_builtin_function(std::string_view name);

// The parameter names that `text` refers to through "{...}" blocks. Any value
// is accepted: a value that is not set (null, false, 0, empty text, empty
// list or mapping) gives the empty set; any other non-text value is scanned
// in its text form. A block's content that is one identifier is a reference
// even when it is a built-in name ({trim}); otherwise every identifier-shaped
// word is one, except built-in names and words followed by "(".
std::set<std::string> extract_param_refs(const Value& text);

// One text of an alias that the reference check scans, with the label under
// which an error names it ("command", "files[0].content", "environment.X",
// "volumes[1].content", "output.single_value.source",
// "output.multiple_values[2].source").
struct PlaceholderField {
  std::string label;
  std::string text;
  friend bool operator==(const PlaceholderField&, const PlaceholderField&) = default;
};

// The scanned texts of one alias definition, in the order in which the
// reference check reports them. Fields of the wrong shape contribute nothing;
// the schema checks report those. Sources beginning with "%" are special
// sources and never scanned.
std::vector<PlaceholderField> _placeholder_fields(const Value& alias_config);

// The parameters that the rendered `command` places outside shell_quote(...),
// in order of first appearance, each once. Judged block by block as the
// renderer finds them ("{" content without braces "}"): a lone identifier is
// placed as is; a call of shell_quote places nothing unquoted; a call of any
// other built-in places every identifier-shaped word in it that is not
// followed by "(", built-in names included, since as an argument `trim`
// names the parameter trim (so shell_quote nested inside another function
// still counts as unquoted: the outer function may undo the quoting);
// anything else renders as empty text. Only names in `defined` are returned.
std::vector<std::string> unquoted_command_params(const Value& command,
                                                 const std::set<std::string>& defined);

}  // namespace qorin::validator
