// The HTTP transport under the Docker Engine client: one HTTP/1.1 exchange
// per call on a connection of its own, driven by a private io_context on the
// calling thread. Running the exchange asynchronously is what lets a call
// have a deadline, an idle limit and a cancellation from another thread while
// the caller simply blocks. The Engine API calls are in docker_client.cpp.
#include "engine/docker_transport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.h"

namespace qorin::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using LocalProtocol = asio::local::stream_protocol;
using Tcp = asio::ip::tcp;
using detail::Answer;
using detail::Request;

namespace detail {

// The client's way into Cancellation's hook, which callers never need.
struct CancellationAccess {
  static bool attach(Cancellation& c, std::function<void()> hook) {
    return c.attach(std::move(hook));
  }
  static void detach(Cancellation& c) { c.detach(); }
};

}  // namespace detail

void Cancellation::cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  // Run under mu_: the call detaches under mu_ before its io_context goes,
  // so the hook never posts to a destroyed one. The hook only posts.
  if (hook_) hook_();
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Cancellation::attach(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  hook_ = std::move(hook);
  return true;
}

void Cancellation::detach() {
  std::lock_guard lock(mu_);
  hook_ = nullptr;
}

namespace {

constexpr std::string_view USER_AGENT = "qorin";
constexpr std::string_view CANCELLED = "Docker Engine call cancelled";
// Room for an answer's head and for one chunk header line.
constexpr size_t READ_BUFFER_LIMIT = 64 * 1024;

std::string seconds_text(Clock::duration d) {
  return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}

enum class Phase { Resolve, Connect, Handshake, Send, Receive };

// Our own failures of an answer, reported like the transport's.
enum class AnswerError { TooLarge = 1 };

class AnswerErrorCategory : public beast::error_category {
 public:
  const char* name() const noexcept override { return "qorin.engine.answer"; }
  std::string message(int) const override { return "answer too large"; }
};

const AnswerErrorCategory& answer_category() {
  static const AnswerErrorCategory category;
  return category;
}

beast::error_code make_error(AnswerError e) {
  return beast::error_code(static_cast<int>(e), answer_category());
}

// The errno that `ec` carries when it is the system's, else 0 (a TLS
// library's code, a name the resolver does not know, one of our own).
int errno_of(const beast::error_code& ec) {
  const boost::system::error_category& category = ec.category();
  if (category == boost::system::system_category() ||
      category == boost::system::generic_category()) {
    return ec.value();
  }
  return 0;
}

// State of one exchange, shared between the coroutine and the caller's
// thread. Everything but `request` is touched only on the io thread.
struct Exchange {
  Exchange(const Request& r, const std::string& host) : request(r), host_text(host) {}

  const Request& request;
  const std::string& host_text;
  Clock::time_point start = Clock::now();
  Phase phase = Phase::Connect;
  Clock::duration armed{};  // the limit set for the operation in flight
  bool cancel_requested = false;
  // Ends the operation in flight (closes the connection, or wakes a name
  // resolution) while the object it works on exists; cleared by a
  // ScopedCloser when that object leaves scope, so a cancellation posted
  // late finds nothing to act on.
  std::function<void()> closer;
  Answer answer;

  // The limit for the next operation; none when it has none. Sets `armed`
  // to the limit a time-out message names.
  std::optional<Clock::duration> next_limit() {
    std::optional<Clock::duration> limit;
    auto tighten = [&limit](Clock::duration d) { limit = limit ? std::min(*limit, d) : d; };
    if (request.deadline) {
      tighten(std::max(Clock::duration::zero(), start + *request.deadline - Clock::now()));
    }
    if (request.idle) tighten(*request.idle);
    if (request.setup && phase != Phase::Receive) tighten(*request.setup);
    if (limit) {
      armed = request.deadline && Clock::now() + *limit >= start + *request.deadline
                  ? *request.deadline
                  : *limit;
    }
    return limit;
  }

