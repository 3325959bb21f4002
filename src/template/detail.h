// Internals of the template renderer, shared by its source files and open to
// its tests. Not part of the module's contract: callers use template.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"
#include "template/template.h"

namespace qorin::tmpl::detail {

// One argument value: a parameter's value as it stands in the parameters
// mapping, held by reference so that large values are never copied, or a
// value made while evaluating (a text, an integer, a float, a call's result).
class ArgValue {
 public:
  ArgValue() : owned_(std::string()) {}
  explicit ArgValue(Value v) : owned_(std::move(v)) {}
  static ArgValue ref(const Value& v) {
    ArgValue a;
    a.ref_ = &v;
    return a;
  }
  const Value& get() const { return ref_ ? *ref_ : owned_; }

 private:
  Value owned_;
  const Value* ref_ = nullptr;  // into the caller's parameters mapping
};

// Text builders size their result exactly before writing it, so an
// oversized one fails before any memory is spent. check_text_size throws
// RenderError when `size` exceeds MAX_TEXT_BYTES; checked_size does the
// same for base + count * each, without overflow.
[[noreturn]] void throw_text_too_long();
inline void check_text_size(size_t size) {
  if (size > MAX_TEXT_BYTES) [[unlikely]]
    throw_text_too_long();
}
inline size_t checked_size(size_t base, size_t count, size_t each) {
  check_text_size(base);
  if (each != 0 && count > (MAX_TEXT_BYTES - base) / each) [[unlikely]]
    throw_text_too_long();
  return base + count * each;
}

// A function name and the argument text between its "(" and final ")".
struct CallForm {
  std::string_view name;
  std::string_view args;
};

// The call form of `text`: an identifier, optional white space, "(", at
// least one character, and ")" as the last character (or just before a
// final line feed). The argument text runs to that last ")".
bool parse_call(std::string_view text, CallForm& out);

// The whole text is an ASCII identifier: [a-zA-Z_][a-zA-Z0-9_]*.
bool is_identifier(std::string_view text);

bool is_builtin(std::string_view name);

// The raw arguments of an argument text, in order: cut at commas at depth 0
// outside quoted and slash stretches, trimmed, empty ones removed. The views
// point into `s`.
std::vector<std::string_view> _split_args(std::string_view s);

// The value of one raw argument. `depth` is the nesting depth of the call
// that the argument belongs to.
ArgValue _eval_arg(std::string_view arg, const Mapping& params, size_t depth);

// The value of one block, `expr` being its trimmed content.
ArgValue _eval(std::string_view expr, const Mapping& params);

// The text that the built-in function `func` gives for `args`; empty text
// for a name outside the set.
std::string _apply(std::string_view func, const std::vector<ArgValue>& args);

// A number argument: the integer or float grammar of templates, with any
// Unicode decimal digits. False when `text` is neither.
bool parse_number(std::string_view text, Value& out);

}  // namespace qorin::tmpl::detail
