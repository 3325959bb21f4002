// Request bodies to parameters, and run results to responses.
#include <string>
#include <vector>

#include "api/api_internal.h"
#include "api/form.h"
#include "common/json.h"
#include "common/text.h"
#include "common/yaml.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support.h"

namespace qorin::api {
namespace {

using detail::_build_response;
using detail::_parse_params;
using detail::_resolve_source;
using detail::parse_multipart;
using detail::parse_urlencoded;
using executor::ExecutionResult;
using testing::make_request;
namespace http = boost::beast::http;

// Parameters in JSON form, for comparing whole mappings at a glance.
std::string json_of(const Mapping& m) { return to_json(Value(m)); }

// Keeps only the parsed value from parse_yaml, so any parse error it reports goes unchecked; every
// alias text in this file is written to parse.
Value yaml(std::string_view text) { return parse_yaml(text).value; }

// The table covers each body type. The JSON media type must match exactly: a charset parameter is
// accepted, but "Application/JSON" is refused. A JSON body must be an object, yet "null" and an
// empty body count as invalid JSON rather than as a non-object. A body with no type is refused.
// text/plain passes only when the body is empty and Content-Length is 0, and then gives {}.
TEST(ParseParams, ReadsTheBodyByItsDeclaredType) {
  // Field "a" appears twice, with a file part "up" between; the expected {"a":"first"} shows the
  // first value winning and the file part left out.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfirst\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile body\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nsecond\r\n--XyZ--\r\n";
  struct Row {
    const char* name;
    // nullopt means no Content-Type header is sent at all, which is not the same as sending an
    // empty one.
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::string> content_length;  // set by hand instead of from the body
    std::string expected;                       // parameters as JSON, or "error: <text>"
  } rows[] = {
      {"no body, no type", std::nullopt, "", std::nullopt, "{}"},
      {"JSON object", "application/json", R"({"n": 1, "s": "x", "l": [true, null]})", std::nullopt,
       R"({"n":1,"s":"x","l":[true,null]})"},
      {"JSON with a charset", "application/json; charset=utf-8", R"({"a":"b"})", std::nullopt,
       R"({"a":"b"})"},
      {"JSON empty object", "application/json", "{}", std::nullopt, "{}"},
      {"JSON null", "application/json", "null", std::nullopt, "error: Invalid JSON"},
      {"JSON list", "application/json", "[1, 2]", std::nullopt,
       "error: Request body must be a JSON object"},
      {"JSON text", "application/json", "\"x\"", std::nullopt,
       "error: Request body must be a JSON object"},
      {"JSON number", "application/json", "3", std::nullopt,
       "error: Request body must be a JSON object"},
      {"JSON empty body", "application/json", "", std::nullopt, "error: Invalid JSON"},
      {"JSON broken", "application/json", "{\"a\":", std::nullopt, "error: Invalid JSON"},
      {"JSON not UTF-8", "application/json", "{\"a\":\"\xff\"}", std::nullopt,
       "error: Invalid JSON"},
      {"JSON type in capitals", "Application/JSON", R"({"a":"b"})", std::nullopt,
       "error: Unsupported content type"},
      {"text with a body", "text/plain", "hello", std::nullopt, "error: Unsupported content type"},
      {"text with length 0", "text/plain", "", "0", "{}"},
      {"no type, a body", std::nullopt, "a=1", std::nullopt, "error: Unsupported content type"},
      {"form, first value wins", "application/x-www-form-urlencoded", "a=1&b=x+y%21&a=2",
       std::nullopt, R"({"a":"1","b":"x y!"})"},
      {"multipart, file part ignored", "multipart/form-data; boundary=XyZ", multipart, std::nullopt,
       R"({"a":"first"})"},
      {"multipart without boundary", "multipart/form-data", multipart, std::nullopt,
       "error: Invalid multipart body"},
  };
  for (const Row& row : rows) {
    // All rows run inside one test, so the row name is attached to any failure message to show
    // which row broke.
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::string, std::string>> headers;
    // Headers are added only when the row sets them, so the rows can check what happens when a
    // header is absent.
    if (row.content_type) headers.emplace_back("Content-Type", *row.content_type);
    if (row.content_length) headers.emplace_back("Content-Length", *row.content_length);
    const auto result = _parse_params(make_request(http::verb::post, "/v1/a", row.body, headers));
    // An error and parameters never come together: an error must leave params empty.
    if (result.error) {
      EXPECT_FALSE(result.params.has_value());
      // The "error: " prefix is put back so that both outcomes compare against the single expected
      // text.
      EXPECT_EQ("error: " + *result.error, row.expected);
    } else {
      ASSERT_TRUE(result.params.has_value());
      EXPECT_EQ(json_of(*result.params), row.expected);
    }
  }
}

// The 30-digit integer does not fit in int64_t. text_form returns exactly the same digits, so the
// JSON reader keeps integers of any size. The value 1.5 stays a float rather than becoming text.
TEST(ParseParams, JsonKeepsValueTypesAndBigIntegers) {
  const auto result = _parse_params(make_request(
      http::verb::post, "/v1/a", R"({"big": 123456789012345678901234567890, "f": 1.5})",
      {{"Content-Type", "application/json"}}));
  ASSERT_TRUE(result.params);
  EXPECT_EQ(text_form(*result.params->find("big")), "123456789012345678901234567890");
  EXPECT_TRUE(result.params->find("f")->is_float());
}

// Keys without "=" get "". Empty segments between "&&" are skipped, and only the first "=" splits
// a pair ("a=b=c" gives a:"b=c"). Keys are decoded as well as values. Malformed escapes such as
// "%4" or "%zz%2" stay literal. "+" becomes a space, while "%2B" stays a plus. A lone %ff byte
// becomes the replacement character. Duplicates keep the first value, and key case matters.
TEST(UrlEncodedForm, DecodesPairs) {
  struct Row {
    const char* body;
    const char* expected;
  } rows[] = {
      {"", "{}"},
      {"a", R"({"a":""})"},
      {"a=", R"({"a":""})"},
      {"=v", R"({"":"v"})"},
      {"a=1&&b=2&", R"({"a":"1","b":"2"})"},
      {"a=b=c", R"({"a":"b=c"})"},
      {"%41%42=%4", R"({"AB":"%4"})"},
      {"k=%zz%2", R"({"k":"%zz%2"})"},
      {"k=%ff", R"({"k":"�"})"},
      {"k=%E2%82%AC+%2B", R"({"k":"€ +"})"},
      {"a=1&A=2&a=3", R"({"a":"1","A":"2"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const auto r = parse_urlencoded(row.body);
    // No row yields an error; for these inputs, urlencoded decoding reports none.
    EXPECT_FALSE(r.error);
    EXPECT_EQ(json_of(r.fields), row.expected);
  }
}

// The boundary may be quoted and contain a space. Text before the first delimiter and after the
// closing one is ignored. The CRLF before a delimiter belongs to the delimiter, so the CRLF inside
// "line1\r\nline2" survives. Parameter and header names match in any case. An empty filename still
// marks a file. Parts without a name are skipped, but an empty value is kept. Quoted names may
// hold an escaped quote and a semicolon.
TEST(MultipartForm, ReadsFieldsAndSkipsFiles) {
  struct Row {
    const char* name;
    const char* content_type;
    std::string body;
    const char* expected;  // JSON, or "error"
  } rows[] = {
      {"preamble and quoted boundary", "multipart/form-data; boundary=\"b 1\"",
       "ignored preamble\r\n--b 1\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n"
       "line1\r\nline2\r\n--b 1--\r\nepilogue",
       R"({"x":"line1\r\nline2"})"},
      {"boundary parameter in other case", "multipart/form-data; BOUNDARY=q",
       "--q\r\ncontent-disposition: form-data; name=x\r\n\r\nv\r\n--q--", R"({"x":"v"})"},
      {"empty filename is still a file", "multipart/form-data; boundary=q",
       "--q\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\nz\r\n--q--", "{}"},
      {"part without a name", "multipart/form-data; boundary=q",
       "--q\r\nContent-Type: text/plain\r\n\r\nz\r\n--q\r\n"
       "Content-Disposition: form-data; name=\"k\"\r\n\r\n\r\n--q--",
       R"({"k":""})"},
      {"escaped quote and semicolon in a name", "multipart/form-data; boundary=q",
       "--q\r\nContent-Disposition: form-data; name=\"a\\\"b;c\"\r\n\r\nv\r\n--q--",
       R"({"a\"b;c":"v"})"},
      {"part without headers", "multipart/form-data; boundary=q", "--q\r\n\r\nv\r\n--q--", "{}"},
      {"no closing delimiter", "multipart/form-data; boundary=q",
       "--q\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv", "error"},
      {"no delimiter at all", "multipart/form-data; boundary=q", "k=v", "error"},
      {"headers never end", "multipart/form-data; boundary=q",
       "--q\r\nContent-Disposition: form-data; name=\"k\"\r\n--q--", "error"},
      {"empty boundary", "multipart/form-data; boundary=", "--\r\n\r\n", "error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = parse_multipart(row.body, row.content_type);
    // Every malformed body gives the same message and no partial fields; in "no closing
    // delimiter", field k is not kept.
    if (std::string(row.expected) == "error") {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(*r.error, "Invalid multipart body");
      EXPECT_TRUE(r.fields.empty());
    } else {
      // gtest builds the streamed message only when the check fails, that is, when an error is
      // present, so the dereference always has a value.
      EXPECT_FALSE(r.error) << *r.error;
      EXPECT_EQ(json_of(r.fields), row.expected);
    }
  }
}

// stdout and stderr are fixed texts, so rows can tell the sources apart. The file "%custom" shows
// that a name beginning with "%" which is not a reserved source is looked up among the file
// outputs.
ExecutionResult finished(int64_t code) {
  ExecutionResult r;
  r.success = true;
  r.returncode = code;
  r.stdout_text = "out\n";
  r.stderr_text = "err\n";
  r.file_outputs = {{"result.txt", "file text"}, {"%custom", "odd name"}};
  return r;
}

TEST(ResolveSource, NamesStreamsExitCodeOrFiles) {
  // A default result resolves "%exitCode" to "0" and "%stdOut" to "", as the rows that use it
  // show.
  ExecutionResult bare;  // nothing present
  struct Row {
    const char* source;
    ExecutionResult result;
    const char* expected;
  } rows[] = {
      {"%stdOut", finished(3), "out\n"},
      {"%stdErr", finished(3), "err\n"},
      {"%exitCode", finished(3), "3"},
      {"%exitCode", finished(0), "0"},
      {"%exitCode", finished(-9), "-9"},
      {"%exitCode", bare, "0"},
      {"%stdOut", bare, ""},
      {"result.txt", finished(0), "file text"},
      {"missing.txt", finished(0), ""},
      {"%custom", finished(0), "odd name"},
      {"%stdout", finished(0), ""},
  };
  // Reserved sources match case-sensitively: "%stdout" in lower case falls through to the files,
  // finds nothing and yields "". A missing file also yields "", not an error. Exit codes are
  // printed signed, so -9 gives "-9".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    EXPECT_EQ(_resolve_source(row.source, row.result), row.expected);
  }
}

// single_value sends the named source with its content type as written, except that control
// characters are removed: "text/x\r\nX-Evil: 1" becomes "text/xX-Evil: 1", so no line break
// reaches the header. multiple_values sends a JSON object whose values are all texts; the exit
// code 7 becomes "7", and a later duplicate name overwrites an earlier one. An empty list gives
// "{}" rather than stdout. A missing or empty output section falls back to stdout as text/plain.
TEST(BuildResponse, SelectsTheOutputTheAliasNames) {
  struct Row {
    const char* name;
    const char* alias_yaml;
    int64_t code;
    const char* content_type;
    const char* body;
  } rows[] = {
      {"single value, type as written",
       "output:\n  single_value:\n    source: '%stdOut'\n    content-type: application/x-thing\n",
       0, "application/x-thing", "out\n"},
      {"exit code of zero",
       "output:\n  single_value:\n    source: '%exitCode'\n    content-type: t/p\n", 0, "t/p", "0"},
      {"file the run did not write",
       "output:\n  single_value:\n    source: nothing.txt\n    content-type: text/csv\n", 2,
       "text/csv", ""},
      {"control characters stripped from the type",
       "output:\n  single_value:\n    source: '%stdErr'\n    content-type: \"text/x\\r\\nX-Evil: "
       "1\"\n",
       0, "text/xX-Evil: 1", "err\n"},
      {"multiple values, later duplicate wins, all texts",
       "output:\n  multiple_values:\n"
       "    - {parameter_name: code, source: '%exitCode'}\n"
       "    - {parameter_name: file, source: result.txt}\n"
       "    - {parameter_name: code, source: '%stdOut'}\n"
       "    - {parameter_name: rc, source: '%exitCode'}\n",
       7, "application/json", R"({"code":"out\n","file":"file text","rc":"7"})"},
      {"multiple values, none listed: stdout stays private", "output:\n  multiple_values: []\n", 0,
       "application/json", "{}"},
      {"no output definition", "type: process\n", 0, "text/plain", "out\n"},
      {"empty output definition", "output: {}\n", 0, "text/plain", "out\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const detail::Response res = _build_response(yaml(row.alias_yaml), finished(row.code));
    // The status is 200 even for exit codes 2 and 7, so _build_response does not judge the exit
    // code.
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[http::field::content_type], row.content_type);
    EXPECT_EQ(res.body(), row.body);
  }
}

}  // namespace
}  // namespace qorin::api
