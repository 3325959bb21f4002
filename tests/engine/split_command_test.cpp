/*
 * Checks split_command against a table of lines and their expected words: whitespace runs, both
 * kinds of quotes, backslash escapes, empty quoted words and quotes joined into one word. It then
 * checks that unclosed quotes and a trailing backslash throw DockerError with an exact message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"

namespace qorin::engine {
namespace {

TEST(SplitCommand, SplitsLikeAPosixShellWithoutExpansions) {
  struct Row {
    const char* line;
    std::vector<std::string> words;
  };
  // Inside double quotes a backslash escapes a quote but stays before $, as the third row shows;
  // outside quotes it escapes the space.
  const Row rows[] = {
      {"echo hi", {"echo", "hi"}},
      {"  sh  -c 'echo $A; exit 3'  ", {"sh", "-c", "echo $A; exit 3"}},
      {R"(echo "a \"b\" \$c" d\ e)", {"echo", R"(a "b" \$c)", "d e"}},
      {"a '' b", {"a", "", "b"}},
      {"x\t\ny", {"x", "y"}},
      {"", {}},
      // Values quoted the way shell_quote() quotes them stay one word each,
      // whatever they hold.
      {R"(cat 'it'"'"'s here' '$(rm -rf /)' '' 'a;b|c&d')",
       {"cat", "it's here", "$(rm -rf /)", "", "a;b|c&d"}},
      {R"(grep -e 'x'"'"'' 'multi
line')",
       {"grep", "-e", "x'", "multi\nline"}},
      {R"(a'b'"c"d)", {"abcd"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(split_command(row.line), row.words);
  }
  struct Bad {
    const char* line;
    const char* message;
  };
  // Messages are compared whole, not by substring.
  const Bad bad[] = {{"echo 'a", "No closing quotation"},
                     {"echo \"a", "No closing quotation"},
                     {"echo a\\", "No escaped character"}};
  for (const auto& row : bad) {
    SCOPED_TRACE(row.line);
    try {
      split_command(row.line);
      ADD_FAILURE() << "no error";
    } catch (const DockerError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

}  // namespace
}  // namespace qorin::engine
