/*
 * Checks parse_yaml, which turns YAML text into one Value, or into a null value and an error
 * string ending with a line and a column. Plain scalars are typed by YAML 1.1 rules: many boolean
 * spellings, octal with a leading zero, base 60 with colons, and floats that need a point. Quoted
 * and block scalars stay text. The tests also cover typed keys kept in written order, merge keys,
 * anchors and aliases, a set of standard tags, and limits that refuse alias expansion, nesting
 * past 512 levels and radix integers past 4096 digits.
 */
#include "common/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/text.h"

namespace qorin {
namespace {

// EXPECT rather than ASSERT, so a failed parse is reported with its error text and the test goes
// on with whatever value the result holds.
Value must_parse(std::string_view text) {
  ParseResult r = parse_yaml(text);
  EXPECT_TRUE(r.ok()) << r.error;
  return std::move(r.value);
}

// The single item of a one-line flow list, so each row is typed in the
// same position as a real plain scalar.
Value scalar(std::string_view written) {
  // Any result other than a one-item list gives a marker text that no row expects, so a bad parse
  // fails the comparison instead of indexing out of range.
  Value v = must_parse("- " + std::string(written));
  if (!v.is_list() || v.as_list().size() != 1) return Value("<not one item>");
  return v.as_list()[0];
}

// Dereferences without a check; it is given only digit strings written in the tests.
Integer big(std::string_view digits) { return *Integer::from_decimal(digits); }

TEST(Yaml, TypesPlainScalarsByYaml11Rules) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* written;
    Value expected;
  };
  // Worked examples: "017" is octal, 1×8+7 = 15, while "08" is no octal number and stays text;
  // "1:30" is 1×60+30 = 90, and "1:2:3" is 3600+120+3 = 3723; "1:60" stays text because a later
  // group must be below 60. "1.0e3" stays text because its exponent has no sign; 1.5e-400
  // underflows to 0.0 and 1.0e+400 overflows to infinity instead of being refused.
  const Row rows[] = {
      // booleans: three spellings each; y and n stay text
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"no", false},
      {"No", false},
      {"NO", false},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"off", false},
      {"Off", false},
      {"OFF", false},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"y", "y"},
      {"n", "n"},
      {"yEs", "yEs"},
      {"tRUE", "tRUE"},
      // null
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nULL", "nULL"},
      // integers
      {"0", 0},
      {"-0", 0},
      {"+12", 12},
      {"-12", -12},
      {"1_000", 1000},
      {"1__", 1},
      {"017", 15},
      {"-017", -15},
      {"0_", 0},
      {"08", "08"},
      {"0o17", "0o17"},
      {"0x1F", 31},
      {"-0x1f", -31},
      {"0x_1_F", 31},
      {"0x", "0x"},
      {"0x_", "0x_"},
      {"0x1G", "0x1G"},
      {"0b101", 5},
      {"-0b1_01", -5},
      {"0b", "0b"},
      {"0b2", "0b2"},
      {"1:30", 90},
      {"-1:30", -90},
      {"1:2:3", 3723},
      {"1:60", "1:60"},
      {"0:30", "0:30"},
      {"1:300", "1:300"},
      {"9223372036854775807", Integer(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", Integer(std::numeric_limits<int64_t>::min())},
      {"123456789012345678901234567890", big("123456789012345678901234567890")},
      {"-123_456_789_012_345_678_901_234_567_890", big("-123456789012345678901234567890")},
      {"0xFFFFFFFFFFFFFFFFFF", big("4722366482869645213695")},
      {"-0x8000000000000000", Integer(std::numeric_limits<int64_t>::min())},
      {"0b1111111111111111111111111111111111111111111111111111111111111111",
       big("18446744073709551615")},
      {"07777777777777777777777777", big("37778931862957161709567")},
      {"1:0:0:0:0:0:0:0:0:0:0:0", big("36279705600000000000")},
      // floats need a point; the exponent needs a sign
      {"1e3", "1e3"},
      {"1.0e3", "1.0e3"},
      {"1.0e+3", 1000.0},
      {"1.5E-2", 0.015},
      {"1.5", 1.5},
      {"-1.5", -1.5},
      {"1.", 1.0},
      {"1_000.5_", 1000.5},
      {".5", 0.5},
      {"+.5", "+.5"},
      {"-.5", "-.5"},
      {"._5", "._5"},
      {".", "."},
      {"1.2.3", "1.2.3"},
      {"-0.0", -0.0},
      {"1.0e+400", inf},
      {"1.5e-400", 0.0},
      {".inf", inf},
      {".Inf", inf},
      {".INF", inf},
      {"+.inf", inf},
      {"-.inf", -inf},
      {"-.Inf", -inf},
      {".iNF", ".iNF"},
      {"1:30.5", 90.5},
      {"190:20:30.15", 685230.15},
      // everything else is text
      {"2001-12-14", "2001-12-14"},
      {"2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43.10 -5"},
      {"=", "="},
      {"<<", "<<"},
      {"+", "+"},
      {"-x", "-x"},
      {"1 2", "1 2"},
      {"0.1.2", "0.1.2"},
      // quoted and block scalars are always text
      {"'123'", "123"},
      {"\"yes\"", "yes"},
      {"''", ""},
      {"\"~\"", "~"},
      {"'1.0e+3'", "1.0e+3"},
      // explicit tags
      {"!!str 123", "123"},
      {"!!str", ""},
      {"!!int '0x10'", 16},
      {"!!float 1", 1.0},
      {"!!float 1e3", 1000.0},
      {"!!float '-2.5E4'", -25000.0},
      {"!!bool 'off'", false},
      {"!!null x", nullptr},
      {"! 12", "12"},
      {"!<tag:yaml.org,2002:str> 7", "7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written);
    Value got = scalar(row.written);
    // The kind is checked before the value because Value equality treats 1 and 1.0 as equal, so a
    // float would otherwise pass a row that expects an integer.
    EXPECT_EQ(got.kind(), row.expected.kind()) << text_form(got);
    EXPECT_EQ(got, row.expected) << text_form(got);
  }
}

// signbit shows that -0.0 keeps its sign, which comparing with 0.0 cannot show. Only the
// lower-case, capitalized and upper-case spellings of .nan give a float; ".Nan" is text.
TEST(Yaml, KeepsTheSignOfNegativeZeroAndReadsNan) {
  Value z = scalar("-0.0");
  ASSERT_TRUE(z.is_float());
  EXPECT_TRUE(std::signbit(z.as_float()));
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    Value v = scalar(nan);
    ASSERT_TRUE(v.is_float()) << nan;
    EXPECT_TRUE(std::isnan(v.as_float())) << nan;
  }
  EXPECT_EQ(scalar(".Nan"), Value(".Nan"));
}

