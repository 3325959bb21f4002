// Configuration: the service's 22 settings and where they come from, the
// alias table that requests run against, and the health record.
//
// Settings. Each setting has a type (text, integer, boolean) and a built-in
// default. Config::load lays over the defaults, lowest first: the
// configuration file ("Key Value", "Key=Value" or "Key = Value" lines, "#"
// comment lines), the environment ("QORIN_" plus the key in upper snake case,
// QORIN_PID_FILE for PidFile; an empty value counts as set) and the
// command-line overrides. It collects every problem and either publishes the
// whole new set at once or throws one ConfigError and changes nothing.
//
//   auto& cfg = qorin::config::config();
//   try {
//     cfg.load("/etc/qorin/qorin.conf", overrides.empty() ? nullptr : &overrides);
//   } catch (const qorin::config::ConfigError& e) {
//     for (const auto& text : e.errors()) std::cerr << "CONFIG ERROR: " << text << '\n';
//   }
//   int64_t port = *cfg.get_int("ListenPort");
//
// Aliases. Every "*.yaml" / "*.yml" file directly inside AliasDir maps alias
// names to alias definitions (the validator's schema). load_aliases reads and
// checks them all into a new table without touching the one in force;
// apply_aliases publishes a table; reload_aliases does load, image pulls and
// publish in one step under a lock, keeping the old table on any error.
//
//   AliasLoadResult loaded = cfg.load_aliases();
//   if (loaded.errors.empty()) cfg.apply_aliases(loaded.table);
//   ...
//   std::shared_ptr<const Value> alias = cfg.get_alias("greet");   // request path
//
// Health. Whether the last load of users and keys and the last alias reload
// both succeeded, and when the configuration was last loaded successfully.
//
// Settings (key, type, default):
//   PidFile text "/run/qorin.pid"           AuthDir text "/etc/qorin/auth.d"
//   AliasDir text "/etc/qorin/alias.d"      SharedDir text "/tmp/qorin/"
//   ExternalDir text ""                     ListenAddress text "0.0.0.0"
//   ListenPort integer none (load sets 443 when SslEnabled, else 80)
//   SslEnabled boolean false                SslCert text ""    SslKey text ""
//   LogLevel text "warn"                    LogDir text "/var/log/qorin"
//   AuditLog text "/var/log/qorin/audit.log"
//   AppLog text "/var/log/qorin/app.log"    (path [level] [format], see below)
//   LogsApiKey text ""                      HealthApiKey text ""
//   AuthReload integer 30                   AliasReload integer 30
//   Container text none (none: detect)      MaxTimeout integer none (0 or none: no limit)
//   RefreshImage text "no"                  PrefetchImage text "no"
// After a successful load, AuditLog and the path of AppLog are absolute (or
// "/dev/stdout" / "/dev/stderr"), resolved against LogDir, or against
// "/var/log/qorin" when LogDir is empty (LogDir itself stays empty), and
// RefreshImage / PrefetchImage are lower case members of puller's value sets.
// Integer settings hold int64 values.
//
// Thread contract: Config is internally synchronised. Settings and the alias
// table are immutable snapshots behind atomic shared pointers: readers (get*,
// get_alias, get_all_aliases) take no lock and see either the old or the new
// snapshot, never a mix; what they hand out stays valid and unchanged while
// the caller holds it. Alias reloads are serialised by one lock. The health
// record has its own lock, held only for a few assignments.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"

namespace qorin::config {

// The configuration file the entry point reads when --config is not given.
inline constexpr std::string_view DEFAULT_CONFIG_PATH = "/etc/qorin/qorin.conf";
// The base of relative AuditLog / AppLog paths when LogDir is empty.
inline constexpr std::string_view DEFAULT_LOG_DIR = "/var/log/qorin";

// Every problem that Config::load found, in the order found. what() is the
// texts joined by "\n" (no newline at the end).
class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(std::vector<std::string> errors);
  const std::vector<std::string>& errors() const noexcept { return errors_; }

