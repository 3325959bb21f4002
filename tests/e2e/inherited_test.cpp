// What the service inherits from the process that starts it must not decide
// how it behaves: signal dispositions and mask, a file-size limit, a low
// soft limit of open descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "e2e/service.h"

namespace qorin::e2e {
namespace {

constexpr std::string_view KEY_HEADER = "X-API-Key: alice-key-0123456789";

const std::string_view USERS = R"(
- username: alice
  api_keys: [alice-key-0123456789]
  aliases: [code, signals]
)";

// "code" exits with the digit it is given; exit code 3 has its own status.
// "signals" shows what a run inherits: its blocked and ignored signals.
const std::string_view ALIASES = R"(
code:
  type: process
  mode: inline
  command: 'exit {n}'
  parameters:
    n:
      validator: '^[0-9]$'
  exitCodeMap:
    3: {status: 409, text: Three}
  output: {single_value: {source: '%exitCode', content-type: text/plain}}
signals:
  type: process
  mode: inline
  command: "grep -E '^Sig(Blk|Ign)' /proc/self/status"
  output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";

HttpResponse run_code(int port, int n) {
  return http_request(port, "POST", "/v1/code",
                      {std::string(KEY_HEADER), "Content-Type: application/json"},
                      "{\"n\": \"" + std::to_string(n) + "\"}");
}

// Whether `command` runs and ends with status 0 here.
bool works(const std::vector<std::string>& command) {
  test_support::TempDir tmp("qorin-e2e-probe");
  Process p(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
            {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, tmp.path(), tmp.sub("out"), tmp.sub("err"));
  return p.wait() == 0;
}

// The value of the line "<name>:\t<hex>" in /proc/<pid>/status text.
uint64_t status_mask(const std::string& status, const std::string& name) {
  for (const std::string& line : lines(status)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << name << " in " << status;
  return 0;
}

uint64_t bit(int signum) { return uint64_t{1} << (signum - 1); }

// Started by a parent that ignored or blocked signals, the service still
// tells failed runs from successful ones, reloads on SIGHUP and stops on
// SIGTERM; its runs start with SIGPIPE, SIGXFSZ and SIGCHLD at their
// defaults and nothing blocked.
TEST(Inherited, SignalDispositionsAndMaskAreTheServicesOwn) {
  struct Row {
    const char* name;
    std::vector<std::string> env_options;
  };
  const Row rows[] = {
      {"SIGCHLD ignored", {"--ignore-signal=CHLD"}},
      {"SIGPIPE and SIGXFSZ ignored", {"--ignore-signal=PIPE,XFSZ"}},
      {"service signals blocked", {"--block-signal=HUP,INT,TERM,CHLD"}},
  };
  if (!works({"/usr/bin/env", "--ignore-signal=CHLD", "--block-signal=HUP", "true"})) {
    GTEST_SKIP() << "/usr/bin/env cannot start a program with signals ignored or blocked";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.auth_file("users.yaml", USERS);
    f.alias_file("aliases.yaml", ALIASES);
    std::vector<std::string> wrapper = {"/usr/bin/env"};
    wrapper.insert(wrapper.end(), row.env_options.begin(), row.env_options.end());
    f.run_through(wrapper);
    auto p = f.start_serving();
    ASSERT_FALSE(p->wait(0ms).has_value()) << p->err();

    struct Expected {
      int n;
      int status;
      const char* reason;
    };
    for (const Expected& e :
         {Expected{0, 200, "OK"}, Expected{7, 422, "Command exited with code 7"},
          Expected{3, 409, "Three"}}) {
      SCOPED_TRACE(e.n);
      const HttpResponse r = run_code(f.port(), e.n);
      EXPECT_EQ(r.status, e.status);
      EXPECT_EQ(r.reason, e.reason);
      EXPECT_EQ(r.body, std::to_string(e.n));
    }

    const HttpResponse shown =
        http_request(f.port(), "POST", "/v1/signals", {std::string(KEY_HEADER)});
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(status_mask(shown.body, "SigBlk"), 0u) << shown.body;
    EXPECT_EQ(status_mask(shown.body, "SigIgn") & (bit(SIGPIPE) | bit(SIGXFSZ) | bit(SIGCHLD)), 0u)
        << shown.body;

    p->signal(SIGHUP);
    EXPECT_TRUE(eventually([&] {
      return f.app_log().find("Alias configuration reloaded successfully") != std::string::npos;
    })) << f.app_log();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->err();
    EXPECT_NE(f.app_log().find("Qorin shutdown complete"), std::string::npos);
  }
}

// Under a file-size limit, as a service manager may set one, a log that
// reaches it only stops growing: the service keeps answering, ends normally,
// and its logs hold whole lines only.
TEST(Inherited, FileSizeLimitStopsTheLogsNotTheService) {
  constexpr int LIMIT = 8192;
  constexpr int MAX_REQUESTS = 400;
  Fixture f;
  f.auth_file("users.yaml", USERS);
  f.alias_file("aliases.yaml", ALIASES);
  f.run_through({"/usr/bin/prlimit", "--fsize=" + std::to_string(LIMIT)});
  if (!works({"/usr/bin/prlimit", "--fsize=" + std::to_string(LIMIT), "true"})) {
    GTEST_SKIP() << "prlimit cannot set a file-size limit here";
  }
  // At DEBUG every run adds a line to the application log.
  auto p = f.start_serving({"--app-log", "app.log debug plain"});
  ASSERT_FALSE(p->wait(0ms).has_value()) << p->err();

  // Until both logs have stopped growing at the limit, then some more.
  const auto near_limit = [&](const std::string& text) { return text.size() + 300 > LIMIT; };
  int after_full = 0;
  for (int i = 0; i < MAX_REQUESTS && after_full < 20; ++i) {
    const HttpResponse r = run_code(f.port(), i % 2 == 0 ? 0 : 7);
    ASSERT_EQ(r.status, i % 2 == 0 ? 200 : 422) << "request " << i;
    if (near_limit(f.app_log()) && near_limit(f.audit_log())) ++after_full;
  }
  EXPECT_EQ(after_full, 20) << "the logs never reached the limit";
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << p->err();

  struct Log {
    const char* name;
    std::string text;
    std::regex line;
  };
  const Log logs[] = {
      {"app.log", f.app_log(), std::regex(R"(\S{24} [A-Z]+ qorin .*)")},
      {"audit.log", f.audit_log(),
       std::regex(
           R"(\S{24} src=\S+ cid=\S* user=\S* alias=\S* status=\d+ code=\S* duration=\d+ms.*)")},
  };
  for (const Log& log : logs) {
    SCOPED_TRACE(log.name);
    EXPECT_LE(log.text.size(), static_cast<size_t>(LIMIT));
    ASSERT_FALSE(log.text.empty());
    EXPECT_EQ(log.text.back(), '\n') << "torn last line";
    for (const std::string& line : lines(log.text)) {
      EXPECT_TRUE(std::regex_match(line, log.line)) << line;
    }
  }
}

// A soft limit of 1024 open descriptors (a common default) is raised to the
// hard limit at start.
TEST(Inherited, SoftDescriptorLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024) GTEST_SKIP() << "the hard limit of open files is " << own.rlim_max;
  const std::string hard =
      own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  const std::vector<std::string> wrapper = {"/usr/bin/prlimit", "--nofile=1024:" + hard};
  if (!works({wrapper[0], wrapper[1], "true"})) {
    GTEST_SKIP() << "prlimit cannot set the limit of open files here";
  }
  Fixture f;
  f.auth_file("users.yaml", USERS);
  f.alias_file("aliases.yaml", ALIASES);
  f.run_through(wrapper);
  auto p = f.start_serving();
  ASSERT_FALSE(p->wait(0ms).has_value()) << p->err();

  std::string limits_line;
  for (const std::string& line :
       lines(read_file("/proc/" + std::to_string(p->pid()) + "/limits"))) {
    if (line.rfind("Max open files", 0) == 0) limits_line = line;
  }
  std::istringstream fields(limits_line.substr(std::string("Max open files").size()));
  std::string soft, hard_seen;
  fields >> soft >> hard_seen;
  EXPECT_EQ(soft, hard) << limits_line;
  EXPECT_EQ(hard_seen, hard) << limits_line;
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << p->err();
  EXPECT_EQ(f.app_log().find("limit of open files"), std::string::npos) << f.app_log();
}

}  // namespace
}  // namespace qorin::e2e
