/*
 * Checks Integer, Value and the ordered Mapping: decimal integers of any length, three levels of
 * presence (present, given, is_set), deep typed equality, and how Mapping matches keys. Integers
 * and floats compare by exact numeric value, so 1 and 1.0 are one Mapping key, while true, 1 and
 * "1" stay three keys. A Mapping keeps entries in the order keys were first set, and setting an
 * existing key replaces its value in place. The second namespace block repeats the key rules on a
 * Mapping of 200000 entries and checks that a copy changes apart from its source.
 */
#include "common/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>

namespace qorin {
namespace {

// from_decimal accepts an optional sign and leading zeros and normalizes them, so "-0" prints "0"
// and "+007" prints "7"; fits_int64 turns false just past the int64 range, at 9223372036854775808.
TEST(Integer, KeepsDigitsBeyondInt64) {
  struct Row {
    const char* in;
    const char* out;
    bool fits;
  } rows[] = {
      {"0", "0", true},
      {"-0", "0", true},
      {"+007", "7", true},
      {"9223372036854775807", "9223372036854775807", true},
      {"-9223372036854775808", "-9223372036854775808", true},
      {"9223372036854775808", "9223372036854775808", false},
      {"-000123456789012345678901234567890", "-123456789012345678901234567890", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto i = Integer::from_decimal(r.in);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->to_string(), r.out);
    EXPECT_EQ(i->fits_int64(), r.fits);
  }
  // Empty text, a lone sign, a point, an underscore, a hex prefix and a leading space are each
  // refused.
  for (const char* bad : {"", "+", "1.0", "1_0", "0x1", " 1"}) {
    EXPECT_FALSE(Integer::from_decimal(bad)) << bad;
  }
}

// Ordering holds across sizes: a value of 21 digits sorts above 5, its negative sorts below -5,
// and leading zeros do not change equality.
TEST(Integer, ComparesAcrossSizes) {
  auto big = *Integer::from_decimal("100000000000000000000");
  auto neg_big = *Integer::from_decimal("-100000000000000000000");
  EXPECT_LT(Integer(5), big);
  EXPECT_LT(neg_big, Integer(-5));
  EXPECT_LT(neg_big, big);
  EXPECT_EQ(big, *Integer::from_decimal("0100000000000000000000"));
}

// present needs only the key; given also needs a non-null value; is_set also rejects false, zero,
// float zero of either sign, empty text, an empty list and an empty map. NaN counts as set.
TEST(Value, SetGivenPresent) {
  Mapping m{{"null", Value()},     {"false", false}, {"zero", 0},      {"fzero", 0.0},
            {"negzero", -0.0},     {"empty", ""},    {"list", List{}}, {"map", Mapping{}},
            {"nan", std::nan("")}, {"text", "x"},    {"one", 1},       {"true", true}};
  struct Row {
    const char* key;
    bool present, given, set;
  } rows[] = {
      {"missing", false, false, false}, {"null", true, false, false},
      {"false", true, true, false},     {"zero", true, true, false},
      {"fzero", true, true, false},     {"negzero", true, true, false},
      {"empty", true, true, false},     {"list", true, true, false},
      {"map", true, true, false},       {"nan", true, true, true},
      {"text", true, true, true},       {"one", true, true, true},
      {"true", true, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(m.present(r.key), r.present);
    EXPECT_EQ(m.given(r.key), r.given);
    EXPECT_EQ(m.is_set(r.key), r.set);
  }
}

TEST(Value, EqualityIsDeepAndTyped) {
  // 1 equals 1.0, but true differs from 1 and "1" differs from 1; NaN equals NaN here, unlike
  // double ==.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(Value(*Integer::from_decimal("9007199254740993")),
            Value(*Integer::from_decimal("9007199254740993")));
  // 9007199254740993 has no exact double, so it must not equal the nearest double,
  // 9007199254740992.0; a comparison made by converting to double would wrongly call them equal.
  EXPECT_NE(Value(*Integer::from_decimal("9007199254740993")), Value(9007199254740992.0));
  // Mapping equality ignores entry order, while List equality depends on it.
  Mapping a{{"x", 1}, {"y", List{1, "a"}}};
  Mapping b{{"y", List{1, "a"}}, {"x", 1}};
  EXPECT_EQ(Value(a), Value(b));
  EXPECT_NE(Value(List{1, 2}), Value(List{2, 1}));
}

// Setting 1 again replaces the value at index 0, where 1 was first set, and the size stays 3
// because true and "1" are other keys.
TEST(Mapping, TypedKeysKeepFirstPosition) {
  Mapping m;
  m.set(1, "int");
  m.set(true, "bool");
  m.set("1", "text");
  m.set(1, "int again");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.entries()[0].second, Value("int again"));
  EXPECT_EQ(*m.find(Value(true)), Value("bool"));
  EXPECT_EQ(*m.find("1"), Value("text"));
}

// Value::find matches text keys only, and only on a mapping; any other kind gives nullptr, and "2"
// does not match the integer key 2.
TEST(Value, FindLooksUpTextKeysOfAMappingOnly) {
  Mapping m;
  m.set("a", 1);
  m.set("n", Value());
  m.set(2, "int key");
  const Value map(m);
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(*map.find("a"), Value(1));
  ASSERT_NE(map.find("n"), nullptr);  // present with no value is still found
  EXPECT_TRUE(map.find("n")->is_null());
  EXPECT_EQ(map.find("2"), nullptr);  // typed key: the integer 2 is not the text "2"
  EXPECT_EQ(map.find("b"), nullptr);
  for (const Value& other : {Value(), Value("a"), Value(List{Value("a")}), Value(true)}) {
    EXPECT_EQ(other.find("a"), nullptr);
  }
}

// 9223372036854775807 is the int64 maximum and 9223372036854775808.0 is one more, so they differ,
// while the big integer 9223372036854775808 equals that double; false and 0.0 differ because a
// boolean is not a number here.
TEST(Value, IntegerAndFloatCompareByExactValue) {
  struct Row {
    Value a, b;
    bool equal;
  } rows[] = {
      {Value(*Integer::from_decimal("100000000000000000000")), Value(1e20), true},
      {Value(*Integer::from_decimal("100000000000000000001")), Value(1e20), false},
      {Value(*Integer::from_decimal("-100000000000000000000")), Value(-1e20), true},
      {Value(9223372036854775807LL), Value(9223372036854775808.0), false},
      {Value(*Integer::from_decimal("9223372036854775808")), Value(9223372036854775808.0), true},
      {Value(0), Value(-0.0), true},
      {Value(1), Value(1.5), false},
      {Value(0), Value(std::nan("")), false},
      {Value(false), Value(0.0), false},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const Row& r = rows[i];
    // Each pair is checked in both orders, to catch an == whose result depends on which side is
    // the integer.
    EXPECT_EQ(r.a == r.b, r.equal);
    EXPECT_EQ(r.b == r.a, r.equal);
  }
}

// A big integer is set unless it is zero, and "-0000" normalizes to zero; 400 nines convert to
// infinity rather than failing, and as_int64 is empty outside the int64 range.
TEST(Value, BigIntegerIsSetAndConverts) {
  auto big = *Integer::from_decimal("-100000000000000000000");
  EXPECT_TRUE(Value(big).is_set());
  EXPECT_FALSE(Value(*Integer::from_decimal("-0000")).is_set());
  EXPECT_EQ(big.to_double(), -1e20);
  EXPECT_FALSE(big.as_int64());
  EXPECT_TRUE(std::isinf(Integer::from_decimal(std::string(400, '9'))->to_double()));
}

// Setting 1.0 after 1 hits the same entry, so the value becomes "float"; erasing 1.0 removes the
// key that was set as 1, and a second erase returns false.
TEST(Mapping, EqualIntegerAndFloatAreOneKey) {
  Mapping m;
  m.set(1, "int");
  m.set(1.0, "float");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(*m.find(Value(1)), Value("float"));
  EXPECT_TRUE(m.erase(Value(1.0)));
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.erase(Value(1)));
}

}  // namespace
}  // namespace qorin

