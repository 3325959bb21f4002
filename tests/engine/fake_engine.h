// A tiny stand-in for the Docker Engine on a temporary Unix socket: each
// connection gets one canned HTTP/1.1 answer from a handler. It shows what a
// real engine cannot be made to show on demand: a pull that hangs, an error
// line inside a 200 pull stream, a 500 with a message, a refused connection,
// an answer that never ends or trickles in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace qorin::engine::testing {

class FakeEngine {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
  };
  struct Reply {
    std::string raw;    // the whole HTTP answer, or its start when `more` is set
    bool hang = false;  // answer nothing until the engine stops
    // When set, called again and again after `raw` is sent for the next piece
    // to send, until it returns false, the client goes away or the engine
    // stops; `pause` passes before each piece.
    std::function<bool(std::string& piece)> more{};
    std::chrono::milliseconds pause{0};
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeEngine(Handler handler);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  std::string host() const { return "unix://" + socket_path_; }
  std::shared_ptr<DockerClient> client(
      std::chrono::milliseconds request_timeout = std::chrono::seconds(60)) const;
  std::vector<Request> requests() const;
  // Requests whose method is `method` and whose target starts with `prefix`.
  size_t count(std::string_view method, std::string_view prefix) const;

  // Canned answers.
  static Reply json(int status, std::string_view reason, std::string_view body);
  static Reply empty(int status, std::string_view reason);
  static Reply lines(const std::vector<std::string>& lines);  // 200, chunked
  static Reply raw_body(std::string_view body);               // 200, no Content-Type
  static Reply hang() { return Reply{"", true}; }
  // `head` (status line and headers, up to the blank line), then `piece`
  // over and over for `duration`, each after `pause`.
  static Reply endless(std::string head, std::string piece, std::chrono::milliseconds duration,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // A log answer frame: stream byte, three zero bytes, big-endian length.
  static std::string log_frame(char stream, std::string_view payload);

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  std::string dir_;
  std::string socket_path_;
  int listen_fd_ = -1;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;          // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_
  std::vector<int> open_fds_;      // guarded by mu_
  size_t workers_ = 0;             // guarded by mu_; serving threads still running
  std::condition_variable workers_cv_;
};

// A Unix socket path where nothing listens: connecting is refused.
class DeadSocket {
 public:
  DeadSocket();
  ~DeadSocket();
  std::string host() const { return "unix://" + path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace qorin::engine::testing
