// The service under clients that never let up: signals and shutdown under a
// stream of connections, a low limit of open descriptors taken up by idle
// connections, and the exit of a service stopped under load.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "e2e/service.h"
#include "support/http_clients.h"
#include "support/processes.h"

namespace qorin::e2e {
namespace {

const std::string HEALTH_CLOSE =
    "GET /internal/health/check HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
const std::string HEALTH_KEEP = "GET /internal/health/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string HELLO_KEEP =
    "POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: alice-key-0123456789\r\n"
    "Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"name\": \"bob\"}";

using Load = test_support::LoadClients;
using test_support::read_answer;
using test_support::send_all;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds from `sent` to the first log line holding `text`; -1 when none.
double seconds_to(const std::string& log, std::string_view text, double sent) {
  for (const std::string& line : lines(log)) {
    if (line.find(text) != std::string::npos) return line_time(line) - sent;
  }
  return -1;
}

class UnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.auth_file("users.yaml", USERS_YAML);
    f_.alias_file("hello.yaml", HELLO_ALIAS_YAML);
  }
  Fixture f_;
};

// With 256 clients that never let up, SIGHUP and SIGTERM are acted on at
// once, and the shutdown ends long before its 30 s, with no warning.
TEST_F(UnderLoad, SignalsAreActedOnAtOnce) {
  struct Row {
    const char* name;
    Load::Kind kind;
    const std::string& request;
  };
  const Row rows[] = {
      {"a connection per request", Load::Kind::ConnectionPerRequest, HEALTH_CLOSE},
      {"kept alive", Load::Kind::KeptAlive, HEALTH_KEEP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(f_.path("log/app.log").c_str());
    auto p = f_.start_serving();
    Load load(f_.port(), 256, row.kind, row.request);
    ASSERT_TRUE(eventually([&] { return load.answers() >= 2000; }, 60s));

    const double hup_sent = now_seconds();
    p->signal(SIGHUP);
    // The reload runs on the serving thread too: SIGTERM after it.
    EXPECT_TRUE(eventually(
        [&] {
          return f_.app_log().find("Alias configuration reloaded successfully") !=
                 std::string::npos;
        },
        20s));
    const double term_sent = now_seconds();
    p->signal(SIGTERM);
    const std::optional<int> status = p->wait(40s);
    load.stop();
    EXPECT_EQ(status, 0);
    const std::string log = f_.app_log();
    const double hup = seconds_to(log, "SIGHUP received", hup_sent);
    const double term = seconds_to(log, "SIGTERM received", term_sent);
    const double complete = seconds_to(log, "Qorin shutdown complete", term_sent);
    std::printf(
        "[ figures  ] %s: SIGHUP -> received %.3f s; SIGTERM -> received %.3f s, -> "
        "shutdown complete %.3f s; %llu answers\n",
        row.name, hup, term, complete, static_cast<unsigned long long>(load.answers()));
    // Milliseconds on an idle machine; the bounds leave room for a busy one
    // (512 busy threads here compete with the serving thread), and are far
    // below how long a loop that empties the backlog first takes: as long
    // as the clients keep coming.
    EXPECT_GE(hup, -0.01);
    EXPECT_LT(hup, 5.0);
    EXPECT_GE(term, -0.01);
    EXPECT_LT(term, 5.0);
    EXPECT_LT(complete, 15.0);
    EXPECT_EQ(log.find("Shutdown timeout"), std::string::npos) << log;
  }
}

// Under a limit of 1024 open descriptors that cannot be raised, idle
// connections without credentials are served only up to a cap that leaves
// descriptors for runs: a connected client's run still succeeds.
TEST_F(UnderLoad, IdleConnectionsLeaveDescriptorsForRuns) {
  const std::vector<std::string> wrapper = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
  {
    test_support::TempDir tmp("qorin-e2e-probe");
    Process probe(wrapper[0], {wrapper[1], wrapper[2], "/bin/true"}, {{"PATH", "/usr/bin:/bin"}},
                  tmp.path(), tmp.sub("out"), tmp.sub("err"));
    if (probe.wait() != 0) GTEST_SKIP() << "prlimit cannot set the limit of open files here";
  }
  f_.run_through(wrapper);
  auto p = f_.start_serving();
  ASSERT_FALSE(p->wait(0ms).has_value()) << p->err();

  const int client = connect_loopback(f_.port());
  ASSERT_GE(client, 0);
  std::string pending, answer;
  ASSERT_TRUE(send_all(client, HEALTH_KEEP) && read_answer(client, pending, &answer));
  ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");

  // The connections of this test the service holds, not all its sockets:
  // the start-up check's connection may still be closing on the service's
  // side, and would count until it closes.
  std::vector<int> mine = {client};
  for (int i = 0; i < 1020; ++i) {
    const int fd = connect_loopback(f_.port());
    if (fd >= 0) mine.push_back(fd);
  }
  EXPECT_EQ(mine.size(), 1021u);
  const auto held = [&] { return test_support::peers_held_by(p->pid(), mine); };
  // The service takes as many as its cap lets it (768, the client above
  // among them) ...
  EXPECT_TRUE(eventually([&] { return held() >= 768; }, 20s)) << held();
  // ... and no more, although the rest wait in the backlog: a service
  // without the cap would go on to its limit. The serving thread does the
  // signal work between its rounds of accepting, so once a second SIGHUP's
  // reload is logged, the round after the first one's has been done.
  const auto reloads = [&] {
    size_t n = 0;
    for (const std::string& line : lines(f_.app_log())) {
      n += line.find("Alias configuration reloaded successfully") != std::string::npos;
    }
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    const size_t before = reloads();
    p->signal(SIGHUP);
    EXPECT_TRUE(eventually([&] { return reloads() > before; }, 20s)) << f_.app_log();
  }
  EXPECT_LE(held(), 768u);

  ASSERT_TRUE(send_all(client, HELLO_KEEP) && read_answer(client, pending, &answer));
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("hello bob"), std::string::npos) << answer;
  for (int fd : mine) ::close(fd);

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  const std::string log = f_.app_log();
  EXPECT_NE(log.find(" WARNING qorin Serving at most 768 connections at once (of 1024 configured): "
                     "the limit of open files is 1024, and 256 descriptors stay free"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Cannot accept a connection"), std::string::npos) << log;
}

// Stopped while clients run aliases and ask for health checks, some on
// kept-alive connections, the service ends with status 0; under the
// sanitizers with no report either (every connection thread has ended
// before the exit, none is caught tearing down its state by it).
TEST_F(UnderLoad, StoppedUnderLoadExitsCleanly) {
  auto p = f_.start_serving();
  Load runs(f_.port(), 16, Load::Kind::KeptAlive, HELLO_KEEP);
  Load checks(f_.port(), 48, Load::Kind::ConnectionPerRequest, HEALTH_CLOSE);
  ASSERT_TRUE(eventually([&] { return runs.answers() >= 100 && checks.answers() >= 500; }, 60s));
  p->signal(SIGTERM);
  const std::optional<int> status = p->wait(60s);
  runs.stop();
  checks.stop();
  EXPECT_EQ(status, 0) << p->err();
  EXPECT_EQ(p->err().find("Sanitizer"), std::string::npos) << p->err();
}

}  // namespace
}  // namespace qorin::e2e
