#include "common/value.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qorin {

namespace {

// Normalises sign and digits ("-0" becomes "0", leading zeros go).
std::string normalise_decimal(bool negative, std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  std::string out;
  if (negative) out.push_back('-');
  out.append(digits.substr(first));
  return out;
}

// Compares two non-negative digit strings without leading zeros.
int compare_magnitude(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<Integer> Integer::from_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string norm = normalise_decimal(negative, text);
  // int64 range check by text: at most 19 digits, compared with the limits.
  std::string_view mag = norm;
  bool neg = !mag.empty() && mag[0] == '-';
  if (neg) mag.remove_prefix(1);
  static constexpr std::string_view MAX_POS = "9223372036854775807";
  static constexpr std::string_view MAX_NEG = "9223372036854775808";
  if (compare_magnitude(mag, neg ? MAX_NEG : MAX_POS) <= 0) {
    // Fits: accumulate in unsigned to reach INT64_MIN without overflow.
    uint64_t u = 0;
    for (char c : mag) u = u * 10 + static_cast<uint64_t>(c - '0');
    Integer r;
    r.small_ = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return r;
  }
  Integer r;
  r.big_ = std::make_shared<const std::string>(std::move(norm));
  return r;
}

std::optional<int64_t> Integer::as_int64() const {
  if (big_) return std::nullopt;
  return small_;
}

bool Integer::is_negative() const { return big_ ? (*big_)[0] == '-' : small_ < 0; }

std::string Integer::to_string() const { return big_ ? *big_ : std::to_string(small_); }

double Integer::to_double() const {
  if (!big_) return static_cast<double>(small_);
  // strtod rounds correctly and gives HUGE_VAL beyond the range.
  return std::strtod(big_->c_str(), nullptr);
}

int Integer::compare(const Integer& other) const {
  if (!big_ && !other.big_) {
    return small_ < other.small_ ? -1 : (small_ > other.small_ ? 1 : 0);
  }
  bool na = is_negative(), nb = other.is_negative();
  if (na != nb) return na ? -1 : 1;
  std::string a = to_string(), b = other.to_string();
  std::string_view ma = a, mb = b;
  if (na) {
    ma.remove_prefix(1);
    mb.remove_prefix(1);
  }
  int c = compare_magnitude(ma, mb);
  return na ? -c : c;
}

// A request body is mostly Values: their size sets what one request costs.
static_assert(sizeof(Value) <= 40, "a Value should stay within five words");

Value::Value(List l) : v_(Boxed<List>(std::move(l))) {}
Value::Value(Mapping m) : v_(Boxed<Mapping>(std::move(m))) {}

const Mapping& Value::as_map() const { return std::get<Boxed<Mapping>>(v_).get(); }
Mapping& Value::as_map() { return std::get<Boxed<Mapping>>(v_).get(); }

const Mapping* Value::map_if() const {
  auto* b = std::get_if<Boxed<Mapping>>(&v_);
  return b ? &b->get() : nullptr;
}

const List* Value::list_if() const {
  auto* b = std::get_if<Boxed<List>>(&v_);
  return b ? &b->get() : nullptr;
}

const Value* Value::find(std::string_view key) const {
  const Mapping* m = map_if();
  return m ? m->find(key) : nullptr;
}

bool Value::is_set() const {
  switch (kind()) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return as_bool();
    case Kind::Int:
      return !as_int().is_zero();
    case Kind::Float:
      return as_float() != 0.0;  // NaN != 0 is true: NaN is set
    case Kind::Text:
      return !as_text().empty();
    case Kind::List:
      return !as_list().empty();
    case Kind::Map:
      return !as_map().empty();
  }
  return false;
}

