// The Docker Engine client: one HTTP/1.1 exchange per call on a connection of
// its own, driven by a private io_context on the calling thread. Running the
// exchange asynchronously is what lets a call have a deadline, an idle limit
// and a cancellation from another thread while the caller simply blocks.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <pwd.h>

#include "common/json.h"
#include "common/text.h"
#include "engine/engine_text.h"
#include "engine/engine.h"

namespace qorin::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using LocalProtocol = asio::local::stream_protocol;
using Tcp = asio::ip::tcp;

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

constexpr std::string_view API = "/v1.41";
constexpr std::string_view USER_AGENT = "qorin";
constexpr std::string_view CANCELLED = "Docker Engine call cancelled";

std::string seconds_text(Clock::duration d) {
  return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}

// What a call asks of one exchange.
struct Request {
  http::verb method = http::verb::get;
  std::string target;
  std::string json_body;  // sent as application/json when not empty
  // Whole-call deadline; none means no deadline.
  std::optional<Clock::duration> deadline;
  // Longest silence of the engine at any step; none means no such limit.
  std::optional<Clock::duration> idle;
  // Bound on connecting and sending; none means the deadline alone.
  std::optional<Clock::duration> setup;
  // When set and the answer is 2xx, the body is handed over line by line as
  // it arrives instead of being kept.
  std::function<void(std::string_view)> on_line;
  Cancellation* cancel = nullptr;
};

struct Answer {
  unsigned status = 0;
  std::string reason;
  std::string body;
};

enum class Phase { Connect, Handshake, Send, Receive };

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
  std::function<void()> closer;  // closes the connection while it exists
  Answer answer;
  std::string pending;  // streamed body text not yet cut into lines

  // Sets the stream's timer for the next operation.
  template <class Lowest>
  void arm(Lowest& lowest) {
    std::optional<Clock::duration> limit;
    auto tighten = [&limit](Clock::duration d) {
      limit = limit ? std::min(*limit, d) : d;
    };
    if (request.deadline) tighten(std::max(Clock::duration::zero(),
                                           start + *request.deadline - Clock::now()));
    if (request.idle) tighten(*request.idle);
    if (request.setup && (phase == Phase::Connect || phase == Phase::Handshake ||
                          phase == Phase::Send)) {
      tighten(*request.setup);
    }
    if (limit) {
      armed = request.deadline && Clock::now() + *limit >= start + *request.deadline
                  ? *request.deadline
                  : *limit;
      lowest.expires_after(*limit);
    } else {
      lowest.expires_never();
    }
  }

  template <class Lowest>
  void install_closer(Lowest& lowest) {
    if (cancel_requested) throw DockerError(std::string(CANCELLED));
    closer = [&lowest] {
      beast::error_code ignored;  // closing is all we want; a failure changes nothing
      lowest.socket().close(ignored);
    };
  }

  void feed_lines(std::string& body, bool last) {
    pending += body;
    body.clear();
    size_t begin = 0;
    for (size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      request.on_line(std::string_view(pending).substr(begin, nl - begin));
    }
    pending.erase(0, begin);
    if (last && !pending.empty()) {
      request.on_line(pending);
      pending.clear();
    }
  }

  [[noreturn]] void fail(const beast::error_code& ec) const {
    if (cancel_requested) throw DockerError(std::string(CANCELLED));
    if (ec == beast::error::timeout) {
      throw DockerError(fmt::format("Timed out after {} waiting for the Docker Engine at {}",
                                    seconds_text(armed), host_text));
    }
    switch (phase) {
      case Phase::Connect:
        throw DockerError(fmt::format("Cannot connect to the Docker Engine at {}: {}", host_text,
                                      ec.message()));
      case Phase::Handshake:
        throw DockerError(fmt::format("TLS handshake with the Docker Engine at {} failed: {}",
                                      host_text, ec.message()));
      default:
        throw DockerError(fmt::format("Connection to the Docker Engine at {} failed: {}",
                                      host_text, ec.message()));
    }
  }
};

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
  auto req = make_http_request(x.request, host_header);
  x.phase = Phase::Send;
  x.arm(lowest);
  co_await http::async_write(stream, req, asio::use_awaitable);

  x.phase = Phase::Receive;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);  // log answers are as large as the container's output
  x.arm(lowest);
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  const bool streaming = x.request.on_line && parser.get().result_int() / 100 == 2;
  while (!parser.is_done()) {
    x.arm(lowest);
    co_await http::async_read_some(stream, buffer, parser, asio::use_awaitable);
    if (streaming) x.feed_lines(parser.get().body(), false);
  }
  if (streaming) x.feed_lines(parser.get().body(), true);
  x.answer.status = parser.get().result_int();
  x.answer.reason = std::string(parser.get().reason());
  x.answer.body = std::move(parser.get().body());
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

}  // namespace

