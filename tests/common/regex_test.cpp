#include "common/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/regex_budget.h"
#include "common/unicode.h"

namespace qorin {
namespace {

std::vector<std::pair<size_t, size_t>> spans(const std::vector<RegexMatch>& ms) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const RegexMatch& m : ms) out.emplace_back(m.start(), m.end());
  return out;
}

// Processor time of the calling thread since it was made: what a call's
// time budget counts, so tests of the budget bound it from both sides.
// Wall-clock time tells nothing here: a busy machine stretches it as much
// as it likes, and a call that the budget failed to stop never returns,
// which CTest's time limit reports.
class Stopwatch {
 public:
  double cpu_seconds() const { return now() - start_; }

 private:
  static double now() { return static_cast<double>(regex_detail::thread_cpu_ns()) / 1e9; }
  double start_ = now();
};

// A call that runs away, for expect_stopped_by_the_budget.
struct RunawayCall {
  const char* what;
  std::function<void()> call;
};

// Each call is stopped by the time budget, and only once its thread has
// spent about a second of processor time on it: not before, not much later.
template <size_t N>
void expect_stopped_by_the_budget(const RunawayCall (&calls)[N]) {
  for (const RunawayCall& r : calls) {
    SCOPED_TRACE(r.what);
    const Stopwatch watch;
    try {
      r.call();
      ADD_FAILURE() << "no error";
    } catch (const RegexLimitError& e) {
      EXPECT_STREQ(e.what(), "match time limit exceeded");
    }
    EXPECT_GE(watch.cpu_seconds(), 0.9);
    EXPECT_LT(watch.cpu_seconds(), 1.5);
  }
}

// The process's peak resident memory, in KiB, after resetting it to the
// current figure; nullopt where the kernel does not let us reset it.
std::optional<long> reset_peak_kib() {
  std::ofstream clear("/proc/self/clear_refs");
  if (!(clear << "5" << std::flush)) return std::nullopt;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}
std::optional<long> peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

TEST(Regex, FullMatchCoversTheWholeSubject) {
  struct Row {
    const char* pattern;
    std::string subject;
    bool matches;
  };
  const Row rows[] = {
      {"a|ab", "ab", true},  // alternatives are retried until one spans everything
      {"ab|a", "ab", true},
      {"a", "ab", false},
      {"^\\d+$", "123", true},
      {"^\\d+$", "5\n", false},        // "$" before a final LF is still not the end of the text
      {"\\d+", "\u0663\u0664", true},  // Arabic-Indic digits are decimal digits
      {"\\w+", "\u00e9t\u00e9", true},
      {".", "\n", false},
      {"[a-z]+\\Z", "abc", true},
      {"[a-z]+\\Z", "abc\n", false},
      {"x{,2}", "xx", true},
      {"x{,2}", "xxx", false},
      {"\\u00e9", "\u00e9", true},
      {"[\\u0061-\\u0063]+", "abc", true},
      {"\\U0001F600", "\U0001F600", true},
      {"[{,2}]+", "{,2}", true},  // literal inside a set
      {"\\\\Z", "\\Z", true},     // an escaped backslash followed by Z
      {"\\Q\\Z\\E", "\\Z", true},
      {"[[:alpha:]{,]+", "ab{,", true},
      {"[]a]+", "]a", true},
      {"", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " / " + r.subject);
    EXPECT_EQ(Regex::compile(r.pattern)->full_match(r.subject).has_value(), r.matches);
  }
}

