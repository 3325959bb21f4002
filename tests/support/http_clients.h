// Raw HTTP/1.1 clients over loopback sockets for tests that drive a server
// hard or byte by byte: sending whole, reading one answer of a kept-alive
// connection, and a crowd of clients that never let up.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorin::test_support {

// A socket connected to `port` on 127.0.0.1 that waits at most 10 s to
// send or receive, so a peer that stopped never hangs a test; -1 when the
// connection failed. `receive_buffer`, when above 0, is its receive buffer
// in bytes (the kernel doubles it and keeps a floor of its own): a small
// one keeps the window it offers small, so that a client that does not
// read leaves a large answer waiting on the server's side.
int connect_loopback(int port, int receive_buffer = 0);

// Sends all of `data`; false when the peer is gone.
bool send_all(int fd, std::string_view data);

// Reads one answer (its head and its Content-Length bytes) from a kept-alive
// connection, keeping what follows it in `pending`; the answer goes to
// `answer` when given. False when the connection ended first.
bool read_answer(int fd, std::string& pending, std::string* answer = nullptr);

// Clients that send `request` as fast as it is answered, until stopped:
// each on a connection of its own per request, or kept alive (a new
// connection only when the server closes one). A client waits at most 10 s
// for an answer, so a server that stopped answering never hangs the test.
class LoadClients {
 public:
  enum class Kind { ConnectionPerRequest, KeptAlive };
  LoadClients(int port, int clients, Kind kind, std::string request);
  ~LoadClients() { stop(); }
  LoadClients(const LoadClients&) = delete;
  LoadClients& operator=(const LoadClients&) = delete;

  void stop();
  uint64_t answers() const { return answers_; }

 private:
  void run(int port, Kind kind);

  const std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answers_{0};
  std::vector<std::thread> threads_;
};

}  // namespace qorin::test_support
