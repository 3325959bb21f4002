// Runs that the service has too few descriptors for: every connection slot
// busy with a run under a low limit of open files. Each run either finishes
// or is refused as a passing shortage (503, try again in a second), never as
// a failure of the service, and nothing is left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"
#include "support/processes.h"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;

const std::string_view LIMITS_USERS = R"(
- username: alice
  api_keys: [alice-key-0123456789]
  aliases: [slow]
)";

// A run that takes every kind of descriptor a process run takes: its run
// directory, an input file, the output pipes and an output file to collect.
const std::string_view LIMITS_ALIASES = R"(
slow:
  type: process
  mode: inline
  command: 'sleep 2; cat %sharedDir/in.txt > %sharedDir/out.txt'
  files: [{location: in.txt, content: ran}]
  output: {single_value: {source: out.txt, content-type: text/plain}}
)";

HttpResponse call_slow(int port) {
  return http_request(port, "POST", "/v1/slow",
                      {"X-API-Key: alice-key-0123456789", "Content-Type: application/json"}, "{}");
}

// The connection cap the service logged at start, or 0 when it logged none.
int logged_connection_cap(const std::string& log) {
  int cap = 0;
  for (const std::string& line : lines(log)) {
    const size_t at = line.find("Serving at most ");
    if (at != std::string::npos) std::sscanf(line.c_str() + at, "Serving at most %d", &cap);
  }
  return cap;
}

TEST(RunLimits, RunsShortOfDescriptorsAnswer503AndLeaveNothingBehind) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  // The service is of the same build as this test.
  if (auto why = test_support::scarce_descriptors_unavailable()) GTEST_SKIP() << *why;
  Fixture f;
  f.auth_file("users.yaml", LIMITS_USERS);
  f.alias_file("slow.yaml", LIMITS_ALIASES);
  // Soft and hard alike: the service raises its soft limit to the hard one.
  f.run_through({"/usr/bin/prlimit", "--nofile=256:256", "--"});
  auto p = f.start_serving();
  const int slots = logged_connection_cap(f.app_log());
  ASSERT_GT(slots, 0) << "no connection cap was logged under a limit of 256: " << f.app_log();

  std::vector<HttpResponse> answers(static_cast<size_t>(slots));
  std::vector<std::thread> clients;
  for (HttpResponse& answer : answers) {
    clients.emplace_back([&f, &answer] { answer = call_slow(f.port()); });
  }
  for (std::thread& t : clients) t.join();

  size_t refused = 0;
  for (const HttpResponse& r : answers) {
    if (r.status == 503) {
      ++refused;
      EXPECT_NE(r.head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << r.head;
    } else {
      ASSERT_EQ(r.status, 200) << r.head << r.body << p->err();
      EXPECT_EQ(r.body, "ran");
    }
  }
  // Every slot holding a run at once needs more than the 256 descriptors.
  EXPECT_GT(refused, 0u);

  const std::string log = f.app_log();
  size_t shortage_lines = 0;
  for (const std::string& line : lines(log)) {
    EXPECT_EQ(line.find("Unhandled error"), std::string::npos) << line;
    if (line.find(" ERROR ") != std::string::npos && line.find("'slow'") != std::string::npos) {
      EXPECT_NE(line.find("descriptors"), std::string::npos) << line;
      ++shortage_lines;
    }
  }
  EXPECT_EQ(shortage_lines, refused) << log;
  for (const std::string& line : lines(f.audit_log())) {
    if (line.find(" status=503 ") != std::string::npos) {
      EXPECT_NE(line.find(" code=service_unavailable "), std::string::npos) << line;
    }
  }

  // The shortage has passed: the service serves as before, and no run left
  // its directory behind (one left for want of a descriptor goes with a
  // later try of its removal, in the background).
  const HttpResponse after = call_slow(f.port());
  EXPECT_EQ(after.status, 200) << after.head << after.body;
  EXPECT_EQ(after.body, "ran");
  EXPECT_TRUE(eventually([&] { return entries_in(f.path("shared")) == 0; }, 30s));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
}  // namespace qorin::e2e
