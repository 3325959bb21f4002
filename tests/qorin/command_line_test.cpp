// The parsed command line: which overrides reach the configuration, in which
// order, and the wiping of secret values from argv.
#include <gtest/gtest.h>

#include <cstring>

#include "qorin/qorin_internal.h"

namespace qorin::entry {
namespace {

// argv built from texts that the parse may permute and overwrite.
class Argv {
 public:
  // The program name goes first so that argc counts it, as a real argv does. The pointers are
  // taken only after every insert into texts_, and the list ends with a null pointer, as a real
  // argv does.
  explicit Argv(std::vector<std::string> args) : texts_(std::move(args)) {
    texts_.insert(texts_.begin(), "/usr/bin/qorin");
    for (std::string& t : texts_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts_.size()); }
  // The pointers lead into texts_'s own buffers, so anything the parse writes through them shows
  // up in texts().
  char** argv() { return pointers_.data(); }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// The Argv is destroyed when this returns, so only cases that never look at argv again use this
// helper. The secret-wiping test keeps its own Argv instead.
ParseResult parse(std::vector<std::string> args) {
  Argv a(std::move(args));
  return parse_command_line(a.argc(), a.argv());
}

TEST(ParseCommandLine, OverridesFollowTheOptionTableOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    config::CliOverrides overrides;
  };
  // In the second case the arguments come as prefetch, port, pid file, yet the expected overrides
  // run PidFile, ListenPort, PrefetchImage, the option table's order.
  const Case cases[] = {
      {"none", {}, {}},
      {"table order, not command-line order",
       {"--prefetch-image", "no", "--listen-port=8080", "--pid-file", "/tmp/q.pid"},
       {{"PidFile", "/tmp/q.pid"}, {"ListenPort", "8080"}, {"PrefetchImage", "no"}}},
      {"empty value counts as given", {"--log-dir="}, {{"LogDir", ""}}},
      {"the last of a repeated option wins",
       {"--listen-port", "1", "--listen-port", "2"},
       {{"ListenPort", "2"}}},
      {"unique prefixes",
       {"--listen-p", "81", "--cont=1"},
       {{"ListenPort", "81"}, {"Container", "1"}}},
      {"a value that looks like an option", {"--auth-reload", "-5"}, {{"AuthReload", "-5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = parse(c.args);
    // If the parse fails, its error text is printed beside the assertion.
    ASSERT_TRUE(r.args.has_value()) << r.err;
    EXPECT_EQ(r.args->overrides, c.overrides);
    EXPECT_FALSE(r.args->config.has_value());
    EXPECT_FALSE(r.args->daemon);
  }
}

// --config and --daemon fill their own fields rather than overrides, and an empty --config value
// still counts as given.
TEST(ParseCommandLine, ConfigAndDaemonAreNoOverrides) {
  const ParseResult r = parse({"--daemon", "--config", ""});
  ASSERT_TRUE(r.args.has_value());
  EXPECT_TRUE(r.args->daemon);
  EXPECT_EQ(r.args->config, std::optional<std::string>(""));
  EXPECT_TRUE(r.args->overrides.empty());
}

TEST(ParseCommandLine, TableHasEveryOptionOnce) {
  // 25 options, 22 of them overrides, each name once.
  size_t overrides = 0;
  // Each pair i < j is compared once. An option whose key is empty is counted as not being an
  // override.
  for (size_t i = 0; i < OPTIONS.size(); ++i) {
    if (!OPTIONS[i].key.empty()) ++overrides;
    for (size_t j = i + 1; j < OPTIONS.size(); ++j) EXPECT_NE(OPTIONS[i].name, OPTIONS[j].name);
  }
  EXPECT_EQ(OPTIONS.size(), 25u);
  EXPECT_EQ(overrides, 22u);
}

TEST(ParseCommandLine, SecretValuesAreOverwrittenInArgv) {
  // The first secret is a separate argument and the second follows '=', so both ways of giving a
  // value are wiped.
  Argv a({"--logs-api-key", "s3cret", "--health-api=other-secret", "--log-level", "info"});
  const ParseResult r = parse_command_line(a.argc(), a.argv());
  ASSERT_TRUE(r.args.has_value());
  const config::CliOverrides expected = {
      {"LogLevel", "info"}, {"LogsApiKey", "s3cret"}, {"HealthApiKey", "other-secret"}};
  EXPECT_EQ(r.args->overrides, expected);
  std::string all;
  // Each text is read up to its first NUL byte, so a value cut short by a zero byte counts as
  // gone.
  for (const std::string& t : a.texts()) all += std::string(t.c_str()) + " ";
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  EXPECT_EQ(all.find("other-secret"), std::string::npos) << all;
  EXPECT_NE(all.find("info"), std::string::npos) << all;
  // Only the text after '=' is wiped; the option's own name stays in argv.
  EXPECT_NE(all.find("--health-api="), std::string::npos) << all;
}

TEST(ParseCommandLine, HelpListsEveryOptionWithItsHelp) {
  // --help is answered before --bogus is reported: status 0, no parsed arguments and nothing on
  // stderr.
  const ParseResult r = parse({"--help", "--bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.args.has_value());
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nQorin - Norvane Relay\n"), std::string::npos);
  // Long entries wrap: compare with the runs of white space collapsed.
  std::string flat;
  for (char ch : r.out) {
    const bool blank = ch == ' ' || ch == '\n';
    // A run of spaces and newlines becomes one space: for "a \n  b" the blank after "a" is kept
    // and the next three are dropped, giving "a b".
    if (!blank || flat.empty() || flat.back() != ' ') flat += blank ? ' ' : ch;
  }
  for (const OptionSpec& o : OPTIONS) {
    EXPECT_NE(flat.find(std::string(o.help)), std::string::npos) << o.name;
  }
  EXPECT_NE(r.out.find("--config CONFIG"), std::string::npos);
}

TEST(ParseCommandLine, SyntaxErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--bogus", "x"}, "qorin: error: unrecognized arguments: --bogus x\n"},
      {{"-x"}, "qorin: error: unrecognized arguments: -x\n"},
      {{"--", "--version"}, "qorin: error: unrecognized arguments: --version\n"},
      {{"--listen-port"}, "qorin: error: argument --listen-port: expected one argument\n"},
      {{"--log", "x"},
       "qorin: error: ambiguous option: --log could match --log-level, --log-dir, "
       "--logs-api-key\n"},
      {{"--he"}, "qorin: error: ambiguous option: --he could match --help, --health-api-key\n"},
      {{"--version=2"}, "qorin: error: argument --version: ignored explicit argument '2'\n"},
      {{"--help=2"}, "qorin: error: argument --help: ignored explicit argument '2'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ParseResult r = parse(c.args);
    // Every syntax error gives status 2 and writes nothing to stdout.
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(r.args.has_value());
    EXPECT_EQ(r.out, "");
    ASSERT_GE(r.err.size(), std::strlen(c.error));
    // Only the tail of err is compared, because the usage text comes first; the next check
    // requires err to begin with the usage line (rfind at position 0).
    EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(c.error)), c.error);
    EXPECT_EQ(r.err.rfind("usage: qorin [-h] [--version] [--config CONFIG] [--daemon]", 0), 0u);
  }
}

}  // namespace
}  // namespace qorin::entry
