// Loading the authentication files of AuthDir and their cross-file checks.
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "auth/auth.h"
#include "auth/auth_internal.h"
#include "auth/jwt.h"
#include "common/file.h"
#include "common/text.h"
#include "common/yaml.h"
#include "config/config.h"

namespace qorin::auth {
namespace {

bool is_auth_file_name(std::string_view name) {
  return name.ends_with(".yaml") || name.ends_with(".yml");
}

// Reads one file's items into the load's entry lists, appending its errors.
void read_auth_file(const std::string& dir, const std::string& name, std::vector<UserEntry>& users,
                    std::vector<KeyEntry>& keys, std::vector<std::string>& errors) {
  FileText file = read_text_file(path_join(dir, name));
  if (!file.error.empty()) {
    errors.push_back(name + ": cannot read file: " + file.error);
    return;
  }
  ParseResult parsed = parse_yaml(file.text);
  if (!parsed.ok()) {
    errors.push_back(name + ": invalid YAML: " + parsed.error);
    return;
  }
  if (!parsed.value.is_list()) {
    errors.push_back(name + ": expected a YAML list at top level");
    return;
  }
  for (Value& item : parsed.value.as_list()) {
    if (!item.is_map()) {
      errors.push_back(name + ": each item must be a mapping");
      continue;
    }
    Mapping& mapping = item.as_map();
    if (Value* key = mapping.find("public_key")) {
      keys.push_back({name, std::move(*key)});
    } else if (mapping.present("username")) {
      users.push_back({name, std::move(mapping)});
    } else {
      errors.push_back(name +
                       ": item is neither a user (missing 'username') nor a JWT public key "
                       "(missing 'public_key')");
    }
  }
}

// Lists and mappings cannot serve as registry keys (a user name or an API
// key); everything else compares by value.
bool usable_as_key(const Value& v) { return !v.is_list() && !v.is_map(); }

// The items of `api_keys`: none when unset, a list's items, or the single
// value itself (so a lone text is one key, never split up).
std::vector<const Value*> key_items(const Value* api_keys) {
  std::vector<const Value*> out;
  if (api_keys == nullptr || !api_keys->is_set()) return out;
  if (const List* list = api_keys->list_if()) {
    for (const Value& v : *list) out.push_back(&v);
  } else {
    out.push_back(api_keys);
  }
  return out;
}

}  // namespace

std::vector<std::string> Auth::load_auth_config() {
  // Read afresh for every load, so a changed setting takes effect at once.
  return load_auth_config(config::config().get_text("AuthDir"));
}

std::vector<std::string> Auth::load_auth_config(std::string_view auth_dir) {
  // One load at a time, from reading the directory to publishing, so a slow
  // load never publishes over the tables of a later one.
  std::lock_guard<std::mutex> lock(load_mu_);
  const std::string dir(auth_dir);

  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return {"AuthDir does not exist: " + dir};
  }
  DirListing listing = list_directory(dir);
  if (!listing.error.empty()) return {"Cannot list AuthDir: " + listing.error};
  std::erase_if(listing.names, [](const std::string& name) { return !is_auth_file_name(name); });

  std::vector<std::string> errors;
  std::vector<UserEntry> user_entries;
  std::vector<KeyEntry> key_entries;
  for (const std::string& name : listing.names) {
    read_auth_file(dir, name, user_entries, key_entries, errors);
  }
  Mapping user_sources;
  Mapping key_sources;
  std::vector<std::string> check_errors =
      _validate(user_entries, key_entries, user_sources, key_sources);
  errors.insert(errors.end(), std::make_move_iterator(check_errors.begin()),
                std::make_move_iterator(check_errors.end()));
  if (!errors.empty()) return errors;

  std::vector<AuthUser> users;
  users.reserve(user_entries.size());
  for (UserEntry& entry : user_entries) users.emplace_back(std::move(entry.item));
  auto keys = std::make_shared<KeyTable>();
  keys->reserve(key_entries.size());
  for (KeyEntry& entry : key_entries) {
    // Every key passed the format check above, through the same reader.
    std::shared_ptr<const detail::ParsedKey> parsed = detail::load_key_value(entry.key);
    keys->emplace_back(std::move(entry.key.as_text()), std::move(parsed));
  }
  auto user_table = std::make_shared<const UserTable>(std::move(users));
  // Users first, then keys: a reader in between sees new users with old keys.
  users_.store(std::move(user_table), std::memory_order_release);
  public_keys_.store(std::move(keys), std::memory_order_release);
  return {};
}

std::vector<std::string> Auth::_validate(const std::vector<UserEntry>& users,
                                         const std::vector<KeyEntry>& public_keys,
                                         Mapping& user_sources, Mapping& key_sources) const {
  std::vector<std::string> errors;
  const bool any_key_entry = !public_keys.empty();
  for (const KeyEntry& entry : public_keys) {
    if (!_load_pem_public_key(entry.key)) {
      errors.push_back(entry.file + ": invalid JWT public key format");
    }
  }

  for (const UserEntry& entry : users) {
    const std::string& file = entry.file;
    const Value* username_value = entry.item.find("username");
    const Value username = username_value != nullptr ? *username_value : Value();
    if (!usable_as_key(username)) {
      errors.push_back(file + ": a username must be a single value, not a list or mapping");
      continue;
    }
    const std::string user = text_form(username);

    if (const Value* first = user_sources.find(username)) {
      errors.push_back(file + ": duplicate username '" + user + "' (first defined in " +
                       text_form(*first) + ")");
    } else {
      user_sources.set(username, Value(file));
    }

    for (const Value* key : key_items(entry.item.find("api_keys"))) {
      // The key itself never goes into a message.
      if (!usable_as_key(*key)) {
        errors.push_back(file + ": user '" + user +
                         "' has an API key that is a list or mapping, not a single value");
        continue;
      }
      if (const Value* first = key_sources.find(*key)) {
        const List& source = first->as_list();
        errors.push_back(file + ": API key duplicated for user '" + user + "' (already used by '" +
                         text_form(source[0]) + "' in " + text_form(source[1]) + ")");
      } else {
        key_sources.set(*key, Value(List{username, Value(file)}));
      }
    }

    const Value* aliases = entry.item.find("aliases");
    if (aliases == nullptr || !aliases->is_set()) {
      errors.push_back(file + ": user '" + user + "' has no allowed aliases");
    }
    if (key_items(entry.item.find("api_keys")).empty() && !any_key_entry) {
      errors.push_back(file + ": user '" + user +
                       "' has no api_keys and no JWT public key is configured");
    }
  }
  return errors;
}

}  // namespace qorin::auth
