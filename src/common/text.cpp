/*
 * Builds the text forms of values: texts quoted with escapes, floats in shortest round-trip form,
 * lists and maps, errno failure texts, path joins and ASCII lower-casing. Each public function
 * makes a fresh string and hands it to an append_ helper that writes into that one buffer.
 * append_text_form and append_quoted_value call each other, so nested lists and maps recurse, and
 * a text is quoted only when it sits inside a list or map.
 */
#include "common/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/unicode.h"

namespace qorin {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// A plain space passes here even though U_SPACE_SEPARATOR is rejected below. Values above 0x10FFFF
// are not code points, so they are turned away before reaching u_charType.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  if (c > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Writes the low `digits` hex digits, most significant first: c = 0x1F with digits 2 gives shift 4
// -> '1', then shift 0 -> 'f'.
void append_hex(std::string& out, char32_t c, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(HEX_DIGITS[(c >> shift) & 0xF]);
}

void append_escape(std::string& out, char32_t c) {
  if (c < 0x100) {
    out += "\\x";
    append_hex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    append_hex(out, c, 4);
  } else {
    out += "\\U";
    append_hex(out, c, 8);
  }
}

void append_quoted(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out.reserve(out.size() + text.size() + 2);
  out.push_back(quote);
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    // Printable ASCII needs no decoding: the common case.
    if (b >= 0x20 && b < 0x7F) {
      if (b == '\\' || b == static_cast<unsigned char>(quote)) out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++pos;
      continue;
    }
    const size_t start = pos;
    // next_code_point moves pos past what it consumed. On an empty result, every byte from start
    // to pos is escaped one by one.
    const auto cp = next_code_point(text, pos);
    if (!cp) {
      // Bytes that are not UTF-8 show as the lone surrogates U+DC80..U+DCFF
      // that stand for undecodable bytes in file names and arguments, so
      // they can never be mistaken for the characters U+0080..U+00FF.
      for (size_t i = start; i < pos; ++i) {
        out += "\\udc";
        append_hex(out, static_cast<unsigned char>(text[i]), 2);
      }
      continue;
    }
    switch (*cp) {
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      default:
        if (is_printable(*cp)) {
          // A printable character is copied as its original UTF-8 bytes rather than re-encoded.
          out.append(text.substr(start, pos - start));
        } else {
          append_escape(out, *cp);
        }
    }
  }
  out.push_back(quote);
}

// Declared ahead because it and append_quoted_value call each other for nested values.
void append_text_form(std::string& out, const Value& v);

void append_quoted_value(std::string& out, const Value& v) {
  if (const std::string* s = v.text_if()) {
    append_quoted(out, *s);
  } else {
    append_text_form(out, v);
  }
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  // to_chars with a format and no precision gives the shortest digits that read back as the same
  // double.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  int exponent = 0;
  // The digits after 'e' are parsed past any '+', which from_chars does not take. "1.5e-05" gives
  // -5, which is below -4, so the scientific form is kept.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  if (exponent < -4 || exponent >= 16) {
    out.append(sci);
    return;
  }
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // For 0.00125, sci is "1.25e-03", so digits is "125" and exponent is -3. The output is "0." then
  // "00" then "125".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // For 1000.0, "1e+03" gives digits "1" and int_digits 4, so the output is "1" + "000" + ".0".
  // For 123.45, digits "12345" splits as "123.45". For -0.0, "-0e+00" gives "-0.0".
  const auto int_digits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits, std::string::npos);
  }
}

void append_text_form(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "None";
      break;
    case Value::Kind::Bool:
      out += v.as_bool() ? "True" : "False";
      break;
    case Value::Kind::Int:
      out += v.as_int().to_string();
      break;
    case Value::Kind::Float:
      append_float(out, v.as_float());
      break;
    case Value::Kind::Text:
      out += v.as_text();
      break;
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_quoted_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        append_quoted_value(out, key);
        out += ": ";
        append_quoted_value(out, value);
      }
      out.push_back('}');
      break;
    }
  }
}

// Only these two categories carry errno values, which the int overload formats through strerror_r.
bool is_errno_category(const std::error_category& cat) {
  return cat == std::system_category() || cat == std::generic_category();
}

}  // namespace

std::string text_form(const Value& v) {
  // A text comes back unchanged and unquoted; only other kinds are built.
  if (const std::string* s = v.text_if()) return *s;
  std::string out;
  append_text_form(out, v);
  return out;
}

std::string quoted(const Value& v) {
  std::string out;
  append_quoted_value(out, v);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string float_form(double d) {
  std::string out;
  append_float(out, d);
  return out;
}

// Members are taken by value, so the sort never reorders the caller's vector.
std::string sorted_list_form(std::vector<std::string> members) {
  // Byte order of UTF-8 is code point order.
  std::sort(members.begin(), members.end());
  return list_form(members);
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  bool first = true;
  for (const std::string& item : items) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, item);
  }
  out.push_back(']');
  return out;
}

std::string failure_text(int errnum) {
  char buf[256];
  // GNU strerror_r: thread-safe, returns either buf or a static message.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string out = "[Errno " + std::to_string(errnum) + "] ";
  out += msg;
  return out;
}

std::string failure_text(int errnum, std::string_view path) {
  std::string out = failure_text(errnum);
  out += ": ";
  append_quoted(out, path);
  return out;
}

std::string failure_text(const std::error_code& ec) {
  // Any other category gives its bare message, without the "[Errno N]" prefix.
  if (is_errno_category(ec.category())) return failure_text(ec.value());
  return ec.message();
}

std::string failure_text(const std::error_code& ec, std::string_view path) {
  std::string out = failure_text(ec);
  out += ": ";
  append_quoted(out, path);
  return out;
}

std::string path_join(std::string_view first, std::string_view second) {
  // path_join("a", "/b") gives "/b", path_join("a/", "b") gives "a/b", and path_join("", "b")
  // gives "b".
  if (!second.empty() && second.front() == '/') return std::string(second);
  std::string out;
  out.reserve(first.size() + second.size() + 1);
  out.append(first);
  if (!first.empty() && first.back() != '/') out.push_back('/');
  out.append(second);
  return out;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    // Only the bytes 'A' to 'Z' change. Bytes of multi-byte UTF-8 sequences are all at or above
    // 0x80, so they are never touched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace qorin
