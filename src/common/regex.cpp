#include "common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/unicode.h"

namespace qorin {

namespace {

// Work bounds for one call of the engine. A pattern that backtracks
// catastrophically hits MATCH_LIMIT within a few milliseconds, while ordinary
// validators ([\w.-]+, anchored alternatives, (\w)+) on subjects of a few
// hundred KB stay below all of them.
//   MATCH_LIMIT: backtracking steps of one start position; the engine's own
//     default is 10,000,000 (about a second in the interpreter); a tenth of
//     that keeps the worst case of one attempt well under 0.1 s.
//   JIT_STACK_START / JIT_STACK_MAX: the per-thread stack of compiled
//     matching, about 24 bytes per iteration of a repeated group, so 16 MiB
//     covers a group repeated over some 600 KB. A match that needs more runs
//     again in the interpreter, bounded by the two limits below.
//   DEPTH_LIMIT: nesting of the interpreter's backtracking frames.
//   HEAP_LIMIT_KIB: memory for those frames (about 160 bytes each).
constexpr uint32_t MATCH_LIMIT = 1'000'000;
constexpr size_t JIT_STACK_START = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 16 * 1024 * 1024;
constexpr uint32_t DEPTH_LIMIT = 1'000'000;
constexpr uint32_t HEAP_LIMIT_KIB = 128 * 1024;
// An unanchored search tries start positions in windows of about
// SEARCH_WINDOW_WORK / subject length positions (at least SEARCH_WINDOW_MIN),
// so that one window of a pattern that costs the rest of the subject at every
// start stays near SEARCH_WINDOW_WORK steps; between windows it checks the
// clock and gives up after SEARCH_TIME_LIMIT. A subject up to 4 KiB takes
// one window. find_all and substitute share one such budget for all matches.
constexpr size_t SEARCH_WINDOW_WORK = 16 * 1024 * 1024;
constexpr size_t SEARCH_WINDOW_MIN = 16;
constexpr std::chrono::milliseconds SEARCH_TIME_LIMIT{1000};

// Compiled patterns kept by compile(). Patterns of replace() may come from a
// request, so the cache is bounded; when full it starts afresh (patterns in
// use stay alive through their shared_ptr).
constexpr size_t CACHE_CAPACITY = 1024;

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

struct JitStackDeleter {
  void operator()(pcre2_jit_stack* st) const { pcre2_jit_stack_free(st); }
};

// Called by the engine on the matching thread: each thread has its own stack,
// created on its first compiled match and freed when the thread ends. A null
// result (no memory) makes the engine use a small stack on the machine stack.
pcre2_jit_stack* thread_jit_stack(void*) {
  thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack(
      pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr));
  return stack.get();
}

// The limits every match runs under; each thread copies it once (see
// thread_match_context) and it is never changed after creation.
pcre2_match_context* match_context() {
  static pcre2_match_context* const ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(c, MATCH_LIMIT);
    pcre2_set_depth_limit(c, DEPTH_LIMIT);
    pcre2_set_heap_limit(c, HEAP_LIMIT_KIB);
    pcre2_jit_stack_assign(c, thread_jit_stack, nullptr);
    return c;
  }();
  return ctx;
}

