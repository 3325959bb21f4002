// Value: the one data model of Qorin. Alias definitions, request parameters
// and authentication files are read from YAML or JSON into Values and stay
// Values all the way through, so a key written `1`, `true` or `'1'` keeps its
// type and every module shows a value the same way (see common/text.h).
//
//   Value v = parse_yaml("a: [1, x]").value;
//   const Value* a = v.find("a");  // nullptr also when v is not a mapping
//   if (a && a->is_list()) ...
//
// Thread contract: a Value is a plain value type. Concurrent reads are safe;
// writes need the usual external synchronisation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qorin {

// An integer of any size. Values that fit int64 are kept as such; larger ones
// keep their exact decimal digits, so a JSON or YAML number is never rounded.
class Integer {
 public:
  Integer() = default;
  Integer(int64_t v) : small_(v) {}  // NOLINT(google-explicit-constructor)

  // Reads an optional "+" or "-" followed by one or more ASCII digits
  // (leading zeros allowed). nullopt for anything else.
  static std::optional<Integer> from_decimal(std::string_view text);

  bool fits_int64() const { return !big_; }
  // nullopt when the value lies outside int64.
  std::optional<int64_t> as_int64() const;
  bool is_zero() const { return !big_ && small_ == 0; }
  bool is_negative() const;
  // Decimal digits with "-" in front when negative; no "+", no leading zeros.
  std::string to_string() const;
  // Nearest double; beyond the double's range, an infinity of its sign.
  double to_double() const;
  // -1, 0 or 1.
  int compare(const Integer& other) const;

  friend bool operator==(const Integer& a, const Integer& b) { return a.compare(b) == 0; }
  friend bool operator<(const Integer& a, const Integer& b) { return a.compare(b) < 0; }

 private:
  int64_t small_ = 0;
  // Normalised decimal text ("-" and digits) when out of int64 range. Held
  // by pointer and shared between copies (it never changes), so that an
  // Integer, and with it every Value, stays small.
  std::shared_ptr<const std::string> big_;
};

class Value;
using List = std::vector<Value>;
class Mapping;

// Deep-copying owner of a List or Mapping, so that Value can hold them by value.
template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  explicit Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  T& get() { return *p_; }
  const T& get() const { return *p_; }

 private:
  std::unique_ptr<T> p_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, Text, List, Map };

  Value() = default;                                            // no value (null, None)
  Value(std::nullptr_t) {}                                      // NOLINT
  Value(bool b) : v_(b) {}                                      // NOLINT
  Value(int i) : v_(Integer(i)) {}                              // NOLINT
  Value(long i) : v_(Integer(static_cast<int64_t>(i))) {}       // NOLINT
  Value(long long i) : v_(Integer(static_cast<int64_t>(i))) {}  // NOLINT
  Value(Integer i) : v_(std::move(i)) {}                        // NOLINT
  Value(double d) : v_(d) {}                                    // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                    // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}             // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                  // NOLINT
  Value(List l);                                                // NOLINT
  Value(Mapping m);                                             // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }  // booleans are not numbers
  bool is_text() const { return kind() == Kind::Text; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }

  // Accessors; calling one for another kind is a programming error
  // (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  const Integer& as_int() const { return std::get<Integer>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<Boxed<List>>(v_).get(); }
  List& as_list() { return std::get<Boxed<List>>(v_).get(); }
  const Mapping& as_map() const;
  Mapping& as_map();

  // The text when this is text, else nullptr.
  const std::string* text_if() const { return std::get_if<std::string>(&v_); }
  // The mapping when this is a mapping, else nullptr.
  const Mapping* map_if() const;
  // The list when this is a list, else nullptr.
  const List* list_if() const;

  // The value under the text key `key` when this is a mapping that has one,
  // else nullptr: the one lookup for reading a definition whose shape is not
  // yet known, so `alias.find("output")` needs no is_map() check first. Keys
  // keep their YAML type, as in Mapping::find(std::string_view): "1" does not
  // find a key written `1` or `true`.
  const Value* find(std::string_view key) const;

  // "Set": given (not null) and neither false, nor a zero number (0, 0.0,
  // -0.0), nor empty text, nor an empty list or mapping. A NaN is set.
  bool is_set() const;

  // Deep equality. Kinds must agree, with one exception: an integer and a
  // float compare by numeric value (1 == 1.0), as YAML and JSON numbers mean
  // the same quantity. A boolean never equals a number (true != 1): alias
  // files treat yes/no as flags, and rendering shows True, not 1. Mappings
  // compare as sets of entries (key order ignored), lists item by item.
  // NaN equals NaN here, so an unchanged alias file compares equal to itself.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  std::variant<std::monostate, bool, Integer, double, std::string, Boxed<List>, Boxed<Mapping>> v_;
};

// An ordered mapping with typed keys: entries stay in the order in which they
// were first inserted; `1`, `true` and `'1'` are different keys (lookup uses
// the key's kind and value; an integer and an equal float are the same key).
// Small mappings (alias and auth files) are searched linearly; once a mapping
// grows past INDEX_THRESHOLD entries it keeps a hash index, so that building
// one from a large request body stays linear. The index hash is keyed with a
// random per-process secret, so that chosen keys cannot all collide. Keys
// must not be changed through the non-const iterators (values may).
class Mapping {
 public:
  using Entry = std::pair<Value, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  Mapping() = default;
  Mapping(std::initializer_list<Entry> entries);
  Mapping(const Mapping& other);
  Mapping& operator=(const Mapping& other);
  Mapping(Mapping&&) noexcept = default;
  Mapping& operator=(Mapping&&) noexcept = default;
  ~Mapping() = default;

  // Inserts, or replaces the value of an existing key at its first position.
  void set(Value key, Value value);
  // nullptr when absent.
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  const Value* find(std::string_view text_key) const;
  Value* find(std::string_view text_key);
  const Value* find(const char* text_key) const { return find(std::string_view(text_key)); }
  Value* find(const char* text_key) { return find(std::string_view(text_key)); }
  // Removes the key; true when it was present.
  bool erase(const Value& key);

  // Present: the key is in the mapping, whatever its value.
  bool present(std::string_view key) const { return find(key) != nullptr; }
  // Given: present with a value other than null.
  bool given(std::string_view key) const;
  // Set: given and the value is set (Value::is_set).
  bool is_set(std::string_view key) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  static constexpr size_t INDEX_THRESHOLD = 16;

 private:
  using Index = std::unordered_multimap<size_t, size_t>;  // key hash -> position
  void rebuild_index();
  template <class Key>
  const Value* lookup(const Key& key, size_t hash) const;

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;  // null while the mapping is small
};

}  // namespace qorin
