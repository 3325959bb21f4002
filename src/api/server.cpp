// The server: the accept loop on the serving thread (with the entry point's
// signal work between accepts), one thread per connection, and graceful
// shutdown.
//
// Connection threads read and write through a per-connection io_context
// running one operation at a time, so every read and write has a deadline
// (Beast's tcp_stream timeouts) while the code stays a plain sequential
// loop: read head, read body, dispatch, write, repeat while kept alive.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "api/api_internal.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/signal_mask.h"
#include "common/text.h"
#include "config/config.h"
#include "logger/logger.h"

namespace qorin::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Largest request head (request line and headers) accepted.
constexpr uint32_t HEADER_LIMIT = 64 * 1024;
// Room for the connections waiting to be accepted while the server is at
// its limit of connections served at once (the kernel caps it further).
constexpr int LISTEN_BACKLOG = 4096;
// How many reads (of up to 16 KiB) are dropped, at most, after refusing a
// request whose body is not wanted, and the longest pause allowed meanwhile.
constexpr size_t DISCARD_READS = 64;
constexpr std::chrono::seconds DISCARD_TIME{1};
// How long a closing TLS connection waits for the client's close_notify.
constexpr std::chrono::seconds TLS_CLOSE_WAIT{1};

class Server {
 public:
  asio::io_context ioc{1};  // owns the listening socket; never run
  tcp::acceptor acceptor{ioc};
  tcp protocol = tcp::v4();
  std::unique_ptr<ssl::context> tls;  // null for plain HTTP
  Fd wake;                            // eventfd: stop asked, or a connection slot freed

  std::atomic<bool> stop_requested{false};
  std::atomic<size_t> connections{0};

  std::mutex mu;
  std::condition_variable cv;
  bool loop_ended = false;  // guarded by mu

  void wake_loop() {
    const uint64_t one = 1;
    // A full counter already wakes the loop; nothing else can fail here.
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }
  void request_stop() {
    stop_requested = true;
    wake_loop();
  }
  void wait_until_ended() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return loop_ended; });
  }
  void mark_ended() {
    {
      std::lock_guard lock(mu);
      loop_ended = true;
    }
    cv.notify_all();
  }
};

namespace {

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return failure_text(ec.value());
  return ec.message();
}

// Empties a readable descriptor without blocking.
void drain(int fd) {
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (retry_eintr([&] { return ::poll(&p, 1, 0); }) <= 0 || !(p.revents & POLLIN)) return;
    if (retry_eintr([&] { return ::read(fd, buf, sizeof buf); }) <= 0) return;
  }
}

