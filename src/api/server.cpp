// The server: the accept loop on the serving thread (with the entry point's
// signal work between accepts), one thread per connection, and graceful
// shutdown.
//
// A connection thread that has served its connection parks for a while
// before it ends, and the accept loop hands the next connection to a parked
// thread when there is one. Starting a thread per connection cost more than
// the request itself: the clone, the signal-mask changes around it, and on
// its end the release of its used stack, which flushes the address space's
// mappings on every core.
//
// Connection threads read and write with Beast's synchronous calls over a
// socket whose every read and write has a deadline (SocketStream), so the
// code stays a plain sequential loop: read head, read body, dispatch,
// write, repeat while kept alive. A connection costs no event loop of its
// own: a request that is already in is one receive, its answer one send.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api_internal.h"
#include "api/socket_stream.h"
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

// Largest request head (request line and headers) accepted; a chunked
// body's trailer counts against it too. It is also the most the read buffer
// holds, so a chunk line or trailer never grows beyond it while it arrives.
constexpr uint32_t HEADER_LIMIT = 64 * 1024;
// Room for the connections waiting to be accepted while the server is at
// its limit of connections served at once (the kernel caps it further).
constexpr int LISTEN_BACKLOG = 4096;
// Connections accepted, at most, before the loop looks at its stop flag and
// the signals again: a stream of new connections that never lets the
// backlog empty must not hold off a SIGTERM. A round of 64 takes well under
// a millisecond; fewer would only add polls.
constexpr int ACCEPTS_PER_ROUND = 64;
// After an accept fails for want of descriptors or memory, the listening
// socket is left alone this long (signals are still acted on meanwhile), and
// the failure is logged at most once per interval, with the number of
// failures since the last line.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
constexpr std::chrono::seconds ACCEPT_FAILURE_LOG_INTERVAL{60};
// How many reads (of up to 16 KiB) are dropped, at most, after refusing a
// request whose body is not wanted, and the longest pause allowed meanwhile.
constexpr size_t DISCARD_READS = 64;
constexpr std::chrono::seconds DISCARD_TIME{1};
// How long a closing TLS connection waits for the client's close_notify.
constexpr std::chrono::seconds TLS_CLOSE_WAIT{1};
// Descriptors kept free of connections, at most (see descriptor_reserve).
constexpr size_t DESCRIPTOR_RESERVE = 256;
// What a 503 for a full body budget asks the client to wait, in seconds.
constexpr std::string_view BUDGET_RETRY_AFTER = "1";
// Connection threads kept parked for the next connection, at most, and how
// long each waits for one before it ends. Each holds the stack pages it has
// used, so an idle service keeps none of them for long.
constexpr size_t PARKED_THREADS = 64;
constexpr std::chrono::seconds PARK_TIME{1};

// An accepted connection: its descriptor and its peer's address.
struct Accepted {
  int fd;
  sockaddr_storage address;
  socklen_t length;
};

// Where a parked connection thread waits, and what it is woken with: the
// next connection, or none when it is to end. Shared between the thread and
// the one waking it, so that a thread that wakes and ends at once cannot
// take it away while the waker still calls the kernel. Waits and wakes on a
// futex of its own: a condition variable cost each hand-over a few more
// system calls. One waker at a time (whoever took it off the parked list).
class ParkedThread {
 public:
  void wake(std::optional<Accepted> next) {
    next_ = next;
    // Release: the thread that sees WOKEN sees `next_` as written above.
    state_.store(WOKEN, std::memory_order_release);
    (void)::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // Waits until woken or `timeout` has passed; true when woken.
  bool wait_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (state_.load(std::memory_order_acquire) != WOKEN) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec relative{static_cast<time_t>(seconds.count()),
                              static_cast<long>((left - seconds) / std::chrono::nanoseconds(1))};
      // Returns at once when already woken, on a wake, a signal or the time.
      (void)::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, WAITING, &relative, nullptr, 0);
    }
    return true;
  }
  // Waits until woken, then takes the connection into `next`; false when
  // woken without one.
  bool take(Accepted& next) {
    while (state_.load(std::memory_order_acquire) != WOKEN) {
      (void)::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, WAITING, nullptr, nullptr, 0);
    }
    state_.store(WAITING, std::memory_order_relaxed);  // only this thread parks it again
    if (!next_) return false;
    next = *next_;
    next_.reset();
    return true;
  }

 private:
  static constexpr uint32_t WAITING = 0, WOKEN = 1;
  std::atomic<uint32_t> state_{WAITING};
  // Written by the waker before WOKEN is stored, read by the thread after
  // it has seen WOKEN, so never by both at once.
  std::optional<Accepted> next_;
};

