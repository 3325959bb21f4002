// The example configuration that `make run` serves, served the same way (on
// a free port, with its logs in a temporary folder) and used as the README
// shows: an API key, a token from scripts/mint-token, an exit-code map.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "e2e/service.h"
#include "support/shell.h"

namespace qorin::e2e {
namespace {

// Standard output of a shell command (for scripts/mint-token), trailing line
// feeds removed.
std::string command_output(const std::string& command) {
  // Only the output field of the shell result is used. Every trailing line feed is removed, so
  // "a.b.c\n\n" becomes "a.b.c".
  std::string out = test_support::run_shell(command).output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Examples, ServeAsTheReadmeShows) {
  const std::string source = QORIN_SOURCE_DIR;
  Fixture f;
  // The program runs in the source folder so the relative examples/ paths resolve. Logs, the pid
  // file, the shared folder and the port are moved into the fixture, and containers are turned off
  // with "0".
  Process p(
      qorin_program(),
      {"--config", "examples/qorin.conf", "--auth-dir", "examples/auth.d", "--alias-dir",
       "examples/alias.d", "--log-dir", f.path("log"), "--pid-file", f.pid_file(), "--shared-dir",
       f.path("shared") + "/", "--listen-port", std::to_string(f.port()), "--container", "0"},
      f.environment(), source, f.path("out"), f.path("err"));
  // Waits up to 60 s for the health check to return 200. If the process exits first, the wait ends
  // early, the assertion fails, and stderr is printed.
  ASSERT_TRUE(eventually(
      [&] {
        return http_request(f.port(), "GET", "/internal/health/check").status == 200 ||
               p.wait(0ms).has_value();
      },
      60s))
      << p.err();

  const std::vector<std::string> json = {"Content-Type: application/json"};
  // The headers of one request: the JSON content type plus one credential header.
  auto with = [&](std::string header) {
    std::vector<std::string> h = json;
    h.push_back(std::move(header));
    return h;
  };
  const std::string api_key = "X-API-Key: demo-key-change-me";

  HttpResponse r = http_request(f.port(), "POST", "/v1/greet", with(api_key), R"({"name": "Ada"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Hello, Ada!\n");
  r = http_request(f.port(), "POST", "/v1/greet", with(api_key), "{}");
  EXPECT_EQ(r.body, "Hello, world!\n");
  // A name with shell metacharacters is refused with 400.
  r = http_request(f.port(), "POST", "/v1/greet", with(api_key), R"({"name": "x; rm -rf /"})");
  EXPECT_EQ(r.status, 400);

  const std::string token = command_output(source + "/scripts/mint-token");
  // A compact JWT has three parts, so exactly two dots.
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
  r = http_request(f.port(), "POST", "/v1/fortune", with("Authorization: Bearer " + token),
                   R"({"word": "beta"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1\n");
  // The token minted for subject "demo" is accepted, but the unknown word maps to 404 with the
  // reason "No such word".
  const std::string demo_token = command_output(source + "/scripts/mint-token -s demo -t 60");
  r = http_request(f.port(), "POST", "/v1/fortune", with("Authorization: Bearer " + demo_token),
                   R"({"word": "delta"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "No such word");
  EXPECT_EQ(http_request(f.port(), "POST", "/v1/greet", with("X-API-Key: wrong"), "{}").status,
            401);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // The audit log is read after the exit. The first token is recorded as user jwt-anonymous and
  // the minted one as user demo.
  const std::string audit = read_file(f.path("log/audit.log"));
  EXPECT_NE(audit.find(" user=jwt-anonymous alias=fortune status=200 "), std::string::npos)
      << audit;
  EXPECT_NE(audit.find(" user=demo alias=fortune status=404 "), std::string::npos) << audit;
}

}  // namespace
}  // namespace qorin::e2e