// Runs one asynchronous operation to its end on the connection's own
// io_context, so the connection code reads as sequential calls.
template <class Start>
error_code run_one(asio::io_context& ioc, Start start) {
  error_code result = asio::error::operation_aborted;
  start([&result](error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

Response bad_request(unsigned version) {
  Response res(http::status::bad_request, version < 10 ? 11 : version);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "Bad Request";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

template <class Stream>
class Connection {
 public:
  // `first_head_deadline`: when the first request head must be complete
  // (counted from connecting, so a TLS handshake uses up part of it).
  Connection(ApiCore& core, asio::io_context& ioc, Stream& stream, std::string peer,
             std::chrono::steady_clock::time_point first_head_deadline)
      : first_head_deadline_(first_head_deadline),
        core_(core),
        ioc_(ioc),
        stream_(stream),
        peer_(std::move(peer)) {}

  void serve() {
    const ServerLimits& limits = core_.limits;
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(HEADER_LIMIT);
      parser.body_limit(limits.body_limit);

      // From connecting, or from the previous answer (keep-alive idle time
      // included), until the head is complete.
      if (first) {
        lowest().expires_at(first_head_deadline_);
      } else {
        lowest().expires_after(limits.head_timeout);
      }
      error_code ec = run_one(ioc_, [&](auto handler) {
        http::async_read_header(stream_, buffer, parser, std::move(handler));
      });
      if (ec == http::error::body_limit) return refuse_too_large(parser.get());
      if (ec) return refuse_unreadable(ec, parser.get().version());

      if (!parser.is_done()) {
        auto expect = parser.get().find(http::field::expect);
        if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
          http::response<http::empty_body> cont(http::status::continue_, 11);
          lowest().expires_after(limits.write_timeout);
          if (run_one(ioc_, [&](auto h) { http::async_write(stream_, cont, std::move(h)); })) {
            return;
          }
        }
      }
      while (!parser.is_done()) {
        lowest().expires_after(limits.body_stall_timeout);
        ec = run_one(ioc_, [&](auto handler) {
          http::async_read_some(stream_, buffer, parser, std::move(handler));
        });
        if (ec == http::error::body_limit) return refuse_too_large(parser.get());
        if (ec) return refuse_unreadable(ec, parser.get().version());
      }
      lowest().expires_never();

      Request req = parser.release();
      Response res = core_.dispatch(req, peer_);
      // Once shutdown has begun, a kept-alive connection would only collect
      // 503 answers: close it after this one.
      const bool keep = req.keep_alive() && !core_.shutdown_flag.is_set();
      res.keep_alive(keep);
      if (req.method() == http::verb::head) res.body().clear();
      if (!write(std::move(res)) || !keep) return;
    }
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // The deadline is renewed for every chunk written, so a large answer to a
  // slow but moving client completes, and a client that stops reading is
  // dropped.
  bool write(Response res) {
    http::response_serializer<http::string_body> serializer(res);
    while (!serializer.is_done()) {
      lowest().expires_after(core_.limits.write_timeout);
      const error_code ec = run_one(ioc_, [&](auto handler) {
        http::async_write_some(stream_, serializer, std::move(handler));
      });
      if (ec) return false;
    }
    return true;
  }

  // Before closing with unread request bytes pending: stop sending, then
  // read and drop what the client still sends for a short while, so the
  // kernel does not answer it with a reset that destroys the answer before
  // the client has read it.
  void discard_rest() {
    error_code ignored;  // the peer may be gone; the answer has been sent
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    char scratch[16384];
    for (size_t reads = 0; reads < DISCARD_READS; ++reads) {
      lowest().expires_after(DISCARD_TIME);
      const error_code ec = run_one(ioc_, [&](auto handler) {
        lowest().async_read_some(asio::buffer(scratch), std::move(handler));
      });
      if (ec) return;
    }
  }

  // A request that breaks the HTTP syntax gets 400 before the connection
  // closes; a peer that went away, timed out or broke TLS gets nothing.
  void refuse_unreadable(const error_code& ec, unsigned version) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
    write(bad_request(version));
  }

  // A body over the limit: answered 413 (through the hooks, so it is
  // audited) and the connection closed, since the rest of the body is not
  // worth reading.
  void refuse_too_large(const Request& head) {
    Response res = core_.dispatch_refusal(head, peer_, http::status::payload_too_large);
    res.keep_alive(false);
    if (write(std::move(res))) discard_rest();
  }

  const std::chrono::steady_clock::time_point first_head_deadline_;
  ApiCore& core_;
  asio::io_context& ioc_;
  Stream& stream_;
  const std::string peer_;
};

void close_plain(beast::tcp_stream& stream) {
  error_code ignored;  // the peer may be gone already; nothing left to tell it
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

void serve_socket(ApiCore& core, Server& server, int fd) {
  const auto head_deadline = std::chrono::steady_clock::now() + core.limits.head_timeout;
  asio::io_context ioc{1};
  beast::tcp_stream plain(ioc);
  error_code ec;
  plain.socket().assign(server.protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::string peer = "-";
  const tcp::endpoint remote = plain.socket().remote_endpoint(ec);
  if (!ec) peer = remote.address().to_string();

  if (!server.tls) {
    Connection<beast::tcp_stream>(core, ioc, plain, peer, head_deadline).serve();
    close_plain(plain);
    return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(plain), *server.tls);
  beast::get_lowest_layer(stream).expires_at(head_deadline);
  ec = run_one(ioc, [&](auto handler) {
    stream.async_handshake(ssl::stream_base::server, std::move(handler));
  });
  if (!ec) {
    Connection<beast::ssl_stream<beast::tcp_stream>>(core, ioc, stream, peer, head_deadline)
        .serve();
    // Sends close_notify; the peer's answer is waited for only briefly,
    // as it changes nothing for a connection that is closing anyway.
    beast::get_lowest_layer(stream).expires_after(TLS_CLOSE_WAIT);
    run_one(ioc, [&](auto handler) { stream.async_shutdown(std::move(handler)); });
  }
  close_plain(beast::get_lowest_layer(stream));
}

void connection_thread(std::shared_ptr<ApiCore> core, std::shared_ptr<Server> server, int fd) {
  try {
    serve_socket(*core, *server, fd);
  } catch (const std::exception&) {
    logger::log_exception(log::Level::Error, "Connection failed");
  }
  if (server->connections.fetch_sub(1) == core->limits.max_connections) server->wake_loop();
}

// Binds and listens; TLS context from the certificate and key files.
std::shared_ptr<Server> create_server(const std::string& host, int64_t port, bool tls_enabled,
                                      const std::string& cert, const std::string& key) {
  // The resolver would wrap a larger number silently (65536 becomes port 0,
  // any free port), so the service would listen elsewhere than it says.
  if (port < 1 || port > 65535) {
    throw std::runtime_error("Port " + std::to_string(port) + " is outside the range 1 to 65535");
  }
  auto server = std::make_shared<Server>();
  server->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->wake.valid()) throw std::runtime_error(failure_text(errno));

  if (tls_enabled) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    ctx->use_certificate_chain_file(cert, ec);
    if (ec) {
      throw std::runtime_error("Cannot load TLS certificate " + quoted(cert) + ": " +
                               error_text(ec));
    }
    ctx->use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
      throw std::runtime_error("Cannot load TLS key " + quoted(key) + ": " + error_text(ec));
    }
    server->tls = std::move(ctx);
  }

  error_code ec;
  tcp::resolver resolver(server->ioc);
  const auto results = resolver.resolve(
      host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) throw std::runtime_error(error_text(ec));
  if (results.empty()) throw std::runtime_error("No address for " + host);
  const tcp::endpoint endpoint = results.begin()->endpoint();
  server->protocol = endpoint.protocol();

  tcp::acceptor& acceptor = server->acceptor;
  if (acceptor.open(endpoint.protocol(), ec) ||
      acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
      acceptor.bind(endpoint, ec) || acceptor.listen(LISTEN_BACKLOG, ec) ||
      acceptor.non_blocking(true, ec)) {
    throw std::runtime_error(error_text(ec));
  }
  return server;
}

}  // namespace