namespace qorin {
namespace {

// 200000 text keys are set first, then typed keys; the size is N+3 because 1.0 merges with 1 and
// "k5" already exists.
TEST(Mapping, LargeMappingKeepsTypedKeysOrderAndSpeed) {
  Mapping m;
  constexpr int N = 200000;
  for (int i = 0; i < N; ++i) m.set("k" + std::to_string(i), i);
  ASSERT_EQ(m.size(), static_cast<size_t>(N));
  // Typed keys stay apart once the index is in use; 1 and 1.0 are one key.
  m.set(1, "int");
  m.set(true, "bool");
  m.set("1", "text");
  m.set(1.0, "float replaces int");
  m.set("k5", "replaced in place");
  EXPECT_EQ(m.size(), static_cast<size_t>(N) + 3);
  EXPECT_EQ(*m.find(Value(1)), Value("float replaces int"));
  EXPECT_EQ(*m.find(Value(true)), Value("bool"));
  EXPECT_EQ(*m.find("1"), Value("text"));
  // "k5" was the sixth key set, so replacing its value keeps it at index 5.
  EXPECT_EQ(m.entries()[5].second, Value("replaced in place"));
  EXPECT_EQ(m.find("missing"), nullptr);

  // A copy has its own index; erasing from it leaves the original intact.
  Mapping copy = m;
  // Erasing "k0" shifts the copy's entries; the copy must still find "k1", and m must still find
  // "k0", so the two indexes are separate.
  EXPECT_TRUE(copy.erase(Value("k0")));
  EXPECT_EQ(copy.find("k0"), nullptr);
  EXPECT_EQ(*copy.find("k1"), Value(1));
  EXPECT_EQ(*m.find("k0"), Value(0));
  // The copy has lost an entry, so the two mappings are no longer equal.
  EXPECT_EQ(Value(copy) == Value(m), false);
}

}  // namespace
}  // namespace qorin
