// The AppLog value: "path [level] [format] [level=x] [format=y]".
#include <algorithm>

#include "common/text.h"
#include "common/unicode.h"
#include "config/config.h"
#include "config/config_internal.h"

namespace qorin::config {

namespace {

// Linear search of a fixed word set; the size is a template parameter, so both APP_LOG_LEVELS and
// APP_LOG_FORMATS fit.
template <size_t N>
bool is_member(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// One field (level or format) and how it was set so far.
struct Field {
  std::string_view name;  // "level" or "format"
  // Refers into the AppLogSpec being filled, so the Field must not outlive that spec.
  std::optional<std::string>& value;
  // Lets bare_token tell a clash with an earlier "level=x" apart from a repeated bare word.
  bool from_explicit = false;
};

// A "level=x" / "format=y" token. The first valid one wins; a
// rejected value sets nothing, so a later valid one is still taken.
template <size_t N>
void explicit_token(Field& field, const std::array<std::string_view, N>& words,
                    std::string_view raw_value, std::vector<std::string>& errors) {
  // Any earlier value, bare or explicit, wins: "app.log info level=debug" keeps "info" and reports
  // a conflict.
  if (field.value) {
    errors.push_back("AppLog: conflicting " + std::string(field.name) + " specifications");
    return;
  }
  // Only the value is lowered: "level=DEBUG" stores "debug", while the key must be written
  // exactly.
  std::string word = ascii_lower(std::string(raw_value));
  if (!is_member(words, word)) {
    errors.push_back("AppLog: unknown " + std::string(field.name) + " " + quoted(raw_value));
    return;
  }
  field.value = std::move(word);
  field.from_explicit = true;
}

void bare_token(Field& field, std::string word, std::string_view token,
                std::vector<std::string>& errors) {
  if (!field.value) {
    field.value = std::move(word);
  } else if (field.from_explicit) {
    errors.push_back("AppLog: bare '" + std::string(token) + "' conflicts with explicit " +
                     std::string(field.name) + "= specification");
  } else {
    errors.push_back("AppLog: duplicate " + std::string(field.name) + " specification");
  }
}

}  // namespace

AppLogSpec _parse_app_log(std::string_view value) {
  AppLogSpec spec;
  const std::vector<std::string> tokens = split_white_space(value);
  // A value of only white space has no tokens, so the spec has no path.
  if (tokens.empty()) {
    spec.errors.push_back("AppLog: value is empty");
    return spec;
  }
  // The first token is taken as the path unchecked, so a value of just "info" gives the path
  // "info" and no level.
  spec.path = tokens.front();
  Field level{"level", spec.level};
  Field format{"format", spec.format};
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    // Split at the first '=' only: "level=a=b" gives the value "a=b", which is then rejected.
    const size_t eq = token.find('=');
    if (eq != std::string::npos) {
      const std::string_view key = std::string_view(token).substr(0, eq);
      const std::string_view raw_value = std::string_view(token).substr(eq + 1);
      if (key == "level") {
        explicit_token(level, APP_LOG_LEVELS, raw_value, spec.errors);
      } else if (key == "format") {
        explicit_token(format, APP_LOG_FORMATS, raw_value, spec.errors);
      } else {
        spec.errors.push_back("AppLog: unknown parameter key '" + std::string(key) + "'");
      }
      continue;
    }
    std::string word = ascii_lower(token);
    // Levels are tried before formats.
    if (is_member(APP_LOG_LEVELS, word)) {
      bare_token(level, std::move(word), token, spec.errors);
    } else if (is_member(APP_LOG_FORMATS, word)) {
      bare_token(format, std::move(word), token, spec.errors);
    } else {
      spec.errors.push_back("AppLog: unrecognized token '" + token +
                            "' (expected level or format)");
    }
  }
  // The spec keeps every field that was set, even when errors is non-empty.
  return spec;
}

}  // namespace qorin::config
