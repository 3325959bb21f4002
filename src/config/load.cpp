// Config::load: defaults, configuration file, environment, command line,
// then the derived settings and the checks that need the merged values.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/text.h"
#include "common/unicode.h"
#include "config/config.h"
#include "config/config_internal.h"
#include "puller/puller.h"

namespace qorin::config {

namespace {

using Values = std::array<Value, PARAM_DEFS.size()>;

// Looks the key up with param_index and returns its position in the settings table, which is also
// its slot in Values.
size_t index_of(std::string_view key) {
  // Only called with keys of the table.
  return *param_index(key);
}

// Returns the setting's text, or a shared empty string when the value is not text (unset, integer
// or boolean), so callers can test empty() for both unset and blank. The reference is only good
// while `values` lives.
const std::string& text_at(const Values& values, std::string_view key) {
  static const std::string empty;
  const std::string* text = values[index_of(key)].text_if();
  return text != nullptr ? *text : empty;
}

// Whether something exists at `path`. A missing file is no error; an entry
// that cannot be examined (a parent without search permission, a loop of
// links) is reported rather than silently taken for a missing file.
bool config_file_present(const std::string& path, std::vector<std::string>& errors) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // A missing file, or a path with a non-directory on the way (ENOTDIR), counts as absent; any
  // other failure, such as EACCES, is reported.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  errors.push_back(path + ": cannot read the configuration file: " + failure_text(errno));
  return false;
}

// File errors are appended before any environment or command-line errors, in the same order the
// layers apply. Every key in file.values is a table key, because the parser only sets keys that
// param_index found.
void apply_file(const std::string& path, Values& values, std::vector<std::string>& errors) {
  if (!config_file_present(path, errors)) return;
  try {
    IniResult file = _parse_ini(path);
    errors.insert(errors.end(), file.errors.begin(), file.errors.end());
    for (const auto& [key, value] : file.values) values[index_of(key.as_text())] = value;
  } catch (const IniReadError& e) {
    errors.push_back(e.what());
  }
}

// Only variables that are present override anything. QORIN_LOG_DIR="" sets LogDir to empty text,
// while QORIN_SSL_ENABLED="" fails conversion and is reported with the variable's name.
void apply_environment(Values& values, std::vector<std::string>& errors) {
  for (size_t i = 0; i < PARAM_DEFS.size(); ++i) {
    const std::string name = _key_to_env(PARAM_DEFS[i].key);
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) continue;  // an empty value counts as set
    try {
      values[i] = _coerce(Value(raw), PARAM_DEFS[i].type);
    } catch (const ConversionError& e) {
      errors.push_back("Environment variable " + name + ": " + e.what());
    }
  }
}

// Applied last, so these win over the file and the environment. Unknown keys are reported, not
// skipped, and conversion errors carry no key prefix.
void apply_overrides(const CliOverrides* overrides, Values& values,
                     std::vector<std::string>& errors) {
  if (overrides == nullptr) return;
  for (const auto& [key, raw] : *overrides) {
    std::optional<size_t> index = param_index(key);
    if (!index) {
      errors.push_back("Unknown configuration parameter: '" + key + "'");
      continue;
    }
    try {
      values[*index] = _coerce(Value(raw), PARAM_DEFS[*index].type);
    } catch (const ConversionError& e) {
      errors.push_back(e.what());
    }
  }
}

// With AppLog "app.log json" and log_dir "/var/log/qorin", the token becomes
// "/var/log/qorin/app.log", and one space then "json" follows. A value of only white space is not
// resolved, but it is still passed to _parse_app_log.
void resolve_app_log(Values& values, std::string_view log_dir, std::vector<std::string>& errors) {
  Value& app_log = values[index_of("AppLog")];
  const std::string value = text_form(app_log);
  if (value.empty()) return;
  const size_t token_start = skip_white_space(value, 0);
  if (token_start < value.size()) {
    // Only the path token is resolved; what follows keeps its spacing.
    const size_t token_end = skip_non_white_space(value, token_start);
    const std::string_view token =
        std::string_view(value).substr(token_start, token_end - token_start);
    const std::string_view rest =
        std::string_view(value).substr(skip_white_space(value, token_end));
    std::string resolved = _resolve_relative_to_logdir(token, log_dir);
    if (!rest.empty()) {
      resolved += ' ';
      resolved += rest;
    }
    app_log = Value(resolved);
  }
  const AppLogSpec spec = _parse_app_log(text_form(app_log));
  errors.insert(errors.end(), spec.errors.begin(), spec.errors.end());
}

