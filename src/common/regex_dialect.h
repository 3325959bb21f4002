// Private to the regex sources of common: the translation of the dialect
// that alias authors write into the engine's own spelling (regex_dialect.cpp),
// which compiling a pattern (regex.cpp) runs first, and the ASCII tests that
// both read patterns and substitution templates with. Not part of the
// contract: callers use common/regex.h.
#pragma once

#include <string>
#include <string_view>

namespace qorin::regex_detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_octal(char c) { return c >= '0' && c <= '7'; }
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Rewrites the spellings of the dialect that the engine reads otherwise:
// \Z (end of text only) to \z, {,n} and {,} to {0,n} and {0,}, \uXXXX and
// \UXXXXXXXX to \x{...}, \v (the vertical tab alone) to \x{0b}, and \s, \S
// to classes of exactly the dialect's white space. Every escape is consumed
// as a pair, so an escaped backslash ("\\Z") is never read as the start of
// one. Text that the engine reads as no pattern at all is copied untouched:
// \Q...\E quotes, (?#...) comments, and under the "x" option the comments
// from "#" to the end of the line (the option is followed through groups).
// Never throws but std::bad_alloc.
std::string translate_dialect(std::string_view pattern);

}  // namespace qorin::regex_detail
