#include "common/text.h"
#include "logger/logger_internal.h"

namespace qorin::logger::detail {

std::optional<log::Level> level_from_word(std::string_view word) {
  for (const LevelWord& entry : LEVEL_MAP) {
    if (entry.word == word) return entry.level;
  }
  return std::nullopt;
}

log::Level level_of_setting(std::string_view word) {
  // Every word of the table is ASCII, and no other letter lower-cases into
  // one of them, so ASCII lower-casing finds the same entries as a full one.
  return level_from_word(ascii_lower(std::string(word))).value_or(log::Level::Warning);
}

std::string_view abbreviate_level(std::string_view level_name) {
  for (const LevelAbbrev& entry : LEVEL_ABBREV) {
    if (entry.name == level_name) return entry.letter;
  }
  return level_name.substr(0, 1);
}

}  // namespace qorin::logger::detail
