// A serving service: requests with an API key and a JWT, the audit line,
// SIGHUP reloads, graceful shutdown by SIGTERM and SIGINT, daemon mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "auth/minting.h"
#include "e2e/service.h"
#include "engine/fake_engine.h"

namespace qorin::e2e {
namespace {

HttpResponse run_hello(int port, const std::string& credential_header) {
  return http_request(port, "POST", "/v1/hello",
                      {credential_header, "Content-Type: application/json"}, R"({"name": "bob"})");
}

// The position of each of `wanted` in `log`, in order; fails when one is
// missing or out of order.
void expect_in_order(const std::string& log, const std::vector<std::string>& wanted) {
  size_t from = 0;
  for (const std::string& w : wanted) {
    const size_t at = log.find(w, from);
    ASSERT_NE(at, std::string::npos) << "missing after offset " << from << ": " << w << "\n" << log;
    from = at + w.size();
  }
}

class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.auth_file("users.yaml", USERS_YAML);
    f_.alias_file("hello.yaml", HELLO_ALIAS_YAML);
  }
  // A process alias `name` that runs `command` (no double quotes in it) and
  // answers its standard output; alice may run it besides "hello".
  void add_alias(const std::string& name, const std::string& command) {
    const std::string alias = name +
                              ":\n"
                              "  type: process\n"
                              "  mode: inline\n"
                              "  command: \"" +
                              command +
                              "\"\n"
                              "  output:\n"
                              "    single_value:\n"
                              "      source: '%stdOut'\n"
                              "      content-type: text/plain\n";
    f_.alias_file(name + ".yaml", alias);
    f_.auth_file("users.yaml", "- username: alice\n  api_keys: [" + std::string(ALICE_KEY) +
                                   "]\n  aliases: [hello, " + name + "]\n");
  }
  Fixture f_;
};