// An empty stream, a stream holding only a comment and a bare "---" each give null; an end marker
// "..." after content is accepted. A key with nothing after its colon is null, while '' is empty
// text.
TEST(Yaml, EmptyScalarsAndEmptyDocumentsAreNull) {
  EXPECT_TRUE(must_parse("").is_null());
  EXPECT_TRUE(must_parse("# only a comment\n").is_null());
  EXPECT_TRUE(must_parse("---\n").is_null());
  EXPECT_TRUE(must_parse("a: 1\n...\n").is_map());
  Value v = must_parse("a:\nb: ''\n");
  EXPECT_TRUE(v.as_map().find("a")->is_null());
  EXPECT_EQ(*v.as_map().find("b"), Value(""));
}

// Block scalars are never typed: "|" keeps the final newline, ">" folds the two lines into "yes
// no\n", and "|-" drops the final newline, so "1.5" stays text.
TEST(Yaml, BlockScalarsAreText) {
  Value v = must_parse("a: |\n  123\nb: >\n  yes\n  no\nc: |-\n  1.5\n");
  EXPECT_EQ(*v.as_map().find("a"), Value("123\n"));
  EXPECT_EQ(*v.as_map().find("b"), Value("yes no\n"));
  EXPECT_EQ(*v.as_map().find("c"), Value("1.5"));
}

