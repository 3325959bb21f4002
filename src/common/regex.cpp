// Compiling and matching under the work, time and memory limits, the pattern
// cache, and substitution templates. The dialect's spellings are translated
// first, by regex_dialect.cpp.
#include "common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "common/regex_budget.h"
#include "common/regex_dialect.h"
#include "common/unicode.h"

namespace qorin {

namespace {

// Work and memory bounds of one call (see the header for how the time
// budget is kept).
//   MATCH_LIMIT: backtracking steps of one start position. The engine's own
//     default is 10,000,000 (about a second); a tenth of that makes a
//     catastrophically backtracking pattern fail within milliseconds.
//   DEPTH_LIMIT, HEAP_LIMIT_KIB: nesting and memory of the interpreter's
//     backtracking frames (about 160 bytes each), used only by a pattern
//     that could not be compiled to machine code.
//   JIT_STACK_THREAD_MAX: each thread's own stack for compiled matching,
//     about 40 bytes per pending iteration of a repeated group, enough for
//     subjects of some tens of KB. A match that needs more runs once more
//     with a stack of up to JIT_STACK_MAX made for that call alone and freed
//     after it, so no thread keeps a large stack; JIT_STACK_MAX covers
//     (\w)+ over about 800,000 characters (about 40 bytes each).
//   TIME_BUDGET: processor time that the matching thread spends on one
//     call, time spent waiting for a core not counted; a find_all or
//     substitute shares it across all its matches.
constexpr uint32_t MATCH_LIMIT = 1'000'000;
constexpr uint32_t DEPTH_LIMIT = 1'000'000;
constexpr uint32_t HEAP_LIMIT_KIB = 32 * 1024;
constexpr size_t JIT_STACK_START = 32 * 1024;
constexpr size_t JIT_STACK_THREAD_MAX = 1024 * 1024;
constexpr size_t JIT_STACK_MAX = 32 * 1024 * 1024;
constexpr int64_t TIME_BUDGET_NS = 1'000'000'000;
// Subject bytes times callouts between two readings of the clock (see
// TimeBudget); no item of a pattern costs more than a few nanoseconds per
// subject byte.
constexpr size_t CLOCK_STRIDE_WORK = size_t{1} << 20;

// Compiled patterns kept by compile(). Patterns of replace() may come from a
// request, so the cache is bounded by the bytes its entries hold (pattern
// text, compiled code and machine code, estimated for all three ways of
// matching) and by their number, and drops the least recently used entry
// first. A pattern longer than CACHE_MAX_PATTERN, or one whose entry would
// take more than an eighth of the cache, is compiled afresh for each caller.
constexpr size_t CACHE_MAX_BYTES = 32 << 20;
constexpr size_t CACHE_MAX_ENTRIES = 4096;
constexpr size_t CACHE_MAX_PATTERN = 64 << 10;
constexpr size_t CACHE_ENTRY_OVERHEAD = 512;

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* st) const { pcre2_jit_stack_free(st); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

// The coarse monotonic clock: a few nanoseconds to read, a few milliseconds
// of resolution. The budget reads it only to know when to look at the
// processor time.
int64_t coarse_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Per thread, so that a test's clock never reaches the calls of other
// threads.
thread_local regex_detail::WallClock budget_wall_clock = coarse_now_ns;

// The processor time of one call, checked by the callout that the engine
// makes before every item of the pattern. The callout itself costs a few
// nanoseconds. Reading the thread's processor clock is a system call, dearer
// than a whole short match, so the checks read the wall clock instead, on
// every `stride`-th callout, the stride chosen per subject so that the work
// between two readings stays at a few milliseconds even where every item
// scans the whole subject. A thread never uses more processor time than
// passes on the wall clock, so the budget cannot be spent before the wall
// clock passes the deadline: only then is the processor clock read, and the
// call either fails or gets a new deadline as far off as the processor time
// it has left. A thread kept waiting for a core thus only moves its deadline
// on, while a runaway one is stopped within one stride's work of its budget.
//
// The processor time at the start is read at the first check that finds the
// coarse clock moved on, so that the many calls that end within a tick of it
// never pay for the system call. What the call used before that reading (at
// most a tick and a stride's work, a few milliseconds) is not counted.
class TimeBudget {
 public:
  bool spent() {
    const int64_t now = wall_clock_();
    if (cpu_start_ns_ < 0) {
      if (now == start_ns_) return false;
      cpu_start_ns_ = regex_detail::thread_cpu_ns();
    }
    if (now <= deadline_ns_) return false;
    const int64_t left = TIME_BUDGET_NS - (regex_detail::thread_cpu_ns() - cpu_start_ns_);
    if (left <= 0) return true;
    deadline_ns_ = now + left;
    return false;
  }
  void set_subject_size(size_t n) {
    stride_ = static_cast<uint32_t>(std::clamp<size_t>(CLOCK_STRIDE_WORK / (n + 1), 1, 1024));
    countdown_ = stride_;
  }
  int on_callout() {
    if (--countdown_ != 0) return 0;
    countdown_ = stride_;
    return spent() ? PCRE2_ERROR_CALLOUT : 0;
  }

 private:
  const regex_detail::WallClock wall_clock_ = budget_wall_clock;
  const int64_t start_ns_ = wall_clock_();
  int64_t deadline_ns_ = start_ns_ + TIME_BUDGET_NS;
  int64_t cpu_start_ns_ = -1;  // not read yet
  uint32_t stride_ = 1, countdown_ = 1;
};

int check_time_budget(pcre2_callout_block*, void* budget) {
  return static_cast<TimeBudget*>(budget)->on_callout();
}

// Called by the engine on the matching thread. `call_stack` is the large
// stack of a call that ran out of the thread's own; otherwise each thread
// has a small stack, created on its first compiled match and freed when the
// thread ends. A null result (no memory) makes the engine use a small stack
// on the machine stack.
pcre2_jit_stack* jit_stack_for(void* call_stack) {
  if (call_stack != nullptr) return static_cast<pcre2_jit_stack*>(call_stack);
  thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack(
      pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_THREAD_MAX, nullptr));
  return stack.get();
}

// One thread's match context: the limits, plus the callout and stack that
// each call sets for itself.
pcre2_match_context* thread_match_context() {
  thread_local std::unique_ptr<pcre2_match_context, MatchContextDeleter> ctx([] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c != nullptr) {
      pcre2_set_match_limit(c, MATCH_LIMIT);
      pcre2_set_depth_limit(c, DEPTH_LIMIT);
      pcre2_set_heap_limit(c, HEAP_LIMIT_KIB);
      pcre2_jit_stack_assign(c, jit_stack_for, nullptr);
    }
    return c;
  }());
  if (!ctx) throw std::bad_alloc();
  return ctx.get();
}

