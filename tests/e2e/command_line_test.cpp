// The command line and the configuration bootstrap, as seen from outside:
// exit statuses, the exact start-up lines, the pre-start error line.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "e2e/service.h"

namespace qorin::e2e {
namespace {

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out_contains;                     // "" for an empty standard output
  const char* err_contains;                     // "" for an empty standard error
  std::map<std::string, std::string> env = {};  // added to the fixture's
};

// Each case runs the program once. Status 0 is for version and help, 2 for errors in parsing the
// options, and 1 for a --config file that is missing. The checks that follow apply to every case,
// keyed on its status.
TEST(CommandLine, ExitStatusesAndMessages) {
  const std::string missing = "/nonexistent/qorin-e2e.conf";
  const std::string usage_start = "usage: qorin [-h] [--version]";
  const ExitCase cases[] = {
      {"version", {"--version"}, 0, "Qorin 0.1.0\n", ""},
      {"version abbreviated", {"--vers"}, 0, "Qorin 0.1.0\n", ""},
      {"version before a missing config", {"--version", "--config", missing}, 0, "Qorin", ""},
      {"version after a missing config", {"--config=" + missing, "--version"}, 0, "Qorin", ""},
      {"help", {"--help"}, 0, "Qorin - Norvane Relay", ""},
      {"short help", {"-h"}, 0, "--prefetch-image on-start|on-config-change|no", ""},
      {"unknown option", {"--bogus"}, 2, "", "qorin: error: unrecognized arguments: --bogus"},
      {"unknown before a missing config",
       {"--bogus", "--config", missing},
       2,
       "",
       "unrecognized arguments: --bogus"},
      {"stray argument", {"serve"}, 2, "", "qorin: error: unrecognized arguments: serve"},
      {"missing value",
       {"--config"},
       2,
       "",
       "qorin: error: argument --config: expected one argument"},
      {"ambiguous prefix",
       {"--ssl", "1"},
       2,
       "",
       "qorin: error: ambiguous option: --ssl could match --ssl-enabled, --ssl-cert, --ssl-key"},
      {"value for a flag",
       {"--daemon=yes"},
       2,
       "",
       "qorin: error: argument --daemon: ignored explicit argument 'yes'"},
      {"missing config file",
       {"--config", missing},
       1,
       "",
       "ERROR: Configuration file not found: /nonexistent/qorin-e2e.conf\n"},
      {"missing config file, the environment naming other logs",
       {"--config", missing},
       1,
       "",
       "ERROR: Configuration file not found: /nonexistent/qorin-e2e.conf\n",
       {{"QORIN_PRESTART_LOG", "elsewhere.log"},
        {"QORIN_APP_LOG", "elsewhere.log"},
        {"QORIN_LOG_DIR", "."}}},
  };
  // Every run may write the pre-start line to /var/log/qorin/app.log, so
  // each runs where the fixture stands over /var/log; where that cannot be
  // made, only the runs that end before the line can run.
  const std::optional<std::string> unavailable = private_var_log_unavailable();
  // Names of the status-1 cases left out when no private /var/log can be set up. They are reported
  // after the loop, so the other cases still run and count.
  std::vector<std::string> skipped;
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Status-1 runs are the ones that write the pre-start line, and here it would go to the real
    // /var/log. Runs that exit before writing it are still safe to make.
    if (unavailable && c.status == 1) {
      skipped.push_back(c.name);
      continue;
    }
    Fixture f;
    std::unique_ptr<Process> p;
    // The process is started directly, in the fixture's folder, with stdout and stderr going to
    // its "out" and "err" files. Its environment is the fixture's, with the case's entries added
    // on top.
    if (unavailable) {
      auto env = f.environment();
      for (const auto& [name, value] : c.env) env[name] = value;
      p = std::make_unique<Process>(qorin_program(), c.args, env, f.dir(), f.path("out"),
                                    f.path("err"));
    } else {
      p = f.run_with_private_var_log(c.args, c.env);
    }
    // An ASSERT inside the loop returns from the whole test, so a wrong status ends all the cases
    // that remain.
    ASSERT_EQ(p->wait(), c.status);
    if (*c.out_contains == '\0') {
      EXPECT_EQ(p->out(), "");
    } else {
      EXPECT_NE(p->out().find(c.out_contains), std::string::npos) << p->out();
    }
    if (*c.err_contains == '\0') {
      EXPECT_EQ(p->err(), "");
    } else {
      EXPECT_NE(p->err().find(c.err_contains), std::string::npos) << p->err();
    }
    // Parse errors print the usage first, so stderr must begin with "usage: qorin [-h]
    // [--version]". The error line comes after it.
    if (c.status == 2) {
      EXPECT_EQ(p->err().rfind(usage_start, 0), 0u) << p->err();
    }
    // Only the missing --config file writes the pre-start line, always to
    // /var/log/qorin/app.log.
    if (!unavailable) {
      // app.log must exist exactly when the run exited with status 1.
      EXPECT_EQ(exists(f.var_log() + "/qorin/app.log"), c.status == 1);
    }
    // No case may create elsewhere.log in the fixture folder, not even the last one, whose QORIN_*
    // variables name that file.
    EXPECT_FALSE(exists(f.path("elsewhere.log")));
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "skipped the runs that write the pre-start line (" << skipped.size()
                 << "): " << *unavailable;
  }
}

