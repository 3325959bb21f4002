#include "common/unicode.h"

#include <unicode/uchar.h>

namespace qorin {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

// The range the second byte of a sequence must lie in, given its lead byte.
// Narrower than 80..BF after E0, ED, F0 and F4: that is where overlongs,
// surrogates and code points above U+10FFFF are refused, so a bad second byte
// ends the maximal ill-formed subpart right after the lead.
struct Lead {
  int length;  // 0: not a lead byte
  unsigned char second_lo;
  unsigned char second_hi;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_white_space(char32_t c) {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x20;
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::optional<char32_t> next_code_point(std::string_view text, size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  const Lead lead = lead_of(b0);
  if (lead.length == 1) {
    ++pos;
    return b0;
  }
  if (lead.length == 0) {
    ++pos;
    return std::nullopt;
  }
  size_t i = pos + 1;
  if (i >= text.size() || byte(i) < lead.second_lo || byte(i) > lead.second_hi) {
    pos = i;
    return std::nullopt;
  }
  char32_t cp = b0 & (0xFF >> (lead.length + 1));
  cp = (cp << 6) | (byte(i) & 0x3F);
  ++i;
  for (int k = 2; k < lead.length; ++k, ++i) {
    if (i >= text.size() || !is_continuation(byte(i))) {
      pos = i;
      return std::nullopt;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return cp;
}

std::string_view trim_left(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    auto cp = next_code_point(text, next);
    if (!cp || !is_white_space(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_right(std::string_view text) {
  // Steps back one code point at a time, so a long text with no trailing
  // white space costs one decode. A well-formed sequence begins with a lead
  // byte, which no ill-formed run before it can swallow, so decoding the
  // last sequence from its lead byte agrees with a forward decode.
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t pos = start;
    const auto cp = next_code_point(text.substr(0, end), pos);
    if (!cp || pos != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_right(trim_left(text)); }

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  size_t run_start = 0;
  bool in_run = false;
  while (pos < text.size()) {
    const size_t start = pos;
    auto cp = next_code_point(text, pos);
    const bool white = cp && is_white_space(*cp);
    if (white && in_run) {
      out.emplace_back(text.substr(run_start, start - run_start));
      in_run = false;
    } else if (!white && !in_run) {
      run_start = start;
      in_run = true;
    }
  }
  if (in_run) out.emplace_back(text.substr(run_start));
  return out;
}

int decimal_digit_value(char32_t c) {
  if (c > MAX_CODE_POINT) return -1;
  const auto cp = static_cast<UChar32>(c);
  if (u_charType(cp) != U_DECIMAL_DIGIT_NUMBER) return -1;
  const int32_t v = u_charDigitValue(cp);
  return v >= 0 && v <= 9 ? v : -1;
}

std::optional<std::u32string> utf8_decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    auto cp = next_code_point(text, pos);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

std::optional<size_t> first_invalid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // ASCII fast path: most texts are plain ASCII.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t start = pos;
    if (!next_code_point(text, pos)) return start;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

std::u32string utf8_decode_replace(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    auto cp = next_code_point(text, pos);
    out.push_back(cp ? *cp : REPLACEMENT);
  }
  return out;
}

std::string utf8_sanitize(std::string_view text) {
  // Whole runs of well-formed text are copied at once: a run's output of
  // many megabytes is mostly one run.
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::optional<size_t> bad = first_invalid_utf8(text);
    if (!bad) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, *bad));
    size_t pos = *bad;
    (void)next_code_point(text, pos);  // past the maximal ill-formed subpart
    append_utf8(out, REPLACEMENT);
    text.remove_prefix(pos);
  }
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > MAX_CODE_POINT) c = REPLACEMENT;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace qorin