std::string engine_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

using regex_detail::is_ascii_letter;
using regex_detail::is_digit;
using regex_detail::is_octal;
using regex_detail::translate_dialect;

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

// How the time budget reaches the engine (see prepare()).
enum class Callouts { EachItem, Start };

// Compiled matching only takes anchoring from the compiled pattern, so each
// way of matching has a code of its own: the unanchored one made by
// compile(), the others made on first use.
enum class Mode { Search = 0, Anchored = 1, Full = 2 };

struct Regex::Impl {
  // Const after construction. The pattern's text is kept once, by the
  // Regex; the translation is made again when a code is made on first use.
  const std::string* source = nullptr;
  RegexFlags flags = RegexFlags::None;
  Callouts callouts = Callouts::EachItem;
  size_t groups = 0;
  std::map<std::string, size_t, std::less<>> names;  // first group of each name
  std::unique_ptr<pcre2_code, CodeDeleter> search_code;

  // Written once under their once_flag, read-only afterwards.
  mutable std::unique_ptr<pcre2_code, CodeDeleter> anchored_code, full_code;
  mutable std::once_flag anchored_once, full_once;

  const pcre2_code* code(Mode mode) const;
  // Bytes held, estimated for all three codes whether made or not.
  size_t footprint() const;
  std::vector<TemplatePiece> parse_template(std::string_view repl) const;
  size_t group_reference(std::string_view repl, size_t name_start, std::string_view name) const;
};

