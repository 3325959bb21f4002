// Template rendering: turns an alias text (a command line, an environment
// value, a file's location or content, a volume source, an output source)
// into the text for one run, from that request's parameters.
//
// A block in braces is replaced by its value: {name} by the parameter
// `name`, {func(args)} by the result of one of the built-in functions, whose
// arguments may be quoted texts, numbers, /regex/ literals, parameter names
// and further calls. A brace pair holding anything else disappears, and a
// value inserted into the text is never searched for blocks again. After
// the blocks, every "%sharedDir" becomes the run directory when one is given.
//
//   Mapping params{{"file", "my notes.txt"}};
//   Value cmd = tmpl::render("cat {shell_quote(file)} > %sharedDir/out", params, "/tmp/q/r1");
//   // cmd.as_text() == "cat 'my notes.txt' > /tmp/q/r1/out"
//
// Thread contract: render is pure computation on its arguments. It keeps no
// state, writes no log and touches no file; any number of threads may call
// it at once.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/regex.h"  // RegexError, RegexLimitError: part of render's contract
#include "common/value.h"

namespace qorin::tmpl {

// The functions a block may call, compared exactly (letter case counts).
inline constexpr std::array<std::string_view, 8> BUILTIN_FUNCTIONS = {
    "base64", "shell_quote", "json_escape", "url_encode", "trim", "escape", "wrap", "replace",
};

// Calls nest at most this deep, counting the call in the block itself as 1:
// {trim(trim(x))} has depth 2. A deeper nesting fails the rendering with
// RenderError rather than being cut short silently, since a command that
// lost part of its text would still run.
inline constexpr size_t MAX_CALL_DEPTH = 64;

// The rendered text, and every function result on the way, is at most this
// many bytes; a longer one fails the rendering with RenderError. A
// regular-expression replace() cannot size its result beforehand, so it
// stops once the result grows past the limit, with RegexLimitError
// ("substitution result too long"). Four times the largest request body
// leaves room for base64 and url_encode of any single value, while nested
// calls and replacements that multiply a request value's length cannot
// exhaust memory.
inline constexpr size_t MAX_TEXT_BYTES = size_t{64} << 20;

// A rendering that cannot produce a text for reasons other than a regular
// expression: base64() or url_encode() of a text that is not valid UTF-8,
// calls nested deeper than MAX_CALL_DEPTH, a text longer than
// MAX_TEXT_BYTES, or no memory left for the texts ("not enough memory to
// render the text"). what() says which.
class RenderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Renders `tmpl` with `params` (parameter name to value; only text keys are
// looked up) and, when `run_dir` is given, replaces every "%sharedDir" in
// the rendered text by it (empty text counts as given).
//
// Returns text, except when `tmpl` is not set: no value gives empty text,
// and false, a zero number, empty text, an empty list or an empty mapping
// come back unchanged (and "%sharedDir" is not replaced). Any other value
// that is not text is rendered from its text form (5 gives "5").
//
// Throws, and then returns no partial text:
//   RegexError       replace() with a pattern the regex engine refuses or a
//                    bad substitution template; what() is the engine's or
//                    the template reader's description;
//   RegexLimitError  replace() hit a match limit, or its regular-expression
//                    result would exceed MAX_TEXT_BYTES;
//   RenderError      as described above.
// Anything else that does not fit the template language (unknown names and
// functions, malformed calls, unbalanced quotes) renders as empty text.
//
// A parameter value whose text is not valid UTF-8 is inserted byte for byte;
// the text-editing functions treat each ill-formed byte run as one character
// that matches nothing but itself.
Value render(const Value& tmpl, const Mapping& params,
             std::optional<std::string_view> run_dir = std::nullopt);

}  // namespace qorin::tmpl
