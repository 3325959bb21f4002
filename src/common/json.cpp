// JSON reader through nlohmann's SAX interface, so that our Value keeps key
// order, typed duplicates and integers of any size; and a JSON writer.
//
// nlohmann's parser is iterative and checks UTF-8, surrogate escapes and
// trailing input itself; the handler below adds a depth bound (Values are
// destroyed recursively) and exact integers. nlohmann hands an integer that
// overflows 64 bits over as a double and refuses one beyond the double range
// (more than about 308 digits) as a number overflow, so such long literals
// are taken out before parsing (see LongIntegers). A float literal beyond
// the double range (1e400) stays refused.
#include "common/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/unicode.h"

namespace qorin {
namespace {

// Deeper input is refused: a Value of that depth is still safe to destroy,
// copy and compare on any thread's stack.
constexpr size_t MAX_DEPTH = 512;

// Integer literals longer than this are taken out before nlohmann sees them:
// well below the 309 digits at which its double conversion overflows.
constexpr size_t LONG_INTEGER_DIGITS = 300;

using Json = nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The input with every long integer literal replaced by "0" and blanks of the
// same total length, so that nlohmann reads a small number there and every
// error position stays true; each literal is kept under the ordinal of its
// number among all numbers of the text, which is the order in which the
// parser reports them. Only valid literals (-?[1-9][0-9]*) are replaced, so
// input that is not JSON stays invalid; a scan that goes astray in invalid
// input only does so after the point where the parser stops.
struct LongIntegers {
  std::optional<std::string> text;  // nullopt when nothing was replaced
  std::unordered_map<size_t, Integer> by_ordinal;
};

LongIntegers take_out_long_integers(std::string_view text) {
  LongIntegers out;
  size_t ordinal = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '-' || text[i] == '+' ||
                               text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
      ++i;
    }
    const std::string_view literal = text.substr(start, i - start);
    const std::string_view digits = literal.substr(literal[0] == '-' ? 1 : 0);
    const bool long_integer = digits.size() > LONG_INTEGER_DIGITS && digits[0] != '0' &&
                              digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (long_integer) {
      if (!out.text) out.text.emplace(text);
      out.text->replace(start, literal.size(), literal.size(), ' ');
      (*out.text)[start] = '0';
      out.by_ordinal.emplace(ordinal, *Integer::from_decimal(literal));
    }
    ++ordinal;
  }
  return out;
}

class ValueBuilder {
 public:
  explicit ValueBuilder(std::unordered_map<size_t, Integer> long_integers)
      : long_integers_(std::move(long_integers)) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(Json::number_integer_t v) {
    if (auto taken = taken_out()) return add(Value(std::move(*taken)));
    return add(Value(Integer(v)));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (auto taken = taken_out()) return add(Value(std::move(*taken)));
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return add(Value(Integer(static_cast<int64_t>(v))));
    }
    return add(Value(*Integer::from_decimal(std::to_string(v))));
  }
  // nlohmann hands integer literals that overflow 64 bits over as doubles;
  // the literal itself gives the exact value.
  bool number_float(Json::number_float_t d, const std::string& literal) {
    if (auto taken = taken_out()) return add(Value(std::move(*taken)));
    if (literal.find_first_of(".eE") == std::string::npos) {
      if (auto exact = Integer::from_decimal(literal)) return add(Value(*exact));
    }
    return add(Value(d));
  }
  bool string(std::string& s) { return add(Value(std::move(s))); }
  bool binary(Json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Value(Mapping())); }
  bool key(std::string& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(List())); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    if (!what.empty() && what[0] == '[') {
      size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // The message quotes the bytes last read, which need not be UTF-8.
    error_ = utf8_sanitize(what);
    return false;
  }

  std::string& error() { return error_; }
  Value& root() { return root_; }

 private:
  struct Frame {
    Value container;
    std::string key;  // of an object: the key waiting for its value
  };

  bool open(Value container) {
    if (stack_.size() >= MAX_DEPTH) {
      error_ = "nesting too deep (more than " + std::to_string(MAX_DEPTH) + " levels)";
      return false;
    }
    stack_.push_back({std::move(container), {}});
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.container.is_list()) {
      f.container.as_list().push_back(std::move(v));
    } else {
      // A repeated key keeps its first position and takes the last value.
      f.container.as_map().set(Value(std::move(f.key)), std::move(v));
    }
    return true;
  }

  // The long integer that stands where this number was read, if any.
  std::optional<Integer> taken_out() {
    const size_t ordinal = numbers_seen_++;
    if (long_integers_.empty()) return std::nullopt;
    auto it = long_integers_.find(ordinal);
    if (it == long_integers_.end()) return std::nullopt;
    return std::move(it->second);
  }

  std::unordered_map<size_t, Integer> long_integers_;
  size_t numbers_seen_ = 0;
  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// `Out` is std::string or spdlog::memory_buf_t: both take push_back and