TEST_F(Serving, ApiKeyRequestSucceedsAndIsAudited) {
  auto p = f_.start_serving();
  const HttpResponse r = run_hello(f_.port(), "X-API-Key: " + std::string(ALICE_KEY));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello bob\n");
  EXPECT_EQ(run_hello(f_.port(), "X-API-Key: wrong").status, 401);

  ASSERT_TRUE(eventually([&] { return lines(f_.audit_log()).size() >= 2; }));
  const std::vector<std::string> audit = lines(f_.audit_log());
  EXPECT_NE(audit[0].find(" user=alice alias=hello status=200 code="), std::string::npos)
      << audit[0];
  EXPECT_NE(audit[0].find(" exitcode=0 pid="), std::string::npos) << audit[0];
  EXPECT_NE(audit[1].find(" status=401 "), std::string::npos) << audit[1];

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

// A parameter name built to look like a record of its own stays inside the
// refusal's line.
TEST_F(Serving, ForgedParameterNameStaysInsideItsLogLine) {
  auto p = f_.start_serving();
  const HttpResponse r =
      http_request(f_.port(), "POST", "/v1/hello",
                   {"X-API-Key: " + std::string(ALICE_KEY), "Content-Type: application/json"},
                   R"({"zz\n2026-12-14T23:59:59.000Z CRITICAL qorin FORGED": "x"})");
  EXPECT_EQ(r.status, 400) << r.body;
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  const std::string log = f_.app_log();
  const std::string forged = R"(zz\n2026-12-14T23:59:59.000Z CRITICAL qorin FORGED)";
  bool refused = false;
  for (const std::string& line : lines(log)) {
    EXPECT_NE(line.rfind("2026-12-14T23:59:59.000Z", 0), 0u) << log;
    if (line.find(" WARNING qorin ") != std::string::npos &&
        line.find(forged) != std::string::npos) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << log;
}

// The mask of signals a process ignores, from its "SigIgn:" status line.
unsigned long long ignored_signals(const std::string& status) {
  const size_t at = status.find("SigIgn:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7), nullptr, 16);
}

TEST_F(Serving, IgnoresSigpipeButItsRunsDoNot) {
  f_.auth_file("users.yaml", R"(
- username: alice
  api_keys: [alice-key-0123456789]
  aliases: [hello, mask]
)");
  f_.alias_file("mask.yaml", R"(
mask:
  type: process
  mode: inline
  command: "cat /proc/self/status"
  output:
    single_value:
      source: '%stdOut'
      content-type: text/plain
)");
  auto p = f_.start_serving();
  const unsigned long long sigpipe = 1ull << (SIGPIPE - 1);
  EXPECT_NE(ignored_signals(read_file("/proc/" + std::to_string(p->pid()) + "/status")) & sigpipe,
            0u);
  const HttpResponse r =
      http_request(f_.port(), "POST", "/v1/mask", {"X-API-Key: " + std::string(ALICE_KEY)}, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ignored_signals(r.body) & sigpipe, 0u) << r.body;
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(Serving, JwtRequestSucceeds) {
  auto key = auth::testing::make_rsa();
  std::string yaml = "- public_key: |\n";
  for (const std::string& line : lines(auth::testing::public_pem(key.get()))) {
    yaml += "    " + line + "\n";
  }
  f_.auth_file("keys.yaml", yaml);
  auto p = f_.start_serving();
  const std::string token = auth::testing::make_token(
      key.get(), "RS256",
      Mapping{{Value("sub"), Value("alice")}, {Value("exp"), Value(auth::testing::now() + 600)}});
  EXPECT_EQ(run_hello(f_.port(), "Authorization: Bearer " + token).status, 200);
  EXPECT_EQ(run_hello(f_.port(), "Authorization: Bearer " + token + "x").status, 401);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(Serving, SighupReloadsAndRecordsEachOutcome) {
  auto p = f_.start_serving();
  const auto health = [&] { return http_request(f_.port(), "GET", "/internal/health/check").body; };
  const std::string at_start = health();
  EXPECT_NE(at_start.find("\"Current\""), std::string::npos) << at_start;

  // Valid files: both parts reload; the reload time (whole seconds) moves on.
  ::usleep(1'100'000);
  p->signal(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return f_.app_log().find("Alias configuration reloaded successfully") != std::string::npos;
  }));
  expect_in_order(f_.app_log(),
                  {" INFO qorin SIGHUP received \u2014 reopening log files and reloading "
                   "configuration\n",
                   " INFO qorin Auth configuration reloaded successfully\n",
                   " INFO qorin Alias configuration reloaded successfully\n"});
  const std::string after_valid = health();
  EXPECT_NE(after_valid.find("\"Current\""), std::string::npos) << after_valid;
  EXPECT_NE(after_valid, at_start);

  // A broken authentication file: two errors, the old users stay.
  f_.auth_file("users.yaml", "- username: bob\n");
  const size_t before = f_.app_log().size();
  p->signal(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return f_.app_log().find("Alias configuration reloaded successfully", before) !=
           std::string::npos;
  }));
  const std::string second = f_.app_log().substr(before);
  expect_in_order(second,
                  {" INFO qorin SIGHUP received \u2014 reopening log files and reloading "
                   "configuration\n",
                   " ERROR qorin Auth reload: users.yaml: user 'bob' has no allowed aliases\n",
                   " ERROR qorin Auth reload: users.yaml: user 'bob' has no api_keys and no JWT "
                   "public key is configured\n",
                   " INFO qorin Alias configuration reloaded successfully\n"});
  EXPECT_EQ(second.find("Auth configuration reloaded successfully"), std::string::npos);
  const std::string degraded = health();
  EXPECT_NE(degraded.find("\"Degraded\""), std::string::npos) << degraded;
  EXPECT_EQ(run_hello(f_.port(), "X-API-Key: " + std::string(ALICE_KEY)).status, 200);

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(Serving, SighupReopensAMovedLogFile) {
  auto p = f_.start_serving();
  ASSERT_EQ(::rename(f_.path("log/app.log").c_str(), f_.path("log/app.log.1").c_str()), 0);
  p->signal(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return f_.app_log().find("Alias configuration reloaded successfully") != std::string::npos;
  }));
  const std::string old_file = read_file(f_.path("log/app.log.1"));
  EXPECT_NE(old_file.find("SIGHUP received"), std::string::npos);
  EXPECT_EQ(old_file.find("Auth configuration reloaded"), std::string::npos);
  EXPECT_EQ(f_.app_log().find("SIGHUP received"), std::string::npos);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(Serving, TerminationSignalsShutDownGracefully) {
  struct Case {
    int signum;
    const char* line;
  };
  for (const Case& c :
       {Case{SIGTERM, "SIGTERM received \u2014 initiating graceful shutdown"},
        Case{SIGINT, "SIGINT (Ctrl-C) received \u2014 initiating graceful shutdown"}}) {
    SCOPED_TRACE(c.line);
    auto p = f_.start_serving();
    // Exactly the serving process's ID, without a line end.
    EXPECT_EQ(read_file(f_.pid_file()), std::to_string(p->pid()));
    const size_t before = f_.app_log().size();
    p->signal(c.signum);
    ASSERT_EQ(p->wait(), 0);
    const std::string log = f_.app_log().substr(before);
    expect_in_order(log, {" INFO qorin " + std::string(c.line) + "\n",
                          " INFO qorin Graceful shutdown: waiting for active requests...\n",
                          " INFO qorin Qorin shutdown complete\n"});
    EXPECT_FALSE(exists(f_.pid_file()));
    EXPECT_EQ(p->err(), "");
  }
}

TEST_F(Serving, TwoQuickSigtermsEndOnce) {
  auto p = f_.start_serving();
  p->signal(SIGTERM);
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(), 0);
  const std::string log = f_.app_log();
  const std::string line = "SIGTERM received \u2014 initiating graceful shutdown";
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  // The second signal may arrive after the loop has stopped; then it has no
  // effect. Either way there is one orderly end.
  const size_t last = log.rfind("Qorin shutdown complete");
  EXPECT_NE(last, std::string::npos);
  EXPECT_EQ(log.find("Qorin shutdown complete"), last);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// Signals that arrive while a reload runs (here one held in an image pull
// by the engine): a SIGTERM sent among SIGHUPs is acted on as soon as that
// reload has ended, before the SIGHUPs still pending, whenever they came, so
// a stream of reloads holds the exit up by the one under way at most.
TEST_F(Serving, SigtermGoesBeforeTheReloadsStillPending) {
  std::mutex mu;
  std::condition_variable changed;
  bool pulling = false;   // guarded by mu: the first pull has come
  bool released = false;  // guarded by mu: it may end
  engine::testing::FakeEngine docker([&](const engine::testing::FakeEngine::Request& request) {
    if (request.method == "POST" && request.target.find("/images/create") != std::string::npos) {
      std::unique_lock lock(mu);
      if (!pulling) {
        pulling = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      }
      return engine::testing::FakeEngine::lines({R"({"status":"Pulled"})"});
    }
    return engine::testing::FakeEngine::json(200, "OK", "{}");
  });
  const auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  };
  // Whatever ends the test, the pull goes on before the engine stops.
  const struct Release {
    std::function<void()> release;
    ~Release() { release(); }
  } release_at_end{release};

  auto p = f_.start_serving({}, {{"DOCKER_HOST", docker.host()}});
  // A new alias whose image the reload pulls.
  f_.alias_file(
      "boxed.yaml",
      "boxed:\n  type: container\n  mode: inline\n  image: busybox:latest\n"
      "  prefetchImage: on-config-change\n  command: \"echo boxed\"\n"
      "  output:\n    single_value:\n      source: '%stdOut'\n      content-type: text/plain\n");
  p->signal(SIGHUP);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return pulling; })) << f_.app_log();
  }
  // Each taken by the service before the next is sent, so none merges
  // with another.
  for (const int signum : {SIGHUP, SIGHUP, SIGTERM, SIGHUP}) {
    p->signal(signum);
    ASSERT_TRUE(eventually([&] { return !p->signal_pending(signum); }));
  }
  release();
  ASSERT_EQ(p->wait(), 0);

  const std::string log = f_.app_log();
  const std::string reload =
      "SIGHUP received \u2014 reopening log files and reloading configuration";
  const size_t first_reload = log.find(reload);
  const size_t term = log.find("SIGTERM received \u2014 initiating graceful shutdown");
  ASSERT_NE(first_reload, std::string::npos) << log;
  ASSERT_NE(term, std::string::npos) << log;
  EXPECT_GT(log.find(reload, first_reload + reload.size()), term)
      << "a pending reload ran before the SIGTERM:\n"
      << log;
  EXPECT_NE(log.find("Qorin shutdown complete"), std::string::npos) << log;
}

