// The configuration-file reader: one "Key Value", "Key=Value" or
// "Key = Value" setting per line, "#" comment lines, every bad line reported
// with its number while the rest is still read.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "common/file.h"
#include "common/text.h"
#include "common/unicode.h"
#include "config/config_internal.h"

namespace qorin::config {

namespace {

std::string line_error(std::string_view path, size_t line_no, std::string_view what) {
  std::string out(path);
  out += ':';
  out += std::to_string(line_no);
  out += ": ";
  out += what;
  return out;
}

void parse_line(std::string_view path, size_t line_no, std::string_view raw_line,
                IniResult& result) {
  const std::string_view line = trim(raw_line);
  if (line.empty() || line.front() == '#') return;
  auto split = _split_setting_line(line);
  if (!split) {
    result.errors.push_back(
        line_error(path, line_no, "invalid line (expected Key Value, Key=Value or Key = Value)"));
    return;
  }
  const auto [key, raw_value] = *split;
  std::optional<size_t> index = param_index(key);
  if (!index) {
    // The key stands bare between the quotes, not in its quoted form.
    result.errors.push_back(
        line_error(path, line_no, "unknown parameter '" + std::string(key) + "'"));
    return;
  }
  try {
    result.values.set(Value(key), _coerce(Value(trim(raw_value)), PARAM_DEFS[*index].type));
  } catch (const ConversionError& e) {
    // The key keeps whatever an earlier line gave it.
    result.errors.push_back(line_error(path, line_no, e.what()));
  }
}

}  // namespace

size_t skip_white_space(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t next = pos;
    std::optional<char32_t> c = next_code_point(text, next);
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return pos;
}

size_t skip_non_white_space(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t next = pos;
    std::optional<char32_t> c = next_code_point(text, next);
    if (c && is_white_space(*c)) break;
    pos = next;
  }
  return pos;
}

std::optional<std::pair<std::string_view, std::string_view>> _split_setting_line(
    std::string_view line) {
  // First form: the key ends at the first "=" after the first character of
  // the first word, or at the word's end when white space and "=" follow.
  size_t word_end = line.size();
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t start = pos;
    std::optional<char32_t> c = next_code_point(line, pos);
    if (c && is_white_space(*c)) {
      word_end = start;
      break;
    }
    if (start > 0 && line[start] == '=') {
      return std::pair(line.substr(0, start), line.substr(skip_white_space(line, start + 1)));
    }
  }
  if (word_end == 0) return std::nullopt;  // no word at the start of the line
  const size_t after_blanks = skip_white_space(line, word_end);
  if (after_blanks < line.size() && line[after_blanks] == '=') {
    return std::pair(line.substr(0, word_end),
                     line.substr(skip_white_space(line, after_blanks + 1)));
  }
  // Second form: the first word, white space, the rest.
  if (word_end == line.size()) return std::nullopt;
  return std::pair(line.substr(0, word_end), line.substr(after_blanks));
}

IniResult _parse_ini_text(std::string_view path, std::string_view text) {
  IniResult result;
  // A leading byte-order mark is not skipped: read as UTF-8, it is the
  // character U+FEFF, which is no white space, so it stays part of the first
  // line's key and that line is reported like any other bad one.
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    ++line_no;
    parse_line(path, line_no, text.substr(pos, end - pos), result);
    pos = end;
    if (pos < text.size()) {
      // CR LF is one line end; a lone CR or LF is one too.
      pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    }
  }
  return result;
}

IniResult _parse_ini(const std::string& path) {
  FileText file = read_text_file(path);
  if (!file.error.empty()) {
    throw IniReadError(path + ": cannot read the configuration file: " + file.error);
  }
  return _parse_ini_text(path, file.text);
}

}  // namespace qorin::config