  // Sets the stream's timer for the next operation.
  template <class Lowest>
  void arm(Lowest& lowest) {
    if (auto limit = next_limit()) {
      lowest.expires_after(*limit);
    } else {
      lowest.expires_never();
    }
  }

  // The deadline holds however the answer trickles in: a read that always
  // finds a few bytes waiting never meets the stream's timer.
  void check_deadline() {
    if (request.deadline && Clock::now() >= start + *request.deadline) {
      armed = *request.deadline;
      fail(beast::error::timeout);
    }
  }

  void check_cancelled() const {
    if (cancel_requested) throw DockerError(std::string(CANCELLED));
  }

  [[noreturn]] void fail(const beast::error_code& ec) const {
    check_cancelled();
    if (ec == beast::error::timeout) {
      throw DockerError(fmt::format("Timed out after {} waiting for the Docker Engine at {}",
                                    seconds_text(armed), host_text));
    }
    if (ec == make_error(AnswerError::TooLarge) || ec == http::error::body_limit) {
      throw DockerError(fmt::format("Docker Engine at {} sent an answer larger than {} bytes",
                                    host_text, request.body_limit));
    }
    if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
      throw DockerError(
          fmt::format("Docker Engine at {} sent a header or chunk line too long", host_text));
    }
    if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
        ec != http::error::partial_message && ec != http::error::end_of_stream) {
      throw DockerError(
          fmt::format("Invalid answer from the Docker Engine at {}: {}", host_text, ec.message()));
    }
    // The errno goes with the failure as the call gave it: whoever tells a
    // shortage of the service from an engine out of reach reads it there.
    const int err = errno_of(ec);
    switch (phase) {
      case Phase::Resolve:
      case Phase::Connect:
        throw DockerError::system_failure(
            fmt::format("Cannot connect to the Docker Engine at {}: {}", host_text, ec.message()),
            err);
      case Phase::Handshake:
        throw DockerError::system_failure(
            fmt::format("TLS handshake with the Docker Engine at {} failed: {}", host_text,
                        ec.message()),
            err);
      default:
        throw DockerError::system_failure(
            fmt::format("Connection to the Docker Engine at {} failed: {}", host_text,
                        ec.message()),
            err);
    }
  }
};

// Sets an exchange's closer for one object and clears it when the object's
// scope ends; declared right after the object, so it goes first.
class ScopedCloser {
 public:
  ScopedCloser(Exchange& x, std::function<void()> closer) : x_(x) {
    x_.check_cancelled();
    x_.closer = std::move(closer);
  }
  ~ScopedCloser() { x_.closer = nullptr; }
  ScopedCloser(const ScopedCloser&) = delete;
  ScopedCloser& operator=(const ScopedCloser&) = delete;

 private:
  Exchange& x_;
};

template <class Lowest>
std::function<void()> socket_closer(Lowest& lowest) {
  return [&lowest] {
    beast::error_code ignored;  // closing is all we want; a failure changes nothing
    lowest.socket().close(ignored);
  };
}

http::request<http::string_body> make_http_request(const Request& r, std::string_view host) {
  http::request<http::string_body> req{r.method, r.target, 11};
  req.set(http::field::host, host);
  req.set(http::field::user_agent, USER_AGENT);
  req.keep_alive(false);
  if (!r.json_body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = r.json_body;
  }
  req.prepare_payload();
  return req;
}

