/*
 * Tests of render as a whole: how brace blocks are found, how parameters, numbers, quoted texts
 * and calls are evaluated, how %sharedDir is replaced afterwards, and how nesting depth and text
 * length are bounded. Failures throw without returning partial text. One test forks a child under
 * an address-space limit to check that running out of memory surfaces as RenderError.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "common/regex.h"
#include "template/template.h"

namespace qorin::tmpl {
namespace {

// One expected rendering; name and tmpl go into the trace of a failing row.
struct Row {
  const char* name;
  const char* tmpl;
  const char* expected;
};

// Parameters shared by the tables: one of each kind a request can carry.
Mapping sample_params() {
  // Some entries exist for one point each: "nan" shows that a number word in a block is a
  // parameter name, "braces" holds a block to show that inserted values are not rendered again,
  // and "shared" holds %sharedDir to show that replacement runs after the blocks.
  return Mapping{
      {"name", "World"},
      {"b", "B"},
      {"x", "cab"},
      {"nan", "param-nan"},
      {"flag", true},
      {"one", 1.0},
      {"big", 1e16},
      {"nothing", nullptr},
      {"arr", List{1, "a"}},
      {"braces", "{name}"},
      {"shared", "%sharedDir/p"},
      {"p", "xa,by"},
      {"s", "a<b"},
      {"sa", "banana"},
      {"count", 42},
  };
}

std::string render_text(std::string_view tmpl, const Mapping& params,
                        std::optional<std::string_view> run_dir = std::nullopt) {
  // run_dir is passed only by callers that test %sharedDir; with nullopt the marker stays in the
  // text.
  Value v = render(Value(tmpl), params, run_dir);
  EXPECT_TRUE(v.is_text());
  // A non-text result is recorded as a failure and yields empty text, so the caller's comparison
  // also fails with the template in its trace.
  return v.is_text() ? v.as_text() : std::string();
}

void check_rows(const Row* begin, const Row* end, const Mapping& params) {
  for (const Row* r = begin; r != end; ++r) {
    SCOPED_TRACE(std::string(r->name) + ": " + r->tmpl);
    EXPECT_EQ(render_text(r->tmpl, params), r->expected);
  }
}

TEST(Render, NotSetTemplateComesBackUnchanged) {
  const Mapping params = sample_params();
  // A default Value and empty text both come back as empty text, even with a run dir given.
  EXPECT_EQ(render(Value(), params, "/r"), Value(""));
  EXPECT_EQ(render(Value(""), params, "/r"), Value(""));

  // Values that are not set (false, zeros, empty list and mapping) come back unchanged, keeping
  // their kind.
  for (const Value& v : {Value(false), Value(0), Value(0.0), Value(List{}), Value(Mapping{})}) {
    // The kind's number labels which of the values failed.
    SCOPED_TRACE(static_cast<int>(v.kind()));
    Value out = render(v, params, "/r");
    EXPECT_EQ(out.kind(), v.kind());
    EXPECT_EQ(out, v);
  }
}

TEST(Render, SetValuesThatAreNotTextRenderFromTheirTextForm) {
  const Mapping params = sample_params();
  // Set values are turned into text first: 5 gives "5", true "True", 1e16 "1e+16". That text then
  // goes through block rendering, so a list holding "{name}" renders as "['World']".
  EXPECT_EQ(render(Value(5), params), Value("5"));
  EXPECT_EQ(render(Value(true), params), Value("True"));
  EXPECT_EQ(render(Value(1e16), params), Value("1e+16"));
  EXPECT_EQ(render(Value(List{"a"}), params), Value("['a']"));
  // The text form is a template like any other.
  EXPECT_EQ(render(Value(List{"{name}"}), params), Value("['World']"));
}

TEST(Render, FindsBlocksLeftToRightWithoutRescanning) {
  // Only a brace pair with no brace inside is a block, so "{a{b}c}" renders "{aBc}" and "{{{b}"
  // gives "{{B". Empty braces stay; a block that is neither a parameter name nor a call renders as
  // nothing, as do missing parameters and non-ASCII names. Inserted text is not scanned again.
  const Row rows[] = {
      {"no blocks", "echo hello", "echo hello"},
      {"plain", "hello {name}!", "hello World!"},
      {"empty braces stay", "a{}b", "a{}b"},
      {"blank block", "a{ }b", "ab"},
      {"trimmed content", "{ name }", "World"},
      {"line breaks trimmed", "{\n\tname\n}", "World"},
      {"doubled braces", "{{name}}", "{World}"},
      {"inner block only", "{a{b}c}", "{aBc}"},
      {"json object disappears", "x{'k': 1}y", "xy"},
      {"several words", "x{a b}y", "xy"},
      {"a number", "x{5}y", "xy"},
      {"a quoted text", "x{'t'}y", "xy"},
      {"unclosed", "a{name", "a{name"},
      {"close before open", "}name{", "}name{"},
      {"adjacent", "{b}{b}{name}", "BBWorld"},
      {"empty then block", "{}{b}", "{}B"},
      {"open open close", "{{{b}", "{{B"},
      {"missing parameter", "[{missing}]", "[]"},
      {"non-ascii name is no identifier", "[{nämé}]", "[]"},
      {"inserted braces are not rendered", "{braces}", "{name}"},
  };
  check_rows(std::begin(rows), std::end(rows), sample_params());
}

TEST(Render, ParameterValuesShowTheirTextForm) {
  // Parameter values are written as True, 1.0, 1e+16, None, [1, 'a'] and 42.
  const Row rows[] = {
      {"true", "{flag}", "True"},      {"float one", "{one}", "1.0"},
      {"big float", "{big}", "1e+16"}, {"null", "{nothing}", "None"},
      {"array", "{arr}", "[1, 'a']"},  {"integer", "{count}", "42"},
  };
  check_rows(std::begin(rows), std::end(rows), sample_params());
}

TEST(Render, ReplacesSharedDirAfterTheBlocks) {
  // %sharedDir is replaced in the finished text, so it also applies inside parameter values and
  // function results. Matching is case-sensitive and ignores what follows ("%sharedDirectory"
  // gives "/rectory"); an empty run dir deletes the marker, none keeps it, and the run dir itself
  // is never rendered.
  const Mapping params = sample_params();
  struct DirRow {
    const char* name;
    const char* tmpl;
    std::optional<std::string_view> run_dir;
    const char* expected;
  } rows[] = {
      {"given", "cd %sharedDir && ls", "/r", "cd /r && ls"},
      {"every occurrence", "%sharedDir:%sharedDir", "/r", "/r:/r"},
      {"letters may follow", "%sharedDirectory", "/r", "/rectory"},
      {"letter case counts", "%shareddir %SharedDir", "/r", "%shareddir %SharedDir"},
      {"empty run dir removes it", "a%sharedDir/b", "", "a/b"},
      {"no run dir keeps it", "a%sharedDir/b", std::nullopt, "a%sharedDir/b"},
      {"inside a parameter value", "{shared}", "/r", "/r/p"},
      {"inside a function result", "{trim('%sharedDir ')}", "/r", "/r"},
      {"run dir is not rendered", "%sharedDir", "/{name}", "/{name}"},
      {"text without blocks", "plain", "/r", "plain"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(render_text(r.tmpl, params, r.run_dir), r.expected);
  }
}

TEST(Render, RecognisesOnlyCallsOfBuiltInFunctions) {
  // A block is a call only when a built-in name, written in its exact case, is followed by
  // optional white space and a parenthesis, and the block ends with the matching closing one.
  // Otherwise it renders nothing: in "trim(a)(b)" the argument text runs to the last parenthesis,
  // giving "a)(b", which is no argument.
  const Row rows[] = {
      {"nothing between parentheses", "[{trim()}]", "[]"},
      {"white space between parentheses", "[{trim( )}]", "[]"},
      {"shell_quote without parentheses content", "[{shell_quote()}]", "[]"},
      {"shell_quote of nothing", "[{shell_quote( )}]", "['']"},
      {"letter case counts", "[{TRIM(x)}]", "[]"},
      {"unknown function", "[{other(x)}]", "[]"},
      {"text after the call", "[{trim(x) y}]", "[]"},
      {"space before parenthesis", "[{trim (x)}]", "[cab]"},
      {"line break before parenthesis", "[{trim\n(x)}]", "[cab]"},
      {"no space", "[{trim(x)}]", "[cab]"},
      {"argument text runs to the last parenthesis", "[{trim(a)(b)}]", "[]"},
      {"unbalanced closing parenthesis", "[{trim(a))}]", "[]"},
      {"unbalanced quote", "[{trim('abc)}]", "[]"},
      {"nested call", "[{shell_quote(trim(' a b '))}]", "['a b']"},
  };
  check_rows(std::begin(rows), std::end(rows), sample_params());
}

TEST(Render, NumberWordsAreNumbersInArgumentsButNamesInBlocks) {
  // The same word differs by place: nan as an argument is the float NaN, written "nan" in any case
  // or sign, while as a block it names the parameter.
  const Row rows[] = {
      {"argument", "{trim(nan)}", "nan"},
      {"block", "{nan}", "param-nan"},
      {"upper case argument", "{trim(NaN)}", "nan"},
      {"signed nan", "{trim(-nan)}", "nan"},
  };
  check_rows(std::begin(rows), std::end(rows), sample_params());
}

TEST(Render, EvaluatesNumberArguments) {
  // Numbers may have underscores between digits and Unicode decimal digits; floats overflow to inf
  // and underflow to signed zero. Integers stay exact at any size; floats show a decimal part
  // ("1e3" gives "1000.0"). Hexadecimal, octal and binary prefixes, doubled or misplaced
  // underscores and bare signs or points are no number, so those calls render nothing.
  const Row rows[] = {
      {"exponent", "{trim(1e3)}", "1000.0"},
      {"underscore", "{trim(1_000)}", "1000"},
      {"negative zero integer", "{trim(-0)}", "0"},
      {"negative zero float", "{trim(-0.0)}", "-0.0"},
      {"leading zeros", "{trim(007)}", "7"},
      {"plus sign", "{trim(+5)}", "5"},
      {"leading point", "{trim(.5)}", "0.5"},
      {"trailing point", "{trim(5.)}", "5.0"},
      {"point then exponent", "{trim(5.e1)}", "50.0"},
      {"underscores in both parts", "{trim(1_0.2_5)}", "10.25"},
      {"underscore in exponent", "{trim(1e1_0)}", "10000000000.0"},
      {"overflow", "{trim(1e400)}", "inf"},
      {"negative overflow", "{trim(-1e400)}", "-inf"},
      {"underflow", "{trim(1e-400)}", "0.0"},
      {"negative underflow", "{trim(-1e-400)}", "-0.0"},
      {"subnormal", "{trim(5e-324)}", "5e-324"},
      {"huge exponent", "{trim(1e99999999999999999999)}", "inf"},
      {"huge negative exponent", "{trim(0.1e-99999999999999999999)}", "0.0"},
      {"infinity word", "{trim(INFINITY)}", "inf"},
      {"inf word", "{trim(-Inf)}", "-inf"},
      {"big integer", "{trim(-123456789012345678901234567890)}", "-123456789012345678901234567890"},
      {"arabic-indic digits", "{trim(\u0663\u0664)}", "34"},
      {"full-width digits", "{trim(\uff11_\uff12.5)}", "12.5"},
      {"spaces around a number", "{trim( 7 )}", "7"},
      {"hexadecimal", "[{trim(0x10)}]", "[]"},
      {"octal", "[{trim(0o7)}]", "[]"},
      {"binary", "[{trim(0b1)}]", "[]"},
      {"double underscore", "[{trim(1__0)}]", "[]"},
      {"trailing underscore", "[{trim(1_)}]", "[]"},
      {"underscore beside point", "[{trim(1_.5)}]", "[]"},
      {"exponent without digits", "[{trim(1e)}]", "[]"},
      {"point alone", "[{trim(.)}]", "[]"},
      {"sign alone", "[{trim(-)}]", "[]"},
      {"word that is not a number", "[{trim(infinit)}]", "[]"},
  };
  check_rows(std::begin(rows), std::end(rows), sample_params());
}

TEST(Render, IntegerArgumentsStopAt4300Digits) {
  // Integer arguments keep up to 4300 digits: 1 followed by 4299 zeros comes back whole, one more
  // zero makes it a float of 1e4300, which overflows, and 4300 zeros followed by 1 make 4301
  // digits and so the float 1.0.
  const Mapping params;
  const std::string digits_4300 = "1" + std::string(4299, '0');
  EXPECT_EQ(render_text("{trim(" + digits_4300 + ")}", params), digits_4300);
  // One digit more is read as a float, which overflows.
  EXPECT_EQ(render_text("{trim(" + digits_4300 + "0)}", params), "inf");
  // Leading zeros count as digits too.
  EXPECT_EQ(render_text("{trim(" + std::string(4300, '0') + "1)}", params), "1.0");
}

TEST(Render, EvaluatesQuotedArguments) {
  const Row rows[] = {
      {"escaped single quote", R"({trim('it\'s')})", "it's"},
      {"escaped double quote", R"({trim("\"b")})", "\"b"},
      {"two backslashes become one", R"({trim('a\\b')})", "a\\b"},
      {"backslash n stays", R"({trim('a\nb')})", "a\\nb"},
      {"empty quotes", "[{trim('')}]", "[]"},
      {"quoted number stays text", "{wrap(' 7 ', ' ', '[', ']')}", "[ ]7[ ]"},
      {"quoted text is trimmed by trim", "{trim(' 7 ')}", "7"},
      {"same quote at both ends", "{trim('a' + 'b')}", "a' + 'b"},
      {"other quote inside", R"({trim("it's")})", "it's"},
      {"replacements are global, not a scan", R"({trim('\\\'')})", "\\'"},
      {"unclosed quote is no text", "[{trim('abc)}]", "[]"},
  };
  check_rows(std::begin(rows), std::end(rows), sample_params());
}

TEST(Render, SplitsArgumentsAtTopLevelCommas) {
  // Arguments split only at commas outside quotes, nested calls and slash literals. Empty
  // arguments are dropped, so "trim(, x)" acts as trim(x) and wrap(s, , '<') wraps with '<' as the
  // characters, changing nothing in "a<b". An unclosed slash swallows the remaining arguments.
  const Row rows[] = {
      {"slash literal holds a comma", "{replace(p, /a,b/, '-')}", "x-y"},
      {"unquoted dash is no text", "{replace(p, /a,b/, -)}", "xy"},
      {"double slash is no text", "[{trim(//)}]", "[]"},
      {"double slash searches for empty text", "{replace(b, //, 'z')}", "zBz"},
      {"unclosed slash takes the rest", "{wrap(x, 'a', /b, '[', ']')}", "cab"},
      {"comma inside quotes", "{wrap(x, 'a,', '[', ']')}", "c[a]b"},
      {"comma inside a nested call", "{wrap(x, trim('xax', 'x'), '[', ']')}", "c[a]b"},
      {"empty argument removed", "{wrap(s, , '<')}", "a<b"},
      {"trailing empty argument removed", "{replace(sa, 'a', )}", "bnn"},
      {"leading empty argument removed", "{trim(, x)}", "cab"},
      {"depth below zero keeps commas", "[{trim(a), b)}]", "[]"},
      {"slash inside parentheses is ordinary", "{trim((x/y, z))}", ""},
  };
  check_rows(std::begin(rows), std::end(rows), sample_params());
}

TEST(Render, FailsWholeWithoutPartialText) {
  // Any failing call throws RegexError from render itself; the already rendered "ok abc" is never
  // returned, and a failure in an inner call ends the outer one.
  const Mapping params{{"x", "abc"}};
  EXPECT_THROW(render(Value("ok {x} {replace(x, /(/, y)}"), params), RegexError);
  EXPECT_THROW(render(Value("{replace(x, /a/, '\\q')}"), params), RegexError);
  EXPECT_THROW(render(Value("{replace(x, /(a)/, '\\2')}"), params), RegexError);
  // A failure inside a nested call ends the outer one as well.
  EXPECT_THROW(render(Value("{trim(replace(x, /[/, y))}"), params), RegexError);
}

TEST(Render, BoundsCallNesting) {
  // Exactly MAX_CALL_DEPTH nested calls render; one more throws RenderError, and so must 200000.
  const Mapping params{{"x", " v "}};
  auto nested = [](size_t depth) {
    // Builds the nested template, e.g. depth 2 gives "{trim(trim(x))}".
    std::string t = "{";
    for (size_t i = 0; i < depth; ++i) t += "trim(";
    t += "x";
    t.append(depth, ')');
    return t + "}";
  };
  EXPECT_EQ(render(Value(nested(MAX_CALL_DEPTH)), params), Value("v"));
  EXPECT_THROW(render(Value(nested(MAX_CALL_DEPTH + 1)), params), RenderError);
  // Far deeper than any stack allows, were it recursed into.
  EXPECT_THROW(render(Value(nested(200000)), params), RenderError);
}

TEST(Render, BoundsTheLengthOfTexts) {
  // Worked sizes: replace(x, '', x) inserts 1 MiB at about a million boundaries; shell_quote turns
  // each of 25 MiB of quotes into five bytes; url_encode triples them to 75 MiB; json_escape twice
  // quadruples 20 MiB of backslashes to 80 MiB; base64 of 50 MiB is about 67 MiB; two copies of
  // big make 100 MiB.
  const size_t MIB = size_t{1} << 20;
  Mapping params;
  params.set("x", std::string(MIB, 'a'));
  params.set("q", std::string(25 * MIB, '\''));
  params.set("bs", std::string(20 * MIB, '\\'));
  params.set("big", std::string(50 * MIB, 'b'));
  // Each result would exceed MAX_TEXT_BYTES; most are refused before any
  // of it is written.
  for (const char* tmpl : {
           "{replace(x, '', x)}",
           "{replace(x, 'a', x)}",
           "{wrap(x, 'a', x)}",
           "{escape(x, 'a', x)}",
           "{base64(big)}",
           "{shell_quote(q)}",
           "{url_encode(q)}",
           "{json_escape(json_escape(bs))}",
           "{big}{big}",
       }) {
    SCOPED_TRACE(tmpl);
    EXPECT_THROW(render(Value(tmpl), params), RenderError);
  }
  // A regular-expression replacement cannot size its result beforehand; it
  // stops once the result grows past the limit.
  EXPECT_THROW(render(Value("{replace(x, /a/, x)}"), params), RegexLimitError);
  std::string many_dirs;
  // Seventy markers each replaced by a 1 MiB run dir make 70 MiB.
  for (int i = 0; i < 70; ++i) many_dirs += "%sharedDir";
  EXPECT_THROW(render(Value(many_dirs), params, std::string(MIB, 'r')), RenderError);
  // Up to the limit nothing is refused.
  params.set("q", std::string(MAX_TEXT_BYTES / 3, '\''));
  // Each quote becomes %27, three bytes, so MAX_TEXT_BYTES / 3 quotes give at most MAX_TEXT_BYTES
  // and must render in full.
  EXPECT_EQ(render(Value("{url_encode(q)}"), params).as_text().size(), MAX_TEXT_BYTES / 3 * 3);
}

// A process under a memory limit that a bounded rendering still exceeds
// gets a RenderError, never std::bad_alloc.
//
// replace() is the rendering that grows its result as it goes, so it meets
// the limit midway. Its regular expression's time budget counts only the
// processor time of its own thread, which a few MiB of copying stays far
// below however long the child waits for a core: any limit error is wrong.
TEST(Render, RunningOutOfMemoryIsARenderError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit and the address sanitizer do not mix";
#else
  Mapping params;
  params.set("x", std::string(size_t{1} << 20, 'a'));
  // Exit codes the child reports; 4, for a limit that could not be set, is used directly in the
  // child.
  enum Outcome { RENDER_ERROR = 0, BAD_ALLOC = 2, OTHER = 3, NO_ERROR = 5 };
  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe ends from reaching any program the process might start.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    FAIL() << "fork failed";
  }
  if (pid == 0) {
    // The child tells what else it met, a line at most.
    const auto tell = [&](std::string_view what) {
      (void)!::write(pipe_fds[1], what.data(), std::min<size_t>(what.size(), 200));
    };
    // 16 MiB more: room for a result of 8 MiB but not for doubling it to
    // 16 MiB, far below the 64 MiB cap (the regular expression's own stack
    // and code take about 1 MiB of it).
    std::ifstream status("/proc/self/status");
    std::string line;
    long vm_kib = 0;
    while (std::getline(status, line)) {
      // "VmSize:" is 7 characters; stol skips the spaces after it and stops at " kB", leaving the
      // size in KiB.
      if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stol(line.substr(7));
    }
    // The limit is the current size plus 16 MiB, in bytes: a VmSize of 100000 KiB gives (100000 +
    // 16384) * 1024.
    const rlim_t limit = static_cast<rlim_t>(vm_kib + 16 * 1024) * 1024;
    const rlimit lim{limit, limit};
    // No VmSize line leaves vm_kib at 0, and the child reports 4 rather than test without a limit.
    if (vm_kib == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(4);
    try {
      // Replacing each of the 1 MiB of a's with 1 MiB would need about 1 TiB, so memory runs out
      // during the replacement. Every branch leaves with _exit, which skips the exit handlers and
      // static destructors the child shares with the parent's test runner.
      render(Value("{replace(x, /a/, x)}"), params);
      _exit(NO_ERROR);
    } catch (const RenderError&) {
      _exit(RENDER_ERROR);
    } catch (const std::bad_alloc&) {
      _exit(BAD_ALLOC);
    } catch (const std::exception& e) {
      // typeid names the exception's dynamic type so the parent's message says what escaped.
      tell(std::string(typeid(e).name()) + ": " + e.what());
      _exit(OTHER);
    } catch (...) {
      tell("an exception of no standard type");
      _exit(OTHER);
    }
  }
  ::close(pipe_fds[1]);
  char text[256];
  // Returns 0 at end of file when the child exits without telling anything, because the parent
  // closed its own write end first; with that end still open this read would block forever.
  const ssize_t n = ::read(pipe_fds[0], text, sizeof text);
  ::close(pipe_fds[0]);
  // A read of 0 or -1 leaves the message empty.
  const std::string other(text, n > 0 ? static_cast<size_t>(n) : 0);
  int status = 0;
  // Reaping the child here also keeps it from lingering as a zombie after the test.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "no exit status";
  EXPECT_EQ(WEXITSTATUS(status), RENDER_ERROR)
      << "2: bad_alloc escaped; 3: another exception (" << other << "); 4: no limit set; "
      << "5: no error";
#endif
}

TEST(Render, LeavesParametersUnchanged) {
  const Mapping params = sample_params();
  const Mapping before = params;
  (void)render(Value("{replace(x, /a/, 'y')} {trim(arr)} {name}"), params, "/r");
  // Both mappings are wrapped in Value so that Value's equality compares them.
  EXPECT_TRUE(Value(params) == Value(before));
}

}  // namespace
}  // namespace qorin::tmpl
