// The settings table, conversion of raw setting text, the environment names
// of settings, container detection, and the lock-free setting readers.
#include <sys/stat.h>

#include <cstdlib>
#include <limits>

#include "common/text.h"
#include "common/unicode.h"
#include "config/config.h"
#include "config/config_internal.h"

namespace qorin::config {

namespace {

std::string join_lines(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '\n';
    out += texts[i];
  }
  return out;
}

[[noreturn]] void throw_invalid_integer(const Value& raw) {
  throw ConversionError("Invalid integer value: " + quoted(raw));
}

// A decimal integer as the settings accept it, or nullopt: optional white
// space around, an optional sign directly before the digits, Unicode
// decimal digits with single underscores between two digits, within int64.
std::optional<int64_t> parse_setting_integer(std::string_view raw) {
  std::string_view text = trim(raw);
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  // The magnitude may reach 2^63 for a negative value.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  bool have_digit = false;
  bool after_underscore = false;
  while (pos < text.size()) {
    std::optional<char32_t> c = next_code_point(text, pos);
    if (!c) return std::nullopt;
    if (*c == U'_') {
      if (!have_digit || after_underscore) return std::nullopt;
      after_underscore = true;
      continue;
    }
    int digit = decimal_digit_value(*c);
    if (digit < 0) return std::nullopt;
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(digit);
    have_digit = true;
    after_underscore = false;
  }
  if (!have_digit || after_underscore) return std::nullopt;
  if (negative) {
    // -2^63 has no positive counterpart; build it without overflow.
    return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
  }
  return static_cast<int64_t>(magnitude);
}

bool path_exists(const char* path) {
  struct stat st {};
  // An entry that cannot be examined counts as absent.
  return ::stat(path, &st) == 0;
}

}  // namespace

ConfigError::ConfigError(std::vector<std::string> errors)
    : std::runtime_error(join_lines(errors)), errors_(std::move(errors)) {}

std::optional<size_t> param_index(std::string_view key) {
  for (size_t i = 0; i < PARAM_DEFS.size(); ++i) {
    if (PARAM_DEFS[i].key == key) return i;
  }
  return std::nullopt;
}

const std::vector<Value>& default_values() {
  static const std::vector<Value>* const defaults = [] {
    auto* values = new std::vector<Value>();
    for (const ParamDef& def : PARAM_DEFS) {
      values->push_back(def.default_text ? _coerce(Value(*def.default_text), def.type) : Value());
    }
    return values;
  }();
  return *defaults;
}

std::string _key_to_env(std::string_view key) {
  std::string out = "QORIN_";
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (i > 0 && c >= 'A' && c <= 'Z') out += '_';
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

Value _coerce(const Value& raw, SettingType type) {
  switch (type) {
    case SettingType::Boolean: {
      if (raw.is_bool()) return raw;
      const std::string word = ascii_lower(text_form(raw));
      if (word == "true" || word == "1") return Value(true);
      if (word == "false" || word == "0") return Value(false);
      throw ConversionError("Invalid boolean value: " + quoted(raw) + " (expected true/false/1/0)");
    }
    case SettingType::Integer: {
      if (raw.is_int()) return raw;
      std::optional<int64_t> n = parse_setting_integer(text_form(raw));
      if (!n) throw_invalid_integer(raw);
      return Value(Integer(*n));
    }
    case SettingType::Text:
      break;
  }
  if (raw.is_text()) return raw;
  return Value(text_form(raw));
}

bool _is_running_in_container(const Value& container_setting) {
  if (container_setting.is_null()) {
    return path_exists("/.dockerenv") || path_exists("/run/.containerenv") ||
           std::getenv("container") != nullptr;
  }
  const std::string word = ascii_lower(text_form(container_setting));
  return word == "1" || word == "true";
}

// ---- Config: construction and setting readers ---------------------------------

Config::Config() : aliases_(std::make_shared<const AliasTable>()) {
  auto initial = std::make_shared<Settings>();
  const std::vector<Value>& defaults = default_values();
  for (size_t i = 0; i < PARAM_DEFS.size(); ++i) initial->values[i] = defaults[i];
  publish_settings(std::move(initial));
}

Config::~Config() = default;

namespace {

// Counts every publication of settings by any Config, so a thread knows its
// copy is current with one load that no other reader contends for; the
// atomic shared pointer's own load takes a lock that every request thread
// would otherwise queue on several times a request. Process-wide rather than
// per Config, so a Config made where a destroyed one lived (tests) is never
// mistaken for it.
std::atomic<uint64_t> g_settings_generation{0};

}  // namespace

void Config::publish_settings(std::shared_ptr<const Settings> next) {
  settings_.store(std::move(next));
  // After the store: a reader that sees the new count loads the new table.
  g_settings_generation.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Config::Settings> Config::settings() const { return settings_.load(); }

const Config::Settings& Config::current_settings() const {
  struct Seen {
    const Config* owner = nullptr;
    uint64_t generation = 0;
    std::shared_ptr<const Settings> settings;
  };
  thread_local Seen t_seen;
  const uint64_t generation = g_settings_generation.load(std::memory_order_acquire);
  if (t_seen.owner != this || t_seen.generation != generation || !t_seen.settings) {
    t_seen.settings = settings_.load();
    t_seen.owner = this;
    t_seen.generation = generation;
  }
  return *t_seen.settings;
}

Value Config::get(std::string_view key) const {
  std::optional<size_t> index = param_index(key);
  if (!index) throw std::out_of_range("Unknown configuration key: " + quoted(key));
  return current_settings().values[*index];
}

std::string Config::get_text(std::string_view key) const {
  Value v = get(key);
  if (v.is_null()) return std::string();
  if (const std::string* text = v.text_if()) return *text;
  return text_form(v);
}

std::optional<int64_t> Config::get_int(std::string_view key) const {
  Value v = get(key);
  if (!v.is_int()) return std::nullopt;
  return v.as_int().as_int64();
}

bool Config::get_bool(std::string_view key) const {
  Value v = get(key);
  return v.is_bool() && v.as_bool();
}

Value Config::get_setting(std::string_view dotted_path, const Value& default_value) const {
  for (const auto& [path, key] : COMPAT_PATHS) {
    if (path != dotted_path) continue;
    Value v = get(key);
    return v.is_null() ? default_value : v;
  }
  return default_value;
}

Config& config() {
  // Never destroyed: threads still running at exit may read it.
  static Config* const instance = new Config();
  return *instance;
}

}  // namespace qorin::config