 private:
  std::vector<std::string> errors_;
};

// Command-line overrides: setting key (PascalCase, e.g. "ListenPort") -> the
// option's argument exactly as typed. Applied, and their errors reported, in
// the given order.
using CliOverrides = std::vector<std::pair<std::string, std::string>>;

// The AppLog setting split up: "path [level] [format] [level=x] [format=y]".
struct AppLogSpec {
  // The first token exactly as written; nullopt only when there is no token.
  std::optional<std::string> path;
  // "trace", "debug", "info", "warn", "warning", "error" or "critical";
  // nullopt when the value names no valid level.
  std::optional<std::string> level;
  // "plain" or "json"; nullopt when the value names no valid format.
  std::optional<std::string> format;
  // Every problem, in token order, each beginning "AppLog: "; empty when
  // the value is valid.
  std::vector<std::string> errors;
};

// Parses an AppLog value. Pure; never throws (but std::bad_alloc). The first
// valid value of a field wins; later ones only add errors.
[[nodiscard]] AppLogSpec _parse_app_log(std::string_view value);

// The alias table: alias name -> alias definition (a Mapping), in the order
// the aliases were accepted (files in code-point order of their names, then
// written order). Keys keep their YAML type: an alias keyed by an unquoted
// number is not found by a text lookup. Published tables are never changed.
using AliasTable = Mapping;

// What load_aliases found: the aliases that passed every check, and every
// error text in the order found (each beginning with the alias file's name,
// or naming AliasDir or ExternalDir). Non-empty errors mean the load failed
// as a whole, even when `table` holds aliases. `table` is never null.
struct AliasLoadResult {
  std::shared_ptr<const AliasTable> table;
  std::vector<std::string> errors;
};

struct HealthStatus {
  // Wall-clock time (UTC, sub-second) of the last successful start or
  // reload; nullopt until the first one is recorded.
  std::optional<std::chrono::system_clock::time_point> last_successful_reload;
  // The last load of users and keys and the last alias reload both succeeded.
  bool is_current = true;
};

class Config {
 public:
  // Every setting at its default, an empty alias table, a health record that
  // is current with no time.
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // ---- Health record --------------------------------------------------------
  // Marks users, keys and aliases current and stamps the time.
  void record_startup_success();
  // Records the outcome of a reload of users and keys; stamps the time when
  // both parts are current afterwards.
  void record_auth_reload(bool success);
  // The same for an alias reload.
  void record_alias_reload(bool success);
  // A consistent copy of the record.
  [[nodiscard]] HealthStatus get_health_status() const;

  // ---- Settings ---------------------------------------------------------------
  // Builds a complete new set of settings (defaults, then the file at
  // `config_path` when something exists there, then QORIN_* variables in
  // table order, then `overrides` in order; null and empty mean none),
  // derives ListenPort, resolves AuditLog and AppLog against LogDir, checks
  // SslCert/SslKey, AppLog, RefreshImage and PrefetchImage, and publishes
  // the set in one step. Throws ConfigError with every error found, in this
  // order: file (a file that exists but cannot be read or is not UTF-8 gives
  // one error beginning with its path), environment, overrides, SslCert,
  // SslKey, AppLog, RefreshImage, PrefetchImage; the settings in force are
  // then unchanged. Each call starts again from the defaults.
  void load(const std::string& config_path = std::string(DEFAULT_CONFIG_PATH),
            const CliOverrides* overrides = nullptr);

  // The current value of a setting: text, integer, boolean or null (not
  // set). Keys are compared exactly. Throws std::out_of_range("Unknown
  // configuration key: " + quoted key) for any other key.
  [[nodiscard]] Value get(std::string_view key) const;
  // Typed reads of the same snapshot; each throws std::out_of_range for an
  // unknown key like get(). get_text: the text of the setting; "" when it is
  // not set; an integer or boolean setting gives its text form.
  [[nodiscard]] std::string get_text(std::string_view key) const;
  // The integer, or nullopt when the setting is not set or not an integer.
  [[nodiscard]] std::optional<int64_t> get_int(std::string_view key) const;
  // True only when the setting holds the boolean true.
  [[nodiscard]] bool get_bool(std::string_view key) const;
  // Compatibility accessor by dotted path ("server.port" -> ListenPort, ...);
  // `default_value` for an unknown path or a setting that is not set. Never
  // throws.
  [[nodiscard]] Value get_setting(std::string_view dotted_path,
                                  const Value& default_value = Value()) const;

