// Exit-code map: parsing an alias's `exitCodeMap` at load, with every error
// text and the warnings about entries that an earlier entry shadows.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/unicode.h"
#include "validator/schema_keys.h"
#include "validator/validator.h"

namespace qorin::validator {
namespace detail {

// Key grammar. Each is used with a match anchored at the start; "$" also
// accepts a final line feed, which then belongs to no number (it stays in
// the entry's raw_key). \d is every Unicode decimal digit.
constexpr std::string_view EXIT_CODE_EXACT_RE = R"(^\d+$)";
constexpr std::string_view EXIT_CODE_RANGE_RE = R"(^(\d+)-(\d+)$)";
constexpr std::string_view EXIT_CODE_FROM_RE = R"(^(\d+)-$)";
constexpr std::string_view EXIT_CODE_TO_RE = R"(^-(\d+)$)";

}  // namespace detail

namespace {

constexpr int MAX_EXIT_CODE = 255;
constexpr std::string_view MAP_LABEL = "exitCodeMap";
constexpr std::string_view CANNOT_START_AT_0 =
    ": range cannot start at 0 (use \"0\" to target exit code 0)";
constexpr std::string_view BOUNDS_1_255 = ": range bounds must be within 1-255";
constexpr std::string_view BOUND_1_255 = ": range bound must be within 1-255";

// A run of digits of any length, read as a decimal number: its digits in
// ASCII without leading zeros ("0" for zero), and its value when it is at
// most 255 (the only values an entry can use).
struct Number {
  std::string digits;
  int small = -1;  // -1 when above MAX_EXIT_CODE

