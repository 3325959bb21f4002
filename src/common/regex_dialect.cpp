// The dialect translation: the spellings that alias authors write and the
// engine reads otherwise, rewritten before a pattern is compiled. Matching
// and its limits are in regex.cpp.
#include "common/regex_dialect.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace qorin::regex_detail {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The dialect's white space (is_white_space in unicode.h) as the members of
// a character class. The engine's own \s differs: it lacks U+001C..U+001F
// and has U+180E.
constexpr std::string_view WHITE_SPACE_MEMBERS =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

// Appends \x{...} for a \uXXXX or \UXXXXXXXX escape at p[i] and moves i
// past it; false when there is none.
bool translate_code_point_escape(std::string_view p, size_t& i, std::string& out) {
  const char e = p[i + 1];
  const size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
  if (digits == 0 || i + 2 + digits > p.size()) return false;
  const std::string_view hex = p.substr(i + 2, digits);
  if (!std::all_of(hex.begin(), hex.end(), is_hex)) return false;
  out += "\\x{";
  out.append(hex);
  out += '}';
  i += 2 + digits;
  return true;
}

// The end of a \Q...\E quote starting at p[i]: its text is literal in both
// dialects and copied untouched.
size_t quote_end(std::string_view p, size_t i) {
  const size_t end = p.find("\\E", i + 2);
  return end == std::string_view::npos ? p.size() : end + 2;
}

// Whether a class escape whose text ends before p[next] is one end of a
// range: a "-" before it that follows a member (the last thing in `body`,
// the translated set so far), or a "-" after it that is not the last member.
bool in_range(std::string_view body, std::string_view p, size_t next) {
  const bool after_dash = body.size() >= 2 && body.back() == '-' && body[body.size() - 2] != '\\';
  const bool before_dash = next + 1 < p.size() && p[next] == '-' && p[next + 1] != ']';
  return after_dash || before_dash;
}

// Translates the character class starting at p[i] ("[") and returns the
// position after it. \s is spliced in as the dialect's members. \S cannot
// be spliced (the engine has no set difference), so a class holding it
// becomes an alternative: [a\S] is (?:[a]|[^ws]) and [^a\S] is
// (?:(?![a])[ws]), with ws the white-space members.
size_t translate_class(std::string_view p, size_t i, std::string& out) {
  const size_t n = p.size();
  size_t j = i + 1;
  const bool negated = j < n && p[j] == '^';
  if (negated) ++j;
  std::string body;
  bool non_white = false;
  bool closed = false;
  // A "]" right after "[" or "[^" is a member, not the end of the set.
  if (j < n && p[j] == ']') body += p[j++];
  while (j < n) {
    const char c = p[j];
    if (c == ']') {
      closed = true;
      ++j;
      break;
    }
    // A POSIX class such as [:alpha:] holds a "]" that does not end the set.
    if (c == '[' && j + 1 < n && p[j + 1] == ':') {
      const size_t end = p.find(":]", j + 2);
      if (end != std::string_view::npos) {
        body.append(p.substr(j, end + 2 - j));
        j = end + 2;
        continue;
      }
    }
    if (c != '\\' || j + 1 >= n) {
      body += c;
      ++j;
      continue;
    }
    const char e = p[j + 1];
    if (e == 'Q') {
      const size_t stop = quote_end(p, j);
      body.append(p.substr(j, stop - j));
      j = stop;
    } else if (e == 'c' && j + 2 < n) {
      body.append(p.substr(j, 3));  // \cX takes the next character, even "]"
      j += 3;
    } else if ((e == 's' || e == 'S') && in_range(body, p, j + 2)) {
      // A class escape as the end of a range is an error in both dialects:
      // left as written, the engine reports it.
      body.append(p.substr(j, 2));
      j += 2;
    } else if (e == 's') {
      body += WHITE_SPACE_MEMBERS;
      j += 2;
    } else if (e == 'S') {
      non_white = true;
      j += 2;
    } else if (e == 'v') {
      body += "\\x{0b}";  // the vertical tab alone, as outside a set
      j += 2;
    } else if (!translate_code_point_escape(p, j, body)) {
      body.append(p.substr(j, 2));  // \Z and {,n} have no meaning in a set
      j += 2;
    }
  }
  if (!non_white || !closed) {
    out += negated ? "[^" : "[";
    out += body;
    if (closed) out += ']';
    return j;
  }
  // Inside a new set a leading "^" would negate it.
  if (!body.empty() && body[0] == '^') body.insert(0, 1, '\\');
  if (!negated) {
    if (body.empty()) return out.append("[^").append(WHITE_SPACE_MEMBERS).append("]"), j;
    out.append("(?:[").append(body).append("]|[^").append(WHITE_SPACE_MEMBERS).append("])");
  } else {
    if (body.empty()) return out.append("[").append(WHITE_SPACE_MEMBERS).append("]"), j;
    out.append("(?:(?![").append(body).append("])[").append(WHITE_SPACE_MEMBERS).append("])");
  }
  return j;
}

}  // namespace