class Server {
 public:
  asio::io_context ioc{1};  // owns the listening socket; never run
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;  // null for plain HTTP
  Fd wake;                            // eventfd: stop asked, or a connection slot freed

  std::atomic<bool> stop_requested{false};
  std::atomic<size_t> connections{0};

  std::mutex mu;
  std::condition_variable cv;
  bool loop_ended = false;  // guarded by mu

  // Connection threads waiting for a connection, the latest parked last:
  // its stack and caches are the warmest.
  std::mutex park_mu;
  std::vector<std::shared_ptr<ParkedThread>> parked;  // guarded by park_mu
  bool parking_closed = false;                        // guarded by park_mu; set when the loop ends

  // The cap on connections served at once: the configured limit, or less
  // where the descriptor limit would not carry it. Set before the loop.
  size_t max_connections = 0;
  // The soft limit of open files it was derived from (0: none) and the
  // descriptors kept free of connections.
  size_t descriptor_limit = 0;
  size_t descriptor_reserve = 0;

  // Accept failures for want of resources (serving thread only): until
  // when the listening socket is left alone, when the last line was
  // logged, and how many failures came since.
  std::chrono::steady_clock::time_point accept_paused_until{};
  std::optional<std::chrono::steady_clock::time_point> accept_failure_logged;
  size_t accept_failures_unlogged = 0;

  // Gives `accepted` to a parked thread; false when none is waiting.
  bool hand_over(const Accepted& accepted) {
    std::shared_ptr<ParkedThread> thread;
    {
      std::lock_guard lock(park_mu);
      if (parked.empty()) return false;
      thread = std::move(parked.back());
      parked.pop_back();
    }
    thread->wake(accepted);
    return true;
  }
  // Called by a connection thread, whose place is `self`, once its
  // connection has ended: waits up to PARK_TIME for the next one. False
  // when the thread is to end instead.
  bool park(const std::shared_ptr<ParkedThread>& self, Accepted& next) {
    {
      std::lock_guard lock(park_mu);
      if (parking_closed || parked.size() >= PARKED_THREADS) return false;
      parked.push_back(self);
    }
    if (!self->wait_for(PARK_TIME)) {
      std::lock_guard lock(park_mu);
      const auto it = std::find(parked.begin(), parked.end(), self);
      if (it != parked.end()) {
        parked.erase(it);
        return false;
      }
      // The accept loop took this thread meanwhile: its wake is on the way.
    }
    return self->take(next);
  }
  // No thread parks any more once the loop has ended: a thread still serving
  // ends after its connection, and those parked are woken to end now. Their
  // ends are joined before the process exits (see ThreadEnds), so none is
  // caught halfway through tearing down its thread-local state.
  void close_parking() {
    std::vector<std::shared_ptr<ParkedThread>> idle;
    {
      std::lock_guard lock(park_mu);
      parking_closed = true;
      idle.swap(parked);
    }
    for (const auto& thread : idle) thread->wake(std::nullopt);
  }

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

Response bad_request(unsigned version) {
  Response res(http::status::bad_request, version < 10 ? 11 : version);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "Bad Request";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

using Parser = http::request_parser<http::string_body>;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unreserved or sub-delims (RFC 3986): what a host name and an IPvFuture
// address may hold besides percent-encoded octets.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A reg-name: unreserved, pct-encoded and sub-delims only (an IPv4 address
// is one too). Empty is allowed.
bool valid_reg_name(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
    } else if (!is_name_char(name[i])) {
      return false;
    }
  }
  return true;
}

