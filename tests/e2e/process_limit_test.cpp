// The service at a process limit: connections whose threads cannot start
// are closed, and the failure is logged once a minute, not once per
// connection; a SIGTERM still ends the service within the shutdown's bound,
// whatever holds the limit.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/service.h"
#include "support/http_clients.h"
#include "support/processes.h"

namespace qorin::e2e {
namespace {

using test_support::read_answer;
using test_support::send_all;

// An account of no one's, for the service alone: RLIMIT_NPROC counts every
// process and thread of an account, so one that other tests also use (as
// "nobody") would share the limit with them.
constexpr uid_t SERVICE_ACCOUNT = 64'123;

// Whether any process runs as `uid` now.
bool account_in_use(uid_t uid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool in_use = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string text = read_file(std::string("/proc/") + entry->d_name + "/status");
    const size_t at = text.find("\nUid:\t");
    if (at != std::string::npos && std::stoul(text.substr(at + 6)) == uid) in_use = true;
  }
  ::closedir(proc);
  return in_use;
}

// Whether the server closed `fd` (end of stream, or a reset) within `timeout`
// without answering.
bool closed_unanswered(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

size_t thread_failure_lines(const std::string& log) {
  size_t n = 0;
  for (const std::string& line : lines(log)) {
    if (line.find(" ERROR ") != std::string::npos &&
        line.find("Cannot start a connection thread: ") != std::string::npos)
      ++n;
  }
  return n;
}

// Why the service cannot be run at a process limit here, or "" when it can:
// as `account`, an account no process runs as.
std::string cannot_limit(uid_t account) {
  if (::geteuid() != 0) {
    return "a process limit binds only an account without privileges, and only root can run "
           "the service as another account";
  }
  if (account_in_use(account)) {
    return "the account " + std::to_string(account) + " runs processes, which its limit counts";
  }
  return "";
}

// The service's process limit: every process and thread of its account
// counts against it.
constexpr size_t PROCESS_LIMIT = 12;

// The service of `f`, run as `account` with a process limit of
// PROCESS_LIMIT, serving the alias file `alias_yaml` (whose alias alice may
// run: "hello"); `wrapper` comes after the change of account, before the
// limit is set.
std::unique_ptr<Process> serve_at_process_limit(Fixture& f, uid_t account,
                                                std::string_view alias_yaml = HELLO_ALIAS_YAML,
                                                std::vector<std::string> wrapper = {}) {
  f.auth_file("users.yaml", USERS_YAML);
  f.alias_file("hello.yaml", alias_yaml);
  std::vector<std::string> then = std::move(wrapper);
  then.push_back("/usr/bin/prlimit");
  then.push_back("--nproc=" + std::to_string(PROCESS_LIMIT));
  f.run_as(account, then);
  return f.start_serving();
}

// Kept-alive connections to `port`, each holding a thread, opened until one
// is closed unanswered (no thread could start for it): the open ones. Empty
// when none was refused among the first 64.
std::vector<int> hold_every_thread(int port) {
  const std::string health = "GET /internal/health/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> held;
  while (held.size() < 64) {
    const int fd = test_support::connect_loopback(port);
    if (fd < 0) break;
    std::string pending;
    if (!send_all(fd, health) || !read_answer(fd, pending)) {
      ::close(fd);
      return held;
    }
    held.push_back(fd);
  }
  for (int fd : held) ::close(fd);
  return {};
}

// The service runs as an account without privileges whose process limit is
// 12 (threads count against it). Kept-alive connections take the threads
// the limit leaves; then a burst of connections gets none: each is closed
// unanswered, and one ERROR line stands for them all. Once the held
// connections go, the service serves again.
TEST(ProcessLimit, ConnectionThreadsThatCannotStartAreLoggedOnceAMinute) {
  constexpr int BURST = 30;
  if (const std::string why = cannot_limit(SERVICE_ACCOUNT); !why.empty()) GTEST_SKIP() << why;
  Fixture f;
  auto service = serve_at_process_limit(f, SERVICE_ACCOUNT);
  ASSERT_FALSE(service->wait(0ms).has_value()) << service->err();

  const auto before_failures = std::chrono::steady_clock::now();
  const std::vector<int> held = hold_every_thread(f.port());
  ASSERT_FALSE(held.empty()) << "no connection was refused a thread";
  ASSERT_TRUE(eventually([&] { return thread_failure_lines(f.app_log()) >= 1; }, 60s))
      << f.app_log();

  std::vector<int> burst;
  for (int i = 0; i < BURST; ++i) {
    const int fd = test_support::connect_loopback(f.port());
    ASSERT_GE(fd, 0);
    burst.push_back(fd);
  }
  for (int fd : burst) {
    EXPECT_TRUE(closed_unanswered(fd, 60s)) << "not closed by the service";
    ::close(fd);
  }
  // One line a minute at most, however many connections failed.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
                           std::chrono::steady_clock::now() - before_failures)
                           .count();
  const std::string log = f.app_log();
  EXPECT_LE(thread_failure_lines(log), static_cast<size_t>(1 + minutes)) << log;
  EXPECT_NE(log.find("[Errno 11] Resource temporarily unavailable; its connection is closed, "
                     "new connections wait 100 ms at a time, and this line repeats at most once "
                     "a minute"),
            std::string::npos)
      << log;

  for (int fd : held) ::close(fd);
  EXPECT_TRUE(eventually(
      [&] { return http_request(f.port(), "GET", "/internal/health/check").status == 200; }, 60s));
}

// Processes of an account, started by the test as other processes of the
// service's account would be (jobs that runs left behind): each sleeps
// until the destructor kills it, whatever the test did meanwhile.
class AccountProcesses {
 public:
  // Starts `count` processes as `account`; how many became it is started().
  AccountProcesses(uid_t account, size_t count) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    for (size_t i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const bool became = test_support::become_account(account, account);
        if (became) (void)!::write(ready[1], "+", 1);
        // Nothing of the test's (its connections, the run gate) stays open here.
        ::close_range(0, ~0U, 0);
        if (!became) ::_exit(1);
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
    ::close(ready[1]);
    // Ends once every child has said so or gone.
    char mark;
    while (::read(ready[0], &mark, 1) == 1) ++started_;
    ::close(ready[0]);
  }
  ~AccountProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  AccountProcesses(const AccountProcesses&) = delete;
  AccountProcesses& operator=(const AccountProcesses&) = delete;