namespace {

bool int_equals_float(const Integer& i, double d) {
  if (!std::isfinite(d) || d != std::floor(d)) return false;
  if (auto small = i.as_int64()) {
    // Exact: compare in the double domain only when the double is in range.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<int64_t>(d) == *small;
  }
  // A big integer equals a double only if the double is that integer exactly.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.0f", d);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return false;
  auto di = Integer::from_decimal(std::string_view(buf, static_cast<size_t>(n)));
  return di && *di == i;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  K ka = a.kind(), kb = b.kind();
  if (ka == K::Int && kb == K::Float) return int_equals_float(a.as_int(), b.as_float());
  if (ka == K::Float && kb == K::Int) return int_equals_float(b.as_int(), a.as_float());
  if (ka != kb) return false;
  switch (ka) {
    case K::Null:
      return true;
    case K::Bool:
      return a.as_bool() == b.as_bool();
    case K::Int:
      return a.as_int() == b.as_int();
    case K::Float: {
      double x = a.as_float(), y = b.as_float();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case K::Text:
      return a.as_text() == b.as_text();
    case K::List:
      return a.as_list() == b.as_list();
    case K::Map: {
      const Mapping& ma = a.as_map();
      const Mapping& mb = b.as_map();
      if (ma.size() != mb.size()) return false;
      for (const auto& [k, v] : ma) {
        const Value* other = mb.find(k);
        if (!other || !(*other == v)) return false;
      }
      return true;
    }
  }
  return false;
}

namespace {

// The index hash is keyed with a secret drawn once per process, so that
// keys chosen by a client (a request body's object keys) cannot be made to
// collide: with a fixed hash, a few MiB of colliding keys turn building one
// mapping quadratic. SipHash-1-3 is a keyed hash made for this.
struct HashKey {
  uint64_t k0, k1;
};

HashKey random_hash_key() {
  HashKey key{};
  auto* out = reinterpret_cast<unsigned char*>(&key);
  size_t filled = 0;
  while (filled < sizeof key) {
    ssize_t n = getrandom(out + filled, sizeof key - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel source (pre-3.17 or seccomp): the seed cannot be kept
      // secret, and a guessable one gives the flood back.
      std::fprintf(stderr, "qorin: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
  }
  return key;
}

const HashKey& hash_key() {
  static const HashKey key = random_hash_key();
  return key;
}

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// SipHash-1-3 of the bytes under the process key; `domain` separates the
// kinds of key that hash their own bytes (text from a raw integer).
size_t sip_hash(const void* data, size_t size, uint64_t domain) {
  const HashKey& key = hash_key();
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL ^ domain,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const auto* p = static_cast<const unsigned char*>(data);
  size_t left = size;
  for (; left >= 8; left -= 8, p += 8) {
    uint64_t m;
    std::memcpy(&m, p, 8);
    s.absorb(m);
  }
  uint64_t last = static_cast<uint64_t>(size) << 56;
  for (size_t i = 0; i < left; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return static_cast<size_t>(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

// A hash consistent with Value equality for every key kind: an integer and a
// float of the same value hash alike, texts hash as their bytes. Lists and
// mappings are not meaningful keys; they share one bucket per kind.
size_t text_hash(std::string_view text) { return sip_hash(text.data(), text.size(), 0); }
size_t int_hash(int64_t v) { return sip_hash(&v, sizeof v, 1); }

size_t key_hash(const Value& key) {
  using K = Value::Kind;
  switch (key.kind()) {
    case K::Text:
      return text_hash(key.as_text());
    case K::Int:
      if (auto small = key.as_int().as_int64()) return int_hash(*small);
      return text_hash(key.as_int().to_string());
    case K::Float: {
      double d = key.as_float();
      if (std::isfinite(d) && d == std::floor(d)) {
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          return int_hash(static_cast<int64_t>(d));
        }
        char buf[400];
        int n = std::snprintf(buf, sizeof buf, "%.0f", d);
        if (n > 0 && n < static_cast<int>(sizeof buf)) {
          return text_hash(std::string_view(buf, static_cast<size_t>(n)));
        }
      }
      if (std::isnan(d)) return 0x7ff8;
      return sip_hash(&d, sizeof d, 2);
    }
    default:
      return static_cast<size_t>(key.kind()) * 0x9e3779b97f4a7c15ULL +
             (key.is_bool() && key.as_bool());
  }
}

bool key_equals(const Value& stored, const Value& key) { return stored == key; }
bool key_equals(const Value& stored, std::string_view key) {
  const std::string* t = stored.text_if();
  return t && *t == key;
}

}  // namespace

Mapping::Mapping(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

Mapping::Mapping(const Mapping& other)
    : entries_(other.entries_),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}

Mapping& Mapping::operator=(const Mapping& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  }
  return *this;
}

void Mapping::rebuild_index() {
  if (entries_.size() <= INDEX_THRESHOLD) {
    index_.reset();
    return;
  }
  auto index = std::make_unique<Index>();
  index->reserve(entries_.size() * 2);
  for (size_t i = 0; i < entries_.size(); ++i) index->emplace(key_hash(entries_[i].first), i);
  index_ = std::move(index);
}

template <class Key>
const Value* Mapping::lookup(const Key& key, size_t hash) const {
  if (!index_) {
    for (const auto& e : entries_) {
      if (key_equals(e.first, key)) return &e.second;
    }
    return nullptr;
  }
  auto [first, last] = index_->equal_range(hash);
  // Several equal keys cannot be stored, but several keys can share a hash:
  // the earliest position among the equal ones is the entry.
  for (auto it = first; it != last; ++it) {
    const Entry& e = entries_[it->second];
    if (key_equals(e.first, key)) return &e.second;
  }
  return nullptr;
}

void Mapping::set(Value key, Value value) {
  size_t hash = index_ ? key_hash(key) : 0;
  if (Value* existing = const_cast<Value*>(lookup(key, hash))) {
    *existing = std::move(value);
    return;
  }
  if (index_) index_->emplace(hash, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_ && entries_.size() > INDEX_THRESHOLD) rebuild_index();
}

const Value* Mapping::find(const Value& key) const {
  return lookup(key, index_ ? key_hash(key) : 0);
}

Value* Mapping::find(const Value& key) {
  return const_cast<Value*>(static_cast<const Mapping*>(this)->find(key));
}

const Value* Mapping::find(std::string_view text_key) const {
  return lookup(text_key, index_ ? text_hash(text_key) : 0);
}

Value* Mapping::find(std::string_view text_key) {
  return const_cast<Value*>(static_cast<const Mapping*>(this)->find(text_key));
}

bool Mapping::erase(const Value& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      // Positions after the erased entry moved; erasing is rare (loading
      // replaces a key, it does not remove one), so rebuild.
      if (index_) rebuild_index();
      return true;
    }
  }
  return false;
}

bool Mapping::given(std::string_view key) const {
  const Value* v = find(key);
  return v && !v->is_null();
}

bool Mapping::is_set(std::string_view key) const {
  const Value* v = find(key);
  return v && v->is_set();
}

}  // namespace qorin