  // ---- Alias table ------------------------------------------------------------
  // Reads and checks every alias file of AliasDir into a new table, using
  // the current AliasDir, MaxTimeout, ExternalDir and Container settings.
  // Never changes the table in force, never throws (but std::bad_alloc).
  // Logs only warnings, none of which changes the load: the validator's;
  // one for each key of a definition that the schema does not know
  // ("Unknown key 'validatr' in alias 'greet' (greet.yaml); did you mean
  // 'validator'?"); and, for each accepted alias, one for each place where
  // "%sharedDir" stays as written at run time: the command or an environment
  // value of a process alias that gets no run directory
  // (scratch::needs_run_dir), and a container alias's command ("Alias
  // 'greet' (greet.yaml): %sharedDir in its command stays as written, ...").
  [[nodiscard]] AliasLoadResult load_aliases() const;
  // Publishes `table` (null counts as empty) as the table in force, in one
  // step. Waits for a reload that is running, so the two never interleave.
  void apply_aliases(std::shared_ptr<const AliasTable> table);
  // Under the reload lock: load_aliases; when clean, the reload pulls of
  // new or changed container aliases (PrefetchImage on-config-change); when
  // those report no blocking error, publishes the new table. Returns the
  // errors that kept the previous table in force (empty: applied). May block
  // for as long as the pulls take. Logs only through the pulls; does not
  // touch the health record.
  [[nodiscard]] std::vector<std::string> reload_aliases();
  // The definition named `name` (text keys, exact) in the table in force, or
  // nullptr. Lock-free; no copy; the definition stays valid while held.
  [[nodiscard]] std::shared_ptr<const Value> get_alias(std::string_view name) const;
  // Every definition of the table in force, in table order; a new list.
  [[nodiscard]] std::vector<std::shared_ptr<const Value>> get_all_aliases() const;
  // The table in force itself (never null), e.g. for the start-up pulls.
  [[nodiscard]] std::shared_ptr<const AliasTable> alias_table() const;

 private:
  struct Settings;  // every setting's value, in table order; defined in the .cpp
  std::shared_ptr<const Settings> settings() const;
  // The settings in force as this thread last saw them, renewed when any
  // Config has published since: valid until this thread's next call.
  const Settings& current_settings() const;
  // Stores `next` as the settings in force and tells every thread's copy.
  void publish_settings(std::shared_ptr<const Settings> next);

  // Atomics: readers load a whole snapshot; writers store a new one.
  std::atomic<std::shared_ptr<const Settings>> settings_;
  std::atomic<std::shared_ptr<const AliasTable>> aliases_;

  // Held around load, pull and publish of an alias reload, and by
  // apply_aliases, so an older reload never overwrites a newer table.
  std::mutex reload_mu_;

  mutable std::mutex health_mu_;
  bool auth_current_ = true;   // guarded by health_mu_
  bool alias_current_ = true;  // guarded by health_mu_
  std::optional<std::chrono::system_clock::time_point>
      last_successful_reload_;  // guarded by health_mu_
};

// The process-wide instance, created on first use and never destroyed.
Config& config();

// Whether the service runs inside a container. `container_setting` is the
// Container setting: null means detect ("/.dockerenv" or
// "/run/.containerenv" exists, or the variable `container` is set, even
// empty); any other value decides alone: yes for "1" or "true" in any letter
// case (a boolean true reads "True"), no otherwise. Never throws.
bool _is_running_in_container(const Value& container_setting);

}  // namespace qorin::config
