// Regular expressions in the one dialect that alias authors write for
// parameter validators and replace() patterns: PCRE2 with UTF and Unicode
// properties (\d matches every decimal digit), newline LF, "$" at the end or
// before a final line feed, "." not matching a line feed unless DotAll.
// A few spellings that the engine reads otherwise are translated before
// compiling: \Z becomes \z, {,n} and {,} become {0,n} and {0,}, \uXXXX and
// \UXXXXXXXX become \x{...}, \v is the vertical tab alone (not a class), and
// \s and \S, in and out of sets, are exactly the white space of unicode.h
// (the engine's own \s lacks U+001C..U+001F and has U+180E) and the rest.
// Comments, (?#...) and under the "x" option "#" to the end of the line,
// are left as written.
//
//   auto re = Regex::compile("^[a-z]+$");          // throws RegexError
//   if (re->full_match(value)) ...                  // throws RegexLimitError
//   std::string out = re->substitute("\\1-", text); // throws RegexError
//
// Limits. Every call (full_match, match, search, find_all, substitute) is
// stopped once its thread has spent about a second of processor time on it,
// whatever the pattern and subject: find_all and substitute share that
// second across all their matches. Time the thread spends waiting for a
// core does not count, so on a busy machine a call may last longer than a
// second, but it never fails for that. The engine makes a callout before
// each item of the pattern (the items inside lookarounds too), and the
// callout reads a coarse clock (every so many callouts, fewer on long
// subjects, so that no more than a few milliseconds of work pass
// unchecked). Only when that clock shows as much time gone as the budget
// has left does it read the thread's processor time (which never grows
// faster), and once that has reached the second the match is abandoned:
// RegexLimitError "match time limit exceeded". A pattern whose code with
// all those callouts would pass the engine's 64 KiB limit on compiled code,
// such as a list of over a thousand alternatives, has one callout at its
// start instead: its budget is checked at each start position and between
// matches, not within one attempt. Besides, one start position stops after
// 1,000,000 backtracking steps, so a pattern that backtracks
// catastrophically fails within milliseconds ("match limit exceeded").
//
// Memory: compiled matching keeps its backtracking on a stack of 1 MiB per
// thread, and a deeper match runs once more on a stack of up to 32 MiB made
// for that call alone ((\w)+ fits over some 800,000 characters; deeper
// fails with "matching depth limit exceeded"); a pattern that could not be
// compiled to machine code runs in the interpreter under a 32 MiB heap
// limit. Ordinary validators on subjects of a few hundred KB stay far below
// these bounds.
//
// The engine's start-of-match optimisations are off (they miss matches in
// PCRE2 10.42): an unanchored search tries every start position, so a
// search for a literal that the subject lacks ("\w+@\w+") costs time
// quadratic in the length of a run of word characters.
//
// Subjects are UTF-8. A subject that is not valid UTF-8 matches nothing (all
// of full_match, match and search give nullopt, find_all nothing, and
// substitute returns the subject unchanged), and so does a `pos` beyond the
// end of the subject or inside a character.
//
// Thread contract: a compiled Regex is immutable and may be used by any
// number of threads at once. compile() keeps a thread-safe cache of about
// 32 MiB (pattern texts and compiled code), dropping the least recently used
// patterns first; a pattern longer than 64 KiB is compiled afresh for each
// caller and never kept.
//
// Exceptions: this header's functions throw RegexError (a pattern the engine
// refuses, a bad substitution template; what() is the engine's or the
// template reader's description) and RegexLimitError, whose what() is one of
// "match limit exceeded", "matching depth limit exceeded", "heap limit
// exceeded", "match time limit exceeded", "substitution result too long".
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorin {

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RegexLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class RegexFlags : unsigned {
  None = 0,
  DotAll = 1,  // "." matches a line feed too
};

// One match: byte offsets into the subject. groups[0] is the whole match;
// a group that took no part is nullopt.
struct RegexMatch {
  std::vector<std::optional<std::pair<size_t, size_t>>> groups;

  size_t start() const { return groups[0]->first; }
  size_t end() const { return groups[0]->second; }
  // The text of group i, or nullopt when it took no part (or i is out of range).
  std::optional<std::string_view> group(std::string_view subject, size_t i) const;
};

class Regex {
 public:
  // Compiles (or fetches from the cache) `pattern` after the dialect
  // translations. Throws RegexError with the engine's message and the byte
  // offset in the translated pattern, e.g. "missing closing parenthesis at
  // offset 1". A pattern that is not valid UTF-8 is refused the same way.
  static std::shared_ptr<const Regex> compile(std::string_view pattern,
                                              RegexFlags flags = RegexFlags::None);

  // The whole subject matches (anchored at both ends; alternatives are tried
  // until one spans everything, so "a|ab" fully matches "ab").
  std::optional<RegexMatch> full_match(std::string_view subject) const;
  // A match that begins exactly at `pos`.
  std::optional<RegexMatch> match(std::string_view subject, size_t pos = 0) const;
  // The leftmost match that begins at `pos` or later.
  std::optional<RegexMatch> search(std::string_view subject, size_t pos = 0) const;
  // All non-overlapping matches from left to right; an empty match is found
  // also right after a non-empty one ("x*" in "abxd" matches at 0, 1, 2-3, 3, 4).
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // Replaces every match (find_all order) by `repl` read as a substitution
  // template: \g<name>, \g<number>, \g<0>, \1..\99, octal \0, \0NN, \NNN
  // (at most 0o377), \a \b \f \n \r \t \v, "\\" for a backslash; a backslash
  // before another non-letter stays as written. The template is checked
  // against this pattern before any matching, so a bad template fails even
  // when nothing matches. Throws RegexError for: a backslash before any
  // other ASCII letter, a trailing backslash, an unknown group number or
  // name, an octal code above 0o377. The texts, with positions counted in
  // characters of `repl` from 0:
  //   "bad escape \q at position 0"
  //   "bad escape (end of pattern) at position 0"
  //   "invalid group reference 2 at position 1"      (, \g<2>: at the number)
  //   "octal escape value \400 outside of range 0-0o377 at position 0"
  //   "unknown group name 'x'"
  //   "missing >, unterminated name at position 3"  (at the name)
  //   "bad character in group name 'a b' at position 3"
  //   "missing group name at position 3"            (\g<>)
  //   "missing < at position 2"                     (\g not followed by <)
  // A group name is letters, digits and "_", not starting with a digit; a
  // name of digits only is a group number. Also throws RegexLimitError,
  // and RegexLimitError("substitution result too long") before any append
  // that would take the result beyond `max_output` bytes; the result never
  // reserves more than `max_output` bytes.
  std::string substitute(std::string_view repl, std::string_view subject,
                         size_t max_output = std::numeric_limits<size_t>::max()) const;

  // Number of capturing groups.
  size_t group_count() const;
  // The number of the named group, or nullopt.
  std::optional<size_t> group_index(std::string_view name) const;
  const std::string& pattern() const { return pattern_; }

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  struct Impl;  // defined in regex.cpp
  explicit Regex(std::string pattern, std::unique_ptr<Impl> impl);

 private:
  std::string pattern_;  // as written by the caller
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorin
