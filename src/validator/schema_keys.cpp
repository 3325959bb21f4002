// unknown_keys: the keys of an alias definition that no mapping of the
// schema names, each with the nearest known key when one is close.

#include "validator/schema_keys.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "validator/validator.h"

namespace qorin::validator {
namespace detail {

bool is_known_key(std::span<const std::string_view> known, const Value& key) {
  const std::string* text = key.text_if();
  return text && std::find(known.begin(), known.end(), *text) != known.end();
}

}  // namespace detail

namespace {

using detail::is_known_key;

// Edits (insert, delete, replace, swap of two neighbours) that turn `a` into
// `b`, byte by byte: keys are short ASCII words, so neither the quadratic
// table nor counting a multi-byte character as several edits matters.
size_t edit_distance(std::string_view a, std::string_view b) {
  const size_t n = b.size();
  std::vector<size_t> before(n + 1), previous(n + 1), current(n + 1);
  for (size_t j = 0; j <= n; ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= n; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    before.swap(previous);
    previous.swap(current);
  }
  return previous[n];
}

// The known key nearest to `key`, letter case aside, when it is near enough
// to be the key that was meant: at most two edits, and fewer than half the
// known key's length, so that a short key is not "corrected" into an
// unrelated one ("mod" gives "mode", "tag" gives nothing). On a tie the
// first in the schema's order wins.
std::optional<std::string> nearest_known(const std::string& key,
                                         std::span<const std::string_view> known) {
  constexpr size_t MAX_EDITS = 2;
  const std::string lowered = ascii_lower(key);
  std::optional<std::string> best;
  size_t best_distance = MAX_EDITS + 1;
  for (std::string_view candidate : known) {
    const size_t d = edit_distance(lowered, ascii_lower(std::string(candidate)));
    if (d < best_distance && 2 * d < candidate.size()) {
      best = std::string(candidate);
      best_distance = d;
    }
  }
  return best;
}

class KeyScan {
 public:
  // The mapping's own keys; its values are the caller's to walk.
  void fixed(const Mapping& mapping, std::span<const std::string_view> known) {
    for (const auto& [key, value] : mapping) {
      if (is_known_key(known, key)) continue;
      const std::string text = text_form(key);
      found_.push_back({text, nearest_known(text, known)});
    }
  }
  void fixed(const Value* value, std::span<const std::string_view> known) {
    if (const Mapping* mapping = value ? value->map_if() : nullptr) fixed(*mapping, known);
  }
  // A list of mappings of fixed keys: entries of another shape are the
  // schema check's to report.
  void each_entry(const Value* list, std::span<const std::string_view> known) {
    if (const List* entries = list ? list->list_if() : nullptr) {
      for (const Value& entry : *entries) fixed(&entry, known);
    }
  }
  // A mapping whose keys are the author's own names (parameters, exit
  // codes), each naming a mapping of fixed keys.
  void each_named(const Value* named, std::span<const std::string_view> known) {
    if (const Mapping* mapping = named ? named->map_if() : nullptr) {
      for (const auto& entry : *mapping) fixed(&entry.second, known);
    }
  }

  std::vector<UnknownKey> result() && { return std::move(found_); }

 private:
  std::vector<UnknownKey> found_;
};

}  // namespace

std::vector<UnknownKey> unknown_keys(const Value& alias_config) {
  const Mapping* alias = alias_config.map_if();
  if (!alias) return {};
  KeyScan scan;
  scan.fixed(*alias, detail::ALIAS_KEYS);
  scan.each_named(alias->find("parameters"), detail::PARAMETER_KEYS);
  if (const Value* output = alias->find("output")) {
    scan.fixed(output, detail::OUTPUT_KEYS);
    scan.fixed(output->find("single_value"), detail::SINGLE_VALUE_KEYS);
    scan.each_entry(output->find("multiple_values"), detail::MULTIPLE_VALUES_ENTRY_KEYS);
  }
  scan.each_entry(alias->find("files"), detail::FILE_KEYS);
  scan.each_entry(alias->find("volumes"), detail::VOLUME_KEYS);
  scan.each_entry(alias->find("preserveStreams"), detail::STREAM_ENTRY_KEYS);
  // Only the map form has values of fixed keys; the shorthand is a number.
  scan.each_named(alias->find("exitCodeMap"), detail::EXIT_CODE_MAP_VALUE_KEYS);
  return std::move(scan).result();
}

}  // namespace qorin::validator
