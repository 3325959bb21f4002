#include "common/text.h"
#include "logger/logger_internal.h"

namespace qorin::logger::detail {

log::Level level_of_setting(std::string_view word) {
  // Every word of the table is ASCII, and no other letter lower-cases into
  // one of them, so ASCII lower-casing finds the same entries as a full one.
  return log::level_from_word(ascii_lower(std::string(word))).value_or(log::Level::Warning);
}

std::string_view abbreviate_level(std::string_view level_name) { return level_name.substr(0, 1); }

}  // namespace qorin::logger::detail
