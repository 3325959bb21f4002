/*
 * Parses request bodies as URL-encoded or multipart/form-data forms into a Mapping of text fields,
 * with an error text only for a malformed multipart body. URL-encoded pairs are split on "&" and
 * decoded by form_decode. Multipart parts are walked from one boundary delimiter to the next, and
 * their headers are read by field_name_of through header_params. Both parsers store through
 * add_first and pass every name and value through utf8_sanitize.
 */
#include "api/form.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/unicode.h"

namespace qorin::api::detail {
namespace {

constexpr std::string_view INVALID_MULTIPART = "Invalid multipart body";

// The value of one hex digit in either case, or -1, which callers take as "not a hex digit".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a blank and "%XX" as a byte, then UTF-8 with replacements.
std::string form_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
               hex_value(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Sanitizing comes after decoding, so a decoded byte such as %FF that is not valid UTF-8 becomes
  // a replacement character.
  return utf8_sanitize(out);
}

// The first value of a field wins: a later one is dropped.
void add_first(Mapping& fields, std::string name, std::string value) {
  if (fields.find(std::string_view(name)) != nullptr) return;
  fields.set(Value(std::move(name)), Value(std::move(value)));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The parameters of a header value "type; a=1; b=\"x;y\"", names as
// written, quoted values unquoted (backslash escapes one character).
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  // Starts at the first ";", so the type itself is skipped and a value with no ";" gives no
  // parameters.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && is_blank(value[i])) ++i;
    const size_t name_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string name(trim_blanks(value.substr(name_start, i - name_start)));
    std::string param_value;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && is_blank(value[i])) ++i;
      // Example: form-data; name="a;b"; filename=x gives (name, a;b) and (filename, x), the quoted
      // ";" staying in the value.
      if (i < value.size() && value[i] == '"') {
        ++i;
        while (i < value.size() && value[i] != '"') {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          param_value += value[i++];
        }
        // An unclosed quote takes the rest of the value; text after a closing quote up to the next
        // ";" is dropped.
        if (i < value.size()) ++i;  // closing quote
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        const size_t start = i;
        while (i < value.size() && value[i] != ';') ++i;
        param_value = std::string(trim_blanks(value.substr(start, i - start)));
      }
    }
    if (!name.empty()) params.emplace_back(std::move(name), std::move(param_value));
    if (i >= value.size()) break;
    if (value[i] != ';') i = value.find(';', i);
  }
  return params;
}

const std::string* find_param(const std::vector<std::pair<std::string, std::string>>& params,
                              std::string_view name) {
  for (const auto& [k, v] : params) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

// One part's headers (the text before the blank line): its field name, or
// nullopt when the part is a file or names no field.
std::optional<std::string> field_name_of(std::string_view headers) {
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find("\r\n", pos);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the first Content-Disposition line decides; a filename parameter marks a file part even
    // when a name is also given.
    if (!iequals(trim_blanks(line.substr(0, colon)), "Content-Disposition")) continue;
    const auto params = header_params(line.substr(colon + 1));
    if (find_param(params, "filename") != nullptr) return std::nullopt;
    const std::string* name = find_param(params, "name");
    if (name == nullptr) return std::nullopt;
    return utf8_sanitize(*name);
  }
  return std::nullopt;
}

}  // namespace

FormResult parse_urlencoded(std::string_view body) {
  FormResult result;
  size_t pos = 0;
  // Using <= visits the empty tail after a final "&" and the empty body, both skipped as empty
  // pairs.
  while (pos <= body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      add_first(result.fields, form_decode(pair), std::string());
    } else {
      add_first(result.fields, form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
  }
  return result;
}

FormResult parse_multipart(std::string_view body, std::string_view content_type) {
  FormResult result;
  const auto params = header_params(content_type);
  const std::string* boundary = find_param(params, "boundary");
  if (boundary == nullptr || boundary->empty()) {
    result.error = std::string(INVALID_MULTIPART);
    return result;
  }
  const std::string delimiter = "--" + *boundary;
  // Each later delimiter is preceded by CRLF, which belongs to the delimiter and so never ends up
  // in a part's value.
  const std::string inner_delimiter = "\r\n" + delimiter;

  // The first delimiter opens the body or follows a preamble line.
  size_t pos;
  // A body that starts with the delimiter needs no CRLF before it; otherwise text before the first
  // CRLF delimiter is a preamble and is skipped.
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    const size_t found = body.find(inner_delimiter);
    if (found == std::string_view::npos) {
      result.error = std::string(INVALID_MULTIPART);
      return result;
    }
    pos = found + inner_delimiter.size();
  }

  for (;;) {
    // After a delimiter: "--" closes the body; otherwise padding and CRLF.
    if (body.substr(pos, 2) == "--") return result;
    while (pos < body.size() && is_blank(body[pos])) ++pos;
    // Anything but CRLF after the padding, including the end of the body, ends the loop with an
    // error.
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;

    // Headers end at the first blank line; a part without headers starts
    // with it.
    size_t headers_end;
    size_t content_start;
    // A CRLF right after the delimiter's CRLF means the part has no headers; its content starts
    // after it.
    if (body.substr(pos, 2) == "\r\n") {
      headers_end = pos;
      content_start = pos + 2;
    } else {
      const size_t blank = body.find("\r\n\r\n", pos);
      if (blank == std::string_view::npos) break;
      headers_end = blank;
      content_start = blank + 4;
    }
    const size_t content_end = body.find(inner_delimiter, content_start);
    if (content_end == std::string_view::npos) break;

    // File parts and parts without a name are skipped, yet still consumed, so parsing goes on with
    // the next part.
    if (auto name = field_name_of(body.substr(pos, headers_end - pos))) {
      add_first(result.fields, std::move(*name),
                utf8_sanitize(body.substr(content_start, content_end - content_start)));
    }
    pos = content_end + inner_delimiter.size();
  }
  // On any error the fields read so far are dropped, so a caller never sees a partial form.
  result.fields = Mapping();
  result.error = std::string(INVALID_MULTIPART);
  return result;
}

}  // namespace qorin::api::detail
