/*
 * Splits a command line into words as a POSIX shell does, without expansions, in one pass through
 * a four-state machine. Blanks end a word, and a backslash outside quotes takes the next character
 * as it is. Single quotes keep everything, while double quotes let a backslash escape only a quote
 * or a backslash. A trailing backslash or an unclosed quote throws DockerError.
 */
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace qorin::engine {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> split_command(std::string_view line) {
  enum class State { Between, Word, Single, Double };
  std::vector<std::string> words;
  std::string word;
  State state = State::Between;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    switch (state) {
      case State::Between:
      case State::Word:
        if (is_blank(c)) {
          // Only a word already begun is kept, so runs of blanks give no empty words; a closed
          // quote counts as begun, so `a ''` gives "a" and "".
          if (state == State::Word) words.push_back(std::move(word));
          word.clear();
          state = State::Between;
        } else if (c == '\'') {
          state = State::Single;
        } else if (c == '"') {
          state = State::Double;
        } else if (c == '\\') {
          if (i + 1 == line.size()) throw DockerError("No escaped character");
          word += line[++i];
          state = State::Word;
        } else {
          word += c;
          state = State::Word;
        }
        break;
      case State::Single:
        if (c == '\'') {
          state = State::Word;
        } else {
          word += c;
        }
        break;
      case State::Double:
        if (c == '"') {
          state = State::Word;
        } else if (c == '\\' && i + 1 < line.size() &&
                   (line[i + 1] == '"' || line[i + 1] == '\\')) {
          word += line[++i];
        } else {
          word += c;
        }
        break;
    }
  }
  if (state == State::Single || state == State::Double) throw DockerError("No closing quotation");
  if (state == State::Word) words.push_back(std::move(word));
  return words;
}

}  // namespace qorin::engine
