// YAML reader over libyaml's event API. libyaml does the scanning and the
// grammar; this file turns its events into one Value with an explicit stack
// (never recursion, so hostile nesting cannot exhaust the C++ stack) and
// resolves the YAML 1.1 types of plain scalars by hand-written matchers.
//
// Integers in base 2, 8, 16 or 60 are computed exactly at any size up to
// MAX_RADIX_DIGITS digits; a longer one is an error rather than a slow
// quadratic conversion. Decimal integers keep any number of digits.
#include "common/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qorin {
namespace {

// Deeper documents are refused: destroying, copying and comparing Values
// recurses, so the depth we build must stay well inside any thread's stack.
constexpr size_t MAX_DEPTH = 512;
// Anchors and aliases copy whole subtrees; a few lines of aliases to aliases
// ("billion laughs") would otherwise grow without bound. The budget is in
// approximate bytes: NODE_COST per node plus the bytes of each scalar.
constexpr size_t MAX_COPY_COST = size_t{16} << 20;
constexpr size_t NODE_COST = 64;
// Longest base 2/8/16/60 integer converted exactly (cost grows with the square).
constexpr size_t MAX_RADIX_DIGITS = 4096;

constexpr std::string_view TAG_STR = "tag:yaml.org,2002:str";
constexpr std::string_view TAG_INT = "tag:yaml.org,2002:int";
constexpr std::string_view TAG_FLOAT = "tag:yaml.org,2002:float";
constexpr std::string_view TAG_BOOL = "tag:yaml.org,2002:bool";
constexpr std::string_view TAG_NULL = "tag:yaml.org,2002:null";
constexpr std::string_view TAG_MAP = "tag:yaml.org,2002:map";
constexpr std::string_view TAG_SEQ = "tag:yaml.org,2002:seq";
constexpr std::string_view TAG_MERGE = "tag:yaml.org,2002:merge";
constexpr std::string_view TAG_TIMESTAMP = "tag:yaml.org,2002:timestamp";
constexpr std::string_view TAG_BINARY = "tag:yaml.org,2002:binary";
constexpr std::string_view TAG_SET = "tag:yaml.org,2002:set";
constexpr std::string_view TAG_OMAP = "tag:yaml.org,2002:omap";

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

bool match_null(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Result of typing a scalar as a number: not that kind, a value, or an error
// (a well-formed literal we refuse to convert).
struct Typed {
  enum class State { NoMatch, Matched, Failed } state = State::NoMatch;
  Value value;
  std::string error;
  static Typed no_match() { return {}; }
  static Typed matched(Value v) { return {State::Matched, std::move(v), {}}; }
  static Typed failed(std::string e) { return {State::Failed, {}, std::move(e)}; }
};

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

// ---- the event walker ----

enum class NodeKind { Scalar, Sequence, Mapping };

const char* kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::Scalar:
      return "scalar";
    case NodeKind::Sequence:
      return "sequence";
    case NodeKind::Mapping:
      return "mapping";
  }
  return "node";
}

// The kind of node a standard tag constructs; nullopt for any other tag.
std::optional<NodeKind> tag_kind(std::string_view tag) {
  if (tag == TAG_STR || tag == TAG_INT || tag == TAG_FLOAT || tag == TAG_BOOL || tag == TAG_NULL ||
      tag == TAG_TIMESTAMP || tag == TAG_BINARY) {
    return NodeKind::Scalar;
  }
  if (tag == TAG_SEQ || tag == TAG_OMAP) return NodeKind::Sequence;
  if (tag == TAG_MAP || tag == TAG_SET) return NodeKind::Mapping;
  return std::nullopt;
}

std::string position(const yaml_mark_t& mark) {
  return "(line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ")";
}

std::string_view text_of(const yaml_char_t* p) {
  return p ? std::string_view(reinterpret_cast<const char*>(p)) : std::string_view();
}

