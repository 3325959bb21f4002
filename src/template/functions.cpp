// The eight built-in functions. They take their arguments by position, turn
// them into text as they need them, and never fail on missing or surplus
// arguments; only replace (bad pattern or template, match limit), base64 and
// url_encode (text that is not UTF-8) can fail.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/unicode.h"
#include "template/detail.h"
#include "template/template.h"

namespace qorin::tmpl::detail {

namespace {

// Argument i as text: a text argument is viewed in place, any other value
// is turned into its text form once and kept here.
class TextArg {
 public:
  TextArg(const std::vector<ArgValue>& args, size_t i) {
    if (i >= args.size()) return;
    const Value& v = args[i].get();
    if (const std::string* s = v.text_if()) {
      view_ = *s;
    } else {
      own_ = text_form(v);
      view_ = own_;
    }
  }
  TextArg(const TextArg&) = delete;  // view_ may point into own_
  TextArg& operator=(const TextArg&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::string own_;
  std::string_view view_;
};

// Argument `idx` as text, empty when the call has no such argument.
TextArg _s(const std::vector<ArgValue>& args, size_t idx = 0) { return TextArg(args, idx); }

// Characters: one code point, or one maximal ill-formed UTF-8 run (at most
// three bytes), each given a distinct key so that sets and comparisons work
// on texts that are not valid UTF-8 without ever matching a real character.
constexpr char32_t ILL_FORMED_KEY = 0x40000000;

char32_t next_char(std::string_view text, size_t& pos) {
  size_t start = pos;
  if (auto cp = next_code_point(text, pos)) return *cp;
  char32_t key = ILL_FORMED_KEY | static_cast<char32_t>((pos - start) << 24);
  for (size_t i = start; i < pos && i < start + 3; ++i) {
    key |= static_cast<char32_t>(static_cast<unsigned char>(text[i])) << (8 * (i - start));
  }
  return key;
}

// A set of characters, for membership tests while walking a subject.
class CharSet {
 public:
  explicit CharSet(std::string_view chars) {
    for (size_t pos = 0; pos < chars.size();) members_.push_back(next_char(chars, pos));
    std::sort(members_.begin(), members_.end());
    members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
  }
  bool empty() const { return members_.empty(); }
  bool contains(char32_t c) const {
    return std::binary_search(members_.begin(), members_.end(), c);
  }

