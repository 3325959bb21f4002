// The program's front door as a hostile client meets it: a transfer coding
// that would smuggle a second request, and many large bodies, without and
// with credentials, against the memory the service holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "e2e/service.h"
#include "support/http_clients.h"

namespace qorin::e2e {
namespace {

constexpr size_t BODY = 16 * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the allocator and its shadow add a share of their
// own to every large body, so the figures say nothing about the service.
constexpr bool MEMORY_FIGURES = false;
#else
constexpr bool MEMORY_FIGURES = true;
#endif

using test_support::send_all;

// A value in MiB from /proc/<pid>/status ("VmRSS", "VmHWM").
long status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1)) / 1024;
  }
  return -1;
}

class FrontDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.auth_file("users.yaml", USERS_YAML);
    f_.alias_file("hello.yaml", HELLO_ALIAS_YAML);
    p_ = f_.start_serving();
  }
  void TearDown() override {
    if (!p_) return;  // SetUp failed: the service never served
    p_->signal(SIGTERM);
    EXPECT_EQ(p_->wait(), 0);
  }

  // `count` connections at once, each declaring a 16 MiB body and sending
  // all of it but the last byte (or until the service stops reading); the
  // service's peak memory growth in MiB while they are open.
  long peak_growth_with_bodies(size_t count, const std::string& credential_line) {
    const long before = status_mib(p_->pid(), "VmRSS");
    const std::string head =
        "POST /v1/hello HTTP/1.1\r\nHost: t\r\n" + credential_line +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(BODY) + "\r\n\r\n";
    std::vector<int> fds(count, -1);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < count; ++i) {
      senders.emplace_back([&, i] {
        fds[i] = connect_loopback(f_.port());
        if (fds[i] < 0 || !send_all(fds[i], head)) return;
        const std::string block(64 * 1024, ' ');
        for (size_t left = BODY - 1; left > 0;) {
          const size_t n = std::min(left, block.size());
          if (!send_all(fds[i], std::string_view(block).substr(0, n))) return;
          left -= n;
        }
      });
    }
    for (std::thread& t : senders) t.join();
    const long growth = status_mib(p_->pid(), "VmHWM") - before;
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    return growth;
  }

  Fixture f_;
  std::unique_ptr<Process> p_;
};

TEST_F(FrontDoor, TransferCodingNeverSmugglesASecondRequest) {
  const int fd = connect_loopback(f_.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "POST /v1/hello HTTP/1.1\r\nHost: t\r\nX-API-Key: " + std::string(ALICE_KEY) +
                   "\r\nTransfer-Encoding: gzip\r\n\r\n"
                   "GET /internal/health/check HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  ASSERT_TRUE(eventually([&] { return !f_.audit_log().empty(); }));
  const std::vector<std::string> audit = lines(f_.audit_log());
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_NE(audit[0].find(" user=- alias=- status=400 code=service_unavailable "),
            std::string::npos)
      << audit[0];
  EXPECT_EQ(f_.app_log().find("ERROR"), std::string::npos) << f_.app_log();
}

TEST_F(FrontDoor, BodiesWithoutCredentialsCostAlmostNothing) {
  EXPECT_LT(peak_growth_with_bodies(64, ""), 64);
  EXPECT_EQ(lines(f_.audit_log()).size(), 64u);
}

TEST_F(FrontDoor, BufferedBodiesStayWithinTheBudget) {
  const long growth = peak_growth_with_bodies(48, "X-API-Key: " + std::string(ALICE_KEY) + "\r\n");
  if (MEMORY_FIGURES) {
    EXPECT_LT(growth, 400);
  }
  // Those beyond the budget were told to come back.
  EXPECT_NE(f_.audit_log().find(" status=503 "), std::string::npos);
}

}  // namespace
}  // namespace qorin::e2e
