/*
 * Table-driven checks of the template's eight built-in functions. Each Row holds a template, the
 * text bound to parameter x and the text expected back, and check_rows renders them one by one.
 * Further tests cover literal and pattern replacement, the errors a bad pattern or replacement
 * raises, the limit that stops a runaway pattern, and how the encoding functions treat bytes that
 * are not UTF-8.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/regex.h"
#include "template/template.h"

namespace qorin::tmpl {
namespace {

// name and tmpl only label a failing row in the trace; subject and expected are the data compared.
struct Row {
  const char* name;
  const char* tmpl;
  const char* subject;  // the parameter x
  const char* expected;
};

// Every row gets its own trace and parameters; ASSERT_TRUE returns from this helper, so a non-text
// result ends the table there instead of reading it as text.
void check_rows(const Row* begin, const Row* end) {
  for (const Row* r = begin; r != end; ++r) {
    SCOPED_TRACE(std::string(r->name) + ": " + r->tmpl);
    // pat holds a slash text, so that a row can pass a pattern through a parameter rather than
    // write it in the call.
    const Mapping params{{"x", r->subject}, {"pat", "/[0-9]+/"}};
    Value out = render(Value(r->tmpl), params);
    ASSERT_TRUE(out.is_text());
    EXPECT_EQ(out.as_text(), r->expected);
  }
}

// Membership and size are checked together: renaming a function, dropping one or adding a ninth
// all fail here.
TEST(BuiltinFunctions, AreTheEightNames) {
  for (std::string_view name : {"base64", "shell_quote", "json_escape", "url_encode", "trim",
                                "escape", "wrap", "replace"}) {
    EXPECT_NE(std::find(BUILTIN_FUNCTIONS.begin(), BUILTIN_FUNCTIONS.end(), name),
              BUILTIN_FUNCTIONS.end())
        << name;
  }
  EXPECT_EQ(BUILTIN_FUNCTIONS.size(), 8u);
}

TEST(BuiltinFunctions, TreatAMissingSubjectAsEmptyText) {
  // With nothing between the parentheses each function works on empty text, so shell_quote still
  // gives its empty quotes ''; arguments beyond those a function uses are dropped, base64(x, 1, 2)
  // encoding only x.
  const Row rows[] = {
      {"base64", "[{base64( )}]", "", "[]"},
      {"shell_quote", "[{shell_quote( )}]", "", "['']"},
      {"json_escape", "[{json_escape( )}]", "", "[]"},
      {"url_encode", "[{url_encode( )}]", "", "[]"},
      {"trim", "[{trim( )}]", "", "[]"},
      {"escape", "[{escape( )}]", "", "[]"},
      {"wrap", "[{wrap( )}]", "", "[]"},
      {"replace", "[{replace( )}]", "", "[]"},
      {"surplus arguments are ignored", "{base64(x, 1, 2)}", "abc", "YWJj"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST(Base64, EncodesUtf8BytesPadded) {
  // Worked numbers: "ab" is 2 bytes, so the last group gives three characters and one '='; é is
  // the two UTF-8 bytes C3 A9, giving "w6k="; the 70-digit text is 23 full groups and one byte, 96
  // characters ending "==", with no line break inserted; base64(12) encodes the text "12".
  const Row rows[] = {
      {"empty", "[{base64(x)}]", "", "[]"},
      {"three bytes", "{base64(x)}", "abc", "YWJj"},
      {"two bytes", "{base64(x)}", "ab", "YWI="},
      {"non-ascii", "{base64(x)}", "\u00e9", "w6k="},
      {"number argument", "{base64(12)}", "", "MTI="},
      {"long text on one line", "{base64(x)}",
       "0123456789012345678901234567890123456789012345678901234567890123456789",
       "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc"
       "4OQ=="},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST(ShellQuote, QuotesAllButSafeWords) {
  // The listed safe characters pass bare and anything else is put in single quotes; a single quote
  // inside is closed, written in double quotes and reopened, so it's becomes 'it'"'"'s'. A number
  // whose text form is all safe characters, such as 1.5, stays bare.
  const Row rows[] = {
      {"safe characters", "{shell_quote(x)}", "a-b_c.d/e:f=g%h+i,j@k", "a-b_c.d/e:f=g%h+i,j@k"},
      {"empty", "{shell_quote(x)}", "", "''"},
      {"space", "{shell_quote(x)}", "a b", "'a b'"},
      {"single quote", "{shell_quote(x)}", "it's", "'it'\"'\"'s'"},
      {"non-ascii", "{shell_quote(x)}", "\u00e9", "'\u00e9'"},
      {"tab", "{shell_quote(x)}", "a\tb", "'a\tb'"},
      {"line feed", "{shell_quote(x)}", "a\nb", "'a\nb'"},
      {"dollar", "{shell_quote(x)}", "$HOME", "'$HOME'"},
      {"float argument", "{shell_quote(1.5)}", "", "1.5"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST(JsonEscape, EscapesTheSevenCharactersOnly) {
  // Only backslash, double quote, line feed, carriage return, tab, backspace and form feed are
  // escaped; other control characters, DEL, U+2028 and U+2029 pass as they are, and no quotes are
  // added around the result.
  const Row rows[] = {
      {"backslash and quote", "{json_escape(x)}", "\\\"", "\\\\\\\""},
      {"line feed, carriage return, tab", "{json_escape(x)}", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"backspace and form feed", "{json_escape(x)}", "\b\f", "\\b\\f"},
      {"other characters stay", "{json_escape(x)}", "\x01/\x7f\u2028\u2029",
       "\x01/\x7f\u2028\u2029"},
      {"no quotes around", "{json_escape(x)}", "plain", "plain"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST(UrlEncode, PercentEncodesAllButUnreserved) {
  // Letters, digits and -._~ are kept; every other byte becomes %XX in upper-case hex of its UTF-8
  // form, so é gives %C3%A9 and a space is %20, never '+'.
  const Row rows[] = {
      {"unreserved", "{url_encode(x)}", "aZ09-._~", "aZ09-._~"},
      {"space is never plus", "{url_encode(x)}", "a b+c", "a%20b%2Bc"},
      {"slash", "{url_encode(x)}", "/", "%2F"},
      {"non-ascii", "{url_encode(x)}", "\u00e9", "%C3%A9"},
      {"empty", "[{url_encode(x)}]", "", "[]"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST(Trim, RemovesWhiteSpaceOrTheGivenCharacters) {
  // Without a set, trim removes Unicode white space such as U+3000, U+2029 and U+00A0 from both
  // ends; with a set it removes any of its characters instead, each non-ASCII character counting
  // as one member. Example: "abcba" with 'ab' leaves "c", and an empty set removes nothing.
  const Row rows[] = {
      {"white space", "[{trim(x)}]", " \t a b \t ", "[a b]"},
      {"unicode white space", "[{trim(x)}]", "\u3000\u001c a \u2029\u00a0", "[a]"},
      {"only spaces given", "[{trim(x, ' ')}]", "  \t a \t  ", "[\t a \t]"},
      {"a set of characters", "[{trim(x, 'ab')}]", "abcba", "[c]"},
      {"empty set removes nothing", "[{trim(x, '')}]", " x ", "[ x ]"},
      {"non-ascii members", "[{trim(x, '\u00e9')}]", "\u00e9\u00e9a\u00e9", "[a]"},
      {"everything removed", "[{trim(x, 'ab')}]", "abba", "[]"},
      {"number argument in text form", "{trim(1e3)}", "", "1000.0"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST(Escape, PrecedesGivenCharactersByTheEscape) {
  // escape(text, characters, escape) puts the escape, backslash by default, before each occurrence
  // of the given characters; no characters or an empty escape leave the text unchanged. "%%" is
  // inserted as written, showing no format expansion.
  const Row rows[] = {
      {"default backslash", "{escape(x, '.*')}", "a.b*", "a\\.b\\*"},
      {"given escape", "{escape(x, 'a', '%%')}", "banana", "b%%an%%an%%a"},
      {"empty escape", "{escape(x, 'a', '')}", "banana", "banana"},
      {"one argument", "{escape(x)}", "a.b", "a.b"},
      {"empty characters", "{escape(x, '')}", "a.b", "a.b"},
      {"non-ascii members", "{escape(x, '\u00e9')}", "caf\u00e9", "caf\\\u00e9"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST(Wrap, SurroundsGivenCharacters) {
  // wrap(text, characters, start, end) puts start before and end after each occurrence; a missing
  // end adds nothing after. A number given as the characters is read through its text form, so 1.5
  // wraps '1', '.' and '5' one by one.
  const Row rows[] = {
      {"start and end", "{wrap(x, 'ab', '[', ']')}", "cab", "c[a][b]"},
      {"start only", "{wrap(x, 'a', '<')}", "cab", "c<ab"},
      {"one argument", "{wrap(x)}", "cab", "cab"},
      {"number characters", "{wrap(x, 1.5, '<', '>')}", "1.5x", "<1><.><5>x"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST(Replace, ReplacesLiteralTexts) {
  // Without a replacement every occurrence is removed. An empty search inserts at each character
  // boundary, é counting as one character, so "ab" gets three insertions. Matches are taken left
  // to right without overlap, "aaa" giving "ba". '//' has nothing between its slashes and so stays
  // literal text.
  const Row rows[] = {
      {"one argument", "{replace(x)}", "abc", "abc"},
      {"empty search, no replacement", "{replace(x, '')}", "abc", "abc"},
      {"removes every occurrence", "{replace(x, 'a')}", "banana", "bnn"},
      {"empty search", "{replace(x, '', '-')}", "abc", "-a-b-c-"},
      {"empty search over characters", "{replace(x, '', '-')}", "\u00e9\u00e9", "-\u00e9-\u00e9-"},
      {"number search", "{replace(x, 5, 6)}", "1525", "1626"},
      {"no overlap", "{replace(x, 'aa', 'b')}", "aaa", "ba"},
      {"too short for a pattern", "{replace(x, '//', 'y')}", "a//b", "ayb"},
      {"replacement taken literally", "{replace(x, 'a', '\\\\1')}", "a", "\\1"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST(Replace, ReadsSlashTextsAsPatterns) {
  const Row rows[] = {
      {"slash literal", "{replace(x, /[0-9]+/, '#')}", "a12b3", "a#b#"},
      {"quoted pattern", "{replace(x, '/a/', 'y')}", "banana", "bynyny"},
      {"pattern from a parameter", "{replace(x, pat, '#')}", "a12b3", "a#b#"},
      {"pattern from a nested call", "{replace(x, trim(' /a/ '), 'y')}", "banana", "bynyny"},
      {"slashes kept inside", "{replace(x, '/a/b/', 'y')}", "a/b", "y"},
      {"a slash after a slash literal takes the rest", "{replace(x, /a/b/, 'y')}", "a/b", "a/b"},
      {"empty matches", "{replace(x, /x*/, '-')}", "abxd", "-a-b--d-"},
      {"letter case counts", "{replace(x, /a/, 'y')}", "aA", "yA"},
      {"groups swapped", "{replace(x, /(\\w+)=(\\w+)/, '\\2=\\1')}", "a=b", "b=a"},
      {"group that took no part", "{replace(x, /(a)|b/, '[\\1]')}", "ab", "[a][]"},
      {"doubled backslash group", "{replace(x, /(a)/, '\\\\1')}", "a", "a"},
      {"four backslashes insert one", "{replace(x, /a/, '\\\\\\\\')}", "a", "\\"},
      {"named group", "{replace(x, /(?P<n>a)/, '<\\g<n>>')}", "ba", "b<a>"},
      {"dollar before final line feed", "{replace(x, /b$/, 'y')}", "ab\n", "ay\n"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

// A list's text form "[1]" is searched as literal text, not read as a character class, so "a[1]b"
// becomes "ayb".
TEST(Replace, NeverReadsOtherValuesAsPatterns) {
  const Mapping params{{"x", "a[1]b"}, {"list", List{1}}};
  EXPECT_EQ(render(Value("{replace(x, list, 'y')}"), params), Value("ayb"));
}

TEST(Replace, FailsOnBadPatternsAndTemplates) {
  const Mapping params{{"x", "abc"}};
  // Each fails in the pattern or in the replacement: an unbalanced group, unknown escape \q, a
  // lone trailing backslash, missing group 2, unknown group name, the octal escape \400. The last
  // one never matches, yet \q still fails, so the replacement is checked even without a match.
  for (const char* tmpl : {"{replace(x, /(/, y)}", "{replace(x, '/a(/', y)}",
                           "{replace(x, /a/, '\\q')}", "{replace(x, /a/, '\\')}",
                           "{replace(x, /(a)/, '\\g<2>')}", "{replace(x, /a/, '\\g<nope>')}",
                           "{replace(x, /a/, '\\400')}", "{replace(x, /z/, '\\q')}"}) {
    SCOPED_TRACE(tmpl);
    EXPECT_THROW(render(Value(tmpl), params), RegexError);
  }
}

TEST(Replace, StopsRunawayPatternsWithALimitError) {
  const Mapping params{{"x", std::string(40, 'a') + "!"}};
  // (a+)+$ against 40 a's followed by '!' can split the a's in exponentially many ways before
  // failing; the regex engine's limit must end this with RegexLimitError rather than let it run.
  EXPECT_THROW(render(Value("{replace(x, /(a+)+$/, 'y')}"), params), RegexLimitError);
}

TEST(Encoders, RefuseTextThatIsNotUtf8) {
  // base64 and url_encode decode UTF-8 first: the byte 0xFF and ED A0 80, the three-byte form of
  // the surrogate U+D800, are refused with RenderError.
  const Mapping params{{"x", "a\xff"}, {"s", "\xed\xa0\x80"}};
  EXPECT_THROW(render(Value("{base64(x)}"), params), RenderError);
  EXPECT_THROW(render(Value("{url_encode(s)}"), params), RenderError);
  // The functions that edit text keep ill-formed bytes as they are.
  EXPECT_EQ(render(Value("{wrap(x, 'a', '<', '>')}"), params), Value("<a>\xff"));
  EXPECT_EQ(render(Value("{trim(x, 'a')}"), params), Value("\xff"));
  EXPECT_EQ(render(Value("{json_escape(x)}"), params), Value("a\xff"));
  // An empty search steps over the ill-formed byte as one unit, inserting before and after it.
  EXPECT_EQ(render(Value("{replace(x, '', '-')}"), params), Value("-a-\xff-"));
}

}  // namespace
}  // namespace qorin::tmpl
