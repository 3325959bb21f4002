// Unicode helpers: the white-space set, trimming, decimal digit values, and
// UTF-8 decoding (strict or replacing) and encoding.
//
// White space is exactly U+0009..U+000D, U+001C..U+001F, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// (PCRE2's \s lacks U+001C..U+001F, so code that trims must use these
// functions, not a regex.)
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorin {

bool is_white_space(char32_t c);

// Removes white space at both ends; a text that is not valid UTF-8 is trimmed
// only where its ends are valid white space. The view points into `text`.
std::string_view trim(std::string_view text);
std::string_view trim_left(std::string_view text);
std::string_view trim_right(std::string_view text);

// The non-empty runs between white space, in order.
std::vector<std::string> split_white_space(std::string_view text);

// The digit value 0..9 of a Unicode decimal digit (general category Nd,
// e.g. Arabic-Indic and full-width digits), or -1.
int decimal_digit_value(char32_t c);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`. On an
// ill-formed sequence returns nullopt and advances past its maximal
// ill-formed subpart (at least one byte). At or past the end of `text`
// returns nullopt and leaves `pos` unchanged.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);

// Strict decoding: nullopt when `text` is not well-formed UTF-8 (surrogates,
// overlongs and code points above U+10FFFF included).
std::optional<std::u32string> utf8_decode(std::string_view text);
bool is_valid_utf8(std::string_view text);
// The offset of the first byte that does not begin a well-formed sequence,
// or nullopt when the text is valid UTF-8.
std::optional<size_t> first_invalid_utf8(std::string_view text);

// Replacing decoding: each maximal ill-formed subpart becomes U+FFFD.
std::u32string utf8_decode_replace(std::string_view text);
// The same, re-encoded as UTF-8.
std::string utf8_sanitize(std::string_view text);

// Encoding. Code points that have no UTF-8 form (surrogates, above
// U+10FFFF) are written as U+FFFD.
std::string utf8_encode(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

}  // namespace qorin
