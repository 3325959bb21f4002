// Runs that the service has too few descriptors for: every connection slot
// busy with a run under a low limit of open files. Each run either finishes
// or is refused as a passing shortage (503, try again in a second), never as
// a failure of the service, and nothing is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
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
// It marks its start with the file `dir`/started/<n>, then waits at `gate`,
// so that runs overlap for as long as the test wants them to.
std::string limits_aliases(const std::string& dir, const RunGate& gate) {
  return "slow:\n"
         "  type: process\n"
         "  mode: inline\n"
         "  command: 'touch " +
         dir + "/started/{n}; " + gate.wait_command() +
         "; cat %sharedDir/in.txt > %sharedDir/out.txt'\n"
         "  parameters: {n: {validator: '^[0-9]+$'}}\n"
         "  files: [{location: in.txt, content: ran}]\n"
         "  output: {single_value: {source: out.txt, content-type: text/plain}}\n";
}

// Runs "slow" with parameter n.
HttpResponse call_slow(int port, size_t n) {
  return http_request(port, "POST", "/v1/slow",
                      {"X-API-Key: alice-key-0123456789", "Content-Type: application/json"},
                      "{\"n\": \"" + std::to_string(n) + "\"}");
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
  const RunGate gate(f.path("gate"));
  f.alias_file("slow.yaml", limits_aliases(f.dir(), gate));
  ASSERT_EQ(::mkdir(f.path("started").c_str(), 0755), 0);
  // Soft and hard alike: the service raises its soft limit to the hard one.
  f.run_through({"/usr/bin/prlimit", "--nofile=256:256", "--"});
  auto p = f.start_serving();
  const int slots = logged_connection_cap(f.app_log());
  ASSERT_GT(slots, 0) << "no connection cap was logged under a limit of 256: " << f.app_log();

  // A client for every slot; each run waits at the gate until every client
  // has either been answered or has its run started, so that all the runs
  // the service could start hold their descriptors at once.
  std::vector<HttpResponse> answers(static_cast<size_t>(slots));
  std::vector<std::atomic<bool>> answered(answers.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&f, &answers, &answered, i] {
      answers[i] = call_slow(f.port(), i);
      answered[i] = true;
    });
  }
  const auto in_flight = [&] {
    size_t n = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
      n += answered[i] || exists(f.path("started/" + std::to_string(i)));
    }
    return n;
  };
  // Within the clients' wait for an answer (60 s), with room for the runs.
  const bool all_in_flight = eventually([&] { return in_flight() == answers.size(); }, 40s);
  gate.release(answers.size());
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(all_in_flight) << in_flight() << " of " << slots << " clients had a run started "
                             << "or an answer";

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
  gate.release(1);
  const HttpResponse after = call_slow(f.port(), answers.size());
  EXPECT_EQ(after.status, 200) << after.head << after.body;
  EXPECT_EQ(after.body, "ran");
  EXPECT_TRUE(eventually([&] { return entries_in(f.path("shared")) == 0; }, 30s));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
}  // namespace qorin::e2e
