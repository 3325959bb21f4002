// What a request head must be before the server dispatches it: at most
// 64 KiB from the first byte of its request line to the end of its empty
// line (a chunked body's trailer counted with it), framing that RFC 9112
// lets a server read safely, and one Host that is a valid authority. Not
// part of the module's contract.
//
//   Parser parser;
//   parser.header_limit(HEADER_LIMIT);
//   const size_t head_bytes = read_request_head(stream, buffer, parser, ec);
//   if (const auto status = head_refusal(ec)) ...    // 431, 400
//   if (const auto status = framing_fault(parser)) ...
//
// Thread contract: free functions on the caller's own objects.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/api_internal.h"

namespace qorin::api::detail {

// Largest request head accepted, request line, header lines and the empty
// line that ends them all counted; a chunked body's trailer counts against
// it too. It is also the most the connection's read buffer holds, so a chunk
// line or trailer never grows beyond it while it arrives.
inline constexpr uint32_t HEADER_LIMIT = 64 * 1024;

using Parser = http::request_parser<http::string_body>;

// Hands `parser` the bytes of `buffer` that may still belong to the head
// (never more than what is left of HEADER_LIMIT after the `taken` bytes it
// already took), and consumes what it used. Beast applies its own limit to
// the header lines alone, from wherever a read left it, so it would let a
// head that came in pieces pass the limit; offering no byte past it makes
// the limit exact however the bytes arrive. `ec` is http::error::need_more
// while the head may still end, http::error::header_limit once it cannot.
void parse_head_bytes(http::basic_parser<true>& parser, boost::beast::flat_buffer& buffer,
                      size_t& taken, boost::system::error_code& ec);

// Reads from `stream` into `buffer` (whose maximum size must be at least
// HEADER_LIMIT) until `parser` holds a complete head, and returns the head's
// size in bytes; bytes after the head stay in `buffer`. Errors: those of the
// stream's reads and of the parser, http::error::header_limit for a head
// above HEADER_LIMIT, http::error::end_of_stream when the peer closed before
// sending a byte and http::error::partial_message when it closed within the
// head.
template <class Stream>
size_t read_request_head(Stream& stream, boost::beast::flat_buffer& buffer,
                         http::basic_parser<true>& parser, boost::system::error_code& ec) {
  // A request's body bytes stay in the buffer for the body's own reads.
  parser.eager(false);
  size_t taken = 0;
  ec = {};
  for (;;) {
    if (buffer.size() > 0) {
      parse_head_bytes(parser, buffer, taken, ec);
      if (ec != http::error::need_more) return taken;
    }
    const size_t room = boost::beast::read_size(buffer, HEADER_LIMIT);
    if (room == 0) {
      ec = http::error::buffer_overflow;
      return taken;
    }
    const size_t n = stream.read_some(buffer.prepare(room), ec);
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      ec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
      return taken;
    }
    if (ec) return taken;
  }
}

// The answer to a head that the parser refused for its size or framing
// (431 or 400); nullopt for other failures.
std::optional<http::status> head_refusal(const boost::system::error_code& ec);

// The refusal of a complete head whose framing cannot be read safely (RFC
// 9112), so that no bytes of its body are ever taken as another request;
// nullopt for a sound head.
std::optional<http::status> framing_fault(const Parser& parser);

// The size of the fields a chunked body's trailer added after the head's
// first `head_fields`, as written ("name: value" and a line end each).
size_t trailer_size(const Request& req, size_t head_fields);

// Whether a Host value is an authority without user information (RFC 3986,
// RFC 9110): a host name of unreserved, percent-encoded and sub-delimiter
// characters (an IPv4 address among them) or an IP literal in brackets
// (IPv6 or IPvFuture), then optionally ":" and a port of digits up to 65535
// (an empty port is allowed).
bool valid_authority(std::string_view host);

}  // namespace qorin::api::detail