// Writes the request and reads the answer on a connected stream.
template <class Stream, class Lowest>
asio::awaitable<void> run_exchange(Stream& stream, Lowest& lowest, Exchange& x,
                                   std::string_view host_header) {
  const Request& request = x.request;
  auto req = make_http_request(request, host_header);
  x.phase = Phase::Send;
  x.arm(lowest);
  co_await http::async_write(stream, req, asio::use_awaitable);

  x.phase = Phase::Receive;
  // Bounded, so a header, or a chunk header with an endless extension,
  // cannot grow it without end; the body goes to the parser's string.
  beast::flat_buffer buffer(READ_BUFFER_LIMIT);
  // Each read fills at most what the buffer already holds, and an empty one
  // starts at 512 bytes: without room up front a 16 MiB log arrives in
  // 32,768 reads, each re-arming the timer.
  buffer.reserve(READ_BUFFER_LIMIT);
  http::response_parser<http::string_body> parser;
  // Body sizes are checked here, as each piece arrives: a streamed body has
  // no total limit, a kept one the request's.
  parser.body_limit(boost::none);
  x.arm(lowest);
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  x.check_deadline();
  const bool streaming = request.on_data && parser.get().result_int() / 100 == 2;
  if (!streaming && parser.content_length() && *parser.content_length() > request.body_limit) {
    x.fail(make_error(AnswerError::TooLarge));
  }
  std::string& body = parser.get().body();
  while (!parser.is_done()) {
    x.arm(lowest);
    co_await http::async_read_some(stream, buffer, parser, asio::use_awaitable);
    if (streaming) {
      if (!body.empty()) request.on_data(body);
      body.clear();
    } else if (body.size() > request.body_limit) {
      x.fail(make_error(AnswerError::TooLarge));
    }
    x.check_deadline();
  }
  x.answer.status = parser.get().result_int();
  x.answer.reason = std::string(parser.get().reason());
  x.answer.body = std::move(body);
}

// A socket of `protocol` that is not inherited by child processes.
template <class Socket, class Protocol>
void open_cloexec(Socket& socket, const Protocol& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw beast::system_error(beast::error_code(errno, beast::system_category()));
  beast::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    throw beast::system_error(ec);
  }
}

// Checks that a TLS file can be read, so the message names the file and the
// system's reason rather than an SSL library code.
std::string tls_file(const std::string& dir, std::string_view name) {
  std::string path = path_join(dir, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw DockerError::system_failure("Cannot load Docker TLS files: " + failure_text(err, path),
                                      err);
  }
  ::close(fd);
  return path;
}