// Seven lines give six keys: 1.0 lands on the integer key 1 and replaces its value, but the key
// keeps its integer kind and its place, which the kind check in the loop confirms.
TEST(Yaml, KeepsTypedKeysInWrittenOrder) {
  Value v = must_parse("z: 0\n1: int\ntrue: bool\n'1': text\n1.0: float\n~: none\na: last\n");
  ASSERT_TRUE(v.is_map());
  const Mapping& m = v.as_map();
  ASSERT_EQ(m.size(), 6u);  // 1.0 is the integer key 1 again
  const Value keys[] = {"z", 1, true, "1", nullptr, "a"};
  size_t i = 0;
  for (const auto& [k, val] : m) {
    EXPECT_EQ(k.kind(), keys[i].kind()) << i;
    EXPECT_EQ(k, keys[i]) << i;
    ++i;
  }
  EXPECT_EQ(*m.find(Value(1)), Value("float"));
  EXPECT_EQ(*m.find(Value(true)), Value("bool"));
  EXPECT_EQ(*m.find("1"), Value("text"));
}

// A repeated key is not an error: its later value replaces the earlier one at the first position.
TEST(Yaml, RepeatedKeyKeepsLastValueAtFirstPosition) {
  Value v = must_parse("a: 1\nb: 2\na: 3\n");
  const auto& e = v.as_map().entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].first, Value("a"));
  EXPECT_EQ(e[0].second, Value(3));
  EXPECT_EQ(e[1].first, Value("b"));
}