std::string translate_dialect(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool extended = false;
  std::vector<bool> enclosing_extended;  // of each open group
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    const char c = p[i];
    if (c == '\\' && i + 1 < n) {
      const char e = p[i + 1];
      if (e == 'Q') {
        const size_t stop = quote_end(p, i);
        out.append(p.substr(i, stop - i));
        i = stop;
      } else if (e == 'c' && i + 2 < n) {
        out.append(p.substr(i, 3));  // \cX takes the next character, even "[" or "("
        i += 3;
      } else if (e == 'Z') {
        out += "\\z";
        i += 2;
      } else if (e == 's' || e == 'S') {
        out.append(e == 's' ? "[" : "[^").append(WHITE_SPACE_MEMBERS).append("]");
        i += 2;
      } else if (e == 'v') {
        out += "\\x{0b}";
        i += 2;
      } else if (!translate_code_point_escape(p, i, out)) {
        out.append(p.substr(i, 2));
        i += 2;
      }
      continue;
    }
    if (c == '[') {
      i = translate_class(p, i, out);
      continue;
    }
    if (c == '#' && extended) {
      const size_t end = p.find('\n', i);
      const size_t stop = end == std::string_view::npos ? n : end + 1;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c == '(') {
      if (p.substr(i, 3) == "(?#") {
        // A comment ends at the first ")"; nothing in it is special.
        const size_t end = p.find(')', i);
        const size_t stop = end == std::string_view::npos ? n : end + 1;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      // Option settings: (?x) holds to the end of the enclosing group,
      // (?x:...) inside its own; "-" turns the following letters off and
      // "^" starts from the defaults.
      if (i + 1 < n && p[i + 1] == '?') {
        size_t j = i + 2;
        bool x = extended, off = false;
        while (j < n && (is_ascii_letter(p[j]) || p[j] == '-' || p[j] == '^')) {
          if (p[j] == '^') x = false;
          if (p[j] == '-') off = true;
          if (p[j] == 'x') x = !off;
          ++j;
        }
        if (j < n && p[j] == ')' && j > i + 2) {
          extended = x;
          out.append(p.substr(i, j + 1 - i));
          i = j + 1;
          continue;
        }
        if (j < n && p[j] == ':') {
          enclosing_extended.push_back(extended);
          extended = x;
          out.append(p.substr(i, j + 1 - i));
          i = j + 1;
          continue;
        }
      }
      enclosing_extended.push_back(extended);
      out += c;
      ++i;
      continue;
    }
    if (c == ')' && !enclosing_extended.empty()) {
      extended = enclosing_extended.back();
      enclosing_extended.pop_back();
    }
    if (c == '{' && i + 1 < n && p[i + 1] == ',') {
      size_t j = i + 2;
      while (j < n && is_digit(p[j])) ++j;
      if (j < n && p[j] == '}') {
        out += "{0";
        out.append(p.substr(i + 1, j + 1 - (i + 1)));
        i = j + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace qorin::regex_detail
