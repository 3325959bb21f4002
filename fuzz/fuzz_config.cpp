// Feeds arbitrary bytes to the configuration-file reader and the AppLog
// parser. Neither may crash, hang or leak; every file error names the file
// and its line; the line splitter must agree with the separator pattern it
// stands for, ^(\S+?)\s*=\s*(.*)$|^(\S+)\s+(.*)$, wherever the regex engine
// gives an answer; the AppLog parser only returns words of its sets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/regex.h"
#include "common/unicode.h"
#include "config/config.h"
#include "config/config_internal.h"

namespace {

using namespace qorin;
using namespace qorin::config;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_ini(std::string_view text) {
  IniResult r = _parse_ini_text("f", text);
  for (const std::string& e : r.errors) {
    check(e.rfind("f:", 0) == 0);
    check(e.find('\n') == std::string::npos);
  }
  for (const auto& [key, value] : r.values) {
    std::optional<size_t> index = param_index(key.as_text());
    check(index.has_value());
    switch (PARAM_DEFS[*index].type) {
      case SettingType::Text:
        check(value.is_text());
        break;
      case SettingType::Integer:
        check(value.is_int());
        break;
      case SettingType::Boolean:
        check(value.is_bool());
        break;
    }
  }
}

// The splitter against the pattern, for one trimmed line of valid UTF-8.
// PCRE2 counts U+180E as white space and Qorin does not: such lines are
// left out.
void check_split(std::string_view line) {
  if (line.empty() || !is_valid_utf8(line) || line.find('\n') != std::string_view::npos ||
      line.find("\xE1\xA0\x8E") != std::string_view::npos) {
    return;
  }
  static const std::shared_ptr<const Regex> pattern =
      Regex::compile(R"(^(\S+?)\s*=\s*(.*)$|^(\S+)\s+(.*)$)");
  std::optional<RegexMatch> m;
  try {
    m = pattern->full_match(line);
  } catch (const RegexLimitError&) {
    return;  // the engine gave up; nothing to compare
  }
  auto split = _split_setting_line(line);
  check(split.has_value() == m.has_value());
  if (!m) return;
  const bool first = m->group(line, 1).has_value();
  check(split->first == *m->group(line, first ? 1 : 3));
  check(split->second == *m->group(line, first ? 2 : 4));
}

void check_app_log(std::string_view text) {
  AppLogSpec spec = _parse_app_log(text);
  for (const std::string& e : spec.errors) check(e.rfind("AppLog: ", 0) == 0);
  if (!spec.path) check(spec.errors.size() == 1 && spec.errors[0] == "AppLog: value is empty");
  if (spec.level) {
    check(std::find(APP_LOG_LEVELS.begin(), APP_LOG_LEVELS.end(), *spec.level) !=
          APP_LOG_LEVELS.end());
  }
  if (spec.format) check(*spec.format == "plain" || *spec.format == "json");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_ini(text);
  check_app_log(text);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    check_split(trim(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return 0;
}
