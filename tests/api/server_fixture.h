// The loopback fixture: the dispatcher fixture's API served on a free
// loopback port by a thread of the test, stopped at the end of each test.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "fixture.h"

namespace qorin::api::testing {

class ServerTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    port_ = free_port();
    site_.configure({{"ListenAddress", "127.0.0.1"}, {"ListenPort", std::to_string(port_)}});
  }

  void TearDown() override { stop(); }

  // Starts serving on a thread and waits until the port takes connections.
  void serve() {
    serving_ = std::thread([this] {
      serving_thread_ = std::this_thread::get_id();
      try {
        api_.start();
      } catch (const std::exception& e) {
        std::lock_guard lock(mu_);
        start_error_ = e.what();
      }
      start_returned_ = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !start_returned_) {
      const int fd = connect_to(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the server did not start: " << start_error();
  }

  // Also ends the connection threads, as the service does before it exits:
  // none is left alive when the test program exits, where a leak checker
  // could miss the state it holds (see ThreadEnds).
  void stop() {
    if (!serving_.joinable()) return;
    api_.graceful_shutdown(10);
    serving_.join();
    api_.prepare_exit();
  }

  std::string start_error() {
    std::lock_guard lock(mu_);
    return start_error_;
  }

  // One request on a connection of its own, closed by the server after the
  // answer.
  std::string exchange(std::string_view head_and_body) {
    return raw_exchange(port_, head_and_body);
  }

  // Whether the peer closed `fd` (read gives end of stream) within `timeout`.
  static bool closed_within(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }

  int port_ = 0;
  std::thread serving_;
  std::thread::id serving_thread_;
  std::atomic<bool> start_returned_{false};
  std::mutex mu_;
  std::string start_error_;
};

// "POST /v1/<alias>" by alice with the given extra header lines and body;
// the server closes the connection after answering.
inline std::string alias_request(std::string_view alias, std::string_view extra_headers = "",
                                 std::string_view body = "") {
  std::string req = "POST /v1/" + std::string(alias) +
                    " HTTP/1.1\r\nHost: t\r\nX-API-Key: alice-key\r\nConnection: close\r\n";
  req += extra_headers;
  if (extra_headers.find("Content-Length") == std::string_view::npos &&
      extra_headers.find("Transfer-Encoding") == std::string_view::npos && !body.empty()) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  return req;
}

inline std::string status_line(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

inline std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace qorin::api::testing
