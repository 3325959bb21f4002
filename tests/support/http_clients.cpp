/*
 * Drives a server over loopback TCP from tests. connect_loopback opens a socket with 10 s limits,
 * send_all and read_answer move one request and one framed answer, and LoadClients runs one thread
 * per client that loops over these. The threads share only the atomic stop flag and answer
 * counter. stop sets the flag and joins every thread, and the destructor calls it.
 */
#include "support/http_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qorin::test_support {

// send may take only part of the data, so the loop drops what went out and sends the rest.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool read_answer(int fd, std::string& pending, std::string* answer) {
  char buf[4096];
  for (;;) {
    // An answer is whole once the blank line ending its head is in pending and Content-Length body
    // bytes follow; without that header the body counts as empty. Example: head_end 100 and length
    // 20 need 124 bytes, and a pending of 150 keeps 26 for the next call.
    const size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t at = pending.find("Content-Length: ");
      const size_t length = at < head_end ? std::stoul(pending.substr(at + 16)) : 0;
      if (pending.size() >= head_end + 4 + length) {
        if (answer != nullptr) *answer = pending.substr(0, head_end + 4 + length);
        pending.erase(0, head_end + 4 + length);
        return true;
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

int connect_loopback(int port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Before connecting: the window offered to the peer is sized by then.
  if (receive_buffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

LoadClients::LoadClients(int port, int clients, Kind kind, std::string request)
    : request_(std::move(request)) {
  for (int i = 0; i < clients; ++i) {
    threads_.emplace_back([this, port, kind] { run(port, kind); });
  }
}

void LoadClients::stop() {
  stop_ = true;
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void LoadClients::run(int port, Kind kind) {
  // Once the server stops listening, every client retrying each
  // millisecond would keep two processors busy with refused connections and
  // starve the very exit being measured: the pause doubles while refused.
  constexpr useconds_t FIRST_PAUSE_US = 1'000;
  constexpr useconds_t LONGEST_PAUSE_US = 100'000;
  // While connections are refused, the pause runs 1, 2, 4 … 64 ms, then stays at 100 ms; one
  // success resets it to 1 ms.
  useconds_t pause_us = FIRST_PAUSE_US;
  while (!stop_) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
      ::usleep(pause_us);
      pause_us = std::min(pause_us * 2, LONGEST_PAUSE_US);
      continue;
    }
    pause_us = FIRST_PAUSE_US;
    std::string pending;
    // stop_ is checked before each request, so a kept-alive client ends after its current answer,
    // or after the 10 s limit.
    while (!stop_ && send_all(fd, request_) && read_answer(fd, pending)) {
      ++answers_;
      if (kind == Kind::ConnectionPerRequest) break;
    }
    ::close(fd);
  }
}

}  // namespace qorin::test_support