void ApiCore::start() {
  if (shutdown_flag.is_set()) return;  // shut down before it began

  const config::Config& cfg = config::config();
  std::string host = cfg.get_text("ListenAddress");
  if (host.empty()) host = "0.0.0.0";
  int64_t port = cfg.get_int("ListenPort").value_or(0);
  if (port == 0) port = 80;
  const bool tls_enabled = cfg.get_bool("SslEnabled");
  std::string cert, key, summary = "SSL disabled";
  if (tls_enabled) {
    cert = cfg.get_text("SslCert");
    key = cfg.get_text("SslKey");
    summary = tls_summary(cert);
  }
  log::info("Listening on {}:{}, {}", host, port, summary);

  std::shared_ptr<Server> server = create_server(host, port, tls_enabled, cert, key);
  {
    std::lock_guard lock(server_mu_);
    _server = server;
  }
  // Whatever ends the loop, the listening socket closes and a waiting
  // graceful_shutdown is released.
  struct EndOfLoop {
    Server& server;
    ~EndOfLoop() {
      error_code ignored;  // closing a listening socket cannot fail in a way that matters
      server.acceptor.close(ignored);
      server.mark_ended();
    }
  } end_of_loop{*server};
  // A graceful_shutdown that found no server to stop has set the flag
  // before this point: stop at once.
  if (!shutdown_flag.is_set()) serve_loop(*server);
}

void ApiCore::serve_loop(Server& server) {
  auto run_signal_work = [this] {
    if (!signal_work) return;
    try {
      signal_work();
    } catch (const std::exception&) {
      logger::log_exception(log::Level::Error, "Signal handling failed");
    }
  };
  run_signal_work();  // a signal noted before the loop began

  const int listen_fd = server.acceptor.native_handle();
  while (!server.stop_requested) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {server.wake.get(), POLLIN, 0};
    const int signal_index = signal_fd >= 0 ? static_cast<int>(n) : -1;
    if (signal_fd >= 0) fds[n++] = {signal_fd, POLLIN, 0};
    // At the connection limit the listening socket is left alone, so later
    // connections wait in the backlog until a connection ends.
    const bool accepting = server.connections < limits.max_connections;
    const int listen_index = accepting ? static_cast<int>(n) : -1;
    if (accepting) fds[n++] = {listen_fd, POLLIN, 0};

    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(failure_text(errno));
    }
    if (fds[0].revents) drain(server.wake.get());
    if (server.stop_requested) break;
    if (signal_index >= 0 && fds[signal_index].revents) {
      drain(signal_fd);
      run_signal_work();
      if (server.stop_requested) break;
    }
    if (listen_index >= 0 && fds[listen_index].revents) accept_ready(server);
  }
}

void ApiCore::accept_ready(Server& server) {
  while (server.connections < limits.max_connections) {
    const int fd = ::accept4(server.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      if (errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory: log, pause briefly instead of spinning.
      log::error("Cannot accept a connection: {}", failure_text(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    ++server.connections;
    try {
      // The service's signals must reach the main thread's handlers.
      SignalsBlocked quiet;
      std::thread(connection_thread, shared_from_this(), _server_ref(), fd).detach();
    } catch (const std::system_error& e) {
      log::error("Cannot start a connection thread: {}", e.what());
      ::close(fd);
      --server.connections;
      return;
    }
  }
}

std::shared_ptr<Server> ApiCore::_server_ref() {
  std::lock_guard lock(server_mu_);
  return _server;
}

void ApiCore::graceful_shutdown(double timeout_seconds) {
  {
    // Under the count lock: a request either is counted before the wait
    // below looks at _all_done, or sees the flag and is refused.
    std::lock_guard lock(_count_lock);
    shutdown_flag.set();
  }
  log::info("Graceful shutdown: waiting for active requests...");
  // Beyond a year the wait is as good as unbounded, and the clock
  // arithmetic stays far from overflowing; NaN and negatives mean no wait.
  const double wait = timeout_seconds > 0 ? std::min(timeout_seconds, 366.0 * 24 * 3600) : 0;
  if (!_all_done.wait_for(std::chrono::duration<double>(wait))) {
    const int still_active = active_count();
    log::warning("Shutdown timeout ({}s) with {} requests still active", timeout_seconds,
                 still_active);
  }
  if (std::shared_ptr<Server> server = _server_ref()) {
    server->request_stop();
    server->wait_until_ended();
  }
}

}  // namespace qorin::api::detail