std::string engine_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Rewrites the spellings of the other common dialect into PCRE2's: \Z (end
// of text only) to \z, {,n} to {0,n}, \uXXXX and \UXXXXXXXX to \x{...}.
// Inside a character class only \u and \U are rewritten: there "{,n}" is
// literal text and \Z is no escape. Every escape is consumed as a pair, so an
// escaped backslash ("\\Z") is never read as the start of one; \Q...\E
// quotes are copied untouched.
std::string translate_dialect(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    char c = p[i];
    if (c == '\\' && i + 1 < n) {
      char e = p[i + 1];
      if (e == 'Q') {
        size_t end = p.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? n : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (e == 'Z' && !in_class) {
        out += "\\z";
        i += 2;
        continue;
      }
      // The engine's \s lacks the separators U+001C..U+001F, which the
      // dialect (and Qorin's trimming) count as white space. Inside a set,
      // \S stays as written: a negated set cannot be spliced into another.
      if (e == 's') {
        out += in_class ? "\\s\\x{1c}-\\x{1f}" : "[\\s\\x{1c}-\\x{1f}]";
        i += 2;
        continue;
      }
      if (e == 'S' && !in_class) {
        out += "[^\\s\\x{1c}-\\x{1f}]";
        i += 2;
        continue;
      }
      size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits != 0 && i + 2 + digits <= n) {
        std::string_view hex = p.substr(i + 2, digits);
        bool all_hex = true;
        for (char h : hex) all_hex = all_hex && is_hex(h);
        if (all_hex) {
          out += "\\x{";
          out.append(hex);
          out += '}';
          i += 2 + digits;
          continue;
        }
      }
      out += c;
      out += e;
      i += 2;
      continue;
    }
    if (in_class) {
      // A POSIX class such as [:alpha:] holds a "]" that does not end the set.
      if (c == '[' && i + 1 < n && p[i + 1] == ':') {
        size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      // A "]" right after "[" or "[^" is a member, not the end of the set.
      if (i < n && p[i] == '^') out += p[i++];
      if (i < n && p[i] == ']') out += p[i++];
      continue;
    }
    if (c == '{' && i + 1 < n && p[i + 1] == ',') {
      size_t j = i + 2;
      while (j < n && is_digit(p[j])) ++j;
      if (j > i + 2 && j < n && p[j] == '}') {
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

// Character position of a byte offset, for messages about templates.
size_t char_position(std::string_view text, size_t byte_offset) {
  size_t pos = 0;
  for (size_t i = 0; i < byte_offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++pos;
  }
  return pos;
}

// One piece of a parsed substitution template: literal text, or a group.
struct TemplatePiece {
  std::string literal;
  std::optional<size_t> group;
};

bool is_name_char(char c) {
  return is_ascii_letter(c) || is_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// Compiled matching only takes anchoring from the compiled pattern, so each
// way of matching has a code of its own: the unanchored one made by
// compile(), the others made on first use.
enum class Mode { Search = 0, Anchored = 1, Full = 2 };

struct Regex::Impl {
  // Const after construction.
  std::string translated;
  uint32_t options = 0;
  size_t groups = 0;
  std::map<std::string, size_t, std::less<>> names;  // first group of each name
  std::unique_ptr<pcre2_code, CodeDeleter> search_code;

  // Written once under their once_flag, read-only afterwards.
  mutable std::unique_ptr<pcre2_code, CodeDeleter> anchored_code, full_code;
  mutable std::once_flag anchored_once, full_once;

  const pcre2_code* code(Mode mode) const;
  std::vector<TemplatePiece> parse_template(std::string_view repl) const;
  size_t group_reference(std::string_view repl, size_t name_start, std::string_view name) const;
};

namespace {

// Returns null with the engine's error code in `err` when the engine refuses
// the pattern. A pattern that cannot be compiled to machine code (no
// executable memory) still matches through the interpreter.
pcre2_code* compile_code(const std::string& translated, uint32_t options, int& err,
                         PCRE2_SIZE& err_offset) {
  std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> ctx(
      pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
  if (!ctx) throw std::bad_alloc();
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                   translated.size(), options, &err, &err_offset, ctx.get());
  if (code != nullptr) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // failure: interpreter
  return code;
}

}  // namespace

const pcre2_code* Regex::Impl::code(Mode mode) const {
  auto make = [this](uint32_t extra, std::unique_ptr<pcre2_code, CodeDeleter>& slot) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    slot.reset(compile_code(translated, options | extra, err, offset));
  };
  switch (mode) {
    case Mode::Search:
      return search_code.get();
    case Mode::Anchored:
      std::call_once(anchored_once, make, PCRE2_ANCHORED, std::ref(anchored_code));
      return anchored_code.get();
    case Mode::Full:
      std::call_once(full_once, make, PCRE2_ANCHORED | PCRE2_ENDANCHORED, std::ref(full_code));
      return full_code.get();
  }
  return nullptr;
}

Regex::Regex(std::string pattern, std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), impl_(std::move(impl)) {}

Regex::~Regex() = default;

std::optional<std::string_view> RegexMatch::group(std::string_view subject, size_t i) const {
  if (i >= groups.size() || !groups[i]) return std::nullopt;
  const auto& [b, e] = *groups[i];
  if (b > e || e > subject.size()) return std::nullopt;
  return subject.substr(b, e - b);
}

namespace {

std::shared_ptr<const Regex> compile_uncached(std::string_view pattern, RegexFlags flags) {
  const std::string translated = translate_dialect(pattern);

  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if ((static_cast<unsigned>(flags) & static_cast<unsigned>(RegexFlags::DotAll)) != 0) {
    options |= PCRE2_DOTALL;
  }
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  // Only the unanchored code takes an offset limit (see run_engine).
  pcre2_code* code = compile_code(translated, options | PCRE2_USE_OFFSET_LIMIT, err, err_offset);
  if (code == nullptr) {
    // The offset is the engine's, in bytes of the translated pattern; the
    // translations rarely shift it and the message still locates the fault.
    throw RegexError(engine_message(err) + " at offset " + std::to_string(err_offset));
  }

  auto impl = std::make_unique<Regex::Impl>();
  impl->search_code.reset(code);
  impl->translated = translated;
  impl->options = options;
  uint32_t capture_count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  impl->groups = capture_count;

  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t k = 0; k < name_count; ++k) {
    PCRE2_SPTR entry = table + static_cast<size_t>(k) * entry_size;
    size_t number = (static_cast<size_t>(entry[0]) << 8) | entry[1];
    std::string name(reinterpret_cast<const char*>(entry + 2));
    impl->names.emplace(std::move(name), number);  // keeps the first of duplicates
  }
  return std::make_shared<const Regex>(std::string(pattern), std::move(impl));
}

struct CacheKey {
  std::string pattern;
  unsigned flags;
  bool operator==(const CacheKey& o) const { return flags == o.flags && pattern == o.pattern; }
};
struct CacheKeyHash {
  size_t operator()(const CacheKey& k) const {
    return std::hash<std::string>()(k.pattern) ^ (static_cast<size_t>(k.flags) * 0x9E3779B97F4A7C15ull);
  }
};

struct Cache {
  std::mutex mu;
  std::unordered_map<CacheKey, std::shared_ptr<const Regex>, CacheKeyHash> entries;  // guarded by mu
};

Cache& cache() {
  static Cache* const c = new Cache();  // never destroyed: threads may compile during exit
  return *c;
}

}  // namespace

std::shared_ptr<const Regex> Regex::compile(std::string_view pattern, RegexFlags flags) {
  CacheKey key{std::string(pattern), static_cast<unsigned>(flags)};
  Cache& c = cache();
  {
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(key);
    if (it != c.entries.end()) return it->second;
  }
  // Compiled outside the lock so that one slow pattern does not hold up the
  // others; two threads may compile the same pattern once each.
  std::shared_ptr<const Regex> re = compile_uncached(pattern, flags);
  std::lock_guard lock(c.mu);
  if (c.entries.size() >= CACHE_CAPACITY) c.entries.clear();
  auto [it, inserted] = c.entries.emplace(std::move(key), re);
  return it->second;
}

size_t Regex::group_count() const { return impl_->groups; }

std::optional<size_t> Regex::group_index(std::string_view name) const {
  auto it = impl_->names.find(name);
  if (it == impl_->names.end()) return std::nullopt;
  return it->second;
}

namespace {

using Clock = std::chrono::steady_clock;

// One thread's match context: the shared limits, plus the offset limit that
// search() sets per call to cut the start positions into windows.
pcre2_match_context* thread_match_context() {
  struct ContextDeleter {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
  };
  thread_local std::unique_ptr<pcre2_match_context, ContextDeleter> ctx(
      pcre2_match_context_copy(match_context()));
  if (!ctx) throw std::bad_alloc();
  return ctx.get();
}

bool at_char_boundary(std::string_view subject, size_t pos) {
  return pos >= subject.size() || (static_cast<unsigned char>(subject[pos]) & 0xC0) != 0x80;
}

// Runs the engine for a match that starts at `pos` (Anchored, Full) or at
// `pos` or later (Search). The subject is valid UTF-8 and `pos` a character
// boundary within it; the caller checked both.
//
// MATCH_LIMIT bounds one start position, and the engine starts afresh at
// each, so an unanchored search could still cost the subject's length times
// that. A search therefore tries windows of start positions, each small
// enough to cost at most about SEARCH_WINDOW_WORK steps, and gives up with
// RegexLimitError once `deadline` has passed between two windows.
std::optional<RegexMatch> run_engine(const Regex::Impl& impl, std::string_view subject,
                                     size_t pos, Mode mode, unsigned options,
                                     Clock::time_point deadline) {
  const pcre2_code* code = impl.code(mode);
  if (code == nullptr) {
    // The anchored code could not be made (no memory): anchor per call.
    code = impl.search_code.get();
    if (mode == Mode::Anchored) options |= PCRE2_ANCHORED;
    if (mode == Mode::Full) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
    mode = Mode::Search;
  }
  options |= PCRE2_NO_UTF_CHECK;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
      pcre2_match_data_create(static_cast<uint32_t>(impl.groups + 1), nullptr));
  if (!md) throw std::bad_alloc();
  pcre2_match_context* ctx = thread_match_context();

  const size_t n = subject.size();
  const size_t window = mode == Mode::Search && (options & PCRE2_ANCHORED) == 0
                            ? std::max<size_t>(SEARCH_WINDOW_MIN, SEARCH_WINDOW_WORK / (n + 1))
                            : n + 1;
  int rc = PCRE2_ERROR_NOMATCH;
  for (size_t start = pos; start <= n;) {
    const size_t last_start = window > n - start ? n : start + window - 1;
    pcre2_set_offset_limit(ctx, mode == Mode::Search ? last_start : PCRE2_UNSET);
    auto attempt = [&](unsigned opts) {
      return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), n, start, opts,
                         md.get(), ctx);
    };
    rc = attempt(options);
    // Out of compiled-matching stack: the interpreter keeps its frames on
    // the heap, under the depth and heap limits.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = attempt(options | PCRE2_NO_JIT);
    if (rc != PCRE2_ERROR_NOMATCH || last_start == n) break;
    if (Clock::now() > deadline) throw RegexLimitError("match time limit exceeded");
    start = last_start + 1;
    while (!at_char_boundary(subject, start)) ++start;
    // A match after an empty one may be empty from the next window on.
    options &= ~static_cast<unsigned>(PCRE2_NOTEMPTY_ATSTART);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
      rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_NOMEMORY) {
    throw RegexLimitError(engine_message(rc));
  }
  if (rc < 0) throw RegexError(engine_message(rc));  // a fault of ours, not of the input

  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  RegexMatch m;
  m.groups.resize(impl.groups + 1);
  // rc counts up to the highest group that took part; groups above it are unset.
  for (size_t g = 0; g < static_cast<size_t>(rc) && g <= impl.groups; ++g) {
    if (ov[2 * g] != PCRE2_UNSET) m.groups[g] = std::make_pair(ov[2 * g], ov[2 * g + 1]);
  }
  return m;
}

// Subjects that are not valid UTF-8 match nothing, and neither does a
// position beyond the end or inside a character.
bool usable(std::string_view subject, size_t pos) {
  return pos <= subject.size() && at_char_boundary(subject, pos) && is_valid_utf8(subject);
}

}  // namespace

