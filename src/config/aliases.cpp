// The alias table: loading every alias file of AliasDir into a new table,
// publishing it, reloading it with the image pulls, and the lock-free
// lookups of the request path.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "common/file.h"
#include "common/log.h"
#include "common/text.h"
#include "common/yaml.h"
#include "config/config.h"
#include "config/config_internal.h"
#include "puller/puller.h"
#include "scratch/scratch.h"
#include "validator/validator.h"

namespace qorin::config {

namespace {

// The template text that becomes the run directory, where a run has one.
constexpr std::string_view SHARED_DIR_MARK = "%sharedDir";

constexpr std::string_view EXTERNAL_DIR_REQUIRED =
    "ExternalDir is required: Qorin is running in a container and at least one alias mounts a "
    "SharedDir-relative volume, but ExternalDir is not set";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The alias file names directly inside `dir`, in code-point order. Letter
// case of the extension counts. `error` is set when the directory cannot be
// listed.
std::vector<std::string> list_alias_files(const std::string& dir, std::string& error) {
  DirListing listing = list_directory(dir);
  error = std::move(listing.error);
  std::erase_if(listing.names, [](const std::string& name) {
    return !(ends_with(name, ".yaml") || ends_with(name, ".yml"));
  });
  return std::move(listing.names);
}

// One load: the table being built and what the messages need.
class AliasLoader {
 public:
  explicit AliasLoader(std::optional<int64_t> max_timeout)
      : max_timeout_(max_timeout), table_(std::make_shared<AliasTable>()) {}

  void load_file(const std::string& dir, const std::string& file_name) {
    const FileText file = read_text_file(path_join(dir, file_name));
    if (!file.error.empty()) {
      errors_.push_back(file_name + ": cannot read: " + file.error);
      return;
    }
    ParseResult doc = parse_yaml(file.text);
    if (!doc.ok()) {
      errors_.push_back(file_name + ": invalid YAML: " + doc.error);
      return;
    }
    if (!doc.value.is_map()) {
      errors_.push_back(file_name + ": top-level value must be a YAML mapping");
      return;
    }
    for (auto& [name, definition] : doc.value.as_map()) {
      load_alias(file_name, name, std::move(definition));
    }
  }

  // The ExternalDir rule, after all files: only when the service runs in a
  // container without ExternalDir and some accepted alias binds a path
  // below SharedDir.
  void check_external_dir(const Value& external_dir, const Value& container) {
    if (!(external_dir.is_null() || text_form(external_dir).empty())) return;
    if (!_is_running_in_container(container)) return;
    for (const auto& [name, definition] : *table_) {
      try {
        if (scratch::needs_external_dir(definition)) {
          errors_.push_back(std::string(EXTERNAL_DIR_REQUIRED));
          return;
        }
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        // Counts as not needing ExternalDir; the alias is reported.
        const Value* source = sources_.find(name);
        errors_.push_back(alias_prefix(source ? source->as_text() : std::string(), name) +
                          e.what());
      }
    }
  }

  AliasLoadResult result() && { return {std::move(table_), std::move(errors_)}; }

 private:
  static std::string alias_prefix(const std::string& file_name, const Value& name) {
    return file_name + ": alias '" + text_form(name) + "': ";
  }

  void load_alias(const std::string& file_name, const Value& name, Value definition) {
    if (!definition.is_map()) {
      errors_.push_back(file_name + ": alias '" + text_form(name) + "' must be a mapping");
      return;
    }
    // A `name` written in the file is replaced by the alias's key.
    definition.as_map().set("name", name);
    if (const Value* first = sources_.find(name)) {
      errors_.push_back(file_name + ": duplicate alias name '" + text_form(name) +
                        "' (first defined in " + first->as_text() + ")");
      return;
    }
    warn_unknown_keys(file_name, name, definition);
    std::vector<std::string> problems;
    try {
      problems = validator::validate_alias_definition(definition, max_timeout_);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      problems = {e.what()};
    }
    if (!problems.empty()) {
      // Not recorded: a later definition of the name is checked as the first.
      for (const std::string& problem : problems) {
        errors_.push_back(alias_prefix(file_name, name) + problem);
      }
      return;
    }
    warn_literal_shared_dir(file_name, name, definition);
    table_->set(name, std::move(definition));
    sources_.set(name, Value(file_name));
  }

  // An alias as the warnings name it: "'greet' (greet.yaml)".
  static std::string alias_label(const std::string& file_name, const Value& name) {
    return quoted(text_form(name)) + " (" + file_name + ")";
  }

  // A key the schema does not know is ignored, so a misspelt one drops the
  // check it was meant to set without a word; the alias still loads (or
  // fails) on its own merits.
  static void warn_unknown_keys(const std::string& file_name, const Value& name,
                                const Value& definition) {
    for (const validator::UnknownKey& unknown : validator::unknown_keys(definition)) {
      if (unknown.suggestion) {
        log::warning("Unknown key {} in alias {}; did you mean {}?", quoted(unknown.key),
                     alias_label(file_name, name), quoted(*unknown.suggestion));
      } else {
        log::warning("Unknown key {} in alias {}", quoted(unknown.key),
                     alias_label(file_name, name));
      }
    }
  }