TEST(Regex, DollarMatchesBeforeAFinalLineFeedInSearch) {
  auto re = Regex::compile("\\d+$");
  auto m = re->search("ab 42\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->end(), 5u);
  EXPECT_FALSE(re->search("42\nx"));
}

TEST(Regex, DotAllLetsTheDotMatchALineFeed) {
  EXPECT_TRUE(Regex::compile("a.b", RegexFlags::DotAll)->full_match("a\nb"));
  EXPECT_FALSE(Regex::compile("a.b")->full_match("a\nb"));
}

TEST(Regex, MatchIsAnchoredAtThePosition) {
  auto re = Regex::compile("b+");
  EXPECT_FALSE(re->match("abb"));
  auto m = re->match("abb", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end(), 3u);
  EXPECT_FALSE(re->match("abb", 4));  // beyond the end
}

TEST(Regex, SearchStartsAtThePositionAndReportsGroups) {
  auto re = Regex::compile("(?<key>\\w+)=(\\w+)?");
  const std::string s = "x a= b=c";
  auto m = re->search(s, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(s, 0), "a=");
  EXPECT_EQ(m->group(s, 1), "a");
  EXPECT_FALSE(m->group(s, 2));  // took no part
  EXPECT_FALSE(m->group(s, 3));  // no such group
  m = re->search(s, 4);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(s, 2), "c");
  EXPECT_EQ(re->group_count(), 2u);
  EXPECT_EQ(re->group_index("key"), 1u);
  EXPECT_FALSE(re->group_index("nope"));
}