// A named missing file and an empty path both end with status 1. The stderr line quotes the path
// exactly as it was given, so the empty case ends in ": \n".
TEST(CommandLine, MissingConfigFileAppendsThePreStartLine) {
  if (auto reason = private_var_log_unavailable()) GTEST_SKIP() << *reason;
  for (const char* config : {"missing.conf", ""}) {
    SCOPED_TRACE(std::string("--config '") + config + "'");
    Fixture f;
    // The line goes after what the file holds, in folders made for it.
    const std::string log = f.var_log() + "/qorin/app.log";
    auto p = f.run_with_private_var_log({"--config", config});
    ASSERT_EQ(p->wait(), 1);
    EXPECT_EQ(p->err(), std::string("ERROR: Configuration file not found: ") + config + "\n");
    EXPECT_EQ(p->out(), "");
    // regex_match needs the whole file to be this one line. It holds a date and time with ",000"
    // milliseconds, the level, the logger name "qorin", and the message.
    const std::regex line(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,000 ERROR qorin "
        "Configuration file not found: " +
        std::string(config) + "\n");
    EXPECT_TRUE(std::regex_match(read_file(log), line)) << read_file(log);

    // The log is seeded with an earlier line and the "--config=" form is run. The new line must be
    // appended after the earlier one, which makes 2 lines, and must not replace it.
    write_file(log, "earlier line\n");
    auto again = f.run_with_private_var_log({std::string("--config=") + config});
    ASSERT_EQ(again->wait(), 1);
    const std::vector<std::string> content = lines(read_file(log));
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0], "earlier line");
    EXPECT_TRUE(std::regex_match(content[1] + "\n", line));
  }
}

// A symlink whose target does not exist gets the same status, message and pre-start line as a
// missing file.
TEST(CommandLine, DanglingConfigLinkCountsAsMissing) {
  if (auto reason = private_var_log_unavailable()) GTEST_SKIP() << *reason;
  Fixture f;
  ASSERT_EQ(::symlink(f.path("nowhere.conf").c_str(), f.path("link.conf").c_str()), 0);
  auto p = f.run_with_private_var_log({"--config", "link.conf"});
  ASSERT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err(), "ERROR: Configuration file not found: link.conf\n");
  EXPECT_TRUE(exists(f.var_log() + "/qorin/app.log"));
}

// Two bad values give two "CONFIG ERROR: " lines, one naming the value "eighty" and one naming
// RefreshImage. The second error is still reported after the first, and log/app.log is never
// created.
TEST(CommandLine, EveryConfigErrorIsPrintedAndNothingIsLogged) {
  Fixture f;
  auto p = f.start({"--listen-port", "eighty", "--refresh-image", "sometimes"});
  ASSERT_EQ(p->wait(), 1);
  const std::vector<std::string> err = lines(p->err());
  ASSERT_EQ(err.size(), 2u) << p->err();
  EXPECT_EQ(err[0].rfind("CONFIG ERROR: ", 0), 0u);
  EXPECT_NE(err[0].find("eighty"), std::string::npos);
  EXPECT_EQ(err[1].rfind("CONFIG ERROR: ", 0), 0u);
  EXPECT_NE(err[1].find("RefreshImage"), std::string::npos);
  EXPECT_FALSE(exists(f.path("log/app.log")));
}

// A directory exists, so it is not reported as not found. It fails as a CONFIG ERROR that begins
// with the path.
TEST(CommandLine, UnreadableConfigFileIsAConfigError) {
  Fixture f;
  ::mkdir(f.path("conf-dir").c_str(), 0755);
  auto p = f.start({"--config", "conf-dir"});
  ASSERT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err().rfind("CONFIG ERROR: conf-dir", 0), 0u) << p->err();
}

TEST(CommandLine, SecretOptionValuesAreWipedFromTheProcessArguments) {
  Fixture f;
  f.auth_file("users.yaml", USERS_YAML);
  f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
  auto p =
      f.start_serving({"--logs-api-key", "logs-secret-value", "--health-api-key=health-secret"});
  // /proc/<pid>/cmdline holds the arguments with NULs between them. find searches the raw bytes.
  std::string cmdline = read_file("/proc/" + std::to_string(p->pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("logs-secret-value"), std::string::npos);
  EXPECT_EQ(cmdline.find("health-secret"), std::string::npos);
  // Only the values are removed. The option name stays visible in the arguments.
  EXPECT_NE(cmdline.find("--logs-api-key"), std::string::npos);
  // The keys still work: the health check needs the key now.
  EXPECT_EQ(http_request(f.port(), "GET", "/internal/health/check").status, 401);
  EXPECT_EQ(
      http_request(f.port(), "GET", "/internal/health/check", {"X-API-Key: health-secret"}).status,
      200);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
}  // namespace qorin::e2e
