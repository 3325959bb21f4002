// The connection loop: one accepted connection served on the calling thread
// until it ends, request after request, under the server's limits.
//
// Connection threads read and write with Beast's synchronous calls over a
// socket whose every read and write has a deadline (SocketStream), so the
// code stays a plain sequential loop: read head, read body, dispatch,
// write, repeat while kept alive. A connection costs no event loop of its
// own: a request that is already in is one receive, its answer one send.
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "api/api_internal.h"
#include "api/request_head.h"
#include "api/socket_stream.h"

namespace qorin::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// How many reads (of up to 16 KiB) are dropped, at most, after refusing a
// request whose body is not wanted, and the longest pause allowed meanwhile.
constexpr size_t DISCARD_READS = 64;
constexpr std::chrono::seconds DISCARD_TIME{1};
// How long a closing TLS connection waits for the client's close_notify.
constexpr std::chrono::seconds TLS_CLOSE_WAIT{1};

// The answer to a head that could not be read, in HTTP/1.1 whatever
// version its request line named (a server may answer in its own, RFC 9112
// section 2.3): the fault may lie in that line, before or in its version.
Response bad_request() {
  Response res(http::status::bad_request, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "Bad Request";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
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
      const size_t head_bytes = read_request_head(stream_, buffer, parser, ec);
      // Counted before the request is, so that no answer is left unsent when
      // shutdown sees the last request end.
      in_flight_.emplace(core_.answers);
      if (ec == http::error::body_limit) {
        return refuse(core_.dispatch_refusal(parser.get(), peer_, http::status::payload_too_large));
      }
      if (const auto status = head_refusal(ec)) {
        return refuse(core_.dispatch_refusal(parser.get(), peer_, *status));
      }
      if (ec) return refuse_unreadable(ec);
      if (const auto status = framing_fault(parser)) {
        return refuse(core_.dispatch_refusal(parser.get(), peer_, *status));
      }
      const auto head_done = std::chrono::steady_clock::now();

      PendingRequest pending(core_, parser.get(), peer_);
      if (pending.early_answer()) {
        if (!answer_early(parser, buffer, std::move(*pending.early_answer()))) return;
        continue;
      }
      const BodyOutcome body = read_body(parser, buffer, claim, head_done, head_bytes);
      if (!body.complete) {
        if (body.refusal != http::status::unknown) {
          Response res = pending.refuse(parser.get().version(), body.refusal);
          if (body.refusal == http::status::service_unavailable) {
            res.set(http::field::retry_after, RETRY_AFTER);
          }
          refuse(std::move(res));
        }
        return;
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
  // bytes while they keep coming fast enough, a trailer section within what
  // the head's `head_bytes` left of the head limit.
  BodyOutcome read_body(Parser& parser, beast::flat_buffer& buffer, BodyClaim& claim,
                        std::chrono::steady_clock::time_point head_done, size_t head_bytes) {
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
      const error_code ec = read_some_until(parser, buffer, head_bytes,
                                            too_slow_at(limits, head_done, body.size()), too_slow);
      if (too_slow) return {false, http::status::request_timeout};
      if (!ec) continue;
      if (ec == http::error::body_limit) return {false, http::status::payload_too_large};
      if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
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
  error_code read_some_until(Parser& parser, beast::flat_buffer& buffer, size_t head_bytes,
                             std::chrono::steady_clock::time_point slow_at, bool& too_slow) {
    error_code ec;
    lowest().cut_reads_at(slow_at);
    read_body_some(stream_, buffer, parser, head_bytes, ec);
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
  void refuse_unreadable(const error_code& ec) {
    if (is_broken_syntax(ec)) write(bad_request());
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

}  // namespace

void serve_connection(ApiCore& core, ssl::context* tls, Fd socket, std::string peer, int ending) {
  const auto head_deadline = std::chrono::steady_clock::now() + core.limits.head_timeout;
  SocketStream plain{std::move(socket), ending};
  if (!tls) {
    Connection<SocketStream>(core, plain, std::move(peer), head_deadline).serve();
    close_plain(plain);
    return;
  }
  beast::ssl_stream<SocketStream> stream(std::move(plain), *tls);
  SocketStream& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(head_deadline);
  error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (!ec) {
    Connection<beast::ssl_stream<SocketStream>>(core, stream, std::move(peer), head_deadline)
        .serve();
    // Sends close_notify; the peer's answer is waited for only briefly,
    // as it changes nothing for a connection that is closing anyway.
    lowest.expires_after(TLS_CLOSE_WAIT);
    stream.shutdown(ec);
  }
  close_plain(lowest);
}

void serve_plain_connection(ApiCore& core, int fd) { serve_connection(core, nullptr, Fd(fd), "-"); }

}  // namespace qorin::api::detail
