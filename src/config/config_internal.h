// Internals of the configuration module shared by its .cpp files and its
// tests: the settings table, conversion of raw setting text, the
// configuration-file reader and log-path resolution. Not part of the
// module's contract.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/value.h"
#include "config/config.h"

namespace qorin::config {

enum class SettingType { Text, Integer, Boolean };

struct ParamDef {
  std::string_view key;
  SettingType type;
  // The default in text form, converted by _coerce; nullopt: not set.
  std::optional<std::string_view> default_text;
};

// Every setting, in the order every walk over the settings uses.
inline constexpr std::array<ParamDef, 22> PARAM_DEFS = {{
    {"PidFile", SettingType::Text, "/run/qorin.pid"},
    {"AuthDir", SettingType::Text, "/etc/qorin/auth.d"},
    {"AliasDir", SettingType::Text, "/etc/qorin/alias.d"},
    {"SharedDir", SettingType::Text, "/tmp/qorin/"},
    {"ExternalDir", SettingType::Text, ""},
    {"ListenAddress", SettingType::Text, "0.0.0.0"},
    {"ListenPort", SettingType::Integer, std::nullopt},
    {"SslEnabled", SettingType::Boolean, "false"},
    {"SslCert", SettingType::Text, ""},
    {"SslKey", SettingType::Text, ""},
    {"LogLevel", SettingType::Text, "warn"},
    {"LogDir", SettingType::Text, "/var/log/qorin"},
    {"AuditLog", SettingType::Text, "/var/log/qorin/audit.log"},
    {"AppLog", SettingType::Text, "/var/log/qorin/app.log"},
    {"LogsApiKey", SettingType::Text, ""},
    {"HealthApiKey", SettingType::Text, ""},
    {"AuthReload", SettingType::Integer, "30"},
    {"AliasReload", SettingType::Integer, "30"},
    {"Container", SettingType::Text, std::nullopt},
    {"MaxTimeout", SettingType::Integer, std::nullopt},
    {"RefreshImage", SettingType::Text, "no"},
    {"PrefetchImage", SettingType::Text, "no"},
}};

// The position of `key` in PARAM_DEFS (exact comparison), or nullopt.
std::optional<size_t> param_index(std::string_view key);

// The default values of PARAM_DEFS, in table order (null for "not set").
const std::vector<Value>& default_values();

// One published set of settings; never changed once published.
struct Config::Settings {
  std::array<Value, PARAM_DEFS.size()> values;
};

// Dotted paths of Config::get_setting and the settings they name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> COMPAT_PATHS = {{
    {"server.host", "ListenAddress"},
    {"server.port", "ListenPort"},
    {"server.ssl_enabled", "SslEnabled"},
    {"server.ssl_cert_file", "SslCert"},
    {"server.ssl_key_file", "SslKey"},
    {"logging.log_level", "LogLevel"},
    {"execution.temp_file_directory", "SharedDir"},
    {"aliases.alias_directory", "AliasDir"},
    {"aliases.reload_frequency", "AliasReload"},
    {"auth.auth_directory", "AuthDir"},
    {"auth.reload_frequency", "AuthReload"},
}};

// The words of log::LEVEL_WORDS, for AppLog's level token.
inline constexpr std::array<std::string_view, log::LEVEL_WORDS.size()> APP_LOG_LEVELS = [] {
  std::array<std::string_view, log::LEVEL_WORDS.size()> words{};
  for (size_t i = 0; i < words.size(); ++i) words[i] = log::LEVEL_WORDS[i].word;
  return words;
}();
inline constexpr std::array<std::string_view, 2> APP_LOG_FORMATS = {"plain", "json"};

// The environment variable of a setting: "QORIN_" and the key in upper
// snake case, with "_" before every A-Z but the first character
// (PidFile -> QORIN_PID_FILE).
std::string _key_to_env(std::string_view key);

// A raw value that does not convert to its setting's type. what() is the
// whole reason, e.g. "Invalid integer value: 'x'".
class ConversionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Converts `raw` to `type`:
//   Boolean: a boolean stays; else its text form lower-cased must be
//     "true"/"1" or "false"/"0" (no trimming).
//   Integer: an integer stays; else a decimal integer with optional white
//     space around it, an optional sign right before the digits, Unicode
//     decimal digits with single "_" between two digits, within int64.
//   Text: text stays as it is; any other value becomes its text form.
// Throws ConversionError.
Value _coerce(const Value& raw, SettingType type);

// The key and the value (not yet trimmed) of one trimmed, non-empty
// configuration line: "Key=Value", "Key = Value" (the key is the shortest
// run of non-blanks at the start that is followed, after optional blanks, by
// "="), else "Key Value" (the first word and the rest). Equivalent to the
// pattern ^(\S+?)\s*=\s*(.*)$|^(\S+)\s+(.*)$ with Unicode white space.
// nullopt when neither form fits. The views point into `line`.
std::optional<std::pair<std::string_view, std::string_view>> _split_setting_line(
    std::string_view line);

// The end of the run of white space (Unicode) that starts at `pos`, and the
// end of the run of anything else.
size_t skip_white_space(std::string_view text, size_t pos);
size_t skip_non_white_space(std::string_view text, size_t pos);

// The outcome of reading one configuration file.
struct IniResult {
  // One per bad line, in line order: "<path>:<n>: ...".
  std::vector<std::string> errors;
  // Converted values by setting key (last converting line wins).
  Mapping values;
};

// A configuration file that could not be opened or read, or is not UTF-8.
// what() begins with the path.
class IniReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses configuration-file text; `path` only names it in the errors. A
// leading byte-order mark is kept: it is part of the first key, which is then
// unknown. Lines end at LF, CRLF or a lone CR.
IniResult _parse_ini_text(std::string_view path, std::string_view text);

// Reads and parses the file at `path`. Throws IniReadError when it cannot be
// opened or read, or holds bytes that are not UTF-8.
IniResult _parse_ini(const std::string& path);

// "/dev/stdout", "/dev/stderr" and absolute paths unchanged; any other path
// joined to `log_dir` with one "/" (not normalised).
std::string _resolve_relative_to_logdir(std::string_view path, std::string_view log_dir);

}  // namespace qorin::config
