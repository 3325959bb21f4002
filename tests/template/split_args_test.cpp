/*
 * Table test for _split_args, which cuts a text at commas lying outside quotes, /…/ spans and
 * parentheses, trims blanks around each piece and drops empty pieces. An unclosed quote or slash
 * keeps the rest of the text as one piece.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "template/detail.h"

namespace qorin::tmpl::detail {
namespace {

// In these rows an unmatched ')' keeps later commas from cutting until a '(' balances it, and a
// quote inside a word, as in it's, still opens a quoted span.
TEST(SplitArgs, CutsAtCommasOutsideQuotesSlashesAndParentheses) {
  struct Row {
    const char* in;
    std::vector<std::string_view> out;
  } rows[] = {
      {"a, b ,c", {"a", "b", "c"}},
      {"a,,b", {"a", "b"}},
      {"a, b,", {"a", "b"}},
      {",a", {"a"}},
      {" \t ", {}},
      {"'a,b', \"c,d\"", {"'a,b'", "\"c,d\""}},
      {R"('a\',b', c)", {R"('a\',b')", "c"}},
      {"it's, x", {"it's, x"}},
      {"p, /a,b/, -", {"p", "/a,b/", "-"}},
      {R"(/a\/,b/, c)", {R"(/a\/,b/)", "c"}},
      {"x, /a, b, c", {"x", "/a, b, c"}},
      {"/'a/, 'b'", {"/'a/", "'b'"}},
      {"f(a, b), c", {"f(a, b)", "c"}},
      {"f(x/y, z), w", {"f(x/y, z)", "w"}},
      {"a), b", {"a), b"}},
      {"a)(b, c", {"a)(b", "c"}},
      {"'unclosed, x", {"'unclosed, x"}},
      {"'ends with backslash\\", {"'ends with backslash\\"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(_split_args(r.in), r.out);
  }
}

}  // namespace
}  // namespace qorin::tmpl::detail