// The inside of an IP literal: an IPv6 address, or "v" 1*HEXDIG "."
// 1*(unreserved / sub-delims / ":").
bool valid_ip_literal(std::string_view inside) {
  if (!inside.empty() && (inside.front() == 'v' || inside.front() == 'V')) {
    const size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inside.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!is_hex(inside[i])) return false;
    }
    for (size_t i = dot + 1; i < inside.size(); ++i) {
      if (!is_name_char(inside[i]) && inside[i] != ':') return false;
    }
    return true;
  }
  if (inside.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, inside.data(), inside.size());
  in6_addr address{};
  return ::inet_pton(AF_INET6, text, &address) == 1;
}

}  // namespace

bool valid_authority(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || !valid_ip_literal(host.substr(1, close - 1))) {
      return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // A reg-name holds no ":", so the first one starts the port.
    const size_t colon = host.find(':');
    if (!valid_reg_name(host.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  // Digits only, and a TCP port; an empty port is allowed.
  uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

namespace {

// The refusal of a complete head whose framing cannot be read safely (RFC
// 9112), so that no bytes of its body are ever taken as another request;
// nullopt for a sound head.
std::optional<http::status> framing_fault(const Parser& parser) {
  const Request& head = parser.get();
  const size_t hosts = head.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return http::status::bad_request;
  if (const auto host = head.find(http::field::host);
      host != head.end() && !valid_authority({host->value().data(), host->value().size()})) {
    return http::status::bad_request;
  }

  // The codings of every Transfer-Encoding line, in order, as one list.
  bool present = false, any = false, chunked_last = false, chunked_before = false, other = false;
  bool chunked_parameters = false;  // chunked defines none
  for (auto [it, end] = head.equal_range(http::field::transfer_encoding); it != end; ++it) {
    present = true;
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const size_t parameters = list.find(';');
      std::string_view coding = list.substr(0, std::min(comma, parameters));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (coding.empty()) continue;
      any = true;
      chunked_before = chunked_before || chunked_last;
      chunked_last = beast::iequals(coding, "chunked");
      other = other || !chunked_last;
      chunked_parameters = chunked_last && parameters < comma;
    }
  }
  if (!present) return std::nullopt;
  // Only a final "chunked" delimits the body; anything else leaves its end
  // unknown, and HTTP/1.0 has no transfer codings at all.
  if (!any || !chunked_last || chunked_before || chunked_parameters) {
    return http::status::bad_request;
  }
  if (other) return http::status::not_implemented;
  if (head.version() < 11 || !parser.chunked()) return http::status::bad_request;
  return std::nullopt;
}

// The answer to a head that the parser refused for its framing or size;
// nullopt for other failures.
std::optional<http::status> head_refusal(const error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return http::status::request_header_fields_too_large;
  }
  if (ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
      ec == http::error::multiple_content_length) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

// The size of the fields a chunked body's trailer added after the head's
// first `head_fields`, as written ("name: value" and a line end each).
size_t trailer_size(const Request& req, size_t head_fields) {
  size_t size = 0, index = 0;
  for (const auto& field : req) {
    if (index++ < head_fields) continue;
    size += field.name_string().size() + field.value().size() + 4;
  }
  return size;
}

// The share of the body budget that one request's body holds, given back
// when the request is over.
class BodyClaim {
 public:
  BodyClaim(BodyBudget& budget, uint64_t limit) : budget_(budget), limit_(limit) {}
  ~BodyClaim() { budget_.give_back(held_); }
  BodyClaim(const BodyClaim&) = delete;
  BodyClaim& operator=(const BodyClaim&) = delete;

  // Holds `total` bytes in all; false (holding what it held) when the
  // budget has no room for the rest.
  bool cover(uint64_t total) {
    if (total <= held_) return true;
    if (!budget_.take(total - held_, limit_)) return false;
    held_ = total;
    return true;
  }

 private:
  BodyBudget& budget_;
  const uint64_t limit_;
  uint64_t held_ = 0;
};

// A chunked body grows as it comes. Before each read its string gets room
// for the most one read can add, claimed from the budget first, so the
// string never reallocates to a size the budget does not cover.
bool room_for_next_read(std::string& body, uint64_t body_limit, BodyClaim& claim) {
  const size_t capacity = body.capacity();
  if (capacity >= body_limit || capacity - body.size() >= HEADER_LIMIT) return true;
  const uint64_t want =
      std::min<uint64_t>(body_limit, std::max<uint64_t>(2 * capacity, body.size() + HEADER_LIMIT));
  if (!claim.cover(want)) return false;
  body.reserve(want);
  return true;
}

// When a body that has brought `bytes` since `head_done` falls below the
// least rate: not before the grace time, and never for a rate of 0.
std::chrono::steady_clock::time_point too_slow_at(const ServerLimits& limits,
                                                  std::chrono::steady_clock::time_point head_done,
                                                  uint64_t bytes) {
  if (limits.min_body_rate == 0 || limits.body_rate_grace.count() <= 0) {
    return std::chrono::steady_clock::time_point::max();
  }
  const std::chrono::milliseconds earned(bytes * 1000 / limits.min_body_rate);
  return head_done + std::max(limits.body_rate_grace, earned);
}

// How reading a body ended: whole, or refused with a status, or dropped
// without an answer (status unknown: the peer went away or stalled).
struct BodyOutcome {
  bool complete = false;
  http::status refusal = http::status::unknown;
};

template <class Stream>
class Connection {
  // One answer in flight, from its head until it has been written.
  class InFlight {
   public:
    explicit InFlight(InFlightCount& answers) : answers_(answers), counted_(answers_.try_begin()) {}
    ~InFlight() {
      if (counted_) answers_.end();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    InFlightCount& answers_;
    const bool counted_;  // false once shutdown stopped counting answers
  };

 public:
  // `first_head_deadline`: when the first request head must be complete
  // (counted from connecting, so a TLS handshake uses up part of it).
  Connection(ApiCore& core, Stream& stream, std::string peer,
             std::chrono::steady_clock::time_point first_head_deadline)
      : first_head_deadline_(first_head_deadline),
        core_(core),
        stream_(stream),
        peer_(std::move(peer)) {}

  void serve() {
    const ServerLimits& limits = core_.limits;
    // Its size limit bounds what waits unparsed: a head, chunk line or trailer.
    beast::flat_buffer buffer(HEADER_LIMIT);
    for (bool first = true;; first = false) {
      // Whatever answered the previous request (an early answer on its head
      // included), nothing of this connection is in flight while it waits
      // for the next head: a shutdown must not wait for an idle connection.
      in_flight_.reset();
      // Before the parser that holds the body, so it is given back after it.
      BodyClaim claim(core_.body_budget, limits.body_budget);
      Parser parser;
      parser.header_limit(HEADER_LIMIT);
      parser.body_limit(limits.body_limit);

      // From connecting, or from the previous answer (keep-alive idle time
      // included), until the head is complete.
      if (first) {
        lowest().expires_at(first_head_deadline_);
      } else {
        lowest().expires_after(limits.head_timeout);
      }
      error_code ec;
      const size_t head_bytes = http::read_header(stream_, buffer, parser, ec);
      // Counted before the request is, so that no answer is left unsent when
      // shutdown sees the last request end.
      in_flight_.emplace(core_.answers);
      if (ec == http::error::body_limit) {
        return refuse(core_.dispatch_refusal(parser.get(), peer_, http::status::payload_too_large));
      }
      if (const auto status = head_refusal(ec)) {
        return refuse(core_.dispatch_refusal(parser.get(), peer_, *status));
      }
      if (ec) return refuse_unreadable(ec, parser.get().version());
      if (const auto status = framing_fault(parser)) {
        return refuse(core_.dispatch_refusal(parser.get(), peer_, *status));
      }
      const auto head_done = std::chrono::steady_clock::now();
      // A chunked body's trailer fields join these; they are counted apart.
      const size_t head_fields =
          parser.chunked() ? std::distance(parser.get().begin(), parser.get().end()) : 0;

      PendingRequest pending(core_, parser.get(), peer_);
      if (pending.early_answer()) {
        if (!answer_early(parser, buffer, std::move(*pending.early_answer()))) return;
        continue;
      }
      const BodyOutcome body = read_body(parser, buffer, claim, head_done);
      if (!body.complete) {
        if (body.refusal != http::status::unknown) {
          Response res = pending.refuse(parser.get().version(), body.refusal);
          if (body.refusal == http::status::service_unavailable) {
            res.set(http::field::retry_after, BUDGET_RETRY_AFTER);
          }
          refuse(std::move(res));
        }
        return;
      }
      if (parser.chunked() && head_bytes + trailer_size(parser.get(), head_fields) > HEADER_LIMIT) {
        return refuse(
            pending.refuse(parser.get().version(), http::status::request_header_fields_too_large));
      }

      Request req = parser.release();
      Response res = pending.complete(req);
      if (!send(req, std::move(res), req.keep_alive())) return;
    }
  }

 private:
  SocketStream& lowest() { return beast::get_lowest_layer(stream_); }

  // Writes the answer to `head`; false when the connection is to close.
  // Once shutdown has begun, a kept-alive connection would only collect
  // 503 answers: it closes after this one.
  bool send(const Request& head, Response res, bool keep) {
    keep = keep && !core_.shutdown_flag.is_set();
    res.keep_alive(keep);
    if (head.method() == http::verb::head) res.body().clear();
    return write(std::move(res)) && keep;
  }

  // Reads the body of a request that passed its head checks: first its
  // declared length from the budget, then `100 Continue` if asked, then the
  // bytes while they keep coming fast enough.
  BodyOutcome read_body(Parser& parser, beast::flat_buffer& buffer, BodyClaim& claim,
                        std::chrono::steady_clock::time_point head_done) {
    const ServerLimits& limits = core_.limits;
    if (parser.is_done()) return {true};
    if (const auto length = parser.content_length(); length && !claim.cover(*length)) {
      return {false, http::status::service_unavailable};
    }
    // An HTTP/1.0 client knows no interim answers: it would take one for
    // the answer to its request.
    auto expect = parser.get().find(http::field::expect);
    if (parser.get().version() >= 11 && expect != parser.get().end() &&
        beast::iequals(expect->value(), "100-continue")) {
      http::response<http::empty_body> cont(http::status::continue_, 11);
      lowest().expires_after(limits.write_timeout);
      error_code ec;
      http::write(stream_, cont, ec);
      if (ec) return {};
    }
    while (!parser.is_done()) {
      std::string& body = parser.get().body();
      if (parser.chunked() && !room_for_next_read(body, limits.body_limit, claim)) {
        return {false, http::status::service_unavailable};
      }
      lowest().expires_after(limits.body_stall_timeout);  // a stalled body is dropped
      bool too_slow = false;
      const error_code ec =
          read_some_until(parser, buffer, too_slow_at(limits, head_done, body.size()), too_slow);
      if (too_slow) return {false, http::status::request_timeout};
      if (!ec) continue;
      if (ec == http::error::body_limit) return {false, http::status::payload_too_large};
      if (ec == http::error::buffer_overflow) {
        return {false, http::status::request_header_fields_too_large};
      }
      if (is_broken_syntax(ec)) return {false, http::status::bad_request};
      return {};
    }
    return {true};
  }

  // One read of body bytes that ends at `slow_at` with `too_slow` set. The
  // stream's own deadline closes the socket when it passes; this one only
  // ends the read and leaves the socket open for the 408.
  error_code read_some_until(Parser& parser, beast::flat_buffer& buffer,
                             std::chrono::steady_clock::time_point slow_at, bool& too_slow) {
    error_code ec;
    lowest().cut_reads_at(slow_at);
    http::read_some(stream_, buffer, parser, ec);
    lowest().cut_reads_at(std::chrono::steady_clock::time_point::max());
    too_slow = ec == asio::error::operation_aborted;
    return ec;
  }

  // Answers a request refused on its head alone. Its body is not read: the
  // connection stays open only when the whole body is already here (or
  // there is none), else it closes after a lingering drop. True when the
  // connection may serve another request.
  bool answer_early(Parser& parser, beast::flat_buffer& buffer, Response res) {
    bool body_in = parser.is_done();
    if (const auto length = parser.content_length();
        !body_in && length && !parser.chunked() && buffer.size() >= *length) {
      buffer.consume(static_cast<size_t>(*length));
      body_in = true;
    }
    const Request& head = parser.get();
    if (body_in) return send(head, std::move(res), head.keep_alive());
    res.keep_alive(false);
    if (write(std::move(res))) discard_rest();
    return false;
  }

  // The deadline is renewed for every chunk written, so a large answer to a
  // slow but moving client completes, and a client that stops reading is
  // dropped.
  bool write(Response res) {
    http::response_serializer<http::string_body> serializer(res);
    while (!serializer.is_done()) {
      lowest().expires_after(core_.limits.write_timeout);
      error_code ec;
      http::write_some(stream_, serializer, ec);
      if (ec) return false;
    }
    return true;
  }

  // Before closing with unread request bytes pending: stop sending, then
  // read and drop what the client still sends for a short while, so the
  // kernel does not answer it with a reset that destroys the answer before
  // the client has read it.
  void discard_rest() {
    in_flight_.reset();  // the answer is out; what follows is not worth waiting for
    lowest().shutdown_send();
    char scratch[16384];
    for (size_t reads = 0; reads < DISCARD_READS; ++reads) {
      lowest().expires_after(DISCARD_TIME);
      error_code ec;
      lowest().read_some(asio::buffer(scratch), ec);
      if (ec) return;
    }
  }

  // A request that breaks the HTTP syntax, not a peer that went away.
  static bool is_broken_syntax(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  // A head that breaks the HTTP syntax gets 400 before the connection
  // closes; a peer that went away, timed out or broke TLS gets nothing.
  void refuse_unreadable(const error_code& ec, unsigned version) {
    if (is_broken_syntax(ec)) write(bad_request(version));
  }

  // A refusal that ends the connection (a body too large, unsound framing,
  // no room for the body...), already audited: the rest of the request is
  // not worth reading.
  void refuse(Response res) {
    res.keep_alive(false);
    if (write(std::move(res))) discard_rest();
  }

  const std::chrono::steady_clock::time_point first_head_deadline_;
  ApiCore& core_;
  Stream& stream_;
  const std::string peer_;
  std::optional<InFlight> in_flight_;  // while a request of this connection is being answered
};

void close_plain(SocketStream& socket) {
  socket.shutdown_send();
  socket.close();
}

// The peer's address as text, as the connection's answers and log lines
// name it; "-" when there is none.
std::string peer_text(const sockaddr_storage& address, socklen_t length) {
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return "-";
  tcp::endpoint endpoint;
  if (length > endpoint.capacity()) return "-";
  std::memcpy(endpoint.data(), &address, length);
  endpoint.resize(length);
  return endpoint.address().to_string();
}

// Serves the connection on `fd` (which it takes) on the calling thread until
// it ends; TLS when `tls` is given.
void serve_socket(ApiCore& core, ssl::context* tls, int fd, std::string peer) {
  const auto head_deadline = std::chrono::steady_clock::now() + core.limits.head_timeout;
  SocketStream plain{Fd(fd)};
  if (!tls) {
    Connection<SocketStream>(core, plain, std::move(peer), head_deadline).serve();
    close_plain(plain);
    return;
  }
  beast::ssl_stream<SocketStream> stream(std::move(plain), *tls);
  SocketStream& socket = beast::get_lowest_layer(stream);
  socket.expires_at(head_deadline);
  error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (!ec) {
    Connection<beast::ssl_stream<SocketStream>>(core, stream, std::move(peer), head_deadline)
        .serve();
    // Sends close_notify; the peer's answer is waited for only briefly,
    // as it changes nothing for a connection that is closing anyway.
    socket.expires_after(TLS_CLOSE_WAIT);
    stream.shutdown(ec);
  }
  close_plain(socket);
}

// What a new connection thread starts with.
struct ThreadStart {
  std::shared_ptr<ApiCore> core;
  std::shared_ptr<Server> server;
  std::shared_ptr<ParkedThread> self;  // its place while parked
  Accepted accepted;
};

// Serves the first connection, then each connection handed to it while
// parked; its end is joined (see ThreadEnds).
void* connection_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  ApiCore& core = *start->core;
  Server& server = *start->server;
  Accepted accepted = start->accepted;
  do {
    try {
      serve_socket(core, server.tls.get(), accepted.fd,
                   peer_text(accepted.address, accepted.length));
    } catch (const std::exception&) {
      logger::log_exception(log::Level::Error, "Connection failed");
    }
    if (server.connections.fetch_sub(1) == server.max_connections) server.wake_loop();
  } while (server.park(start->self, accepted));
  core.thread_ends.end_this_thread();
  return nullptr;
}

// The descriptors kept free of connections for everything else the service
// opens, out of a soft limit of open files of `soft_limit`: 256, or half the
// limit when that is lower. Besides a fixed 16 or so (standard streams, the
// listening socket, two eventfds, the locked PID file, app.log and
// audit.log twice over while they are reopened, the file watcher) that
// leaves about 240 for runs: a process run holds some 10 at its peak (its
// two output pipes and, during the spawn, their other ends, the run
// folder, a folder walk's two folders and a file, preservation's source and
// destination), a container run one or two connections to the engine.
// Some 24 runs can start at once even with every connection slot taken.
size_t descriptor_reserve(size_t soft_limit) {
  return std::min<size_t>(DESCRIPTOR_RESERVE, soft_limit / 2);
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
  server->parked.reserve(PARKED_THREADS);  // parking never allocates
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

void serve_plain_connection(ApiCore& core, int fd) { serve_socket(core, nullptr, fd, "-"); }

void ApiCore::start(const std::function<void()>& on_listening) {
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
  std::shared_ptr<Server> server = create_server(host, port, tls_enabled, cert, key);
  set_connection_cap(*server);
  // Only once bound: a start that fails never claims to listen.
  log::info("Listening on {}:{}, {}", host, port, summary);
  if (server->max_connections < limits.max_connections) log::warning("{}", cap_text(*server));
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
      server.close_parking();
      server.mark_ended();
    }
  } end_of_loop{*server};
  if (on_listening) on_listening();
  // A graceful_shutdown that found no server to stop has set the flag
  // before this point: stop at once.
  if (!shutdown_flag.is_set()) serve_loop(*server);
}

void ApiCore::set_connection_cap(Server& server) const {
  server.max_connections = limits.max_connections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const size_t soft = static_cast<size_t>(limit.rlim_cur);
  server.descriptor_limit = soft;
  server.descriptor_reserve = descriptor_reserve(soft);
  server.max_connections = std::min(limits.max_connections, soft - server.descriptor_reserve);
}

std::string ApiCore::cap_text(const Server& server) const {
  if (server.descriptor_limit == 0) {
    return fmt::format("Serving at most {} connections at once", server.max_connections);
  }
  return fmt::format(
      "Serving at most {} connections at once (of {} configured): the limit of open files is {}, "
      "and {} descriptors stay free for runs, log files and the container engine client; a limit "
      "of {} would serve them all",
      server.max_connections, limits.max_connections, server.descriptor_limit,
      server.descriptor_reserve, limits.max_connections + DESCRIPTOR_RESERVE);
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
    // connections wait in the backlog until a connection ends; so it is for
    // a short pause after an accept failed for want of descriptors, which
    // would otherwise fail again at once, as long as nothing is freed.
    const auto now = std::chrono::steady_clock::now();
    const bool paused = now < server.accept_paused_until;
    const bool accepting = !paused && server.connections < server.max_connections;
    const int listen_index = accepting ? static_cast<int>(n) : -1;
    if (accepting) fds[n++] = {listen_fd, POLLIN, 0};
    int timeout_ms = -1;
    if (paused) {
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(server.accept_paused_until - now).count());
    }

    if (::poll(fds, n, timeout_ms) < 0) {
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
  for (int round = 0; round < ACCEPTS_PER_ROUND && server.connections < server.max_connections;
       ++round) {
    // The peer's address comes with the connection; non-blocking, as its
    // reads and writes wait for readiness themselves, with their deadlines.
    Accepted accepted{};
    accepted.length = sizeof accepted.address;
    const int fd =
        ::accept4(server.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&accepted.address),
                  &accepted.length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    accepted.fd = fd;
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      if (errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM).
      note_accept_failure(server, errno);
      return;
    }
    ++server.connections;
    if (server.hand_over(accepted)) continue;
    auto start = std::make_unique<ThreadStart>(
        ThreadStart{shared_from_this(), _server_ref(), std::make_shared<ParkedThread>(), accepted});
    pthread_t thread;
    int rc = 0;
    {
      // The service's signals must reach the main thread's handlers.
      SignalsBlocked quiet;
      // Joinable: its end is joined (see ThreadEnds).
      rc = ::pthread_create(&thread, nullptr, connection_thread, start.get());
    }
    if (rc != 0) {
      log::error("Cannot start a connection thread: {}", failure_text(rc));
      ::close(fd);
      --server.connections;
      return;
    }
    (void)start.release();  // the thread's now
  }
}

void ApiCore::note_accept_failure(Server& server, int error) {
  const auto now = std::chrono::steady_clock::now();
  server.accept_paused_until = now + ACCEPT_PAUSE;
  ++server.accept_failures_unlogged;
  if (server.accept_failure_logged &&
      now - *server.accept_failure_logged < ACCEPT_FAILURE_LOG_INTERVAL) {
    return;
  }
  std::string since;
  if (server.accept_failure_logged && server.accept_failures_unlogged > 1) {
    since = fmt::format(
        " ({} failures in the last {} s)", server.accept_failures_unlogged,
        std::chrono::duration_cast<std::chrono::seconds>(now - *server.accept_failure_logged)
            .count());
  }
  log::error(
      "Cannot accept a connection: {}{}; new connections wait {} ms at a time, and this line "
      "repeats at most once a minute. {}",
      failure_text(error), since, ACCEPT_PAUSE.count(), cap_text(server));
  server.accept_failure_logged = now;
  server.accept_failures_unlogged = 0;
}

std::shared_ptr<Server> ApiCore::_server_ref() {
  std::lock_guard lock(server_mu_);
  return _server;
}

void ApiCore::graceful_shutdown(double timeout_seconds) {
  shutdown_flag.set();
  // From here no request is counted any more: each is either counted
  // already, and waited for, or refused (see _track_start). The count only
  // falls, so the wait ends as soon as the last request does, however many
  // new ones keep coming to be refused.
  _active_count.close();
  log::info("Graceful shutdown: waiting for active requests...");
  // Beyond a year the wait is as good as unbounded, and the clock
  // arithmetic stays far from overflowing; NaN and negatives mean no wait.
  const double wait = timeout_seconds > 0 ? std::min(timeout_seconds, 366.0 * 24 * 3600) : 0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(wait));
  if (!_active_count.wait_idle(std::chrono::duration<double>(wait))) {
    log::warning("Shutdown timeout ({}s) with {} requests still active", timeout_seconds,
                 active_count());
  } else {
    // The last answers may still be on their way to their clients. Every
    // request that was let in has its answer counted already (before the
    // request itself), so what is counted from now on are only refusals,
    // not waited for: the wait ends with the last real answer, within the
    // shutdown's own time.
    answers.close();
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const auto answer_wait =
        std::min<std::chrono::steady_clock::duration>(limits.answer_wait, left);
    if (!answers.wait_idle(answer_wait)) {
      log::warning("Shutdown timeout ({}s) with {} requests still active", timeout_seconds,
                   answers.count());
    }
  }
  if (std::shared_ptr<Server> server = _server_ref()) {
    server->request_stop();
    server->wait_until_ended();
  }
}

}  // namespace qorin::api::detail