// Explicit keys beat merged ones, and in a merge list the earlier mapping wins, so k stays 'a'; a
// quoted '<<' is an ordinary key. text_form prints text keys quoted.
TEST(Yaml, HonoursMergeKeys) {
  struct Row {
    const char* name;
    const char* text;
    const char* expected;  // text form of key "m"
  };
  const Row rows[] = {
      {"one mapping, explicit keys win", "b: &b {x: 1, y: 2}\nm:\n  y: 3\n  <<: *b\n  z: 4\n",
       "{'x': 1, 'y': 3, 'z': 4}"},
      {"list: earlier mappings win",
       "a: &a {k: a, p: 1}\nb: &b {k: b, q: 2}\nm:\n  <<: [*a, *b]\n  r: 3\n",
       "{'k': 'a', 'q': 2, 'p': 1, 'r': 3}"},
      {"inline mapping", "m: {<<: {x: 1}, x: 2}\n", "{'x': 2}"},
      {"nested merge", "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nm: {<<: *b, z: 3}\n",
       "{'x': 1, 'y': 2, 'z': 3}"},
      {"quoted << is a plain key", "m: {'<<': {x: 1}}\n", "{'<<': {'x': 1}}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value v = must_parse(row.text);
    ASSERT_TRUE(v.is_map());
    const Value* m = v.as_map().find("m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(text_form(*m), row.expected);
  }
}

// An alias gives the anchored node's value, so c equals a in depth; anchor x is defined twice, and
// g's alias refers to the later definition, 9.
TEST(Yaml, ResolvesAnchorsAndAliases) {
  Value v = must_parse("a: &x [1, {b: 2}]\nc: *x\nd: &s text\ne: *s\nf: &x 9\ng: *x\n");
  const Mapping& m = v.as_map();
  EXPECT_EQ(*m.find("c"), *m.find("a"));
  EXPECT_EQ(*m.find("e"), Value("text"));
  EXPECT_EQ(*m.find("g"), Value(9));  // a redefined anchor means its latest node
}

// Each row gives the exact message, with columns counted from 1; in "a: !foo x" the tag starts at
// column 4.
TEST(Yaml, ReportsErrorsWithLineAndColumn) {
  struct Row {
    const char* name;
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"mapping value in a plain scalar", "a: 1\nb:\n  c: 2\n    d: 3\n",
       "mapping values are not allowed in this context (line 4, column 6)"},
      {"two documents", "a: 1\n---\nb: 2\n",
       "expected a single document in the stream, but found another document (line 2, column 1)"},
      {"empty second document", "a: 1\n--- \n",
       "expected a single document in the stream, but found another document (line 2, column 1)"},
      {"unknown local tag", "a: !foo x\n",
       "could not determine a constructor for the tag '!foo' (line 1, column 4)"},
      {"unsupported standard tag", "a: !!value =\n",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:value' (line 1, column "
       "4)"},
      {"language-specific tag", "!!python/object:os.system x\n",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:python/object:os.system' "
       "(line 1, column 1)"},
      {"unknown tag on a mapping", "- !thing {a: 1}\n",
       "could not determine a constructor for the tag '!thing' (line 1, column 3)"},
      {"tag of the wrong kind", "!!map x\n",
       "expected a mapping for the tag 'tag:yaml.org,2002:map', but found a scalar (line 1, column "
       "1)"},
      {"scalar tag on a list", "!!str [1]\n",
       "expected a scalar for the tag 'tag:yaml.org,2002:str', but found a sequence (line 1, "
       "column 1)"},
      {"bad !!int", "!!int 1.5\n",
       "invalid value for the tag 'tag:yaml.org,2002:int' (line 1, column 1)"},
      {"bad !!bool", "x: !!bool y\n",
       "invalid value for the tag 'tag:yaml.org,2002:bool' (line 1, column 4)"},
      {"bad !!float", "!!float abc\n",
       "invalid value for the tag 'tag:yaml.org,2002:float' (line 1, column 1)"},
      {"sequence tag on a mapping", "!!seq {a: 1}\n",
       "expected a sequence for the tag 'tag:yaml.org,2002:seq', but found a mapping (line 1, "
       "column 1)"},
      {"undefined alias", "a: *nowhere\n", "found undefined alias 'nowhere' (line 1, column 4)"},
      {"recursive alias", "a: &r [1, *r]\n", "found recursive alias 'r' (line 1, column 11)"},
      {"list as key", "? [1]\n: x\n", "found unhashable key (line 1, column 3)"},
      {"merge of a scalar", "a: {<<: 1}\n",
       "expected a mapping or list of mappings for merging (line 1, column 9)"},
      {"merge of a list with a scalar", "a:\n  <<: [{x: 1}, 2]\n",
       "expected a mapping or list of mappings for merging (line 2, column 7)"},
      {"unclosed flow list", "a: [1, 2\n",
       "while parsing a flow sequence, did not find expected ',' or ']' (line 2, column 1)"},
      {"unclosed quote", "a: 'abc\n",
       "while scanning a quoted scalar, found unexpected end of stream (line 2, column 1)"},
      {"tab indentation", "a:\n\tb: 1\n",
       "while scanning for the next token, found character that cannot start any token (line 2, "
       "column 1)"},
      {"invalid UTF-8", "a: \xff\n", "invalid leading UTF-8 octet #FF (line 1, column 4)"},
      {"truncated UTF-8", "a: b\nc: \xc3", "incomplete UTF-8 octet sequence (line 2, column 4)"},
      {"UTF-16 byte order mark",
       "\xff\xfe"
       "a\0:\0",
       "invalid leading UTF-8 octet #FF (line 1, column 1)"},
      {"control character", "a: \x01", "control characters are not allowed #1 (line 1, column 4)"},
      {"surrogate escape", "a: \"\\ud800\"\n",
       "while parsing a quoted scalar, found invalid Unicode character escape code (line 1, column "
       "7)"},
      {"truncated escape", "a: \"\\u12\"\n",
       "while parsing a quoted scalar, did not find expected hexdecimal number (line 1, column 7)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ParseResult r = parse_yaml(row.text);
    EXPECT_FALSE(r.ok());
    // Every failure must leave the value null, so a caller cannot use half a document.
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(r.error, row.error);
  }
}

// Thirty anchored lists, each holding ten aliases of the one before, would expand to 10^30 leaves;
// the parser must refuse on expanded size instead of building them. Only the start of the message
// is matched.
TEST(Yaml, RefusesAliasBombs) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 30; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", " : "") + prev;
    bomb += "]\n";
  }
  ParseResult r = parse_yaml(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.find("document too large: anchors and aliases expand beyond"),
            std::string::npos)
      << r.error;
  // A modest use of aliases is fine.
  EXPECT_TRUE(parse_yaml("a: &a [1, 2]\nb: [*a, *a, *a]\n").ok());
}

