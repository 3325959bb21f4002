// The template language: blocks, call forms, argument splitting and
// argument values. Everything is a hand-written scan over bytes: the
// characters that carry meaning are all ASCII, and UTF-8 never uses an ASCII
// byte inside a multi-byte character, so a byte scan finds exactly the same
// positions as a scan by characters.
#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/unicode.h"
#include "template/detail.h"
#include "template/template.h"

namespace qorin::tmpl {

namespace detail {

namespace {

constexpr std::string_view SHARED_DIR = "%sharedDir";

bool is_identifier_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// trim() walks the whole text to find its end; a text whose first and last
// bytes are visible ASCII has no white space at either end, and raw
// arguments nearly always look like that.
std::string_view trimmed(std::string_view s) {
  auto visible = [](char c) { return c > 0x20 && c < 0x7f; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return trim(s);
}

// Replaces every non-overlapping occurrence of a non-empty `from`, left to
// right, in place.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t found = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + from.size())) {
    ++found;
  }
  if (found == 0) return;
  std::string out;
  out.reserve(checked_size(s.size() - found * from.size(), found, to.size()));
  size_t last = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, last)) {
    out.append(s, last, at - last);
    out.append(to);
    last = at + from.size();
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

// The value of a quoted argument: first every backslash-quote becomes the
// quote, then every pair of backslashes one backslash. Two whole-text passes,
// not one escape-aware scan, so "\\'" reads as a backslash and a quote.
std::string unquote(std::string_view inner, char quote) {
  std::string s(inner);
  const char escaped_quote[] = {'\\', quote};
  replace_all(s, std::string_view(escaped_quote, 2), std::string_view(&quote, 1));
  replace_all(s, "\\\\", "\\");
  return s;
}

ArgValue param_value(const Mapping& params, std::string_view name) {
  const Value* v = params.find(name);
  return v ? ArgValue::ref(*v) : ArgValue();
}

ArgValue eval_call(const CallForm& call, const Mapping& params, size_t depth) {
  if (depth > MAX_CALL_DEPTH) {
    throw RenderError("calls nested deeper than " + std::to_string(MAX_CALL_DEPTH) + " levels");
  }
  std::vector<ArgValue> values;
  for (std::string_view raw : _split_args(call.args)) {
    values.push_back(_eval_arg(raw, params, depth));
  }
  return ArgValue(Value(_apply(call.name, values)));
}

void append_text_form(std::string& out, const Value& v) {
  if (const std::string* s = v.text_if()) {
    out.append(*s);
  } else {
    out.append(text_form(v));
  }
}

// Finds the blocks left to right as the pattern \{([^{}]+)\} would: at each
// "{" the content runs to the first brace after it; a "}" there (after at
// least one character) closes a block, while a "{" means no block starts at
// the earlier "{", and the search resumes at the later one. Each character is
// looked at a bounded number of times.
std::string render_blocks(std::string_view text, const Mapping& params) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t copied = 0;
  size_t open = text.find('{');
  while (open != std::string_view::npos) {
    size_t brace = text.find_first_of("{}", open + 1);
    if (brace == std::string_view::npos) break;
    if (text[brace] == '{') {
      open = brace;
      continue;
    }
    if (brace == open + 1) {  // "{}" is no block
      open = text.find('{', brace + 1);
      continue;
    }
    out.append(text.substr(copied, open - copied));
    ArgValue v = _eval(trimmed(text.substr(open + 1, brace - open - 1)), params);
    append_text_form(out, v.get());
    check_text_size(out.size());
    copied = brace + 1;
    open = text.find('{', copied);
  }
  out.append(text.substr(copied));
  check_text_size(out.size());
  return out;
}

}  // namespace

void throw_text_too_long() {
  throw RenderError("rendered text longer than " + std::to_string(MAX_TEXT_BYTES >> 20) + " MiB");
}

bool is_identifier(std::string_view text) {
  if (text.empty() || !is_identifier_start(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), is_identifier_char);
}