namespace {

// The time budget reaches the engine through a callout before each item of
// the pattern or, for a pattern whose code would then pass the engine's
// limit on compiled code (64 KiB in this build, which long lists of
// alternatives reach: every character is an item), one callout at its
// start, so that the budget is checked at every start position and between
// matches but not within one attempt.
struct Prepared {
  std::string text;
  uint32_t options;
};

// The translated pattern and the options it is compiled with:
//   PCRE2_NO_START_OPTIMIZE: the engine's start-of-match optimisations miss
//     matches in 10.42 ("(?=a)b*a" in "xa", and with compiled matching
//     "(a|)a*\w" in "a!"), and they skip start positions without a callout.
Prepared prepare(std::string_view pattern, RegexFlags flags, Callouts callouts) {
  Prepared p{translate_dialect(pattern), PCRE2_UTF | PCRE2_UCP | PCRE2_NO_START_OPTIMIZE};
  if ((static_cast<unsigned>(flags) & static_cast<unsigned>(RegexFlags::DotAll)) != 0) {
    p.options |= PCRE2_DOTALL;
  }
  if (callouts == Callouts::EachItem) {
    p.options |= PCRE2_AUTO_CALLOUT;
    return p;
  }
  // After the settings that must open the pattern, such as (*LIMIT_MATCH=9).
  size_t at = 0;
  while (p.text.compare(at, 2, "(*") == 0) {
    size_t j = at + 2;
    while (j < p.text.size() && ((p.text[j] >= 'A' && p.text[j] <= 'Z') || is_digit(p.text[j]) ||
                                 p.text[j] == '_' || p.text[j] == '=')) {
      ++j;
    }
    if (j >= p.text.size() || p.text[j] != ')') break;
    at = j + 1;
  }
  p.text.insert(at, "(?C)");
  return p;
}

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

size_t code_size(const pcre2_code* code) {
  size_t size = 0, jit_size = 0;
  pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
  pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size);
  return size + jit_size;
}

}  // namespace

