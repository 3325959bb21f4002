/*
 * Turns a comma-separated volume mode such as "ro,rshared" into a BindMode, accepting at most one
 * of ro and rw and at most one word listed in PROPAGATION_VALUES. Any other word, including z and
 * Z, and any empty word throws DockerError. An empty mode yields a default BindMode.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "common/text.h"
#include "engine/engine.h"

namespace qorin::engine {

BindMode parse_bind_mode(std::string_view mode) {
  BindMode result;
  // An empty mode is allowed, but an empty word inside a longer mode is not.
  if (mode.empty()) return result;
  auto refuse = [mode](std::string_view why) -> DockerError {
    return DockerError("Volume mode " + quoted(mode) + " is not supported: " + std::string(why));
  };
  bool access_seen = false;
  for (size_t begin = 0;;) {
    const size_t comma = mode.find(',', begin);
    // With no comma left, the word runs to the end of the mode. For "ro,", the second pass starts
    // past the end and reads "", which is refused.
    const std::string_view word = mode.substr(
        begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    if (word.empty()) throw refuse("empty word");
    if (word == "ro" || word == "rw") {
      if (access_seen) throw refuse("more than one of ro and rw");
      access_seen = true;
      result.read_only = word == "ro";
    } else if (std::find(PROPAGATION_VALUES.begin(), PROPAGATION_VALUES.end(), word) !=
               PROPAGATION_VALUES.end()) {
      // A repeated propagation word counts as a second one, even when the two are the same word.
      if (!result.propagation.empty()) throw refuse("more than one propagation word");
      result.propagation = std::string(word);
    } else if (word == "z" || word == "Z") {
      throw refuse("relabelling (z, Z) has no bind mount form");
    } else {
      throw refuse("unknown word " + quoted(word));
    }
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return result;
}

}  // namespace qorin::engine
