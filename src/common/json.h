// JSON reader and writer over Value. Object keys keep their order, integers
// of any size keep their exact digits, a repeated key keeps its first
// position and its last value. Input must be strict UTF-8; lone surrogate
// escapes, NaN and Infinity are invalid JSON; so are nesting deeper than 512
// levels and a float beyond the range of a double (1e400). Integers are exact
// however many digits they have.
//
// Thread-safe; no state.
#pragma once

#include <spdlog/common.h>  // spdlog::memory_buf_t

#include <string>
#include <string_view>

#include "common/value.h"
#include "common/yaml.h"  // ParseResult

namespace qorin {

// Reads one JSON text (surrounding white space allowed). `error` holds the
// reader's one-line message on failure.
ParseResult parse_json(std::string_view text);

struct JsonStyle {
  // Escape every non-ASCII character as \uXXXX (surrogate pairs above the BMP).
  bool ascii = false;
  // Separators between items and between a key and its value.
  std::string_view item_separator = ",";
  std::string_view key_separator = ":";
};

// Writes `v` as JSON. Mapping keys that are not text are written as their
// text form; NaN and infinities as NaN, Infinity, -Infinity (the writer never
// fails). Text that is not valid UTF-8 is written with U+FFFD replacements.
std::string to_json(const Value& v, const JsonStyle& style = {});

// A JSON string literal (with its quotes) for `text`.
std::string json_quote(std::string_view text, bool ascii = false);

// What a JSON string literal escapes beyond what JSON requires.
enum class JsonEscape {
  Utf8,            // nothing: non-ASCII characters stay as they are
  Ascii,           // non-ASCII characters as \uXXXX (JsonStyle::ascii)
  PrintableAscii,  // those and DEL: only printable ASCII stays (log lines)
};

// Appends the JSON string literal of `text`, quotes included: quote and
// backslash escaped, \n \r \t \b \f, other C0 controls as \u00XX; escapes in
// lower-case hex, surrogate pairs above U+FFFF; bytes that are not UTF-8 as
// U+FFFD.
// The second form writes straight into a log formatter's buffer.
void append_json_string(std::string& out, std::string_view text, JsonEscape escape);
void append_json_string(spdlog::memory_buf_t& out, std::string_view text, JsonEscape escape);

}  // namespace qorin