std::optional<RegexMatch> Regex::run(std::string_view subject, size_t pos, unsigned options) const {
  if (!usable(subject, pos)) return std::nullopt;
  Mode mode = Mode::Search;
  if ((options & PCRE2_ENDANCHORED) != 0) mode = Mode::Full;
  else if ((options & PCRE2_ANCHORED) != 0) mode = Mode::Anchored;
  options &= ~static_cast<unsigned>(PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  return run_engine(*impl_, subject, pos, mode, options, Clock::now() + SEARCH_TIME_LIMIT);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::optional<RegexMatch> Regex::match(std::string_view subject, size_t pos) const {
  return run(subject, pos, PCRE2_ANCHORED);
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t pos) const {
  return run(subject, pos, 0);
}

namespace {

// Calls `on_match` for every non-overlapping match from left to right, under
// one time budget for the whole walk, until it returns false. After an empty
// match the next one may not be empty at the same place, but it may be a
// non-empty match starting there; after a non-empty match an empty one right
// at its end is allowed.
template <class OnMatch>
void walk_matches(const Regex::Impl& impl, std::string_view subject, OnMatch&& on_match) {
  const Clock::time_point deadline = Clock::now() + SEARCH_TIME_LIMIT;
  size_t pos = 0;
  unsigned options = 0;
  while (pos <= subject.size()) {
    std::optional<RegexMatch> m = run_engine(impl, subject, pos, Mode::Search, options, deadline);
    if (!m) break;
    const size_t s = m->start(), e = m->end();
    if (!on_match(std::move(*m))) break;
    if (e < pos) break;  // the engine never reports this; guards the loop
    pos = e;
    options = s == e ? PCRE2_NOTEMPTY_ATSTART : 0u;
  }
}

}  // namespace

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  if (!usable(subject, 0)) return out;
  walk_matches(*impl_, subject, [&](RegexMatch&& m) {
    out.push_back(std::move(m));
    return true;
  });
  return out;
}

size_t Regex::Impl::group_reference(std::string_view repl, size_t name_start,
                                    std::string_view name) const {
  const size_t at = char_position(repl, name_start);
  if (name.empty()) throw RegexError("missing group name at position " + std::to_string(at));
  bool all_digits = true;
  for (char c : name) all_digits = all_digits && is_digit(c);
  if (all_digits) {
    size_t number = 0;
    for (char c : name) {
      if (number > groups) break;  // already too large; avoids overflow
      number = number * 10 + static_cast<size_t>(c - '0');
    }
    if (number > groups) {
      throw RegexError("invalid group reference " + std::string(name) + " at position " +
                       std::to_string(at));
    }
    return number;
  }
  bool valid = !is_digit(name[0]);
  for (char c : name) valid = valid && is_name_char(c);
  if (!valid) {
    throw RegexError("bad character in group name '" + std::string(name) + "' at position " +
                     std::to_string(at));
  }
  auto it = names.find(name);
  if (it == names.end()) throw RegexError("unknown group name '" + std::string(name) + "'");
  return it->second;
}

std::vector<TemplatePiece> Regex::Impl::parse_template(std::string_view repl) const {
  std::vector<TemplatePiece> pieces;
  std::string literal;
  auto add_group = [&](size_t g) {
    if (!literal.empty()) pieces.push_back({std::move(literal), std::nullopt});
    literal.clear();
    pieces.push_back({{}, g});
  };
  const size_t n = repl.size();
  size_t i = 0;
  while (i < n) {
    char c = repl[i];
    if (c != '\\') {
      literal += c;
      ++i;
      continue;
    }
    const size_t backslash = i;
    const std::string at_backslash = " at position " + std::to_string(char_position(repl, i));
    if (i + 1 >= n) throw RegexError("bad escape (end of pattern)" + at_backslash);
    char e = repl[i + 1];
    i += 2;
    if (e == 'g') {
      if (i >= n || repl[i] != '<') throw RegexError("missing <" + std::string(" at position ") +
                                                     std::to_string(char_position(repl, i)));
      const size_t name_start = i + 1;
      size_t close = repl.find('>', name_start);
      if (close == std::string_view::npos) {
        throw RegexError("missing >, unterminated name at position " +
                         std::to_string(char_position(repl, name_start)));
      }
      add_group(group_reference(repl, name_start, repl.substr(name_start, close - name_start)));
      i = close + 1;
    } else if (e == '0') {
      // \0 and up to two more octal digits.
      unsigned value = 0;
      for (int k = 0; k < 2 && i < n && is_octal(repl[i]); ++k, ++i) {
        value = value * 8 + static_cast<unsigned>(repl[i] - '0');
      }
      append_utf8(literal, static_cast<char32_t>(value));
    } else if (is_digit(e)) {
      if (i < n && is_digit(repl[i])) {
        if (is_octal(e) && is_octal(repl[i]) && i + 1 < n && is_octal(repl[i + 1])) {
          unsigned value = static_cast<unsigned>(e - '0') * 64 +
                           static_cast<unsigned>(repl[i] - '0') * 8 +
                           static_cast<unsigned>(repl[i + 1] - '0');
          if (value > 0377) {
            throw RegexError("octal escape value \\" + std::string(repl.substr(backslash + 1, 3)) +
                             " outside of range 0-0o377" + at_backslash);
          }
          append_utf8(literal, static_cast<char32_t>(value));
          i += 2;
          continue;
        }
        add_group(group_reference(repl, backslash + 1, repl.substr(backslash + 1, 2)));
        i += 1;
      } else {
        add_group(group_reference(repl, backslash + 1, repl.substr(backslash + 1, 1)));
      }
    } else if (is_ascii_letter(e)) {
      switch (e) {
        case 'a': literal += '\a'; break;
        case 'b': literal += '\b'; break;
        case 'f': literal += '\f'; break;
        case 'n': literal += '\n'; break;
        case 'r': literal += '\r'; break;
        case 't': literal += '\t'; break;
        case 'v': literal += '\v'; break;
        default:
          throw RegexError(std::string("bad escape \\") + e + at_backslash);
      }
    } else if (e == '\\') {
      literal += '\\';
    } else {
      // Any other character after a backslash is kept with the backslash.
      // It may be the first byte of a multi-byte character; the rest follows
      // as ordinary bytes.
      literal += '\\';
      literal += e;
    }
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), std::nullopt});
  return pieces;
}

std::string Regex::substitute(std::string_view repl, std::string_view subject,
                              size_t max_output) const {
  // Parsed before matching, so a bad template fails even without a match.
  const std::vector<TemplatePiece> pieces = impl_->parse_template(repl);
  if (!usable(subject, 0)) return std::string(subject);
  std::string out;
  out.reserve(std::min(subject.size(), max_output));
  size_t last = 0;
  // Matches are consumed as they are found: a pattern that matches
  // everywhere must not first collect millions of match records, and the
  // size check stops a growing result before it takes all memory.
  walk_matches(*impl_, subject, [&](RegexMatch&& m) {
    out.append(subject.substr(last, m.start() - last));
    for (const TemplatePiece& p : pieces) {
      if (!p.group) {
        out += p.literal;
      } else if (auto text = m.group(subject, *p.group)) {
        out.append(*text);
      }
    }
    if (out.size() > max_output) throw RegexLimitError("substitution result too long");
    last = m.end();
    return true;
  });
  out.append(subject.substr(last));
  if (out.size() > max_output) throw RegexLimitError("substitution result too long");
  return out;
}

}  // namespace qorin