struct Frame {
  bool is_map = false;
  // !!set (a mapping whose values become null) or !!omap (a list of
  // one-pair mappings).
  bool is_set = false;
  bool is_omap = false;
  Value value;  // a List or a Mapping being filled
  std::string anchor;
  yaml_mark_t start{};
  size_t cost = NODE_COST;
  // Levels of the deepest child placed so far, aliased copies included.
  size_t child_height = 0;
  // Mapping state: the key read and waiting for its value.
  bool has_key = false;
  bool key_is_merge = false;
  Value key;
  // Values given to "<<", in the order written.
  std::vector<Value> merges;
};

struct Anchored {
  Value value;
  size_t cost;
  size_t height;  // levels of lists and mappings, 0 for a scalar
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
      // The input is UTF-8 text; a UTF-16 byte-order mark is then an error
      // rather than a switch of encoding.
      yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
  }
  ~Reader() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  ParseResult run() {
    if (!ok_) return fail("out of memory");
    while (true) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) return fail(libyaml_error());
      bool done = event.type == YAML_STREAM_END_EVENT;
      bool good = handle(event);
      yaml_event_delete(&event);
      if (!good) return fail(std::move(error_));
      if (done) break;
    }
    return {std::move(root_), {}};
  }

 private:
  static ParseResult fail(std::string error) { return {Value(), std::move(error)}; }

  bool error_at(const yaml_mark_t& mark, std::string what) {
    error_ = std::move(what) + " " + position(mark);
    return false;
  }

  std::string libyaml_error() const {
    std::string problem = parser_.problem ? parser_.problem : "unknown error";
    switch (parser_.error) {
      case YAML_MEMORY_ERROR:
        return "out of memory";
      case YAML_READER_ERROR:
        return reader_error(problem);
      default:
        break;
    }
    std::string out;
    if (parser_.context) out = std::string(parser_.context) + ", ";
    return out + problem + " " + position(parser_.problem_mark);
  }

  // Reader errors (bad UTF-8, control characters) carry a byte offset, not a mark.
  std::string reader_error(const std::string& problem) const {
    size_t offset = std::min(parser_.problem_offset, text_.size());
    size_t line = 0, column = 0;
    for (size_t i = 0; i < offset; ++i) {
      auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\n') {
        ++line;
        column = 0;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    yaml_mark_t mark{offset, line, column};
    std::string out = problem;
    if (parser_.problem_value != -1) {
      char hex[16];
      std::snprintf(hex, sizeof hex, " #%X", static_cast<unsigned>(parser_.problem_value));
      out += hex;
    }
    return out + " " + position(mark);
  }

  bool handle(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents_ > 1) {
          return error_at(ev.start_mark,
                          "expected a single document in the stream, but found another document");
        }
        return true;
      case YAML_ALIAS_EVENT:
        return on_alias(ev);
      case YAML_SCALAR_EVENT:
        return on_scalar(ev);
      case YAML_SEQUENCE_START_EVENT:
        return on_start(ev, false, ev.data.sequence_start.anchor, ev.data.sequence_start.tag);
      case YAML_MAPPING_START_EVENT:
        return on_start(ev, true, ev.data.mapping_start.anchor, ev.data.mapping_start.tag);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return on_end();
      default:
        return true;
    }
  }

  bool charge(size_t cost, const yaml_mark_t& mark) {
    copied_ += cost;
    if (copied_ > MAX_COPY_COST) {
      return error_at(mark, "document too large: anchors and aliases expand beyond " +
                                std::to_string(MAX_COPY_COST >> 20) + " MiB");
    }
    return true;
  }

  bool on_alias(const yaml_event_t& ev) {
    std::string name(text_of(ev.data.alias.anchor));
    if (open_anchors_.count(name))
      return error_at(ev.start_mark, "found recursive alias '" + name + "'");
    auto it = anchors_.find(name);
    if (it == anchors_.end())
      return error_at(ev.start_mark, "found undefined alias '" + name + "'");
    // The copy nests as deep as its anchored node, below the lists and
    // mappings open here: a chain of aliases to nested anchors would
    // otherwise build a value far deeper than any document may be written.
    size_t height = it->second.height;
    if (!stack_.empty() && stack_.back().is_map && stack_.back().has_key &&
        stack_.back().key_is_merge) {
      height -= std::min(height, merge_lift(it->second.value));
    }
    if (stack_.size() + height > MAX_DEPTH) return too_deep(ev.start_mark);
    if (!charge(it->second.cost, ev.start_mark)) return false;
    return add(Value(it->second.value), it->second.cost, it->second.height, ev.start_mark, {},
               false);
  }

  bool on_scalar(const yaml_event_t& ev) {
    const auto& sc = ev.data.scalar;
    std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
    std::string_view tag = text_of(sc.tag);
    size_t cost = NODE_COST + text.size();
    Value v;
    bool merge = false;
    if (tag.empty() || tag == "!") {
      if (tag.empty() && sc.style == YAML_PLAIN_SCALAR_STYLE) {
        merge = text == "<<";
        Typed t = resolve_plain(text);
        if (t.state == Typed::State::Failed) return error_at(ev.start_mark, t.error);
        v = std::move(t.value);
      } else {
        v = Value(std::string(text));
      }
    } else if (!tagged_scalar(tag, text, ev.start_mark, v, merge)) {
      return false;
    }
    return add(std::move(v), cost, 0, ev.start_mark, text_of(sc.anchor), merge);
  }

  bool tagged_scalar(std::string_view tag, std::string_view text, const yaml_mark_t& mark,
                     Value& out, bool& merge) {
    auto invalid = [&] {
      return error_at(mark, "invalid value for the tag '" + std::string(tag) + "'");
    };
    if (tag == TAG_STR) {
      out = Value(std::string(text));
    } else if (tag == TAG_NULL) {
      out = Value();
    } else if (tag == TAG_BOOL) {
      auto b = match_bool(text);
      if (!b) return invalid();
      out = *b;
    } else if (tag == TAG_INT) {
      Typed t = text.empty() ? Typed::no_match() : match_int(text);
      if (t.state == Typed::State::Failed) return error_at(mark, t.error);
      if (t.state == Typed::State::NoMatch) return invalid();
      out = std::move(t.value);
    } else if (tag == TAG_FLOAT) {
      Typed t = match_float(text);
      if (t.state == Typed::State::Matched) {
        out = std::move(t.value);
      } else if (auto d = loose_float(text)) {
        out = *d;
      } else {
        return invalid();
      }
    } else if (tag == TAG_TIMESTAMP) {
      if (!valid_timestamp(text)) return invalid();
      out = Value(std::string(text));
    } else if (tag == TAG_BINARY) {
      auto bytes = decode_base64(text);
      if (!bytes) return invalid();
      out = Value(std::move(*bytes));
    } else if (tag == TAG_MERGE && text == "<<") {
      out = Value(std::string(text));
      merge = true;
    } else if (auto kind = tag_kind(tag)) {
      return wrong_kind(tag, *kind, NodeKind::Scalar, mark);
    } else {
      return unknown_tag(tag, mark);
    }
    return true;
  }

  bool wrong_kind(std::string_view tag, NodeKind expected, NodeKind found,
                  const yaml_mark_t& mark) {
    return error_at(mark, std::string("expected a ") + kind_name(expected) + " for the tag '" +
                              std::string(tag) + "', but found a " + kind_name(found));
  }

  bool too_deep(const yaml_mark_t& mark) {
    return error_at(
        mark, "document nested too deeply (more than " + std::to_string(MAX_DEPTH) + " levels)");
  }

  bool unknown_tag(std::string_view tag, const yaml_mark_t& mark) {
    return error_at(mark,
                    "could not determine a constructor for the tag '" + std::string(tag) + "'");
  }

  bool on_start(const yaml_event_t& ev, bool is_map, const yaml_char_t* anchor,
                const yaml_char_t* tag_ptr) {
    std::string_view tag = text_of(tag_ptr);
    const NodeKind found = is_map ? NodeKind::Mapping : NodeKind::Sequence;
    if (!tag.empty() && tag != "!") {
      auto kind = tag_kind(tag);
      if (!kind) return unknown_tag(tag, ev.start_mark);
      if (*kind != found) return wrong_kind(tag, *kind, found, ev.start_mark);
    }
    if (stack_.size() >= MAX_DEPTH) return too_deep(ev.start_mark);
    Frame f;
    f.is_map = is_map;
    f.is_set = tag == TAG_SET;
    f.is_omap = tag == TAG_OMAP;
    f.value = is_map ? Value(Mapping()) : Value(List());
    f.anchor = std::string(text_of(anchor));
    f.start = ev.start_mark;
    if (!f.anchor.empty()) open_anchors_.insert(f.anchor);
    stack_.push_back(std::move(f));
    return true;
  }

  bool on_end() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.anchor.empty()) open_anchors_.erase(f.anchor);
    if (f.is_map && !f.merges.empty()) apply_merges(f);
    if (f.is_set) {
      // A set is its keys; a value written for one ("a: 1") is dropped.
      for (auto& entry : f.value.as_map()) entry.second = Value();
      f.child_height = 0;
    }
    return add(std::move(f.value), f.cost, f.child_height + 1, f.start, f.anchor, false);
  }

  // Merged entries' values land one level (of a list of mappings, two
  // levels) above where the merged node stands.
  static size_t merge_lift(const Value& merged) {
    if (merged.is_map()) return 1;
    return merged.is_list() ? 2 : 0;
  }

  // Merged entries come first, the explicit ones after and over them; of a
  // list of mappings, the earlier mapping wins.
  static void apply_merges(Frame& f) {
    std::vector<Mapping*> sources;
    for (Value& m : f.merges) {
      if (m.is_map()) {
        sources.push_back(&m.as_map());
      } else {
        List& list = m.as_list();
        for (size_t k = list.size(); k-- > 0;) sources.push_back(&list[k].as_map());
      }
    }
    Mapping merged;
    for (Mapping* src : sources) {
      for (auto& [k, v] : *src) merged.set(std::move(k), std::move(v));
    }
    for (auto& [k, v] : f.value.as_map()) merged.set(std::move(k), std::move(v));
    f.value = Value(std::move(merged));
  }

  // Places a finished node: as the document, a list item, a key, or a value.
  // `height` counts the levels of lists and mappings in `v` (0 for a scalar).
  bool add(Value v, size_t cost, size_t height, const yaml_mark_t& mark, std::string_view anchor,
           bool merge_key) {
    if (!anchor.empty()) {
      if (!charge(cost, mark)) return false;
      anchors_[std::string(anchor)] = Anchored{v, cost, height};
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    f.cost += cost;
    if (!f.is_map) {
      if (f.is_omap) {
        const Mapping* pair = v.map_if();
        if (!pair || pair->size() != 1) {
          return error_at(
              mark, "expected a mapping of length 1 for the tag '" + std::string(TAG_OMAP) + "'");
        }
      }
      f.child_height = std::max(f.child_height, height);
      f.value.as_list().push_back(std::move(v));
      return true;
    }
    if (!f.has_key) {
      if (v.is_list() || v.is_map()) return error_at(mark, "found unhashable key");
      f.key = std::move(v);
      f.key_is_merge = merge_key;
      f.has_key = true;
      return true;
    }
    f.has_key = false;
    if (f.key_is_merge) {
      bool mergeable = v.is_map();
      if (const List* list = v.list_if()) {
        mergeable = true;
        for (const Value& item : *list) mergeable = mergeable && item.is_map();
      }
      if (!mergeable) return error_at(mark, "expected a mapping or list of mappings for merging");
      const size_t lift = merge_lift(v);
      f.child_height = std::max(f.child_height, height > lift ? height - lift : 0);
      f.merges.push_back(std::move(v));
      return true;
    }
    f.child_height = std::max(f.child_height, height);
    f.value.as_map().set(std::move(f.key), std::move(v));
    return true;
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  bool ok_ = false;
  std::string error_;
  int documents_ = 0;
  Value root_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::unordered_set<std::string> open_anchors_;
  size_t copied_ = 0;
};

}  // namespace

ParseResult parse_yaml(std::string_view text) {
  // Editors on some systems save UTF-8 files with a byte-order mark. YAML
  // allows one at the start of the stream, but libyaml only skips it when it
  // detects the encoding itself, and we fix the encoding to UTF-8.
  constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  Reader reader(text);
  return reader.run();
}

}  // namespace qorin
