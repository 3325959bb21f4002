// YAML 1.1 resolution of scalars, for the reader in yaml.cpp: the implicit
// types of plain scalars by hand-written matchers, and the values of the
// scalar tags that need more than their text.
//
// Integers in base 2, 8, 16 or 60 are computed exactly at any size up to
// MAX_RADIX_DIGITS digits; a longer one is an error rather than a slow
// quadratic conversion. Decimal integers keep any number of digits.
#include "common/yaml_scalars.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qorin::yaml_detail {
namespace {

// Longest base 2/8/16/60 integer converted exactly (cost grows with the square).
constexpr size_t MAX_RADIX_DIGITS = 4096;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

bool match_null(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Exact non-negative integer in base 1e9 limbs (least significant first),
// for literals that overflow int64.
class BigAccumulator {
 public:
  void mul_add(uint32_t mul, uint32_t add) {
    uint64_t carry = add;
    for (auto& limb : limbs_) {
      uint64_t cur = uint64_t{limb} * mul + carry;
      limb = static_cast<uint32_t>(cur % BASE);
      carry = cur / BASE;
    }
    while (carry) {
      limbs_.push_back(static_cast<uint32_t>(carry % BASE));
      carry /= BASE;
    }
  }
  std::string decimal(bool negative) const {
    std::string out = negative ? "-" : "";
    if (limbs_.empty()) return out + "0";
    out += std::to_string(limbs_.back());
    for (size_t i = limbs_.size() - 1; i-- > 0;) {
      std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  static constexpr uint64_t BASE = 1000000000;
  std::vector<uint32_t> limbs_;
};

// Digits of one number: each step multiplies by `base` and adds `digit`.
struct DigitStep {
  uint32_t base;
  uint32_t digit;
};

Typed integer_from_steps(const std::vector<DigitStep>& steps, bool negative) {
  if (steps.size() > MAX_RADIX_DIGITS) {
    return Typed::failed("integer literal is too long (more than " +
                         std::to_string(MAX_RADIX_DIGITS) + " digits)");
  }
  // Fast path: the magnitude fits uint64, which covers every int64 value.
  uint64_t u = 0;
  bool overflow = false;
  for (const auto& s : steps) {
    if (u > (std::numeric_limits<uint64_t>::max() - s.digit) / s.base) {
      overflow = true;
      break;
    }
    u = u * s.base + s.digit;
  }
  if (!overflow) {
    constexpr uint64_t INT64_MAX_U = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (u <= INT64_MAX_U) {
      int64_t v = static_cast<int64_t>(u);
      return Typed::matched(Integer(negative ? -v : v));
    }
    if (negative && u == INT64_MAX_U + 1) {
      return Typed::matched(Integer(std::numeric_limits<int64_t>::min()));
    }
  }
  BigAccumulator acc;
  for (const auto& s : steps) acc.mul_add(s.base, s.digit);
  auto big = Integer::from_decimal(acc.decimal(negative));
  return Typed::matched(big ? Value(*big) : Value());
}

// Reads a decimal float without sign, already free of "_" ("1.", ".5",
// "1.5e+3", "12"). Out-of-range magnitudes become infinity or zero.
std::optional<double> parse_unsigned_decimal(std::string_view s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `d` alone here; decide between overflow and underflow
    // by the decimal exponent of the first significant digit.
    long long exponent = 0;
    size_t e = s.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view ex = s.substr(e + 1);
      bool neg = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
      for (char c : ex) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (neg) exponent = -exponent;
    }
    std::string_view mantissa = s.substr(0, e);
    size_t point = mantissa.find('.');
    size_t int_digits = point == std::string_view::npos ? mantissa.size() : point;
    long long position = 0;  // exponent of the first significant digit
    bool found = false;
    for (size_t i = 0; i < mantissa.size() && !found; ++i) {
      if (mantissa[i] == '.' || mantissa[i] == '0') continue;
      found = true;
      position = i < int_digits ? static_cast<long long>(int_digits - i - 1)
                                : -static_cast<long long>(i - int_digits);
    }
    d = found && position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return d;
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

bool is_inf(std::string_view s) { return s == ".inf" || s == ".Inf" || s == ".INF"; }
bool is_nan(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

}  // namespace

// ---- plain scalar matchers (YAML 1.1 resolution) ----

std::optional<bool> match_bool(std::string_view s) {
  static constexpr std::string_view TRUE_WORDS[] = {"yes",  "Yes", "YES", "true", "True",
                                                    "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view FALSE_WORDS[] = {"no",    "No",  "NO",  "false", "False",
                                                     "FALSE", "off", "Off", "OFF"};
  for (auto w : TRUE_WORDS) {
    if (s == w) return true;
  }
  for (auto w : FALSE_WORDS) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// [-+]?0b[01_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+
// | [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
Typed match_int(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || !is_digit(body[0])) return Typed::no_match();

  auto radix = [&](std::string_view digits, uint32_t base, auto valid) -> Typed {
    if (digits.empty()) return Typed::no_match();
    std::vector<DigitStep> steps;
    for (char c : digits) {
      if (c == '_') continue;
      if (!valid(c)) return Typed::no_match();
      steps.push_back({base, static_cast<uint32_t>(digit_value(c))});
    }
    // "0x_" has the shape of a number but no digit: it stays text.
    if (steps.empty()) return Typed::no_match();
    return integer_from_steps(steps, negative);
  };

  if (body.size() >= 2 && body[0] == '0' && body[1] == 'b') {
    return radix(body.substr(2), 2, [](char c) { return c == '0' || c == '1'; });
  }
  if (body.size() >= 2 && body[0] == '0' && body[1] == 'x') {
    return radix(body.substr(2), 16, is_hex_digit);
  }
  if (body[0] == '0') {
    // Leading zero: octal ("017" is 15; "08" matches nothing and stays text).
    // The zero itself is a digit, so "0" and "0_" are both zero.
    return radix(body, 8, [](char c) { return c >= '0' && c <= '7'; });
  }
  size_t colon = body.find(':');
  if (colon == std::string_view::npos) {
    for (char c : body) {
      if (!is_digit(c) && c != '_') return Typed::no_match();
    }
    std::string digits = without_underscores(body);
    if (negative) digits.insert(digits.begin(), '-');
    auto v = Integer::from_decimal(digits);
    return v ? Typed::matched(*v) : Typed::no_match();
  }
  // Base 60: a decimal head, then ":" parts of one or two digits, each below 60.
  std::vector<DigitStep> steps;
  for (char c : body.substr(0, colon)) {
    if (c == '_') continue;
    if (!is_digit(c)) return Typed::no_match();
    steps.push_back({10, static_cast<uint32_t>(c - '0')});
  }
  std::string_view rest = body.substr(colon);
  while (!rest.empty()) {
    if (rest[0] != ':') return Typed::no_match();
    rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && n < 3 && is_digit(rest[n])) ++n;
    if (n == 0 || n > 2) return Typed::no_match();
    uint32_t part = n == 1 ? static_cast<uint32_t>(rest[0] - '0')
                           : static_cast<uint32_t>((rest[0] - '0') * 10 + (rest[1] - '0'));
    if (n == 2 && rest[0] > '5') return Typed::no_match();
    steps.push_back({60, part});
    rest.remove_prefix(n);
  }
  return integer_from_steps(steps, negative);
}

// Float forms: [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
//            | \.[0-9][0-9_]*([eE][-+][0-9]+)?
//            | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
//            | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
Typed match_float(std::string_view s) {
  if (is_nan(s)) return Typed::matched(std::numeric_limits<double>::quiet_NaN());
  bool negative = false;
  bool signed_form = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    signed_form = true;
    body.remove_prefix(1);
  }
  double sign = negative ? -1.0 : 1.0;
  if (is_inf(body)) return Typed::matched(sign * std::numeric_limits<double>::infinity());
  if (body.empty()) return Typed::no_match();

  // The digits before the point: "[0-9][0-9_]*" or empty when the form
  // begins with the point (allowed only unsigned).
  size_t i = 0;
  if (is_digit(body[0])) {
    while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
  } else if (body[0] != '.' || signed_form) {
    return Typed::no_match();
  }
  std::vector<std::string_view> sexagesimal;  // the ":" parts after the head
  while (i < body.size() && body[i] == ':') {
    size_t start = ++i;
    while (i < body.size() && i - start < 3 && is_digit(body[i])) ++i;
    size_t n = i - start;
    if (n == 0 || n > 2 || (n == 2 && body[start] > '5')) return Typed::no_match();
    sexagesimal.push_back(body.substr(start, n));
  }
  if (i >= body.size() || body[i] != '.') return Typed::no_match();
  size_t head_end = i;
  ++i;
  size_t fraction_start = i;
  while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
  if (head_end == 0 && (fraction_start >= body.size() || !is_digit(body[fraction_start]))) {
    return Typed::no_match();
  }
  size_t exponent_start = i;
  if (i < body.size()) {
    if (!sexagesimal.empty() || (body[i] != 'e' && body[i] != 'E')) return Typed::no_match();
    ++i;
    if (i >= body.size() || (body[i] != '+' && body[i] != '-')) return Typed::no_match();
    ++i;
    if (i >= body.size()) return Typed::no_match();
    for (; i < body.size(); ++i) {
      if (!is_digit(body[i])) return Typed::no_match();
    }
  }
  if (sexagesimal.empty()) {
    auto d = parse_unsigned_decimal(without_underscores(body));
    return d ? Typed::matched(sign * *d) : Typed::no_match();
  }
  // 190:20:30.15: the parts weighted by powers of 60, summed from the last
  // part up so the result rounds the same way every time.
  std::vector<double> parts;
  size_t first_colon = body.find(':');
  auto head = parse_unsigned_decimal(without_underscores(body.substr(0, first_colon)));
  if (!head) return Typed::no_match();
  parts.push_back(*head);
  for (size_t k = 0; k + 1 < sexagesimal.size(); ++k) {
    parts.push_back(*parse_unsigned_decimal(sexagesimal[k]));
  }
  std::string last(sexagesimal.back());
  last += without_underscores(body.substr(head_end, exponent_start - head_end));
  auto tail = parse_unsigned_decimal(last);
  if (!tail) return Typed::no_match();
  parts.push_back(*tail);
  double value = 0.0, base = 1.0;
  for (size_t k = parts.size(); k-- > 0;) {
    // Once the weight overflows to infinity, a zero part must add nothing
    // (0 * inf is NaN); a non-zero one makes the value infinite.
    if (parts[k] != 0) value += parts[k] * base;
    base *= 60;
  }
  return Typed::matched(sign * value);
}

// The implicit type of a plain scalar.
Typed resolve_plain(std::string_view s) {
  if (match_null(s)) return Typed::matched(Value());
  if (auto b = match_bool(s)) return Typed::matched(*b);
  const char first = s[0];
  if (is_digit(first) || first == '+' || first == '-' || first == '.') {
    Typed i = match_int(s);
    if (i.state != Typed::State::NoMatch) return i;
    Typed f = match_float(s);
    if (f.state != Typed::State::NoMatch) return f;
  }
  return Typed::matched(Value(std::string(s)));
}

// ---- explicit tags ----

// A decimal float for !!float beyond the implicit forms: "1e3", "1", "-2.5E4".
std::optional<double> loose_float(std::string_view s) {
  std::string t = without_underscores(s);
  double sign = 1.0;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1.0 : 1.0;
    body.remove_prefix(1);
  }
  if (body.empty() || !(is_digit(body[0]) || body[0] == '.')) return std::nullopt;
  auto d = parse_unsigned_decimal(body);
  if (!d) return std::nullopt;
  return sign * *d;
}

// A !!timestamp: YAML 1.1's date ("2002-12-14") or date and time
// ("2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5") with a real
// calendar date and time of day. It is read as its text: a Value has no
// time kind, and the text is what a template would show anyway.
bool valid_timestamp(std::string_view s) {
  size_t i = 0;
  // `min`..`max` ASCII digits at i (max at most 4), their value in `out`.
  auto digits = [&](size_t min, size_t max, int& out) {
    size_t n = 0;
    out = 0;
    for (; n < max && i < s.size() && is_digit(s[i]); ++n, ++i) out = out * 10 + (s[i] - '0');
    return n >= min;
  };
  auto literal = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  auto blanks = [&] {
    size_t start = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i > start;
  };
  int year = 0, month = 0, day = 0;
  if (!digits(4, 4, year) || !literal('-') || !digits(1, 2, month) || !literal('-') ||
      !digits(1, 2, day)) {
    return false;
  }
  static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] ||
      (month == 2 && day == 29 && !leap)) {
    return false;
  }
  if (i == s.size()) return true;
  if (!literal('T') && !literal('t') && !blanks()) return false;
  int hour = 0, minute = 0, second = 0, unused = 0;
  if (!digits(1, 2, hour) || !literal(':') || !digits(2, 2, minute) || !literal(':') ||
      !digits(2, 2, second) || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  if (literal('.')) {
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  blanks();
  if (i == s.size()) return true;
  if (literal('Z')) return i == s.size();
  if (!literal('+') && !literal('-')) return false;
  if (!digits(1, 2, unused)) return false;
  if (literal(':') && !digits(2, 2, unused)) return false;
  return i == s.size();
}

// A !!binary: base 64, white space ignored (block scalars wrap it), padded
// to whole groups of four. Its value is the decoded bytes, which need not
// be UTF-8.
std::optional<std::string> decode_base64(std::string_view s) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (is_digit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  uint32_t group = 0;
  size_t in_group = 0, padding = 0;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      // Only the last one or two places of the final group.
      if (in_group < 2 || ++padding > 2) return std::nullopt;
      ++in_group;
    } else {
      const int v = sextet(c);
      if (v < 0 || padding > 0) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(v);
      ++in_group;
    }
    if (in_group == 4) {
      group <<= 6 * padding;
      out.push_back(static_cast<char>(group >> 16));
      if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
      if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      in_group = 0;
      if (padding > 0) padding = 3;  // nothing may follow the padded group
    }
  }
  if (in_group != 0) return std::nullopt;
  return out;
}

}  // namespace qorin::yaml_detail