  size_t started() const { return started_; }
  // How many have not ended.
  size_t running() const {
    size_t n = 0;
    for (pid_t pid : pids_) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) ++n;
    }
    return n;
  }

 private:
  std::vector<pid_t> pids_;
  size_t started_ = 0;
};

// The alias "hello", whose run touches `started`, then waits at `gate`,
// then prints "hello".
std::string gated_hello_alias(const std::string& started, const RunGate& gate) {
  return "hello:\n  type: process\n  mode: inline\n  command: \"touch " + started + "; " +
         gate.wait_command() +
         "; echo hello\"\n  output:\n    single_value:\n"
         "      source: '%stdOut'\n      content-type: text/plain\n";
}

// The wrapper that runs the service without a leak check: at its exit
// LeakSanitizer needs a thread of its own, which the limit refuses while
// other processes of the account hold it.
std::vector<std::string> without_leak_check() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"/usr/bin/env",
          "ASAN_OPTIONS=" + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0"};
}

constexpr std::string_view CANNOT_START_SHUTDOWN =
    " ERROR qorin Cannot start the graceful shutdown: [Errno 11] Resource temporarily "
    "unavailable; the main thread carries it out";

// What holds the slots of the service's process limit when SIGTERM comes.
enum class Holder {
  Connections,  // the service's own threads, serving kept-alive connections
  Processes,    // other processes of the service's account
};