  // "%sharedDir" becomes the run directory only in a run that has one, and
  // a container's command never gets it. Elsewhere it stays as written: a
  // command that writes there makes a folder named "%sharedDir" in the
  // service's working directory, shared by every run and every caller. The
  // alias still loads (the text may be meant), but the operator should know.
  static void warn_literal_shared_dir(const std::string& file_name, const Value& name,
                                      const Value& definition) {
    const Value* type = definition.find("type");
    const Value* command = definition.find("command");
    if (type && type->is_text() && type->as_text() == "container") {
      if (holds_shared_dir(command)) {
        log::warning(
            "Alias {}: {} in its command stays as written, since a container's command is "
            "never given the run directory (bind files in through 'volumes' instead)",
            alias_label(file_name, name), SHARED_DIR_MARK);
      }
      return;
    }
    // The executor's own rule: the same function decides at run time.
    if (scratch::needs_run_dir(definition)) return;
    constexpr std::string_view WHY =
        "since the alias gets no run directory (a 'files' entry or a file output gives it one)";
    if (holds_shared_dir(command)) {
      log::warning("Alias {}: {} in its command stays as written, {}", alias_label(file_name, name),
                   SHARED_DIR_MARK, WHY);
    }
    const Value* environment = definition.find("environment");
    const Mapping* variables = environment ? environment->map_if() : nullptr;
    if (variables == nullptr) return;
    for (const auto& [variable, value] : *variables) {
      if (!holds_shared_dir(&value)) continue;
      log::warning("Alias {}: {} in environment variable {} stays as written, {}",
                   alias_label(file_name, name), SHARED_DIR_MARK, quoted(text_form(variable)), WHY);
    }
  }

  // Whether the text that a run renders from `template_text` holds
  // "%sharedDir" as the author wrote it; a value that is not text is
  // rendered in its text form, as the executor does.
  static bool holds_shared_dir(const Value* template_text) {
    return template_text && !template_text->is_null() &&
           text_form(*template_text).find(SHARED_DIR_MARK) != std::string::npos;
  }

  const std::optional<int64_t> max_timeout_;
  std::shared_ptr<AliasTable> table_;
  std::vector<std::string> errors_;
  Mapping sources_;  // accepted alias name -> the file that defined it
};

std::shared_ptr<const Value> definition_handle(const std::shared_ptr<const AliasTable>& table,
                                               const Value& definition) {
  // Shares ownership of the whole table: the definition lives while held.
  return std::shared_ptr<const Value>(table, &definition);
}

}  // namespace

AliasLoadResult Config::load_aliases() const {
  const std::shared_ptr<const Settings> current = settings();
  const auto& values = current->values;
  const Value& alias_dir_value = values[*param_index("AliasDir")];
  const std::string alias_dir =
      alias_dir_value.is_null() ? std::string() : text_form(alias_dir_value);

  // MaxTimeout 0 means no limit, as it does at run time.
  std::optional<int64_t> max_timeout;
  if (const Value& v = values[*param_index("MaxTimeout")]; v.is_int()) {
    max_timeout = v.as_int().as_int64();
    if (max_timeout == 0) max_timeout.reset();
  }

  AliasLoader loader(max_timeout);
  if (!is_directory(alias_dir)) {
    AliasLoadResult result = std::move(loader).result();
    result.errors.push_back("AliasDir does not exist: " + alias_dir);
    return result;
  }
  std::string list_error;
  const std::vector<std::string> files = list_alias_files(alias_dir, list_error);
  if (!list_error.empty()) {
    AliasLoadResult result = std::move(loader).result();
    result.errors.push_back("AliasDir cannot be listed: " + list_error);
    return result;
  }
  for (const std::string& file_name : files) loader.load_file(alias_dir, file_name);
  loader.check_external_dir(values[*param_index("ExternalDir")], values[*param_index("Container")]);
  return std::move(loader).result();
}

void Config::apply_aliases(std::shared_ptr<const AliasTable> table) {
  if (!table) table = std::make_shared<const AliasTable>();
  std::lock_guard<std::mutex> lock(reload_mu_);
  aliases_.store(std::move(table));
}

std::vector<std::string> Config::reload_aliases() {
  // One reload at a time, from load to publish: a slower, older reload can
  // never replace the table of a newer one.
  std::lock_guard<std::mutex> lock(reload_mu_);
  AliasLoadResult loaded = load_aliases();
  if (!loaded.errors.empty()) return std::move(loaded.errors);
  const std::shared_ptr<const AliasTable> previous = aliases_.load();
  std::vector<std::string> blocking =
      puller::reload_pull(*previous, *loaded.table, get("PrefetchImage"));
  if (blocking.empty()) aliases_.store(std::move(loaded.table));
  return blocking;
}

std::shared_ptr<const Value> Config::get_alias(std::string_view name) const {
  std::shared_ptr<const AliasTable> table = aliases_.load();
  const Value* definition = table->find(name);
  if (definition == nullptr) return nullptr;
  return definition_handle(table, *definition);
}

std::vector<std::shared_ptr<const Value>> Config::get_all_aliases() const {
  std::shared_ptr<const AliasTable> table = aliases_.load();
  std::vector<std::shared_ptr<const Value>> out;
  out.reserve(table->size());
  for (const auto& [name, definition] : *table) out.push_back(definition_handle(table, definition));
  return out;
}

std::shared_ptr<const AliasTable> Config::alias_table() const { return aliases_.load(); }

}  // namespace qorin::config