// Three shapes that each pass 512 levels of nesting: 100000 open flow lists, 100000 open flow
// mappings, and 5000 block list items each indented one space more than the last. Each must end in
// the nesting error instead of overflowing the stack.
TEST(Yaml, RefusesDeepNestingWithoutOverflowingTheStack) {
  const std::string shapes[] = {std::string(100000, '['), std::string(100000, '{'), [] {
                                  std::string s;
                                  // Line i has i spaces before "- ", so each item nests inside the
                                  // one before.
                                  for (int i = 0; i < 5000; ++i) s += std::string(i, ' ') + "- \n";
                                  return s;
                                }()};
  for (const std::string& text : shapes) {
    ParseResult r = parse_yaml(text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error.find("nested too deeply"), std::string::npos) << r.error.substr(0, 200);
  }
  // The limit is exact: 512 levels parse, 513 fail, and the error points at column 513, the
  // bracket that opens the 513th level.
  std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(parse_yaml(ok).ok());
  std::string deep = std::string(513, '[') + std::string(513, ']');
  EXPECT_EQ(parse_yaml(deep).error,
            "document nested too deeply (more than 512 levels) (line 1, column 513)");
}

// A hex, octal or binary literal over 4096 digits is refused, but a decimal literal of 5000 digits
// is kept exactly.
TEST(Yaml, RefusesOverlongRadixIntegers) {
  std::string text = "0x" + std::string(5000, 'F');
  ParseResult r = parse_yaml(text);
  EXPECT_EQ(r.error, "integer literal is too long (more than 4096 digits) (line 1, column 1)");
  // Decimal digits are kept at any length.
  std::string digits(5000, '7');
  Value v = must_parse(digits);
  ASSERT_TRUE(v.is_int());
  EXPECT_EQ(v.as_int().to_string(), digits);
}

// Several rules at once: the key 0 is an integer while "1-3" stays text, "no" becomes false
// (printed False by text_form), and the braces in "echo {{name}}" stay text inside a plain scalar
// in block context.
TEST(Yaml, ReadsATypicalAliasFile) {
  Value v = must_parse(
      "# greeting aliases\n"
      "hello:\n"
      "  process: echo {{name}}\n"
      "  timeout: 5\n"
      "  parameters:\n"
      "    name: {regex: '[a-z]+', default: world}\n"
      "  exitCodeMap: {0: 200, 1-3: 422}\n"
      "  preserve: no\n");
  const Value* hello = v.as_map().find("hello");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(text_form(*hello),
            "{'process': 'echo {{name}}', 'timeout': 5, 'parameters': {'name': {'regex': '[a-z]+', "
            "'default': 'world'}}, 'exitCodeMap': {0: 200, '1-3': 422}, 'preserve': False}");
}