 private:
  std::vector<char32_t> members_;
};

void require_utf8(std::string_view func, std::string_view text) {
  if (!is_valid_utf8(text)) {
    throw RenderError(std::string(func) + "() of text that is not valid UTF-8");
  }
}

std::string base64(std::string_view s) {
  require_utf8("base64", s);
  checked_size(0, (s.size() + 2) / 3, 4);  // RenderError before a too long output is made
  return base64_encode(s);
}

bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
}

std::string shell_quote(std::string_view s) {
  if (s.empty()) return "''";
  if (std::all_of(s.begin(), s.end(), is_shell_safe)) return std::string(s);
  const auto quotes = static_cast<size_t>(std::count(s.begin(), s.end(), '\''));
  std::string out;
  out.reserve(checked_size(s.size() + 2, quotes, 4));
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') {
      out.append("'\"'\"'");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// The escape for `c` inside a JSON string, or nullptr when it stays.
const char* json_escape_of(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return nullptr;
  }
}

// One pass; equal to replacing backslash first and then the others, since
// no later replacement meets a backslash that an earlier one inserted.
std::string json_escape(std::string_view s) {
  const auto escapes = static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return json_escape_of(c) != nullptr; }));
  std::string out;
  out.reserve(checked_size(s.size(), escapes, 1));
  for (char c : s) {
    if (const char* e = json_escape_of(c)) {
      out.append(e, 2);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_url_unreserved(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string url_encode(std::string_view s) {
  require_utf8("url_encode", s);
  static constexpr char HEX[] = "0123456789ABCDEF";
  const auto encoded = static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return !is_url_unreserved(c); }));
  std::string out;
  out.reserve(checked_size(s.size(), encoded, 2));
  for (char ch : s) {
    if (is_url_unreserved(ch)) {
      out.push_back(ch);
    } else {
      const auto c = static_cast<unsigned char>(ch);
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

std::string trim_chars(std::string_view s, std::string_view chars) {
  const CharSet set(chars);
  if (set.empty()) return std::string(s);
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!set.contains(next_char(s, next))) break;
    begin = next;
  }
  // Walk forward once more to find where the trailing run of members starts;
  // UTF-8 cannot be decoded backwards reliably when it is ill-formed.
  size_t end = begin;
  for (size_t pos = begin; pos < s.size();) {
    bool member = set.contains(next_char(s, pos));
    if (!member) end = pos;
  }
  return std::string(s.substr(begin, end - begin));
}

// escape and wrap: every member of `chars` gets `before` and `after`.
std::string surround(std::string_view s, std::string_view chars, std::string_view before,
                     std::string_view after) {
  const CharSet set(chars);
  if (set.empty() || (before.empty() && after.empty())) return std::string(s);
  size_t members = 0;
  for (size_t pos = 0; pos < s.size();) members += set.contains(next_char(s, pos)) ? 1 : 0;
  std::string out;
  out.reserve(checked_size(s.size(), members, before.size() + after.size()));
  for (size_t pos = 0; pos < s.size();) {
    size_t start = pos;
    bool member = set.contains(next_char(s, pos));
    if (member) out.append(before);
    out.append(s.substr(start, pos - start));
    if (member) out.append(after);
  }
  return out;
}

// Literal replacement; an empty `search` matches before every character and
// at the end.
std::string replace_literal(std::string_view s, std::string_view search, std::string_view repl) {
  std::string out;
  if (search.empty()) {
    size_t chars = 0;
    for (size_t pos = 0; pos < s.size(); ++chars) next_char(s, pos);
    out.reserve(checked_size(s.size(), chars + 1, repl.size()));
    for (size_t pos = 0; pos < s.size();) {
      size_t start = pos;
      next_char(s, pos);
      out.append(repl);
      out.append(s.substr(start, pos - start));
    }
    out.append(repl);
    return out;
  }
  size_t found = 0;
  for (size_t at = s.find(search); at != std::string_view::npos;
       at = s.find(search, at + search.size())) {
    ++found;
  }
  if (found == 0) return std::string(s);
  out.reserve(checked_size(s.size() - found * search.size(), found, repl.size()));
  size_t last = 0;
  for (size_t at = s.find(search); at != std::string_view::npos; at = s.find(search, last)) {
    out.append(s.substr(last, at - last));
    out.append(repl);
    last = at + search.size();
  }
  out.append(s.substr(last));
  return out;
}

// A text of at least three characters between slashes is a pattern, whether
// it was written as a slash literal, quoted, or came from a parameter or a
// nested call. Other values are never patterns.
bool is_pattern(const Value& search) {
  const std::string* s = search.text_if();
  return s && s->size() >= 3 && s->front() == '/' && s->back() == '/';
}

std::string replace(const std::vector<ArgValue>& args) {
  const TextArg subject = _s(args);
  const TextArg repl = _s(args, 2);
  if (args.size() >= 2 && is_pattern(args[1].get())) {
    std::string_view pattern = args[1].get().as_text();
    pattern = pattern.substr(1, pattern.size() - 2);
    return Regex::compile(pattern)->substitute(repl.view(), subject.view(), MAX_TEXT_BYTES);
  }
  const TextArg search = _s(args, 1);
  return replace_literal(subject.view(), search.view(), repl.view());
}

}  // namespace

std::string _apply(std::string_view func, const std::vector<ArgValue>& args) {
  if (func == "replace") return replace(args);
  const TextArg subject = _s(args);
  const std::string_view s = subject.view();
  if (func == "base64") return base64(s);
  if (func == "shell_quote") return shell_quote(s);
  if (func == "json_escape") return json_escape(s);
  if (func == "url_encode") return url_encode(s);
  if (func == "trim") {
    if (args.size() < 2) return std::string(trim(s));
    const TextArg chars = _s(args, 1);
    return trim_chars(s, chars.view());
  }
  if (func == "escape") {
    const TextArg chars = _s(args, 1);
    const TextArg esc = _s(args, 2);
    return surround(s, chars.view(), args.size() >= 3 ? esc.view() : "\\", {});
  }
  if (func == "wrap") {
    const TextArg chars = _s(args, 1);
    const TextArg start = _s(args, 2);
    const TextArg end = _s(args, 3);
    return surround(s, chars.view(), start.view(), end.view());
  }
  return {};
}

}  // namespace qorin::tmpl::detail
