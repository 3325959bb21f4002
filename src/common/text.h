// The text forms of values that every message, rendered template and log line
// uses, plus failure texts and path joining. One implementation each, so that
// a value reads the same wherever Qorin shows it.
//
//   text_form(Value(1e16))        -> "1e+16"
//   quoted(Value("it's"))         -> "\"it's\""
//   failure_text(EACCES, "/x")    -> "[Errno 13] Permission denied: '/x'"
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/value.h"

namespace qorin {

// Text form: text unchanged; integers as decimal digits; floats by
// float_form; True/False; None; lists as "[" quoted items ", " "]"; mappings
// as "{" quoted key ": " quoted value ", " "}".
std::string text_form(const Value& v);

// Quoted form: texts between single quotes (double quotes when the text holds
// a single quote and no double quote), backslash doubled, \t \n \r, other
// unprintable characters as \xNN, \uNNNN or \UNNNNNNNN; printable non-ASCII
// stays. Bytes that are not UTF-8 show one by one as \udc80..\udcff, the
// lone surrogates that stand for undecodable bytes in file names, so they are
// never taken for U+0080..U+00FF. Any other value shows its text form.
std::string quoted(const Value& v);
std::string quoted(std::string_view text);
// Without these, a literal or a std::string would fit both overloads above.
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }

// Shortest decimal digits that read back as the same double, laid out with an
// exponent when the first significant digit's exponent is below -4 or at
// least 16 (1e+16, 1.5e-05), else as plain decimals with at least one digit
// after the point (1000.0). -0.0, inf, -inf, nan.
std::string float_form(double d);

// A set shown as its members sorted by code point, in list form:
// ['always', 'no', 'on-start'].
std::string sorted_list_form(std::vector<std::string> members);

// A list of texts in list form, in the given order: ['a', 'b'].
std::string list_form(const std::vector<std::string>& items);

// "[Errno N] <strerror>" and, with a path, ": " and the path's quoted form.
// An error_code of the system or generic category gives the same; one of any
// other category gives its own message bare (then ": " and the quoted path).
std::string failure_text(int errnum);
std::string failure_text(int errnum, std::string_view path);
std::string failure_text(const std::error_code& ec);
std::string failure_text(const std::error_code& ec, std::string_view path);

// `text` with ASCII letters lower-cased and every other byte kept. The value
// sets compared after lower-casing (policies, preserve modes) are ASCII, and
// no other letter lower-cases into one of their members.
std::string ascii_lower(std::string text);

// Joins two path parts with one "/" unless the first is empty or already
// ends with "/"; a second part that begins with "/" replaces the first.
// Nothing is normalised.
std::string path_join(std::string_view first, std::string_view second);

}  // namespace qorin