TEST(Regex, FindAllAllowsAnEmptyMatchRightAfterANonEmptyOne) {
  using Spans = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(spans(Regex::compile("x*")->find_all("abxd")),
            (Spans{{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}));
  EXPECT_EQ(spans(Regex::compile("a|")->find_all("aab")), (Spans{{0, 1}, {1, 2}, {2, 2}, {3, 3}}));
  EXPECT_EQ(spans(Regex::compile("")->find_all("\u00e9")), (Spans{{0, 0}, {2, 2}}));
  EXPECT_TRUE(Regex::compile("z")->find_all("abc").empty());
}

TEST(Regex, SubjectsThatAreNotUtf8MatchNothing) {
  const std::string bad = "ab\xff";
  auto re = Regex::compile(".*");
  EXPECT_FALSE(re->full_match(bad));
  EXPECT_FALSE(re->search(bad));
  EXPECT_TRUE(re->find_all(bad).empty());
  EXPECT_EQ(re->substitute("x", bad), bad);
  EXPECT_FALSE(Regex::compile("b")->search("\xc3\xa9", 1));  // inside a character
}

TEST(Regex, SubstituteExpandsTheTemplate) {
  struct Row {
    const char* pattern;
    const char* repl;
    const char* subject;
    const char* expected;
  };
  const Row rows[] = {
      {"x*", "-", "abxd", "-a-b--d-"},
      {"(\\w+)=(\\w+)", "\\2=\\1", "a=b", "b=a"},
      {"(a)|b", "[\\1]", "ab", "[a][]"},
      {"b+", "<\\g<0>>", "abbc", "a<bb>c"},
      {"(?<word>[a-z]+)", "\\g<word>!", "hi 1", "hi! 1"},
      {"(a)", "\\g<1>\\g<01>", "a", "aa"},
      {"a", "\\141", "a", "a"},
      {"a", "\\101\\060", "a", "A0"},
      {"a", "\\377", "a", "\u00ff"},
      {"a", "\\a\\b\\f\\n\\r\\t\\v", "a", "\a\b\f\n\r\t\v"},
      {"a", "\\\\", "a", "\\"},
      {"a", "\\-\\.\\ \\\u00e9", "a", "\\-\\.\\ \\\u00e9"},
      {"a", "x", "bcd", "bcd"},
      {"", "-", "", "-"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " / " + r.repl);
    EXPECT_EQ(Regex::compile(r.pattern)->substitute(r.repl, r.subject), r.expected);
  }
  EXPECT_EQ(Regex::compile("a")->substitute("\\0", "bab"), std::string("b\0b", 3));
  EXPECT_EQ(Regex::compile("a")->substitute("\\07", "a"), "\a");
}

TEST(Regex, TwoDigitReferenceNamesGroupEighteen) {
  std::string pattern;
  for (int i = 0; i < 18; ++i) pattern += "(" + std::string(1, static_cast<char>('a' + i)) + ")";
  EXPECT_EQ(Regex::compile(pattern)->substitute("\\18", "abcdefghijklmnopqr"), "r");
  // With fewer groups, \18 is still one reference and fails.
  EXPECT_THROW(Regex::compile("(a)")->substitute("\\18", "a"), RegexError);
}

TEST(Regex, WhiteSpaceClassCoversTheInformationSeparators) {
  // U+001C..U+001F are white space in the dialect, as in trimming.
  const std::string fs = "\x1c";
  EXPECT_TRUE(Regex::compile("\\s")->full_match(fs));
  EXPECT_TRUE(Regex::compile("[\\s]+")->full_match(" \t\x1f" + fs));
  EXPECT_FALSE(Regex::compile("\\S")->full_match(fs));
  EXPECT_TRUE(Regex::compile("\\S+")->full_match("a\u00e9"));
  EXPECT_FALSE(Regex::compile("\\s")->full_match("\u200b"));  // zero width space is not white space
  EXPECT_EQ(Regex::compile("\\s+")->substitute("_", "a\x1e\u3000b"), "a_b");
  // An escaped backslash before s is a literal backslash and an s.
  EXPECT_TRUE(Regex::compile("\\\\s")->full_match("\\s"));
}

// Patterns where the engine's start-of-match optimisations used to miss the
// match (with and without compiled matching).
TEST(Regex, MatchesTheStartOptimisationMissed) {
  struct Row {
    const char* pattern;
    const char* subject;
    bool full;
    std::pair<size_t, size_t> found;
    const char* replaced;
  };
  const Row rows[] = {
      {"(?=a)b*a", "xa", false, {1, 2}, "x[a]"},
      {"(?=a)b*a", "a", true, {0, 1}, "[a]"},
      {"(a|)a*\\w", "a!", false, {0, 1}, "[a]!"},
      {"(a|)a*\\w", "a", true, {0, 1}, "[a]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " / " + r.subject);
    auto re = Regex::compile(r.pattern);
    EXPECT_EQ(re->full_match(r.subject).has_value(), r.full);
    auto m = re->search(r.subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::make_pair(m->start(), m->end()), r.found);
    EXPECT_EQ(re->substitute("[\\g<0>]", r.subject), r.replaced);
  }
}

// \s is exactly the dialect's white space, in and out of sets, and \S
// exactly the rest.
TEST(Regex, WhiteSpaceClassIsExactlyTheDialectsSet) {
  struct Row {
    const char* pattern;
    bool white;  // matches white space (else: everything else)
  };
  const Row rows[] = {
      {"\\s", true},     {"\\S", false},   {"[\\s]", true},    {"[\\S]", false},
      {"[^\\s]", false}, {"[^\\S]", true}, {"[\\S\\s]", true}, {"(?i)[\\s]", true},
  };
  for (const Row& r : rows) {
    auto re = Regex::compile(r.pattern);
    for (char32_t c = 0; c <= 0x10FFFF; c += c < 0x3100 ? 1 : 251) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      std::string s;
      append_utf8(s, c);
      const bool expected = std::string_view(r.pattern) == "[\\S\\s]" ? true
                            : r.white                                 ? is_white_space(c)
                                                                      : !is_white_space(c);
      if (re->full_match(s).has_value() != expected) {
        ADD_FAILURE() << r.pattern << " at U+" << std::hex << static_cast<unsigned>(c);
        break;
      }
    }
  }
  // \S beside other members, and \s before a "-".
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {"[a\\S]", "b", true},    {"[a\\S]", " ", false},    {"[ \\S]", " ", true},
      {"[^a\\S]", " ", true},   {"[^ \\S]", " ", false},   {"[^ \\S]", "\t", true},
      {"[^a\\S]", "a", false},  {"[\\S^]+", "^x", true},   {"[\\s-]+", "-\x1c", true},
      {"[-\\S]", " ", false},   {"[]\\S]", "]", true},     {"\\s", "\u180e", false},
      {"[\\S]", "\x1c", false}, {"\\S+", "a\u180e", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.subject);
    EXPECT_EQ(Regex::compile(c.pattern)->full_match(c.subject).has_value(), c.matches);
  }
}