const pcre2_code* Regex::Impl::code(Mode mode) const {
  auto make = [this](uint32_t anchoring, std::unique_ptr<pcre2_code, CodeDeleter>& slot) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    const Prepared p = prepare(*source, flags, callouts);
    slot.reset(compile_code(p.text, p.options | anchoring, err, offset));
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

size_t Regex::Impl::footprint() const {
  size_t names_size = 0;
  for (const auto& [name, number] : names) names_size += name.size() + 64;
  return CACHE_ENTRY_OVERHEAD + source->size() + names_size + 3 * code_size(search_code.get());
}

Regex::Regex(std::string pattern, std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), impl_(std::move(impl)) {
  impl_->source = &pattern_;
}

Regex::~Regex() = default;

std::optional<std::string_view> RegexMatch::group(std::string_view subject, size_t i) const {
  if (i >= groups.size() || !groups[i]) return std::nullopt;
  const auto& [b, e] = *groups[i];
  if (b > e || e > subject.size()) return std::nullopt;
  return subject.substr(b, e - b);
}

namespace {

std::shared_ptr<const Regex> compile_uncached(std::string_view pattern, RegexFlags flags) {
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  Callouts callouts = Callouts::EachItem;
  Prepared p = prepare(pattern, flags, callouts);
  pcre2_code* code = compile_code(p.text, p.options, err, err_offset);
  if (code == nullptr && err == PCRE2_ERROR_PATTERN_TOO_LARGE) {
    callouts = Callouts::Start;
    p = prepare(pattern, flags, callouts);
    code = compile_code(p.text, p.options, err, err_offset);
  }
  if (code == nullptr) {
    // The offset is the engine's, in bytes of the translated pattern; the
    // translations rarely shift it and the message still locates the fault.
    throw RegexError(engine_message(err) + " at offset " + std::to_string(err_offset));
  }

  auto impl = std::make_unique<Regex::Impl>();
  impl->search_code.reset(code);
  impl->flags = flags;
  impl->callouts = callouts;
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

// Least recently used first out. The keys are views of the cached Regex's
// own pattern text, which lives as long as its entry. An ordered map keeps
// lookups at a logarithmic number of comparisons whatever patterns clients
// choose.
struct Cache {
  using Key = std::pair<std::string_view, unsigned>;
  struct Entry {
    std::shared_ptr<const Regex> regex;
    unsigned flags;
    size_t bytes;
  };
  std::mutex mu;
  std::list<Entry> recent;                          // guarded by mu; most recently used first
  std::map<Key, std::list<Entry>::iterator> index;  // guarded by mu
  size_t bytes = 0;                                 // guarded by mu

  std::shared_ptr<const Regex> find(const Key& key) {
    std::lock_guard lock(mu);
    auto it = index.find(key);
    if (it == index.end()) return nullptr;
    recent.splice(recent.begin(), recent, it->second);
    return it->second->regex;
  }

  // Returns the entry cached for the same key meanwhile, or `re`.
  std::shared_ptr<const Regex> insert(std::shared_ptr<const Regex> re, unsigned flags,
                                      size_t cost) {
    std::lock_guard lock(mu);
    const Key key{re->pattern(), flags};
    if (auto it = index.find(key); it != index.end()) return it->second->regex;
    while (!recent.empty() &&
           (bytes + cost > CACHE_MAX_BYTES || index.size() >= CACHE_MAX_ENTRIES)) {
      const Entry& last = recent.back();
      index.erase(Key{last.regex->pattern(), last.flags});
      bytes -= last.bytes;
      recent.pop_back();
    }
    recent.push_front(Entry{re, flags, cost});
    index.emplace(key, recent.begin());
    bytes += cost;
    return re;
  }
};

Cache& cache() {
  static Cache* const c = new Cache();  // never destroyed: threads may compile during exit
  return *c;
}

}  // namespace

std::shared_ptr<const Regex> Regex::compile(std::string_view pattern, RegexFlags flags) {
  if (pattern.size() > CACHE_MAX_PATTERN) return compile_uncached(pattern, flags);
  const unsigned flag_bits = static_cast<unsigned>(flags);
  Cache& c = cache();
  if (auto hit = c.find({pattern, flag_bits})) return hit;
  // Compiled outside the lock so that one slow pattern does not hold up the
  // others; two threads may compile the same pattern once each.
  std::shared_ptr<const Regex> re = compile_uncached(pattern, flags);
  const size_t cost = re->impl_->footprint();
  if (cost > CACHE_MAX_BYTES / 8) return re;
  return c.insert(std::move(re), flag_bits, cost);
}

size_t Regex::group_count() const { return impl_->groups; }

std::optional<size_t> Regex::group_index(std::string_view name) const {
  auto it = impl_->names.find(name);
  if (it == impl_->names.end()) return std::nullopt;
  return it->second;
}

namespace {

bool at_char_boundary(std::string_view subject, size_t pos) {
  return pos >= subject.size() || (static_cast<unsigned char>(subject[pos]) & 0xC0) != 0x80;
}

[[noreturn]] void throw_time_limit() { throw RegexLimitError("match time limit exceeded"); }

// Runs the engine for one call of the public interface (all matches of a
// find_all or substitute are one call): one time budget, one match data.
class Matcher {
 public:
  explicit Matcher(const Regex::Impl& impl)
      : impl_(impl),
        md_(pcre2_match_data_create(static_cast<uint32_t>(impl.groups + 1), nullptr)),
        ctx_(thread_match_context()) {
    if (!md_) throw std::bad_alloc();
    pcre2_set_callout(ctx_, check_time_budget, &budget_);
  }
  ~Matcher() { pcre2_set_callout(ctx_, nullptr, nullptr); }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // A match that starts at `pos` (Anchored, Full) or at `pos` or later
  // (Search). The subject is valid UTF-8 and `pos` a character boundary
  // within it; the caller checked both.
  std::optional<RegexMatch> run(std::string_view subject, size_t pos, Mode mode, uint32_t options);

 private:
  int attempt(const pcre2_code* code, std::string_view subject, size_t pos, uint32_t options);

  const Regex::Impl& impl_;
  TimeBudget budget_;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md_;
  pcre2_match_context* ctx_;
};

int Matcher::attempt(const pcre2_code* code, std::string_view subject, size_t pos,
                     uint32_t options) {
  auto match = [&] {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                       options, md_.get(), ctx_);
  };
  int rc = match();
  if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc;
  // Deeper than the thread's own stack allows: once more with a large
  // stack of this call's own, freed right after.
  std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack(
      pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr));
  if (!stack) return PCRE2_ERROR_NOMEMORY;
  pcre2_jit_stack_assign(ctx_, jit_stack_for, stack.get());
  rc = match();
  pcre2_jit_stack_assign(ctx_, jit_stack_for, nullptr);
  return rc;
}

std::optional<RegexMatch> Matcher::run(std::string_view subject, size_t pos, Mode mode,
                                       uint32_t options) {
  // Also bounds the work between the matches of a find_all or substitute.
  if (budget_.spent()) throw_time_limit();
  budget_.set_subject_size(subject.size());
  const pcre2_code* code = impl_.code(mode);
  if (code == nullptr) {
    // The anchored code could not be made (no memory): anchor per call.
    code = impl_.search_code.get();
    if (mode == Mode::Anchored) options |= PCRE2_ANCHORED;
    if (mode == Mode::Full) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  }
  const int rc = attempt(code, subject, pos, options | PCRE2_NO_UTF_CHECK);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc == PCRE2_ERROR_CALLOUT) throw_time_limit();
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    throw RegexLimitError(engine_message(PCRE2_ERROR_DEPTHLIMIT));
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_NOMEMORY) {
    throw RegexLimitError(engine_message(rc));
  }
  if (rc < 0) throw RegexError(engine_message(rc));  // a fault of ours, not of the input

  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_.get());
  RegexMatch m;
  m.groups.resize(impl_.groups + 1);
  // rc counts up to the highest group that took part; groups above it are unset.
  for (size_t g = 0; g < static_cast<size_t>(rc) && g <= impl_.groups; ++g) {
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

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
  if (!usable(subject, 0)) return std::nullopt;
  return Matcher(*impl_).run(subject, 0, Mode::Full, 0);
}