// append(first, last).
template <class Out>
void append_bytes(Out& out, std::string_view bytes) {
  out.append(bytes.data(), bytes.data() + bytes.size());
}

template <class Out>
void append_u_escape(Out& out, unsigned unit) {
  const char esc[6] = {'\\',
                       'u',
                       HEX_DIGITS[(unit >> 12) & 0xF],
                       HEX_DIGITS[(unit >> 8) & 0xF],
                       HEX_DIGITS[(unit >> 4) & 0xF],
                       HEX_DIGITS[unit & 0xF]};
  out.append(esc, esc + 6);
}

bool plain_json_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

template <class Out>
void append_json_string_to(Out& out, std::string_view text, JsonEscape escape) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    // Runs of printable ASCII, the common case, go in one piece.
    size_t run = pos;
    while (run < text.size() && plain_json_byte(static_cast<unsigned char>(text[run]))) ++run;
    if (run > pos) {
      append_bytes(out, text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"':
          append_bytes(out, "\\\"");
          break;
        case '\\':
          append_bytes(out, "\\\\");
          break;
        case '\n':
          append_bytes(out, "\\n");
          break;
        case '\r':
          append_bytes(out, "\\r");
          break;
        case '\t':
          append_bytes(out, "\\t");
          break;
        case '\b':
          append_bytes(out, "\\b");
          break;
        case '\f':
          append_bytes(out, "\\f");
          break;
        default:
          // other C0 controls, and DEL
          if (c < 0x20 || escape == JsonEscape::PrintableAscii) {
            append_u_escape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    const size_t start = pos;
    const std::optional<char32_t> cp = next_code_point(text, pos);
    if (escape == JsonEscape::Utf8) {
      append_bytes(out, cp ? text.substr(start, pos - start) : "\xEF\xBF\xBD");  // U+FFFD
      continue;
    }
    char32_t u = cp.value_or(U'\uFFFD');
    if (u > 0xFFFF) {
      u -= 0x10000;
      append_u_escape(out, 0xD800 + (static_cast<unsigned>(u) >> 10));
      append_u_escape(out, 0xDC00 + (static_cast<unsigned>(u) & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(u));
    }
  }
  out.push_back('"');
}

void append_quoted(std::string& out, std::string_view text, bool ascii) {
  append_json_string_to(out, text, ascii ? JsonEscape::Ascii : JsonEscape::Utf8);
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
  } else {
    out += float_form(d);
  }
}

void append_json(std::string& out, const Value& v, const JsonStyle& style) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += v.as_int().to_string();
      return;
    case Value::Kind::Float:
      append_float(out, v.as_float());
      return;
    case Value::Kind::Text:
      append_quoted(out, v.as_text(), style.ascii);
      return;
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += style.item_separator;
        first = false;
        append_json(out, item, style);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.as_map()) {
        if (!first) out += style.item_separator;
        first = false;
        if (const std::string* t = key.text_if()) {
          append_quoted(out, *t, style.ascii);
        } else {
          append_quoted(out, text_form(key), style.ascii);
        }
        out += style.key_separator;
        append_json(out, value, style);
      }
      out.push_back('}');
      return;
    }
  }
}

// The error for a NUL byte at `offset` after a complete value, worded and
// placed like the parser's own ("1 2" gives "... column 3: ... unexpected
// number literal; expected end of input").
std::string trailing_nul_error(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": syntax error while parsing value - unexpected NUL byte; expected end of input";
}

}  // namespace

ParseResult parse_json(std::string_view text) {
  try {
    LongIntegers taken = take_out_long_integers(text);
    ValueBuilder builder(std::move(taken.by_ordinal));
    const std::string_view input = taken.text ? std::string_view(*taken.text) : text;
    if (!Json::sax_parse(input.begin(), input.end(), &builder)) {
      std::string error = std::move(builder.error());
      if (error.empty()) error = "invalid JSON";
      return {Value(), std::move(error)};
    }
    // nlohmann takes a NUL byte for the end of its input, so "12\0" "34" would
    // read as 12. A NUL inside a string or a value already failed above; one
    // left now follows a complete value and makes the input invalid.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return {Value(), trailing_nul_error(text, nul)};
    }
    return {std::move(builder.root()), {}};
  } catch (const std::bad_alloc&) {
    return {Value(), "out of memory"};
  }
}

std::string to_json(const Value& v, const JsonStyle& style) {
  std::string out;
  append_json(out, v, style);
  return out;
}

void append_json_string(std::string& out, std::string_view text, JsonEscape escape) {
  append_json_string_to(out, text, escape);
}

void append_json_string(spdlog::memory_buf_t& out, std::string_view text, JsonEscape escape) {
  append_json_string_to(out, text, escape);
}

std::string json_quote(std::string_view text, bool ascii) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, ascii);
  return out;
}

}  // namespace qorin