// A SIGTERM that comes while no thread can start for the shutdown: the main
// thread carries it out itself, and the service ends within the shutdown's
// bound with status 0 while whatever holds the limit still holds it; a
// request under way is still waited for and answered.
TEST(ProcessLimit, ASigtermAtTheLimitEndsTheServiceWhateverHoldsTheLimit) {
  // Not the other test's account: tests may run at once, and the limit
  // counts every thread of an account.
  constexpr uid_t ACCOUNT = SERVICE_ACCOUNT + 1;
  struct Case {
    const char* name;
    Holder holder;
    bool run_under_way;  // a request whose run waits at a gate until SIGTERM has come
  };
  const Case cases[] = {
      {"kept-alive connections", Holder::Connections, false},
      {"processes of the account", Holder::Processes, false},
      {"processes of the account, a run under way", Holder::Processes, true},
  };
  if (const std::string why = cannot_limit(ACCOUNT); !why.empty()) GTEST_SKIP() << why;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's service and processes are gone once reaped.
    ASSERT_TRUE(eventually([&] { return !account_in_use(ACCOUNT); }, 60s));
    Fixture f;
    const std::string started = f.path("started");
    const RunGate gate(f.path("gate"));  // before the fixture goes to the account
    auto service = serve_at_process_limit(
        f, ACCOUNT, c.run_under_way ? gated_hello_alias(started, gate) : HELLO_ALIAS_YAML,
        without_leak_check());
    ASSERT_FALSE(service->wait(0ms).has_value()) << service->err();

    HttpResponse run;
    std::thread client;
    if (c.run_under_way) {
      client = std::thread([&] {
        run = http_request(
            f.port(), "POST", "/v1/hello",
            {"X-API-Key: " + std::string(ALICE_KEY), "Content-Type: application/json"}, "{}");
      });
      // No ASSERT until the client is joined.
      EXPECT_TRUE(eventually([&] { return exists(started); }, 60s));
    }
    std::vector<int> held;
    std::optional<AccountProcesses> others;
    if (c.holder == Holder::Connections) {
      held = hold_every_thread(f.port());
      EXPECT_FALSE(held.empty()) << "no connection was refused a thread";
    } else {
      // As many as the limit: whatever the service's own threads, none more
      // can start.
      others.emplace(ACCOUNT, PROCESS_LIMIT);
      EXPECT_EQ(others->started(), PROCESS_LIMIT);
    }

    service->signal(SIGTERM);
    EXPECT_TRUE(eventually(
        [&] { return f.app_log().find(CANNOT_START_SHUTDOWN) != std::string::npos; }, 60s))
        << f.app_log();
    if (c.run_under_way) {
      EXPECT_TRUE(eventually(
          [&] {
            return f.app_log().find("Graceful shutdown: waiting for active requests") !=
                   std::string::npos;
          },
          60s));
      EXPECT_FALSE(service->wait(0ms).has_value()) << "ended before the run under way";
      gate.release();
      client.join();
      EXPECT_EQ(run.status, 200);
      EXPECT_NE(run.body.find("hello"), std::string::npos) << run.body;
    }
    // Nothing holds the shutdown: it ends at once, and the wait leaves room
    // for the exit of a sanitizer build on a busy machine.
    EXPECT_EQ(service->wait(60s), 0) << f.app_log();
    if (others) {
      EXPECT_EQ(others->running(), PROCESS_LIMIT) << "they ended before the service";
    }
    const std::string log = f.app_log();
    EXPECT_NE(log.find("Graceful shutdown: waiting for active requests"), std::string::npos);
    EXPECT_NE(log.find("Qorin shutdown complete"), std::string::npos) << log;
    for (int fd : held) ::close(fd);
  }
}