bool is_builtin(std::string_view name) {
  return std::find(BUILTIN_FUNCTIONS.begin(), BUILTIN_FUNCTIONS.end(), name) !=
         BUILTIN_FUNCTIONS.end();
}

bool parse_call(std::string_view text, CallForm& out) {
  if (text.empty() || !is_identifier_start(text[0])) return false;
  size_t pos = 1;
  while (pos < text.size() && is_identifier_char(text[pos])) ++pos;
  const std::string_view name = text.substr(0, pos);
  while (pos < text.size() && text[pos] != '(') {
    size_t next = pos;
    auto cp = next_code_point(text, next);
    if (!cp || !is_white_space(*cp)) return false;
    pos = next;
  }
  if (pos >= text.size()) return false;
  const size_t args_start = pos + 1;
  // The final ")" is the last character, or the one before a final line
  // feed, as "\)$" allows.
  size_t close = text.size() - 1;
  if (text[close] != ')') {
    if (text[close] != '\n' || close == 0 || text[close - 1] != ')') return false;
    --close;
  }
  if (close <= args_start) return false;  // at least one character between
  out.name = name;
  out.args = text.substr(args_start, close - args_start);
  return true;
}

std::vector<std::string_view> _split_args(std::string_view s) {
  std::vector<std::string_view> result;
  auto add = [&](size_t from, size_t to) {
    std::string_view arg = trimmed(s.substr(from, to - from));
    if (!arg.empty()) result.push_back(arg);
  };
  size_t start = 0;
  long depth = 0;
  char quote = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (quote) {
      if (c == '\\' && i + 1 < s.size()) {
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
    } else if (c == '"' || c == '\'') {
      quote = c;
      ++i;
    } else if (c == '/' && depth == 0) {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '/') j += s[j] == '\\' ? 2 : 1;
      i = std::min(j + 1, s.size());
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      --depth;
      ++i;
    } else if (c == ',' && depth == 0) {
      add(start, i);
      start = ++i;
    } else {
      ++i;
    }
  }
  add(start, s.size());
  return result;
}

ArgValue _eval_arg(std::string_view arg, const Mapping& params, size_t depth) {
  arg = trimmed(arg);
  if (arg.empty()) return ArgValue();
  const char first = arg.front();
  if (arg.size() >= 2 && (first == '"' || first == '\'') && arg.back() == first) {
    return ArgValue(Value(unquote(arg.substr(1, arg.size() - 2), first)));
  }
  if (arg.size() >= 3 && first == '/' && arg.back() == '/') return ArgValue(Value(arg));
  Value number;
  if (parse_number(arg, number)) return ArgValue(std::move(number));
  CallForm call;
  if (parse_call(arg, call) && is_builtin(call.name)) return eval_call(call, params, depth + 1);
  if (is_identifier(arg)) return param_value(params, arg);
  return ArgValue();
}

ArgValue _eval(std::string_view expr, const Mapping& params) {
  CallForm call;
  if (parse_call(expr, call) && is_builtin(call.name)) return eval_call(call, params, 1);
  if (is_identifier(expr)) return param_value(params, expr);
  return ArgValue();
}

}  // namespace detail

Value render(const Value& tmpl, const Mapping& params, std::optional<std::string_view> run_dir) {
  if (!tmpl.is_set()) return tmpl.is_null() ? Value(std::string()) : tmpl;
  // Every text is bounded by MAX_TEXT_BYTES, but several of them together
  // may still not fit a process under a memory limit: that fails this
  // rendering, never the caller with an exception it does not expect.
  try {
    std::string rendered;
    if (const std::string* text = tmpl.text_if()) {
      rendered = detail::render_blocks(*text, params);
    } else {
      rendered = detail::render_blocks(text_form(tmpl), params);
    }
    if (run_dir) detail::replace_all(rendered, detail::SHARED_DIR, *run_dir);
    return Value(std::move(rendered));
  } catch (const std::bad_alloc&) {
    throw RenderError("not enough memory to render the text");
  }
}

}  // namespace qorin::tmpl