class DockerClient::Impl {
 public:
  Impl(detail::EngineAddress address, std::unique_ptr<asio::ssl::context> tls,
       std::chrono::milliseconds request_timeout)
      : address_(std::move(address)), tls_(std::move(tls)), request_timeout_(request_timeout) {}

  const std::string& host() const { return address_.text; }
  Clock::duration request_timeout() const { return request_timeout_; }

  // Runs one exchange; throws DockerError for every failure to get an answer.
  Answer perform(const Request& request) const {
    Exchange x{request, address_.text};
    try {
      return perform_on(x);
    } catch (const beast::system_error& e) {
      // Also what fails outside the exchange itself, such as creating the
      // io_context when the process is out of descriptors.
      x.fail(e.code());
    }
  }

 private:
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
      co_await connect_unix(stream, x);
      co_await run_exchange(stream, stream, x, "localhost");
    } else if (!tls_) {
      beast::tcp_stream stream(executor);
      co_await connect_tcp(stream, x);
      co_await run_exchange(stream, stream, x, host_header());
    } else {
      beast::ssl_stream<beast::tcp_stream> stream(executor, *tls_);
      auto& lowest = beast::get_lowest_layer(stream);
      co_await connect_tcp(lowest, x);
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

  asio::awaitable<void> connect_unix(beast::basic_stream<LocalProtocol>& stream, Exchange& x) const {
    open_cloexec(stream.socket(), LocalProtocol());
    x.install_closer(stream);
    x.arm(stream);
    co_await stream.async_connect(LocalProtocol::endpoint(address_.path), asio::use_awaitable);
  }

  asio::awaitable<void> connect_tcp(beast::tcp_stream& stream, Exchange& x) const {
    Tcp::resolver resolver(co_await asio::this_coro::executor);
    auto endpoints = co_await resolver.async_resolve(address_.host, address_.port,
                                                     asio::use_awaitable);
    beast::error_code last = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      open_cloexec(stream.socket(), entry.endpoint().protocol());
      x.install_closer(stream);
      x.arm(stream);
      auto [ec] = co_await stream.async_connect(
          entry.endpoint(), asio::as_tuple(asio::use_awaitable));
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

  const detail::EngineAddress address_;
  const std::unique_ptr<asio::ssl::context> tls_;  // set for TLS; SSL_CTX is safe to share
  const std::chrono::milliseconds request_timeout_;
};

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found) return pw.pw_dir;
  return "/";
}