  bool is_zero() const { return small == 0; }
  bool above_max() const { return small < 0; }
};

// nullopt when a character is not a decimal digit to the Unicode tables
// (the regex engine's digit class and those tables could in principle be
// of different Unicode versions; such a key is then simply not a number).
std::optional<Number> read_number(std::string_view run) {
  Number n;
  size_t pos = 0;
  while (pos < run.size()) {
    const auto c = next_code_point(run, pos);
    const int d = c ? decimal_digit_value(*c) : -1;
    if (d < 0) return std::nullopt;
    if (n.digits.empty() && d == 0) continue;
    n.digits.push_back(static_cast<char>('0' + d));
  }
  if (n.digits.empty()) n.digits = "0";
  if (n.digits.size() <= 3) {
    const int v = std::stoi(n.digits);
    n.small = v <= MAX_EXIT_CODE ? v : -1;
  }
  return n;
}

// The digit runs of the groups of `pattern` matched at the start of `key`,
// or nullopt when it does not match.
std::optional<std::vector<Number>> match_key(std::string_view pattern, std::string_view key) {
  std::optional<RegexMatch> m;
  try {
    m = Regex::compile(pattern)->match(key);
  } catch (const RegexLimitError&) {
    return std::nullopt;  // these patterns cannot backtrack; treat as no match
  }
  if (!m) return std::nullopt;
  std::vector<Number> numbers;
  for (size_t i = 1; i < m->groups.size(); ++i) {
    const auto run = m->group(key, i);
    if (!run) return std::nullopt;
    auto n = read_number(*run);
    if (!n) return std::nullopt;
    numbers.push_back(std::move(*n));
  }
  return numbers;
}

// A key form with its range, or the refusal (already appended to errors).
struct KeyForm {
  ExitCodeMapKind kind;
  int lo;
  int hi;
};

std::optional<KeyForm> classify_key(const Value& key, const std::string& key_text,
                                    const std::string& label, std::vector<std::string>& errors) {
  if (key_text == "0") return KeyForm{ExitCodeMapKind::Zero, 0, 0};
  if (key_text == "*") return KeyForm{ExitCodeMapKind::Wildcard, 1, MAX_EXIT_CODE};

  if (const auto m = match_key(detail::EXIT_CODE_EXACT_RE, key_text)) {
    // The pattern has no group; read the digits before an optional final LF.
    std::string_view run = key_text;
    if (!run.empty() && run.back() == '\n') run.remove_suffix(1);
    if (const auto n = read_number(run)) {
      if (n->is_zero() || n->above_max()) {
        errors.push_back(label + ": exit code " + n->digits + " out of range 1-255");
        return std::nullopt;
      }
      return KeyForm{ExitCodeMapKind::Exact, n->small, n->small};
    }
  }
  if (const auto m = match_key(detail::EXIT_CODE_RANGE_RE, key_text)) {
    const Number& lo = (*m)[0];
    const Number& hi = (*m)[1];
    if (lo.is_zero() || hi.is_zero()) {
      errors.push_back(label + std::string(CANNOT_START_AT_0));
    } else if (lo.above_max() || hi.above_max()) {
      errors.push_back(label + std::string(BOUNDS_1_255));
    } else if (lo.small > hi.small) {
      errors.push_back(label + ": range start " + lo.digits + " is greater than end " + hi.digits);
    } else {
      return KeyForm{ExitCodeMapKind::Range, lo.small, hi.small};
    }
    return std::nullopt;
  }
  if (const auto m = match_key(detail::EXIT_CODE_FROM_RE, key_text)) {
    const Number& lo = (*m)[0];
    if (lo.is_zero()) {
      errors.push_back(label + std::string(CANNOT_START_AT_0));
    } else if (lo.above_max()) {
      errors.push_back(label + std::string(BOUND_1_255));
    } else {
      return KeyForm{ExitCodeMapKind::From, lo.small, MAX_EXIT_CODE};
    }
    return std::nullopt;
  }
  if (const auto m = match_key(detail::EXIT_CODE_TO_RE, key_text)) {
    const Number& hi = (*m)[0];
    if (hi.is_zero() || hi.above_max()) {
      errors.push_back(label + std::string(BOUND_1_255));
      return std::nullopt;
    }
    return KeyForm{ExitCodeMapKind::To, 1, hi.small};
  }
  errors.push_back("exitCodeMap: invalid key " + quoted(key));
  return std::nullopt;
}

// Order for listing unexpected keys: by kind first (no value, booleans,
// numbers, texts, then anything else), then within a kind ascending: numbers
// by value (NaN last), texts by code point (UTF-8 byte order is code point
// order), other values by their text form.
int kind_rank(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return 0;
    case Value::Kind::Bool:
      return 1;
    case Value::Kind::Int:
    case Value::Kind::Float:
      return 2;
    case Value::Kind::Text:
      return 3;
    case Value::Kind::List:
      return 4;
    case Value::Kind::Map:
      return 5;
  }
  return 6;
}

bool key_less(const Value& a, const Value& b) {
  const int ra = kind_rank(a);
  const int rb = kind_rank(b);
  if (ra != rb) return ra < rb;
  switch (a.kind()) {
    case Value::Kind::Null:
      return false;
    case Value::Kind::Bool:
      return !a.as_bool() && b.as_bool();
    case Value::Kind::Int:
    case Value::Kind::Float: {
      if (a.is_int() && b.is_int()) return a.as_int() < b.as_int();
      const double da = a.is_int() ? a.as_int().to_double() : a.as_float();
      const double db = b.is_int() ? b.as_int().to_double() : b.as_float();
      if (std::isnan(da) || std::isnan(db)) return !std::isnan(da) && std::isnan(db);
      return da < db;
    }
    case Value::Kind::Text:
      return a.as_text() < b.as_text();
    default:
      return text_form(a) < text_form(b);
  }
}

bool _is_valid_exit_status(const Value& value) {
  // The same set as the decimal digits matching ^[245][0-9]{2}$: a boolean
  // is never a number here, and a text or a real number is refused even when
  // it reads as a status.
  if (!value.is_int()) return false;
  const auto v = value.as_int().as_int64();
  return v && ((*v >= 200 && *v <= 299) || (*v >= 400 && *v <= 599));
}

std::optional<ExitCodeMapValue> _parse_exit_code_map_value(const Value& value,
                                                           std::string_view label,
                                                           std::vector<std::string>& errors) {
  if (const Mapping* m = value.map_if()) {
    List unexpected;
    for (const auto& [k, v] : *m) {
      if (!detail::is_known_key(detail::EXIT_CODE_MAP_VALUE_KEYS, k)) unexpected.push_back(k);
    }
    if (!unexpected.empty()) {
      std::stable_sort(unexpected.begin(), unexpected.end(), key_less);
      // Reported, but on its own it does not refuse the value.
      errors.push_back(std::string(label) + ": unexpected key(s) " +
                       quoted(Value(std::move(unexpected))));
    }
    const Value* status = m->find("status");
    if (status == nullptr || status->is_null()) {
      errors.push_back(std::string(label) + ": missing 'status'");
      return std::nullopt;
    }
    const Value* text = m->find("text");
    if (text != nullptr && !text->is_null() && !text->is_text()) {
      errors.push_back(std::string(label) + ": 'text' must be a string");
      return std::nullopt;
    }
    if (!_is_valid_exit_status(*status)) {
      errors.push_back(std::string(label) +
                       ": status must be a 3-digit 2xx/4xx/5xx HTTP status, got " +
                       quoted(*status));
      return std::nullopt;
    }
    ExitCodeMapValue result{static_cast<int>(*status->as_int().as_int64()), std::nullopt};
    if (text != nullptr && text->is_text()) result.text = text->as_text();
    return result;
  }
  if (_is_valid_exit_status(value)) {
    return ExitCodeMapValue{static_cast<int>(*value.as_int().as_int64()), std::nullopt};
  }
  errors.push_back(std::string(label) +
                   ": must be an integer status or a {status, text} mapping, got " + quoted(value));
  return std::nullopt;
}

void _warn_exit_code_map_overlaps(const Value& alias_name,
                                  const std::vector<ExitCodeMapEntry>& entries) {
  std::string name;  // formatted once, only when a warning is due
  for (size_t later = 0; later < entries.size(); ++later) {
    const ExitCodeMapEntry& l = entries[later];
    for (size_t earlier = 0; earlier < later; ++earlier) {
      const ExitCodeMapEntry& e = entries[earlier];
      if (l.lo > e.hi || e.lo > l.hi) continue;
      const bool l_in_e = e.lo <= l.lo && l.hi <= e.hi;
      const bool e_in_l = l.lo <= e.lo && e.hi <= l.hi;
      // A wider entry behind a narrower one is a fallback (a trailing "*"):
      // it still answers the codes the narrower one leaves.
      if (e_in_l && !l_in_e) continue;
      const int from = std::max(l.lo, e.lo);
      const int to = std::min(l.hi, e.hi);
      const std::string overlap =
          from == to ? std::to_string(from) : std::to_string(from) + "-" + std::to_string(to);
      if (name.empty()) name = text_form(alias_name);
      log::warning(
          "Alias '{}': exitCodeMap entry '{}' is unreachable for exit code(s) {} \u2014 already "
          "matched "
          "by earlier entry '{}'",
          name, l.raw_key, overlap, e.raw_key);
    }
  }
}

}  // namespace