TEST_F(Serving, SigtermRightAfterStartStillEndsWithZero) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto p = f_.start();
    // The listening line comes after the handlers are installed and before
    // the serve loop runs.
    ASSERT_TRUE(
        eventually([&] { return f_.app_log().find("Listening on") != std::string::npos; }, 10s));
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait(), 0);
    EXPECT_NE(f_.app_log().rfind("Qorin shutdown complete"), std::string::npos);
    EXPECT_FALSE(exists(f_.pid_file()));
    ::unlink(f_.path("log/app.log").c_str());
  }
}

TEST_F(Serving, ShutdownWaitsForARunningRequest) {
  // The run marks its start, so the signal comes while it certainly runs,
  // and goes on only once let through, after the refusal below.
  const std::string started = f_.path("started");
  const RunGate gate(f_.path("gate"));
  add_alias("slow", "touch " + started + "; " + gate.wait_command() + "; echo done");
  auto p = f_.start_serving();
  HttpResponse slow;
  std::thread client([&] {
    slow = http_request(f_.port(), "POST", "/v1/slow",
                        {"X-API-Key: " + std::string(ALICE_KEY), "Content-Type: application/json"},
                        "{}");
  });
  EXPECT_TRUE(eventually([&] { return exists(started); }));  // no ASSERT: the client must be joined
  p->signal(SIGTERM);
  EXPECT_TRUE(eventually(
      [&] { return f_.app_log().find("Graceful shutdown: waiting") != std::string::npos; }));
  EXPECT_EQ(run_hello(f_.port(), "X-API-Key: " + std::string(ALICE_KEY)).status, 503);
  gate.release();
  client.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_NE(slow.body.find("done"), std::string::npos);
  EXPECT_EQ(p->wait(), 0);
}

