// The service at a process limit: connections whose threads cannot start
// are closed, and the failure is logged once a minute, not once per
// connection.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/service.h"
#include "support/http_clients.h"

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

// The service of `f`, run as `account` with a process limit of 12 (threads
// count against it).
std::unique_ptr<Process> serve_at_process_limit(Fixture& f, uid_t account) {
  f.auth_file("users.yaml", USERS_YAML);
  f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
  f.run_as(account, {"/usr/bin/prlimit", "--nproc=12"});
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

// A SIGTERM that comes while the connections hold every thread the limit
// allows finds no thread for the shutdown: the shutdown waits for one
// instead of the signal being lost, and the service ends once the
// connections go.
TEST(ProcessLimit, ASigtermAtTheLimitEndsTheServiceOnceAThreadCanStart) {
  // Not the other test's account: tests may run at once, and the limit
  // counts every thread of an account.
  constexpr uid_t ACCOUNT = SERVICE_ACCOUNT + 1;
  if (const std::string why = cannot_limit(ACCOUNT); !why.empty()) GTEST_SKIP() << why;
  Fixture f;
  auto service = serve_at_process_limit(f, ACCOUNT);
  ASSERT_FALSE(service->wait(0ms).has_value()) << service->err();
  const std::vector<int> held = hold_every_thread(f.port());
  ASSERT_FALSE(held.empty()) << "no connection was refused a thread";

  service->signal(SIGTERM);
  ASSERT_TRUE(eventually(
      [&] {
        return f.app_log().find("Cannot start the graceful shutdown: [Errno 11]") !=
               std::string::npos;
      },
      60s))
      << f.app_log();
  EXPECT_FALSE(service->wait(0ms).has_value()) << "ended with every thread still held";
  for (int fd : held) ::close(fd);
  EXPECT_EQ(service->wait(60s), 0) << f.app_log();
  EXPECT_NE(f.app_log().find("Graceful shutdown: waiting for active requests"), std::string::npos);
}

}  // namespace
}  // namespace qorin::e2e