// A timestamp must be valid and is kept as its text; a set maps each member to null and drops any
// value written, so "b: ignored" gives b: null; an omap is a list of one-pair mappings that keeps
// repeated keys; binary is base64 decoded to bytes.
TEST(Yaml, ReadsTheTagsASafeLoaderConstructs) {
  struct Row {
    const char* written;
    Value expected;
  };
  const Row rows[] = {
      // a timestamp is its text
      {"!!timestamp 2002-12-14", "2002-12-14"},
      {"!!timestamp 2001-12-14t21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00"},
      {"!!timestamp 2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43.10 -5"},
      {"!!timestamp 2001-12-15T02:59:43.1Z", "2001-12-15T02:59:43.1Z"},
      {"!!timestamp '2000-2-29 1:02:03'", "2000-2-29 1:02:03"},
      // a set is a mapping of its members to null
      {"!!set {a, 1, b: ignored}", Mapping{{"a", nullptr}, {1, nullptr}, {"b", nullptr}}},
      {"!!set {}", Mapping{}},
      // an ordered map is a list of one-pair mappings, repeated keys kept
      {"!!omap [b: 1, a: 2, b: 3]", List{Mapping{{"b", 1}}, Mapping{{"a", 2}}, Mapping{{"b", 3}}}},
      {"!!omap []", List{}},
      // binary is its decoded bytes
      {"!!binary aGk=", "hi"},
      {"!!binary 'R0lG ODlh'", "GIF89a"},
      {"!!binary YQ==", "a"},
      {"!!binary ''", ""},
      {"!!binary /w==", "\xff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written);
    Value got = scalar(row.written);
    EXPECT_EQ(got.kind(), row.expected.kind()) << text_form(got);
    EXPECT_EQ(got, row.expected) << text_form(got);
  }
  // Block forms, and key order of a set as written.
  Value v = must_parse(
      "picture: !!binary |\n  R0lGODlh\n  DAAM\nmembers: !!set\n  ? z\n  ? a\n"
      "steps: !!omap\n  - one: 1\n  - two: {x: 2}\n");
  // The block binary spans two lines, and the line break is skipped when decoding; the nine
  // expected bytes include a NUL, so the string is built with an explicit length.
  EXPECT_EQ(*v.as_map().find("picture"), Value(std::string("GIF89a\x0c\x00\x0c", 9)));
  const Mapping& members = v.as_map().find("members")->as_map();
  ASSERT_EQ(members.size(), 2u);
  // Set members keep their written order, z before a.
  EXPECT_EQ(members.entries()[0].first, Value("z"));
  EXPECT_EQ(*v.as_map().find("steps"),
            Value(List{Mapping{{"one", 1}}, Mapping{{"two", Mapping{{"x", 2}}}}}));
}

// rfind with position 0 tests only the start of the message, because the full text also carries a
// line and a column. Dates must exist, so 2001-02-29 fails as 2001 is no leap year, and base64
// must come in groups of four with padding only at the end.
TEST(Yaml, RefusesMalformedSafeLoaderTags) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"!!timestamp yesterday", "invalid value for the tag 'tag:yaml.org,2002:timestamp'"},
      {"!!timestamp 2001-13-01", "invalid value for the tag 'tag:yaml.org,2002:timestamp'"},
      {"!!timestamp 2001-02-29", "invalid value for the tag 'tag:yaml.org,2002:timestamp'"},
      {"!!timestamp 2001-12-14 25:00:00",
       "invalid value for the tag 'tag:yaml.org,2002:timestamp'"},
      {"!!timestamp 2001-12-14 1:00:00 +",
       "invalid value for the tag 'tag:yaml.org,2002:timestamp'"},
      {"!!binary aGk", "invalid value for the tag 'tag:yaml.org,2002:binary'"},
      {"!!binary a*Gk=", "invalid value for the tag 'tag:yaml.org,2002:binary'"},
      {"!!binary YQ==YQ==", "invalid value for the tag 'tag:yaml.org,2002:binary'"},
      {"!!binary Y===", "invalid value for the tag 'tag:yaml.org,2002:binary'"},
      {"!!set [a]", "expected a mapping for the tag 'tag:yaml.org,2002:set', but found a sequence"},
      {"!!set a", "expected a mapping for the tag 'tag:yaml.org,2002:set', but found a scalar"},
      {"!!omap {a: 1}",
       "expected a sequence for the tag 'tag:yaml.org,2002:omap', but found a mapping"},
      {"!!omap [a]", "expected a mapping of length 1 for the tag 'tag:yaml.org,2002:omap'"},
      {"!!omap [{a: 1, b: 2}]",
       "expected a mapping of length 1 for the tag 'tag:yaml.org,2002:omap'"},
      {"!!binary [1]",
       "expected a scalar for the tag 'tag:yaml.org,2002:binary', but found a sequence"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ParseResult r = parse_yaml(row.text);
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(r.error.rfind(row.error, 0), 0u) << r.error;
  }
}