// At SIGTERM with no request running, an answer that its client does not
// read gets the answer wait (5 s), not the 30 s for running requests: the
// service ends within it, and its warning says that the answer was cut off,
// not that requests were still active.
TEST_F(Serving, UnreadAnswerIsCutOffAfterTheAnswerWait) {
  add_alias("big", "yes | head -c 16000000");
  auto p = f_.start_serving();
  // A receive window far too small for the answer, which is never read.
  const int fd = connect_loopback(f_.port(), 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test_support::send_all(
      fd, "POST /v1/big HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + std::string(ALICE_KEY) +
              "\r\nContent-Length: 0\r\n\r\n"));
  // Audited once the answer is built, just before it is written.
  EXPECT_TRUE(eventually(
      [&] { return f_.audit_log().find("alias=big status=200") != std::string::npos; }, 60s));

  const auto t0 = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(60s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);
  ::close(fd);
  const std::string log = f_.app_log();
  EXPECT_EQ(log.find("Shutdown timeout"), std::string::npos) << log;
  EXPECT_NE(log.find(" WARNING qorin 1 answers still being written were cut off after the answer "
                     "wait (5s)"),
            std::string::npos)
      << log;
}

TEST_F(Serving, DaemonDetachesAndServesUnderAnotherPid) {
  auto p = f_.start({"--daemon"});
  ASSERT_EQ(p->wait(), 0);
  ASSERT_TRUE(eventually([&] { return !read_file(f_.pid_file()).empty(); }));
  const pid_t daemon = std::stoi(read_file(f_.pid_file()));
  // Not our child: a failed check below must not leave it running.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_at_end{daemon};
  EXPECT_NE(daemon, p->pid());
  EXPECT_EQ(::kill(daemon, 0), 0);
  // The PID file is written before the handlers are installed and the port
  // is bound: wait until it answers, so neither the request nor the SIGTERM
  // below comes too early.
  ASSERT_TRUE(eventually(
      [&] { return http_request(f_.port(), "GET", "/internal/health/check").status != 0; }));
  EXPECT_EQ(run_hello(f_.port(), "X-API-Key: " + std::string(ALICE_KEY)).status, 200);

  const std::string proc = "/proc/" + std::to_string(daemon);
  for (const char* fd : {"0", "1", "2"}) {
    char target[256] = {};
    ASSERT_GT(::readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null") << "fd " << fd;
  }
  char cwd[512] = {};
  ASSERT_GT(::readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_EQ(std::string(cwd), f_.dir());
  // Not a session leader (the second fork), so it can never regain a terminal.
  EXPECT_NE(::getsid(daemon), daemon);

  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return !exists(f_.pid_file()); }));
  ASSERT_TRUE(eventually([&] { return ::kill(daemon, 0) != 0; }));
  kill_at_end.pid = 0;  // ended by itself
  EXPECT_NE(f_.app_log().find("Qorin shutdown complete"), std::string::npos);
}

TEST_F(Serving, PidFileReplacedByAnotherIsLeftAlone) {
  auto p = f_.start_serving();
  write_file(f_.pid_file(), "999999");
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(), 0);
  EXPECT_EQ(read_file(f_.pid_file()), "999999");
}

}  // namespace
}  // namespace qorin::e2e
