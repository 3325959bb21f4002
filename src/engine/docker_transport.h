// Private to the engine module: the HTTP transport under the Docker Engine
// client (docker_transport.cpp), which the Engine API calls
// (docker_client.cpp) hand each exchange to. Not part of the contract:
// callers use engine/engine.h.
#pragma once

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/engine_text.h"

namespace boost::asio::ssl {
class context;
}

namespace qorin::engine {
namespace detail {

using Clock = std::chrono::steady_clock;

// What a call asks of one exchange.
struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;
  std::string json_body;  // sent as application/json when not empty
  // Whole-call deadline; none means no deadline.
  std::optional<Clock::duration> deadline;
  // Longest silence of the engine at any step; none means no such limit.
  std::optional<Clock::duration> idle;
  // Bound on resolving, connecting and sending; none means the deadline
  // alone.
  std::optional<Clock::duration> setup;
  // The most a kept body may hold (an error answer's always).
  size_t body_limit = MAX_JSON_ANSWER;
  // When set and the answer is 2xx, the body is handed over piece by piece
  // as it arrives instead of being kept; it may throw to end the call.
  std::function<void(std::string_view)> on_data;
  Cancellation* cancel = nullptr;
};

struct Answer {
  unsigned status = 0;
  std::string reason;
  std::string body;
};

}  // namespace detail

// Thread contract: immutable after construction; perform runs on the calling
// thread, on any number of threads at once, each exchange on a connection and
// io_context of its own.
class DockerClient::Impl {
 public:
  // The transport to the engine at `address`. With options.tls_verify and a
  // TCP address it loads ca.pem, cert.pem and key.pem from options.cert_path
  // and throws DockerError naming a file that cannot be loaded.
  Impl(detail::EngineAddress address, const ClientOptions& options);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const std::string& host() const { return address_.text; }
  detail::Clock::duration request_timeout() const { return request_timeout_; }

  // Runs one exchange; throws DockerError for every failure to get an answer.
  detail::Answer perform(const detail::Request& request) const;

 private:
  const detail::EngineAddress address_;
  const std::unique_ptr<boost::asio::ssl::context> tls_;  // set for TLS; SSL_CTX is safe to share
  const std::chrono::milliseconds request_timeout_;
};

}  // namespace qorin::engine
