// Number arguments: "+7", "1_000", "٣", ".5", "1e400", "-INFINITY". Digits
// are any Unicode decimal digits; they are mapped to ASCII first so that the
// exact integer and the correctly rounded double come from one ASCII parser.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "template/detail.h"

namespace qorin::tmpl::detail {

namespace {

// Above this many digits a text is no integer but may still be a float,
// which bounds the cost of exact conversion.
constexpr size_t MAX_INTEGER_DIGITS = 4300;

// Exponents are clamped here; any larger one overflows or underflows a
// double whatever the digits, and the clamp keeps the arithmetic in range.
constexpr int64_t EXPONENT_CLAMP = 1'000'000'000;

// The digit value at `pos` and its byte length, or -1.
int digit_at(std::string_view text, size_t pos, size_t& len) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    len = 1;
    return c >= '0' && c <= '9' ? c - '0' : -1;
  }
  size_t next = pos;
  auto cp = next_code_point(text, next);
  len = next - pos;
  return cp ? decimal_digit_value(*cp) : -1;
}

// Reads digit ("_"? digit)* at `pos`, appending ASCII digits to `out`.
// Returns the number of digits read; `pos` moves past them only.
size_t scan_digits(std::string_view text, size_t& pos, std::string& out) {
  size_t count = 0;
  size_t len = 0;
  int d = pos < text.size() ? digit_at(text, pos, len) : -1;
  while (d >= 0) {
    out.push_back(static_cast<char>('0' + d));
    ++count;
    pos += len;
    if (pos >= text.size()) break;
    size_t at = pos;
    if (text[at] == '_') {
      if (at + 1 >= text.size()) break;
      d = digit_at(text, at + 1, len);
      if (d < 0) break;
      pos = at + 1;
    } else {
      d = digit_at(text, at, len);
    }
  }
  return count;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

int64_t clamped_exponent(std::string_view digits, bool negative) {
  int64_t e = 0;
  for (char c : digits) {
    e = e * 10 + (c - '0');
    if (e > EXPONENT_CLAMP) {
      e = EXPONENT_CLAMP;
      break;
    }
  }
  return negative ? -e : e;
}

// The nearest double of int_digits.frac_digits × 10^exponent (non-negative).
double to_double(const std::string& int_digits, const std::string& frac_digits, int64_t exponent) {
  std::string text = int_digits.empty() ? "0" : int_digits;
  if (!frac_digits.empty()) {
    text.push_back('.');
    text.append(frac_digits);
  }
  text.push_back('e');
  text.append(std::to_string(exponent));
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc::result_out_of_range) return d;
  // Out of range: the decimal exponent of the first significant digit says
  // whether it overflowed (infinity) or underflowed (zero).
  size_t lead = int_digits.find_first_not_of('0');
  int64_t e10;
  if (lead != std::string::npos) {
    e10 = exponent + static_cast<int64_t>(int_digits.size() - lead) - 1;
  } else {
    size_t frac_lead = frac_digits.find_first_not_of('0');
    if (frac_lead == std::string::npos) return 0.0;
    e10 = exponent - static_cast<int64_t>(frac_lead) - 1;
  }
  return e10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

bool parse_number(std::string_view text, Value& out) {
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  const size_t body = pos;

  std::string int_digits;
  size_t n_int = scan_digits(text, pos, int_digits);
  if (n_int > 0 && pos == text.size() && n_int <= MAX_INTEGER_DIGITS) {
    if (negative) int_digits.insert(int_digits.begin(), '-');
    auto i = Integer::from_decimal(int_digits);
    if (!i) return false;  // cannot happen: the digits are ASCII by now
    out = Value(std::move(*i));
    return true;
  }

  const double sign = negative ? -1.0 : 1.0;
  std::string_view word = text.substr(body);
  if (equals_ignoring_ascii_case(word, "inf") || equals_ignoring_ascii_case(word, "infinity")) {
    out = Value(sign * std::numeric_limits<double>::infinity());
    return true;
  }
  if (equals_ignoring_ascii_case(word, "nan")) {
    out = Value(std::numeric_limits<double>::quiet_NaN());
    return true;
  }

  std::string frac_digits;
  size_t n_frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    n_frac = scan_digits(text, pos, frac_digits);
  }
  if (n_int == 0 && n_frac == 0) return false;
  int64_t exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exp_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      exp_negative = text[pos] == '-';
      ++pos;
    }
    std::string exp_digits;
    if (scan_digits(text, pos, exp_digits) == 0) return false;
    exponent = clamped_exponent(exp_digits, exp_negative);
  }
  if (pos != text.size()) return false;
  out = Value(sign * to_double(int_digits, frac_digits, exponent));
  return true;
}

}  // namespace qorin::tmpl::detail