// "1" followed by 200 groups of ":00" is 60^200, far above the largest double, so the base-60
// float becomes infinite with the sign of the text instead of failing.
TEST(Yaml, Base60FloatBeyondTheDoubleRangeIsInfinite) {
  std::string zeros;
  for (int i = 0; i < 200; ++i) zeros += ":00";
  for (const char* sign : {"", "+", "-"}) {
    SCOPED_TRACE(sign);
    Value v = scalar(sign + std::string("1") + zeros + ".5");
    ASSERT_TRUE(v.is_float()) << text_form(v);
    EXPECT_TRUE(std::isinf(v.as_float())) << text_form(v);
    // For the empty sign, *sign is the terminating NUL, so only the "-" row expects a negative
    // infinity.
    EXPECT_EQ(std::signbit(v.as_float()), *sign == '-');
  }
  // Within range the value is unchanged: 1:00:00.5 is 3600.5.
  EXPECT_EQ(scalar("1:00:00.5"), Value(3600.5));
}

// Depth is counted through aliases: the document list, wrap more lists and the 300-deep anchored
// node make 1+211+300 = 512 levels, which parse, while wrap 212 makes 513. The error points at
// column 215, the '*' that follows "- " and 212 brackets.
TEST(Yaml, CountsDepthThroughAliases) {
  // An anchored node 300 levels deep, copied below `wrap` more lists, in
  // the document's own list.
  auto nested = [](int wrap) {
    return "- &a " + std::string(300, '[') + "x" + std::string(300, ']') + "\n- " +
           std::string(wrap, '[') + "*a" + std::string(wrap, ']') + "\n";
  };
  EXPECT_TRUE(parse_yaml(nested(211)).ok());
  EXPECT_EQ(parse_yaml(nested(212)).error,
            "document nested too deeply (more than 512 levels) (line 2, column 215)");
  // Few bytes, each anchor nesting the last one 500 levels deeper: 22
  // anchors would build 11,000 levels.
  std::string text;
  for (int k = 0; k < 22; ++k) {
    text += "- &n" + std::to_string(k) + " " + std::string(500, '[');
    text += k == 0 ? "x" : "*n" + std::to_string(k - 1);
    text += std::string(500, ']') + "\n";
  }
  ParseResult r = parse_yaml(text);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(r.error, "document nested too deeply (more than 512 levels) (line 2, column 507)");
  // A merge key lifts the merged entries to the mapping's own level.
  std::string merged = "base: &b {v: " + std::string(510, '[') + std::string(510, ']') + "}\n";
  merged += "top: {<<: *b}\n";
  EXPECT_TRUE(parse_yaml(merged).ok()) << parse_yaml(merged).error;
}

}  // namespace
// A UTF-8 byte order mark at the start is skipped instead of being read as content; the UTF-16
// mark in the error table is refused.
TEST(Yaml, SkipsALeadingByteOrderMark) {
  Value v = must_parse(
      "\xEF\xBB\xBF"
      "- a: 1\n");
  ASSERT_TRUE(v.is_list());
  EXPECT_EQ(*v.as_list().at(0).as_map().find("a"), Value(1));
}

}  // namespace qorin