// The spellings that the dialect reads otherwise than the engine would.
TEST(Regex, DialectDetails) {
  struct Row {
    const char* pattern;
    std::string subject;
    bool matches;
  };
  const Row rows[] = {
      {"\\v", "\v", true},  // the vertical tab alone
      {"\\v", "\n", false},
      {"\\v", "\u2028", false},
      {"[\\v]", "\v", true},
      {"[\\v]", "\f", false},
      {"[\\v-\\r]+", "\v\f\r", true},  // a range from the vertical tab
      {"a{,}", "aaa", true},
      {"a{,}", "", true},
      {"a{,}", "a{,}", false},
      {"x(?#[)\\s", "x ", true},  // a "[" in a comment opens no set
      {"(?#\\)\\s", " ", true},   // a backslash in a comment escapes nothing
      {"(?x) a # [ comment\n \\s", "a ", true},
      {"(?x: a # [ \n) \\s", "a ", false},  // the option ends with its group
      {"(?x: a # [ \n) \\s", "a  ", true},
      {"(?x)(?-x) # [\\s]", " # \t", true},
      {"(?x)(?^) #", " #", true},
      {"[\\-\\s]+", "- ", true},
      {"\\c[\\s", "\x1b ", true},  // \c takes the "[" as its character
      {"[\\c]\\s]+", "\x1d\x1c", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " / " + r.subject);
    EXPECT_EQ(Regex::compile(r.pattern)->full_match(r.subject).has_value(), r.matches);
  }
}

TEST(Regex, SubstituteStopsOnceTheResultOutgrowsItsCap) {
  auto re = Regex::compile("x*");
  // "abc" with "--" gives "--a--b--c--" (11 bytes).
  EXPECT_EQ(re->substitute("--", "abc", 11), "--a--b--c--");
  EXPECT_THROW(re->substitute("--", "abc", 10), RegexLimitError);
  // A pattern matching at every position of a large subject is consumed
  // match by match and stopped early, not collected first.
  const std::string big(4 << 20, 'a');
  EXPECT_THROW(re->substitute(big, big, 64 << 20), RegexLimitError);
}

// One match whose template repeats a long group must stop at the cap, not
// build the whole expansion first.
TEST(Regex, SubstituteChecksTheCapBeforeEveryAppend) {
  std::string repl;
  for (int i = 0; i < 256; ++i) repl += "\\g<0>";
  const std::string subject(1 << 20, 'a');
  auto re = Regex::compile("a+");
  const std::optional<long> before = reset_peak_kib();
  EXPECT_THROW(re->substitute(repl, subject, 16 << 20), RegexLimitError);
  const std::optional<long> after = peak_kib();
  if (!before || !after) GTEST_SKIP() << "peak memory not measurable here";
  EXPECT_LT(*after - *before, 100 * 1024) << "KiB beyond the peak before the call";
}