// Matching ignores ASCII case, and a match is stored lower-cased, so a written "No" becomes "no"
// when "no" is allowed. An empty value is checked as "no". A mismatch leaves the slot as it was
// and lists the allowed words in sorted order.
template <size_t N>
void check_policy(Values& values, std::string_view key,
                  const std::array<std::string_view, N>& allowed,
                  std::vector<std::string>& errors) {
  Value& slot = values[index_of(key)];
  std::string written = text_form(slot);
  if (written.empty()) written = "no";
  std::string lower = ascii_lower(written);
  for (std::string_view member : allowed) {
    if (member == lower) {
      slot = Value(std::move(lower));
      return;
    }
  }
  errors.push_back(std::string(key) + ": invalid value " + quoted(written) + " (expected one of " +
                   sorted_list_form(std::vector<std::string>(allowed.begin(), allowed.end())) +
                   ")");
}

}  // namespace

std::string _resolve_relative_to_logdir(std::string_view path, std::string_view log_dir) {
  if (path == "/dev/stdout" || path == "/dev/stderr") return std::string(path);
  if (!path.empty() && path.front() == '/') return std::string(path);
  // path_join would leave the path bare after an empty directory; the log
  // directory always contributes its "/".
  return path_join(log_dir.empty() ? std::string_view("/") : log_dir, path);
}

// Every layer writes into a fresh Settings that nobody else sees yet. Nothing is published unless
// all checks pass, so on a ConfigError readers keep the previous settings.
void Config::load(const std::string& config_path, const CliOverrides* overrides) {
  std::vector<std::string> errors;
  auto next = std::make_shared<Settings>();
  Values& values = next->values;
  const std::vector<Value>& defaults = default_values();
  std::copy(defaults.begin(), defaults.end(), values.begin());

  apply_file(config_path, values, errors);
  apply_environment(values, errors);
  apply_overrides(overrides, values, errors);

  Value& port = values[index_of("ListenPort")];
  const bool ssl =
      values[index_of("SslEnabled")].is_bool() && values[index_of("SslEnabled")].as_bool();
  // The port default depends on the merged SslEnabled: unset means 443 with SSL and 80 without. A
  // port given in any layer is kept.
  if (port.is_null()) port = Value(ssl ? 443 : 80);
  if (ssl) {
    if (text_at(values, "SslCert").empty())
      errors.push_back("SslCert is required when SslEnabled is true");
    if (text_at(values, "SslKey").empty())
      errors.push_back("SslKey is required when SslEnabled is true");
  }

  // LogDir itself stays as given, empty included.
  std::string log_dir = text_at(values, "LogDir");
  // The fallback only serves path resolution. With LogDir "" and AuditLog "audit.log", the audit
  // log lands under DEFAULT_LOG_DIR, while LogDir itself stays empty.
  if (log_dir.empty()) log_dir = DEFAULT_LOG_DIR;
  Value& audit_log = values[index_of("AuditLog")];
  // An empty AuditLog stays empty rather than becoming the bare log directory.
  if (const std::string audit = text_form(audit_log); !audit.empty()) {
    audit_log = Value(_resolve_relative_to_logdir(audit, log_dir));
  }
  resolve_app_log(values, log_dir, errors);

  check_policy(values, "RefreshImage", puller::REFRESH_IMAGE_VALUES, errors);
  check_policy(values, "PrefetchImage", puller::PREFETCH_IMAGE_VALUES, errors);

  // Every error from every layer is collected first, so one ConfigError reports them all at once.
  if (!errors.empty()) throw ConfigError(std::move(errors));
  publish_settings(std::move(next));
}

}  // namespace qorin::config