std::optional<RegexMatch> Regex::match(std::string_view subject, size_t pos) const {
  if (!usable(subject, pos)) return std::nullopt;
  return Matcher(*impl_).run(subject, pos, Mode::Anchored, 0);
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t pos) const {
  if (!usable(subject, pos)) return std::nullopt;
  return Matcher(*impl_).run(subject, pos, Mode::Search, 0);
}

namespace {

// Calls `on_match` for every non-overlapping match from left to right, under
// one time budget for the whole walk. After an empty match the next one may
// not be empty at the same place, but it may be a non-empty match starting
// there; after a non-empty match an empty one right at its end is allowed.
template <class OnMatch>
void walk_matches(const Regex::Impl& impl, std::string_view subject, OnMatch&& on_match) {
  Matcher matcher(impl);
  size_t pos = 0;
  uint32_t options = 0;
  while (pos <= subject.size()) {
    std::optional<RegexMatch> m = matcher.run(subject, pos, Mode::Search, options);
    if (!m) break;
    const size_t s = m->start(), e = m->end();
    on_match(std::move(*m));
    if (e < pos) break;  // the engine never reports this; guards the loop
    pos = e;
    options = s == e ? PCRE2_NOTEMPTY_ATSTART : 0u;
  }
}

}  // namespace

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  if (!usable(subject, 0)) return out;
  walk_matches(*impl_, subject, [&](RegexMatch&& m) { out.push_back(std::move(m)); });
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
      if (i >= n || repl[i] != '<')
        throw RegexError("missing <" + std::string(" at position ") +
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
        case 'a':
          literal += '\a';
          break;
        case 'b':
          literal += '\b';
          break;
        case 'f':
          literal += '\f';
          break;
        case 'n':
          literal += '\n';
          break;
        case 'r':
          literal += '\r';
          break;
        case 't':
          literal += '\t';
          break;
        case 'v':
          literal += '\v';
          break;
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
  // Every piece is checked against the cap before it is appended, and the
  // result grows by doubling only up to the cap, so it never holds more
  // than max_output bytes (twice that for a moment while it grows).
  auto append = [&](std::string_view piece) {
    if (piece.size() > max_output - out.size()) {
      throw RegexLimitError("substitution result too long");
    }
    const size_t need = out.size() + piece.size();
    if (need > out.capacity())
      out.reserve(std::min(max_output, std::max(need, 2 * out.capacity())));
    out.append(piece);
  };
  size_t last = 0;
  // Matches are consumed as they are found: a pattern that matches
  // everywhere must not first collect millions of match records.
  walk_matches(*impl_, subject, [&](RegexMatch&& m) {
    append(subject.substr(last, m.start() - last));
    for (const TemplatePiece& p : pieces) {
      if (!p.group) {
        append(p.literal);
      } else if (auto text = m.group(subject, *p.group)) {
        append(*text);
      }
    }
    last = m.end();
  });
  append(subject.substr(last));
  return out;
}

void regex_detail::set_budget_wall_clock(regex_detail::WallClock clock) {
  budget_wall_clock = clock != nullptr ? clock : coarse_now_ns;
}

int64_t regex_detail::thread_cpu_ns() {
  timespec ts{};
  // Never refused for the calling thread on Linux. Were it refused (a
  // sandbox's filter), the monotonic clock, which a thread's processor time
  // never outruns, still bounds the call.
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace qorin