// A further SIGTERM never holds the exit past the first one's bound. The
// first SIGTERM starts its shutdown thread, which waits for a run held at a
// gate; only then do other processes of the account take the free slots, so
// the second SIGTERM, 20 s later, finds no thread to start and the main
// thread carries it out: it must not wait 30 s of its own (until +50 s),
// but end with the first one's wait, at +30 s. The gate holds the run until
// the service has gone.
TEST(ProcessLimit, AFurtherSigtermAtTheLimitEndsWithinTheFirstOnesBound) {
  // Neither of the other tests' accounts: the limit counts every thread.
  constexpr uid_t ACCOUNT = SERVICE_ACCOUNT + 2;
  constexpr auto SECOND_SIGNAL_AFTER = 20s;
  // The first one's 30 s and room for the exit of a sanitizer build on a
  // busy machine; a second wait of 30 s ends 50 s after the first signal.
  constexpr auto BOUND = 45s;
  if (const std::string why = cannot_limit(ACCOUNT); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(eventually([&] { return !account_in_use(ACCOUNT); }, 60s));
  Fixture f;
  const std::string started = f.path("started");
  const RunGate gate(f.path("gate"));  // before the fixture goes to the account
  auto service =
      serve_at_process_limit(f, ACCOUNT, gated_hello_alias(started, gate), without_leak_check());
  ASSERT_FALSE(service->wait(0ms).has_value()) << service->err();

  HttpResponse run;
  std::thread client([&] {
    run = http_request(f.port(), "POST", "/v1/hello",
                       {"X-API-Key: " + std::string(ALICE_KEY), "Content-Type: application/json"},
                       "{}");
  });
  // No ASSERT until the client is joined.
  EXPECT_TRUE(eventually([&] { return exists(started); }, 60s));

  const auto first_signal = std::chrono::steady_clock::now();
  service->signal(SIGTERM);
  EXPECT_TRUE(eventually(
      [&] {
        return f.app_log().find("Graceful shutdown: waiting for active requests") !=
               std::string::npos;
      },
      60s))
      << f.app_log();
  EXPECT_EQ(f.app_log().find(CANNOT_START_SHUTDOWN), std::string::npos)
      << "no thread could start for the first SIGTERM";
  std::optional<AccountProcesses> others;
  others.emplace(ACCOUNT, PROCESS_LIMIT);
  EXPECT_EQ(others->started(), PROCESS_LIMIT);

  std::this_thread::sleep_until(first_signal + SECOND_SIGNAL_AFTER);
  service->signal(SIGTERM);
  EXPECT_TRUE(
      eventually([&] { return f.app_log().find(CANNOT_START_SHUTDOWN) != std::string::npos; }, 60s))
      << f.app_log();
  // Far beyond the bound, so that a service that waits a second 30 s still
  // ends here and shows how late it was.
  const std::optional<int> status = service->wait(120s);
  const auto ended_after = std::chrono::steady_clock::now() - first_signal;
  gate.release();
  client.join();
  EXPECT_EQ(status, 0) << f.app_log();
  EXPECT_LE(ended_after, BOUND) << "ended " << std::chrono::duration<double>(ended_after).count()
                                << " s after the first SIGTERM";
  EXPECT_EQ(others->running(), PROCESS_LIMIT) << "they ended before the service";

  // In the service's own log: no wait runs out, nor does the service end,
  // later than the first one's bound.
  const std::string log = f.app_log();
  double first_sigterm = 0;
  for (const std::string& line : lines(log)) {
    if (line.find("SIGTERM received") == std::string::npos) continue;
    first_sigterm = line_time(line);
    break;
  }
  ASSERT_GT(first_sigterm, 0) << log;
  size_t ends = 0;
  for (const std::string& line : lines(log)) {
    if (line.find("Shutdown timeout (30s)") == std::string::npos &&
        line.find("Qorin shutdown complete") == std::string::npos) {
      continue;
    }
    ++ends;
    EXPECT_LE(line_time(line) - first_sigterm, std::chrono::duration<double>(BOUND).count())
        << line;
  }
  EXPECT_GE(ends, 2u) << log;
}

}  // namespace
}  // namespace qorin::e2e