std::unique_ptr<asio::ssl::context> make_tls_context(const std::string& cert_path) {
  const std::string ca = tls_file(cert_path, "ca.pem");
  const std::string cert = tls_file(cert_path, "cert.pem");
  const std::string key = tls_file(cert_path, "key.pem");
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  auto load = [](std::string_view what, const std::string& path, auto&& step) {
    beast::error_code ec;
    step(ec);
    if (ec) {
      throw DockerError(
          fmt::format("Cannot load Docker TLS {} {}: {}", what, quoted(path), ec.message()));
    }
  };
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  load("CA certificate", ca, [&](auto& ec) { ctx->load_verify_file(ca, ec); });
  load("client certificate", cert, [&](auto& ec) { ctx->use_certificate_chain_file(cert, ec); });
  load("client key", key,
       [&](auto& ec) { ctx->use_private_key_file(key, asio::ssl::context::pem, ec); });
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Opens the connection of one exchange and runs the exchange on it.
class Connector {
 public:
  Connector(const detail::EngineAddress& address, asio::ssl::context* tls)
      : address_(address), tls_(tls) {}

  Answer perform_on(Exchange& x) const {
    const Request& request = x.request;
    asio::io_context io;
    std::exception_ptr failure;
    if (request.cancel) {
      bool attached = detail::CancellationAccess::attach(*request.cancel, [&io, &x] {
        asio::post(io, [&x] {
          x.cancel_requested = true;
          if (x.closer) x.closer();
        });
      });
      if (!attached) throw DockerError(std::string(CANCELLED));
    }
    // Detached before `io` goes, so a late cancel() never posts to a dead
    // io_context; a handler it already posted is dropped with `io`.
    struct Detach {
      Cancellation* c;
      ~Detach() {
        if (c) detail::CancellationAccess::detach(*c);
      }
    } detach{request.cancel};

    asio::co_spawn(io, run(x), [&failure](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(x.answer);
  }

  asio::awaitable<void> run(Exchange& x) const {
    auto executor = co_await asio::this_coro::executor;
    if (address_.kind == detail::EngineAddress::Kind::Unix) {
      beast::basic_stream<LocalProtocol> stream(executor);
      ScopedCloser closer(x, socket_closer(stream));
      co_await connect_unix(stream, x);
      co_await run_exchange(stream, stream, x, "localhost");
    } else if (!tls_) {
      auto endpoints = co_await resolve(x);
      beast::tcp_stream stream(executor);
      ScopedCloser closer(x, socket_closer(stream));
      co_await connect_tcp(stream, endpoints, x);
      co_await run_exchange(stream, stream, x, host_header());
    } else {
      auto endpoints = co_await resolve(x);
      beast::ssl_stream<beast::tcp_stream> stream(executor, *tls_);
      auto& lowest = beast::get_lowest_layer(stream);
      ScopedCloser closer(x, socket_closer(lowest));
      co_await connect_tcp(lowest, endpoints, x);
      x.phase = Phase::Handshake;
      beast::error_code ec;
      asio::ip::make_address(address_.host, ec);
      const bool by_name = static_cast<bool>(ec);
      // Name indication only for names; an IP address is checked against
      // the certificate's IP entries.
      if (by_name && !SSL_set_tlsext_host_name(stream.native_handle(), address_.host.c_str())) {
        throw beast::system_error(beast::error_code(static_cast<int>(::ERR_get_error()),
                                                    asio::error::get_ssl_category()));
      }
      stream.set_verify_callback(asio::ssl::host_name_verification(address_.host));
      x.arm(lowest);
      co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      co_await run_exchange(stream, lowest, x, host_header());
    }
  }

  asio::awaitable<void> connect_unix(beast::basic_stream<LocalProtocol>& stream,
                                     Exchange& x) const {
    open_cloexec(stream.socket(), LocalProtocol());
    x.check_cancelled();  // a cancellation that came before the socket existed
    // A local socket's connect never waits in the kernel: while the engine's
    // listen backlog is full it fails with "try again", which an
    // asynchronous connect would take for "in progress" and then report a
    // connection that never was. So the connect is tried again after a short
    // pause, within the call's limit.
    const auto endpoint = LocalProtocol::endpoint(address_.path);
    const auto limit = x.next_limit();
    const Clock::time_point give_up = limit ? Clock::now() + *limit : Clock::time_point::max();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto& socket = stream.socket();
    beast::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) throw beast::system_error(ec);
    for (auto delay = std::chrono::milliseconds(1);;
         delay = std::min(2 * delay, std::chrono::milliseconds(50))) {
      // A cancellation closes the socket; it is seen here, at most one
      // pause late.
      x.check_cancelled();
      if (::connect(socket.native_handle(), endpoint.data(),
                    static_cast<socklen_t>(endpoint.size())) == 0) {
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN)
        throw beast::system_error(beast::error_code(errno, beast::system_category()));
      if (Clock::now() >= give_up) x.fail(beast::error::timeout);
      pause.expires_at(std::min(give_up, Clock::now() + delay));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    socket.non_blocking(false, ec);
  }

  // What a name resolution running on a thread of its own shares with the
  // call that waits for it. The thread may outlive the call (a resolver
  // that never answers); it then finds `executor` empty and posts nothing.
  struct Resolution {
    std::mutex mu;
    std::optional<asio::any_io_executor> executor;  // guarded by mu; empty once the call left
    bool done = false;                              // guarded by mu
    beast::error_code ec;                           // guarded by mu
    std::vector<Tcp::endpoint> endpoints;           // guarded by mu
    asio::steady_timer* wake = nullptr;             // io thread only
  };

  // The engine's addresses. getaddrinfo cannot be cut off, so a name is
  // resolved on a detached thread while the call waits on a timer that the
  // deadline, a cancellation or the thread's answer ends.
  asio::awaitable<std::vector<Tcp::endpoint>> resolve(Exchange& x) const {
    x.phase = Phase::Resolve;
    unsigned short port = 0;
    std::from_chars(address_.port.data(), address_.port.data() + address_.port.size(), port);
    beast::error_code numeric;
    const auto ip = asio::ip::make_address(address_.host, numeric);
    if (!numeric) co_return std::vector<Tcp::endpoint>{Tcp::endpoint(ip, port)};

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wake(executor);
    auto state = std::make_shared<Resolution>();
    state->executor = executor;
    state->wake = &wake;
    // Runs when this frame goes, on the io thread: nothing is posted after
    // it, and a post already queued finds no timer.
    struct Leave {
      std::shared_ptr<Resolution> state;
      ~Leave() {
        std::lock_guard lock(state->mu);
        state->executor.reset();
        state->wake = nullptr;
      }
    } leave{state};
    ScopedCloser closer(x, [&wake] { wake.cancel(); });
    try {
      std::thread([state, host = address_.host, service = address_.port] {
        asio::io_context own;
        Tcp::resolver resolver(own);
        beast::error_code ec;
        auto results = resolver.resolve(host, service, ec);
        std::vector<Tcp::endpoint> endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        std::lock_guard lock(state->mu);
        state->done = true;
        state->ec = ec;
        state->endpoints = std::move(endpoints);
        if (state->executor) {
          asio::post(*state->executor, [state] {
            if (state->wake) state->wake->cancel();
          });
        }
      }).detach();
    } catch (const std::system_error& e) {
      throw DockerError::thread_failure(fmt::format("Cannot connect to the Docker Engine at {}: {}",
                                                    x.host_text, e.code().message()),
                                        e.code().value());
    }
    if (auto limit = x.next_limit()) {
      wake.expires_after(*limit);
    } else {
      wake.expires_at(asio::steady_timer::time_point::max());
    }
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (state->done) {
          if (state->ec) throw beast::system_error(state->ec);
          if (state->endpoints.empty()) throw beast::system_error(asio::error::host_not_found);
          co_return std::move(state->endpoints);
        }
      }
      x.check_cancelled();
      auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        std::lock_guard lock(state->mu);
        if (!state->done) x.fail(beast::error::timeout);
      }
    }
  }

  asio::awaitable<void> connect_tcp(beast::tcp_stream& stream,
                                    const std::vector<Tcp::endpoint>& endpoints,
                                    Exchange& x) const {
    x.phase = Phase::Connect;
    beast::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
      open_cloexec(stream.socket(), endpoint.protocol());
      x.check_cancelled();
      x.arm(stream);
      auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return;
      last = ec;
      if (ec == beast::error::timeout || x.cancel_requested) break;
      beast::error_code ignored;  // a failed attempt's socket is discarded either way
      stream.socket().close(ignored);
    }
    throw beast::system_error(last);
  }

  std::string host_header() const {
    const bool v6 = address_.host.find(':') != std::string::npos;
    return (v6 ? "[" + address_.host + "]" : address_.host) + ":" + address_.port;
  }

 private:
  const detail::EngineAddress& address_;
  asio::ssl::context* const tls_;  // set for TLS
};

}  // namespace

DockerClient::Impl::Impl(detail::EngineAddress address, const ClientOptions& options)
    : address_(std::move(address)),
      tls_(options.tls_verify && address_.kind == detail::EngineAddress::Kind::Tcp
               ? make_tls_context(options.cert_path)
               : nullptr),
      request_timeout_(options.request_timeout) {}

DockerClient::Impl::~Impl() = default;

Answer DockerClient::Impl::perform(const Request& request) const {
  Exchange x{request, address_.text};
  try {
    return Connector(address_, tls_.get()).perform_on(x);
  } catch (const beast::system_error& e) {
    // Also what fails outside the exchange itself, such as creating the
    // io_context when the process is out of descriptors.
    x.fail(e.code());
  }
}

}  // namespace qorin::engine