// Checks that a TLS file can be read, so the message names the file and the
// system's reason rather than an SSL library code.
std::string tls_file(const std::string& dir, std::string_view name) {
  std::string path = path_join(dir, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw DockerError("Cannot load Docker TLS files: " + failure_text(errno, path));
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
      throw DockerError(fmt::format("Cannot load Docker TLS {} {}: {}", what, quoted(path),
                                    ec.message()));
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

std::string engine_message(const Answer& a) {
  ParseResult parsed = parse_json(a.body);
  if (parsed.ok()) {
    if (const Mapping* m = parsed.value.map_if()) {
      if (const Value* message = m->find("message"); message && message->is_text()) {
        return message->as_text();
      }
    }
  }
  return fmt::format("Docker Engine answered {} {}", a.status, a.reason);
}

[[noreturn]] void throw_answer(const Answer& a) { throw DockerError(engine_message(a), a.status); }

void expect_success(const Answer& a) {
  if (a.status < 200 || a.status >= 400) throw_answer(a);
}

Value json_answer(const Answer& a, const std::string& host) {
  ParseResult parsed = parse_json(a.body);
  if (!parsed.ok()) {
    throw DockerError(fmt::format("Invalid JSON from the Docker Engine at {}: {}", host,
                                  parsed.error));
  }
  return std::move(parsed.value);
}

std::string container_path(std::string_view id, std::string_view tail = "") {
  return fmt::format("{}/containers/{}{}", API, detail::url_encode(id), tail);
}

Value create_body(const ContainerSpec& spec) {
  Mapping body;
  body.set("Image", spec.image);
  if (spec.cmd) {
    List cmd(spec.cmd->begin(), spec.cmd->end());
    body.set("Cmd", std::move(cmd));
  }
  body.set("Env", List(spec.env.begin(), spec.env.end()));
  body.set("Tty", false);  // so the logs come framed, stdout and stderr apart
  List mounts;
  for (const Mount& m : spec.mounts) {
    mounts.push_back(Mapping{{"Type", "bind"},
                             {"Source", m.source},
                             {"Target", m.target},
                             {"ReadOnly", m.read_only}});
  }
  body.set("HostConfig", Mapping{{"Mounts", std::move(mounts)}, {"AutoRemove", false}});
  return body;
}

}  // namespace

DockerClient::DockerClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DockerClient::~DockerClient() = default;

std::shared_ptr<DockerClient> DockerClient::from_env() {
  ClientOptions options;
  options.host = env_text("DOCKER_HOST");
  options.tls_verify = !env_text("DOCKER_TLS_VERIFY").empty();
  options.cert_path = env_text("DOCKER_CERT_PATH");
  if (options.cert_path.empty()) options.cert_path = path_join(home_dir(), ".docker");
  return create(options);
}

std::shared_ptr<DockerClient> DockerClient::create(const ClientOptions& options) {
  detail::EngineAddress address = detail::parse_engine_address(options.host, options.tls_verify);
  std::unique_ptr<asio::ssl::context> tls;
  if (options.tls_verify && address.kind == detail::EngineAddress::Kind::Tcp) {
    tls = make_tls_context(options.cert_path);
  }
  auto impl = std::make_unique<Impl>(std::move(address), std::move(tls), options.request_timeout);
  return std::shared_ptr<DockerClient>(new DockerClient(std::move(impl)));
}

const std::string& DockerClient::host() const { return impl_->host(); }

void DockerClient::ping() const {
  Request r;
  r.target = "/_ping";
  r.deadline = impl_->request_timeout();
  expect_success(impl_->perform(r));
}

Value DockerClient::image_inspect(std::string_view reference) const {
  Request r;
  r.target = fmt::format("{}/images/{}/json", API, detail::url_encode(reference, "/:@"));
  r.deadline = impl_->request_timeout();
  Answer a = impl_->perform(r);
  if (a.status == 404) throw ImageNotFoundError(engine_message(a), 404);
  expect_success(a);
  return json_answer(a, host());
}

void DockerClient::image_pull(std::string_view reference, const CallLimits& limits) const {
  auto [repository, tag] = detail::split_image_reference(reference);
  Request r;
  r.method = http::verb::post;
  r.target = fmt::format("{}/images/create?fromImage={}&tag={}", API,
                         detail::url_encode(repository), detail::url_encode(tag));
  if (limits.timeout) r.deadline = *limits.timeout;
  r.idle = impl_->request_timeout();
  r.cancel = limits.cancel.get();
  // The engine answers 200 as soon as the pull starts; a failure after that
  // arrives as an {"error": ...} line, so every line is read to the end.
  std::optional<std::string> stream_error;
  r.on_line = [&stream_error](std::string_view line) {
    if (stream_error || line.find("\"error\"") == std::string_view::npos) return;
    ParseResult parsed = parse_json(line);
    if (!parsed.ok()) return;
    if (const Mapping* m = parsed.value.map_if()) {
      if (const Value* error = m->find("error"); error && !error->is_null()) {
        stream_error = text_form(*error);
      }
    }
  };
  Answer a = impl_->perform(r);
  expect_success(a);
  if (stream_error) throw DockerError(*stream_error, static_cast<int>(a.status));
}

std::string DockerClient::container_create(const ContainerSpec& spec) const {
  Request r;
  r.method = http::verb::post;
  r.target = fmt::format("{}/containers/create", API);
  r.json_body = to_json(create_body(spec));
  r.deadline = impl_->request_timeout();
  Answer a = impl_->perform(r);
  if (a.status == 404) throw ImageNotFoundError(engine_message(a), 404);
  expect_success(a);
  Value created = json_answer(a, host());
  const Mapping* m = created.map_if();
  const Value* id = m ? m->find("Id") : nullptr;
  if (!id || !id->is_text() || id->as_text().empty()) {
    throw DockerError("Docker Engine created a container without an ID");
  }
  return id->as_text();
}

void DockerClient::container_start(std::string_view id) const {
  Request r;
  r.method = http::verb::post;
  r.target = container_path(id, "/start");
  r.deadline = impl_->request_timeout();
  expect_success(impl_->perform(r));  // 304: already running, which is what was asked
}

Value DockerClient::container_inspect(std::string_view id) const {
  Request r;
  r.target = container_path(id, "/json");
  r.deadline = impl_->request_timeout();
  Answer a = impl_->perform(r);
  expect_success(a);
  return json_answer(a, host());
}

ContainerHandle DockerClient::container_run(const ContainerSpec& spec) const {
  ContainerHandle handle;
  handle.id = container_create(spec);
  try {
    container_start(handle.id);
    handle.attrs = container_inspect(handle.id);
  } catch (const DockerError&) {
    try {
      container_remove(handle.id);
    } catch (const DockerError&) {
      // The start's own failure is the one worth reporting.
    }
    throw;
  }
  return handle;
}

Value DockerClient::container_wait(std::string_view id, const CallLimits& limits) const {
  Request r;
  r.method = http::verb::post;
  r.target = container_path(id, "/wait");
  if (limits.timeout) r.deadline = *limits.timeout;
  r.setup = impl_->request_timeout();
  r.cancel = limits.cancel.get();
  Answer a = impl_->perform(r);
  expect_success(a);
  return json_answer(a, host());
}

std::string DockerClient::container_logs(std::string_view id, LogStream stream) const {
  Request r;
  r.target = container_path(
      id, stream == LogStream::Stdout ? "/logs?stdout=1&stderr=0" : "/logs?stdout=0&stderr=1");
  r.deadline = impl_->request_timeout();
  Answer a = impl_->perform(r);
  expect_success(a);
  return detail::demux_log_frames(a.body, stream);
}

void DockerClient::container_kill(std::string_view id) const {
  Request r;
  r.method = http::verb::post;
  r.target = container_path(id, "/kill");
  r.deadline = impl_->request_timeout();
  expect_success(impl_->perform(r));
}

void DockerClient::container_remove(std::string_view id) const {
  Request r;
  r.method = http::verb::delete_;
  r.target = container_path(id, "?force=1");
  r.deadline = impl_->request_timeout();
  expect_success(impl_->perform(r));
}

}  // namespace qorin::engine