ParsedExitCodeMap parse_exit_code_map(const Value& raw, const Value& alias_name,
                                      std::vector<std::string>& errors) {
  if (raw.is_null()) return ParsedExitCodeMap::none();
  const Mapping* map = raw.map_if();
  if (map == nullptr) {
    // The shorthand: one status for every non-zero exit code, never a text.
    const auto value = _parse_exit_code_map_value(raw, MAP_LABEL, errors);
    return value ? ParsedExitCodeMap::shorthand(value->status) : ParsedExitCodeMap::none();
  }
  std::vector<ExitCodeMapEntry> entries;
  for (const auto& [key, value] : *map) {
    std::string key_text = text_form(key);
    const std::string label = std::string(MAP_LABEL) + "[" + quoted(key) + "]";
    const auto form = classify_key(key, key_text, label, errors);
    if (!form) continue;  // a refused key's value is not examined
    auto parsed = _parse_exit_code_map_value(value, label, errors);
    if (!parsed) continue;
    entries.push_back(ExitCodeMapEntry{form->kind, form->lo, form->hi, parsed->status,
                                       std::move(parsed->text), std::move(key_text)});
  }
  _warn_exit_code_map_overlaps(alias_name, entries);
  return ParsedExitCodeMap::map(std::move(entries));
}

}  // namespace qorin::validator
