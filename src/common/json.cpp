// JSON reader through nlohmann's SAX interface, so that our Value keeps key
// order, typed duplicates and integers of any size; and a JSON writer.
//
// nlohmann's parser is iterative and checks UTF-8, surrogate escapes and
// trailing input itself; the handler below adds a depth bound (Values are
// destroyed recursively) and exact integers. An integer literal beyond
// the double range (more than about 308 digits) is refused by nlohmann as
// a number overflow; so is a float literal beyond it (1e400).
#include "common/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/unicode.h"

namespace qorin {
namespace {

// Deeper input is refused: a Value of that depth is still safe to destroy,
// copy and compare on any thread's stack.
constexpr size_t MAX_DEPTH = 512;

using Json = nlohmann::json;

class ValueBuilder {
 public:
  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(Json::number_integer_t v) { return add(Value(Integer(v))); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return add(Value(Integer(static_cast<int64_t>(v))));
    }
    return add(Value(*Integer::from_decimal(std::to_string(v))));
  }
  // nlohmann hands integer literals that overflow 64 bits over as doubles;
  // the literal itself gives the exact value.
  bool number_float(Json::number_float_t d, const std::string& literal) {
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

  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

void append_hex4(std::string& out, unsigned v) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(v >> shift) & 0xF]);
}

void append_quoted(std::string& out, std::string_view text, bool ascii) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            append_hex4(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    size_t start = pos;
    std::optional<char32_t> cp = next_code_point(text, pos);
    if (!ascii) {
      if (cp) {
        out.append(text.substr(start, pos - start));
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD
      }
      continue;
    }
    char32_t u = cp ? *cp : U'\uFFFD';
    if (u > 0xFFFF) {
      u -= 0x10000;
      append_hex4(out, 0xD800 + (static_cast<unsigned>(u) >> 10));
      append_hex4(out, 0xDC00 + (static_cast<unsigned>(u) & 0x3FF));
    } else {
      append_hex4(out, static_cast<unsigned>(u));
    }
  }
  out.push_back('"');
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

}  // namespace

ParseResult parse_json(std::string_view text) {
  ValueBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::bad_alloc&) {
    return {Value(), "out of memory"};
  }
  if (!ok) {
    std::string error = std::move(builder.error());
    if (error.empty()) error = "invalid JSON";
    return {Value(), std::move(error)};
  }
  return {std::move(builder.root()), {}};
}

std::string to_json(const Value& v, const JsonStyle& style) {
  std::string out;
  append_json(out, v, style);
  return out;
}

std::string json_quote(std::string_view text, bool ascii) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, ascii);
  return out;
}

}  // namespace qorin
