// What Qorin ships for administrators holds true. Every example of the
// configuration guide that is marked for checking (an HTML comment
// "<!-- check: alias -->", "auth" or "conf" on the line before its fence)
// loads through the loader the service uses, with neither an error nor a
// warning: an example that fails or warns would teach a broken set-up. The
// shipped examples/ load the same way. The manual pages render without a
// warning from groff.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "auth/auth.h"
#include "common/log.h"
#include "config/config.h"
#include "config/support.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace qorin {
namespace {

using test_support::run_shell;
using test_support::TempDir;
using ::testing::IsEmpty;

const std::string SOURCE_DIR = QORIN_SOURCE_DIR;
const std::string GUIDE = SOURCE_DIR + "/docs/configuration.md";

// One fenced example of the guide: what it is checked as, its text, and the
// line of its opening fence (for messages).
struct Example {
  std::string kind;
  std::string text;
  int line = 0;
};

// The fenced blocks whose opening fence directly follows a check comment.
std::vector<Example> checked_examples(const std::string& markdown) {
  std::vector<Example> out;
  std::istringstream in(markdown);
  std::string line;
  std::string pending_kind;  // from the check comment on the line before
  std::optional<Example> block;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (block) {
      if (line.rfind("```", 0) == 0) {
        out.push_back(std::move(*block));
        block.reset();
      } else {
        block->text += line + "\n";
      }
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      if (!pending_kind.empty()) block = Example{pending_kind, "", number};
      pending_kind.clear();
      continue;
    }
    static const std::string OPEN = "<!-- check: ";
    if (line.rfind(OPEN, 0) == 0 && line.size() > OPEN.size() + 4 &&
        line.compare(line.size() - 4, 4, " -->") == 0) {
      pending_kind = line.substr(OPEN.size(), line.size() - OPEN.size() - 4);
    } else {
      pending_kind.clear();
    }
  }
  return out;
}

// Every message logged at WARNING or above while the capture was attached.
std::vector<std::string> warnings_and_errors(const log::CaptureLog& capture) {
  std::vector<std::string> out;
  for (const log::CapturedRecord& r : capture.records()) {
    if (r.level >= log::Level::Warning) out.push_back(r.message);
  }
  return out;
}

// What loading one example or shipped folder reported.
struct LoadReport {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool loaded_something = false;
};

// The alias files of `dir`, as the service loads them on a host (no
// container engine is asked: loading never contacts one).
LoadReport load_alias_dir(const std::string& dir, const TempDir& tmp) {
  config::testing::EnvGuard env;
  config::Config cfg;
  config::CliOverrides overrides = {{"AliasDir", dir}, {"Container", "false"}};
  cfg.load(tmp.sub("absent.conf"), &overrides);
  log::CaptureLog capture;
  config::AliasLoadResult loaded = cfg.load_aliases();
  return {loaded.errors, warnings_and_errors(capture), !loaded.table->empty()};
}

LoadReport load_auth_dir(const std::string& dir) {
  auth::Auth users;
  log::CaptureLog capture;
  std::vector<std::string> errors = users.load_auth_config(dir);
  return {errors, warnings_and_errors(capture),
          !users.users()->empty() || !users.public_keys()->empty()};
}

LoadReport load_conf_file(const std::string& path) {
  config::testing::EnvGuard env;
  config::Config cfg;
  log::CaptureLog capture;
  LoadReport report;
  try {
    cfg.load(path);
    report.loaded_something = true;
  } catch (const config::ConfigError& e) {
    report.errors = e.errors();
  }
  report.warnings = warnings_and_errors(capture);
  return report;
}

void expect_clean(const LoadReport& report, const std::string& what) {
  EXPECT_THAT(report.errors, IsEmpty()) << what;
  EXPECT_THAT(report.warnings, IsEmpty()) << what;
  EXPECT_TRUE(report.loaded_something) << what << ": nothing was loaded";
}

TEST(Guide, EveryCheckedExampleLoadsWithoutErrorOrWarning) {
  const std::string markdown = test_support::read_file(GUIDE);
  ASSERT_FALSE(markdown.empty()) << GUIDE << " cannot be read";
  TempDir tmp("qorin-docs-examples");
  std::map<std::string, int> kinds_seen;
  for (const Example& example : checked_examples(markdown)) {
    ++kinds_seen[example.kind];
    // Each example loads alone, in a folder of its own: examples may reuse
    // a name.
    const std::string name = "line-" + std::to_string(example.line);
    const std::string what = "the " + example.kind +
                             " example at configuration.md:" + std::to_string(example.line) + "\n" +
                             example.text;
    if (example.kind == "alias") {
      const std::string dir = tmp.sub("alias-" + name);
      test_support::write_file(dir + "/" + name + ".yaml", example.text);
      expect_clean(load_alias_dir(dir, tmp), what);
    } else if (example.kind == "auth") {
      const std::string dir = tmp.sub("auth-" + name);
      test_support::write_file(dir + "/" + name + ".yaml", example.text);
      expect_clean(load_auth_dir(dir), what);
    } else if (example.kind == "conf") {
      const std::string path = tmp.sub(name + ".conf");
      test_support::write_file(path, example.text);
      expect_clean(load_conf_file(path), what);
    } else {
      ADD_FAILURE() << "unknown check kind '" << example.kind << "' for " << what;
    }
  }
  // A marker that no longer matches the extraction would check nothing.
  for (const char* kind : {"alias", "auth", "conf"}) {
    EXPECT_GT(kinds_seen[kind], 0) << "no '" << kind << "' example was found to check";
  }
}

TEST(ShippedExamples, LoadWithoutErrorOrWarning) {
  TempDir tmp("qorin-docs-shipped");
  expect_clean(load_alias_dir(SOURCE_DIR + "/examples/alias.d", tmp), "examples/alias.d");
  expect_clean(load_auth_dir(SOURCE_DIR + "/examples/auth.d"), "examples/auth.d");
  expect_clean(load_conf_file(SOURCE_DIR + "/examples/qorin.conf"), "examples/qorin.conf");
}

class ManualPage : public ::testing::TestWithParam<const char*> {};

// groff in its strictest mode (-ww: every warning) over the page as man(1)
// would format it; -z formats without writing the result.
TEST_P(ManualPage, RendersWithoutWarnings) {
  if (run_shell("command -v groff >/dev/null").status != 0) {
    GTEST_SKIP() << "groff is not installed";
  }
  const std::string page = SOURCE_DIR + "/docs/" + GetParam();
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0) << page << " is missing";
  const auto [status, output] = run_shell("groff -man -Tutf8 -ww -z '" + page + "' 2>&1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << page;
  // And as man(1) itself renders it, when it is there.
  if (run_shell("command -v man >/dev/null").status == 0) {
    const auto [man_status, man_output] = run_shell(
        "MANWIDTH=80 MAN_KEEP_FORMATTING=0 man --warnings=w -l '" + page + "' 2>&1 >/dev/null");
    EXPECT_EQ(man_status, 0) << man_output;
    EXPECT_EQ(man_output, "") << page;
  }
}

INSTANTIATE_TEST_SUITE_P(Docs, ManualPage, ::testing::Values("qorin.8", "qorin.conf.5"));

}  // namespace
}  // namespace qorin