TEST(Regex, BadTemplatesAndPatternsFailWithClearTexts) {
  struct Row {
    const char* pattern;
    const char* repl;
    const char* subject;
    const char* message;
  };
  const Row rows[] = {
      {"a", "\\q", "a", "bad escape \\q at position 0"},
      {"a", "x\\", "a", "bad escape (end of pattern) at position 1"},
      {"(a)", "\\2", "a", "invalid group reference 2 at position 1"},
      {"(a)", "\u00e9\\2", "a", "invalid group reference 2 at position 2"},
      {"a", "\\400", "a", "octal escape value \\400 outside of range 0-0o377 at position 0"},
      {"(?<a>x)", "\\g<x>", "x", "unknown group name 'x'"},
      {"a", "\\g<ab", "a", "missing >, unterminated name at position 3"},
      {"a", "\\g<a b>", "a", "bad character in group name 'a b' at position 3"},
      {"a", "\\g<>", "a", "missing group name at position 3"},
      {"a", "\\gx", "a", "missing < at position 2"},
      {"(a)", "\\g<2>", "a", "invalid group reference 2 at position 3"},
      {"(a)", "\\g<99999999999999999999999>", "a",
       "invalid group reference 99999999999999999999999 at position 3"},
      {"a", "\\q", "no match here", "bad escape \\q at position 0"},  // checked before matching
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " / " + r.repl);
    auto re = Regex::compile(r.pattern);
    try {
      re->substitute(r.repl, r.subject);
      ADD_FAILURE() << "no error";
    } catch (const RegexError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

TEST(Regex, RefusedPatternsCarryTheEnginesMessage) {
  struct Row {
    const char* pattern;
    const char* message;
  };
  const Row rows[] = {
      {"(", "missing closing parenthesis at offset 1"},
      {"a{2,1}", "numbers out of order in {} quantifier at offset 5"},
      {"\\uZZZZ", "PCRE2 does not support \\F, \\L, \\l, \\N{name}, \\U, or \\u at offset 2"},
      // A class escape cannot end a range.
      {"[\\s-z]", "invalid range in character class at offset 3"},
      {"[a-\\S]", "invalid range in character class at offset 5"},
      {"[\\x00-\\s]", "invalid range in character class at offset 8"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    try {
      Regex::compile(r.pattern);
      ADD_FAILURE() << "no error";
    } catch (const RegexError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
  EXPECT_THROW(Regex::compile("\xff"), RegexError);  // a pattern that is not UTF-8
}

TEST(Regex, CatastrophicBacktrackingEndsWithTheLimitFailureQuickly) {
  const std::string subject = std::string(40, 'a') + "b";
  const Stopwatch watch;
  EXPECT_THROW(Regex::compile("(a+)+$")->full_match(subject), RegexLimitError);
  EXPECT_THROW(Regex::compile("(a+)+$")->search(subject), RegexLimitError);
  EXPECT_THROW(Regex::compile("(a|aa)+$")->substitute("x", subject), RegexLimitError);
  EXPECT_LT(watch.cpu_seconds(), 1.0);
}

// Each start position stays under the per-attempt limit, but there are many
// of them: the search as a whole must still end.
TEST(Regex, SearchWhoseEveryStartIsCostlyEndsWithinTheTimeLimit) {
  const std::string subject(300 * 1024, 'a');
  const Stopwatch watch;
  EXPECT_THROW(Regex::compile("(a|b)+\\d")->search(subject), RegexLimitError);
  EXPECT_THROW(Regex::compile("(a|b)+\\d")->substitute("x", subject), RegexLimitError);
  EXPECT_LT(watch.cpu_seconds(), 4.0);
  // Searches that find nothing the ordinary way do not come near the limit.
  EXPECT_FALSE(Regex::compile("[@#]\\w+")->search(subject));
  EXPECT_FALSE(Regex::compile("(?<=b)a")->search(subject));
}

// The budget holds within each call of the engine, not only between calls:
// work inside lookarounds, a single attempt that never backtracks, and a
// walk whose every step finds a match all stop on time, and none before its
// thread has used its second.
TEST(Regex, EveryCallEndsWithinItsTimeBudget) {
  const std::string words(200 * 1000, 'a'), text(1 << 20, 'a');
  auto lookahead = Regex::compile("(?=(\\w+))\\w");     // a match at every position
  auto rescans = Regex::compile("(?:(?=\\w*$)\\w)+!");  // quadratic in one attempt
  auto alternates = Regex::compile("(?:(?=[^!]*!)|\\w)+");
  const RunawayCall rows[] = {
      {"find_all", [&] { lookahead->find_all(words); }},
      {"substitute", [&] { lookahead->substitute("x", words); }},
      {"search", [&] { (void)rescans->search(text); }},
      {"match", [&] { (void)rescans->match(text); }},
      {"full_match", [&] { (void)rescans->full_match(text); }},
      {"full_match, empty alternative", [&] { (void)alternates->full_match(text); }},
  };
  expect_stopped_by_the_budget(rows);
}

// The test's thread as a machine busy with other work treats it: between
// any two looks at the wall clock that the budget takes, the thread waited
// for a core twice as long as the whole budget.
class RegexOnAThreadKeptWaiting : public ::testing::Test {
 protected:
  void SetUp() override { regex_detail::set_budget_wall_clock(jumping_clock); }
  void TearDown() override { regex_detail::set_budget_wall_clock(nullptr); }

 private:
  static int64_t jumping_clock() {
    thread_local int64_t now_ns = 0;
    return now_ns += 2'000'000'000;
  }
};

TEST_F(RegexOnAThreadKeptWaiting, ValuesStillMatch) {
  const std::string large(64 * 1024, 'x');
  std::string words;
  size_t count = 0;
  for (; words.size() < 64 * 1024; ++count) words += "build-" + std::to_string(count) + " ";
  auto any = Regex::compile("(?s).*");
  auto numbered = Regex::compile("(\\w+)-(\\d+)");
  struct Row {
    const char* what;
    std::function<bool()> answers_right;
  };
  const Row rows[] = {
      {"full_match, short", [&] { return any->full_match("p5-134").has_value(); }},
      {"full_match, 64 KiB", [&] { return any->full_match(large).has_value(); }},
      {"full_match, a group per character",
       [&] { return Regex::compile("(\\w)+")->full_match(large).has_value(); }},
      {"match",
       [&] {
         const auto m = numbered->match("p5-134");
         return m && m->end() == 6;
       }},
      {"search",
       [&] {
         const auto m = numbered->search("x: p5-134", 1);
         return m && m->start() == 3;
       }},
      {"find_all", [&] { return numbered->find_all(words).size() == count; }},
      {"substitute", [&] { return numbered->substitute("\\2", "p5-134 q-7") == "134 7"; }},
      {"substitute, 64 KiB",
       [&] {
         return Regex::compile("x")->substitute("y", large) == std::string(large.size(), 'y');
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    try {
      EXPECT_TRUE(r.answers_right());
    } catch (const RegexLimitError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Waiting moves the deadline on but never lets a runaway go: it stops after
// a second of its own thread's processor time, no sooner and not much later.
TEST_F(RegexOnAThreadKeptWaiting, RunawaysStopAfterASecondOfTheirOwnWork) {
  const std::string words(200 * 1000, 'a'), text(1 << 20, 'a');
  auto rescans = Regex::compile("(?:(?=\\w*$)\\w)+!");
  auto lookahead = Regex::compile("(?=(\\w+))\\w");
  const RunawayCall rows[] = {
      {"full_match, one long attempt", [&] { (void)rescans->full_match(text); }},
      {"substitute, a match at every position", [&] { lookahead->substitute("x", words); }},
  };
  expect_stopped_by_the_budget(rows);
}

// A list of alternatives too long to carry a callout before every item
// still compiles, with the budget checked at each start position.
TEST(Regex, LongListsOfAlternativesCompileAndKeepTheBudget) {
  std::string words;
  for (int i = 0; i < 3000; ++i)
    words += (i != 0 ? "|" : "") + std::string("item") + std::to_string(i);
  auto list = Regex::compile("(*LIMIT_DEPTH=100000)^(?:" + words + ")$");
  EXPECT_TRUE(list->full_match("item2999"));
  EXPECT_FALSE(list->full_match("item3000"));
  EXPECT_EQ(Regex::compile("(?:" + words + ")")->substitute("<\\g<0>>", "item7 x"), "<item7> x");
  auto unmatched = Regex::compile("(?:" + words + ")!");
  const std::string subject(4 << 20, 'i');
  const Stopwatch watch;
  EXPECT_THROW(unmatched->search(subject), RegexLimitError);
  EXPECT_LT(watch.cpu_seconds(), 1.5);
}

// Far from every limit, also the time budget: each call takes a small part
// of its second. Under the address sanitizer each call is several times
// slower, and one may use its whole second of processor time (more so where
// other work on the machine slows every step): there the test stops with a
// skip that says so (the release build checks the time).
TEST(Regex, OrdinaryValidatorsWorkOnLargeSubjects) {
  const std::string word(300 * 1024, 'a');
  auto full_match = [&word](const char* pattern) {
    return Regex::compile(pattern)->full_match(word);
  };
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "key" + std::to_string(i) + "=value\n";
  try {
    EXPECT_TRUE(full_match("^[\\w.-]+$"));
    EXPECT_TRUE(full_match("(?:a|b)*"));
    EXPECT_TRUE(full_match("(\\w)+"));
    EXPECT_TRUE(full_match("^.*$"));
    EXPECT_EQ(Regex::compile("a")->find_all(word).size(), word.size());
    EXPECT_EQ(Regex::compile("(\\w+)=(\\w+)")->find_all(lines).size(), 20000u);
  } catch (const RegexLimitError& e) {
#if defined(__SANITIZE_ADDRESS__)
    if (std::string_view(e.what()) == "match time limit exceeded") {
      GTEST_SKIP() << "a call used its whole second under the sanitizer";
    }
#endif
    throw;
  }
}

TEST(Regex, CompileReturnsTheCachedInstance) {
  EXPECT_EQ(Regex::compile("cached+"), Regex::compile("cached+"));
  EXPECT_NE(Regex::compile("cached+"), Regex::compile("cached+", RegexFlags::DotAll));
  EXPECT_EQ(Regex::compile("cached+")->pattern(), "cached+");
}

TEST(Regex, CacheIsBoundedByBytesAndSkipsVeryLongPatterns) {
  // Comment-only patterns: large text, tiny code. A very long one is
  // compiled for each caller and never kept.
  const std::string huge = "(?#" + std::string(1 << 20, 'x') + ")";
  auto first = Regex::compile(huge);
  EXPECT_NE(Regex::compile(huge), first);
  EXPECT_EQ(first->pattern(), huge);
  EXPECT_TRUE(first->full_match(""));

  // Patterns just short enough to be kept: far fewer than the cache's count
  // bound fill its bytes, and the least recently used go first.
  auto keep = Regex::compile("kept (?#" + std::string(60 << 10, 'k') + ")");
  const std::string oldest_text = "(?#" + std::string(60 << 10, 'o') + ")";
  auto oldest = Regex::compile(oldest_text);
  EXPECT_EQ(Regex::compile(oldest_text), oldest);
  for (int i = 0; i < 600; ++i) {
    Regex::compile(std::to_string(i) + "(?#" + std::string(60 << 10, 'f') + ")");
    EXPECT_EQ(Regex::compile(keep->pattern()), keep);  // used all along
  }
  EXPECT_NE(Regex::compile(oldest_text), oldest);
}

TEST(Regex, ThreadsCompileAndMatchConcurrently) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < ROUNDS; ++i) {
        // Shared patterns race through the cache; own patterns fill it.
        auto shared = Regex::compile("^(\\w+)-(\\d+)$");
        auto own = Regex::compile("t" + std::to_string(t) + "_" + std::to_string(i) + "(x*)");
        const std::string s = "name-" + std::to_string(i);
        auto m = shared->full_match(s);
        if (!m || m->group(s, 2) != std::to_string(i)) ++failures;
        if (shared->substitute("\\2:\\1", s) != std::to_string(i) + ":name") ++failures;
        if (own->find_all("t" + std::to_string(t) + "_" + std::to_string(i) + "xx").size() != 1) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qorin
