// What a request head must be before the server dispatches it: at most
// 64 KiB from the first byte of its request line to the end of its empty
// line (a chunked body's trailer section counted with it, byte for byte as
// sent), framing that RFC 9112 lets a server read safely, and one Host that
// is a valid authority; and a chunked body's trailer section, held to the
// head's line rules and then dropped, so that it never changes how the
// request is handled. Not part of the module's contract.
//
//   Parser parser;
//   parser.header_limit(HEADER_LIMIT);
//   const size_t head_bytes = read_request_head(stream, buffer, parser, ec);
//   if (const auto status = head_refusal(ec)) ...    // 431, 400
//   if (const auto status = framing_fault(parser)) ...
//   while (!parser.is_done()) read_body_some(stream, buffer, parser, head_bytes, ec);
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
#include <string>
#include <string_view>

#include "api/api_internal.h"

namespace qorin::api::detail {

// Largest request head accepted, request line, header lines and the empty
// line that ends them all counted; a chunked body's trailer section counts
// against it too (see parse_body_bytes). It is also the most the
// connection's read buffer holds, so a chunk line or trailer never grows
// beyond it while it arrives.
inline constexpr uint32_t HEADER_LIMIT = 64 * 1024;

// A request head read as its bytes come, each byte once, whatever reads
// they come in, and given to Beast's parser a whole line at a time.
//
// Beast reads a head's lines at once only in the bytes it is first given:
// once it has asked for more with three or more bytes it could not use, it
// looks at them again only when the empty line that ends the head (CR LF CR
// LF) has come, which a head that breaks a rule may never send. Such a head
// would be held, unanswered, until it times out, where the same bytes sent at
// once are refused; and what the parser had read of it when it failed (its
// version, say) would depend on where the reads were cut. So the parser is
// never given part of a line: it is given the request line once its line end
// has come, and each field line with the one byte after it that tells
// whether the field goes on in a folded line, which it takes at once and
// whole. What it would refuse in a line it has not been given yet is refused
// here, by the byte that breaks its rule, with the error it gives (but a
// line end that breaks the line rules is bad_line_ending wherever it falls):
//   - the request line: a method of token characters, one SP, a target of
//     Beast's path characters (no control character, SP or DEL), one SP,
//     "HTTP/1.0" or "HTTP/1.1" (refused at its first wrong byte, where Beast
//     waits for all eight), then CR LF: bad_method, bad_target, bad_version;
//   - a field line: a name of token characters, ":", a value without control
//     characters other than HT, in obsolete folded lines too; no white space
//     before the first field line: bad_field, bad_value;
//   - every CR is followed by an LF and every LF follows a CR:
//     bad_line_ending;
//   - a folded value is joined into at most 4 KiB, counted as Beast counts it
//     (each line's value without the blanks around it, one SP between lines):
//     header_limit.
// What Beast judges in a complete line (Content-Length, Transfer-Encoding,
// how a folded value ends) it judges itself, at once. Where the parser's
// reads begin and end depends on the bytes alone, never on where a read
// ended: a head is read, refused and answered the same however its bytes
// are split. Reading ends with the head's empty line: the bytes after it (a
// body, the next request) are never held to a head's rules.
//
// A chunked body's trailer section is read the same way, from its first
// field line, and never given to the parser (see TrailerSection): its lines
// are held to the same rules, by the same bytes. One thread at a time.
class HeadLines {
 public:
  // Where reading begins: at a head's request line, or at the first field
  // line of a trailer section.
  enum class Section { Head, Trailer };
  explicit HeadLines(Section section = Section::Head)
      : at_(section == Section::Head ? At::Method : At::LineStart) {}

  // Reads `bytes`, the head's bytes that follow those read before, until it
  // has read them all, or a line the parser may now be given (see ready()),
  // or the head's empty line; returns how many it read. `ec` is the error of
  // the first byte that breaks a rule (above); the bytes after it are not
  // read.
  size_t read(std::string_view bytes, boost::system::error_code& ec);
  // How many bytes of the head, from its first, have been read.
  size_t checked() const { return checked_; }
  // Whether the empty line that ends the head has been read.
  bool ended() const { return at_ == At::End; }
  // How many bytes of the head, from its first, the parser may be given: its
  // request line and complete field lines, each field with the byte after it
  // (which the parser leaves untaken, and which is read here again as the
  // first byte of the next line), and the empty line once it has come.
  size_t ready() const { return ready_; }

 private:
  // Where the next byte falls.
  enum class At : uint8_t {
    Method,
    Target,
    Version,
    RequestLineEnd,  // the CR after the version
    RequestLineLf,
    LineStart,  // of a field line or of the empty line
    Name,
    ValueStart,  // blanks after the ":" or at the start of a folded line
    Value,
    FieldLf,
    AfterField,  // a blank folds the field, anything else starts a line
    EmptyLf,
    End,
  };

  // Reads `c`, at offset checked_; false when `c` is the byte after a
  // complete field, left to be read again as the start of the next line.
  bool take(char c, boost::system::error_code& ec);
  // A folded line follows the value line just read: joins it as Beast does.
  void fold(boost::system::error_code& ec);

  At at_;
  size_t checked_ = 0;
  size_t ready_ = 0;
  // In the request line: the bytes of its method or target so far, or of
  // its version.
  size_t part_ = 0;
  // In a value line: its bytes from the first to the last that is not a
  // blank, and the blanks read since that last one.
  size_t value_length_ = 0;
  size_t blanks_ = 0;
  // The length of a folded value joined so far; joining_ once a value line
  // that holds more than blanks was followed by a folded line.
  size_t joined_ = 0;
  bool joining_ = false;
};

// A chunked body's trailer section, read as it arrives, each byte once, by
// the head's rules (HeadLines), once Beast's parser has taken the last-chunk
// line and waits for the section (see Parser). One thread at a time.
class TrailerSection {
 public:
  // `last_chunk`: the last-chunk line as sent, with the line end of the
  // chunk before it.
  explicit TrailerSection(std::string_view last_chunk) : last_chunk_(last_chunk) {}

  // Takes from `buffer` the bytes of the section that have come, and drops
  // them; once the section has ended, completes the body in `parser` (see
  // parse_body_bytes for `head_bytes` and `ec`).
  void take(http::basic_parser<true>& parser, boost::beast::flat_buffer& buffer, size_t head_bytes,
            boost::system::error_code& ec);

 private:
  // Given to the parser again, with the empty line, once the section has
  // ended.
  std::string last_chunk_;
  // The section's bytes read so far, all dropped as they were read.
  HeadLines lines_{HeadLines::Section::Trailer};
};

// Beast's request parser, with a chunked body's trailer section kept out of
// its reach. Beast reads a trailer field as it reads a header field: it adds
// it to the message's fields, and Connection, Content-Length or
// Transfer-Encoding in it change its keep-alive and framing flags or fail
// the body (basic_parser::parse_chunk_header hands the section to
// parse_fields, which calls do_field and on_field_impl). It also waits for
// the section's last CR LF CR LF before it looks at a line, so a line that
// ends in a bare LF or a bare CR holds the connection until it times out.
// So parse_body_bytes gives Beast the last-chunk line alone, reads the
// section itself (TrailerSection), and then gives Beast that line again
// with an empty section. One thread at a time.
class Parser : public http::request_parser<http::string_body> {
 private:
  friend void parse_body_bytes(Parser& parser, boost::beast::flat_buffer& buffer, size_t head_bytes,
                               boost::system::error_code& ec);

  std::optional<TrailerSection> trailer_;  // once Beast has taken the last chunk
};

// Hands `parser` the bytes of `buffer` that may still belong to the head
// (never more than what is left of HEADER_LIMIT after the `taken` bytes it
// already took), as `lines` (new for each head) reads them: each line as it
// is complete, and consumes what it used. Beast applies its own limit to the
// header lines alone, from wherever a read left it, so it would let a head
// that came in pieces pass the limit; offering no byte past it makes the
// limit exact however the bytes arrive. `ec` is http::error::need_more while
// the head may still end, http::error::header_limit once it cannot, the
// error of HeadLines::read for a byte that breaks a rule, or the parser's.
void parse_head_bytes(http::basic_parser<true>& parser, boost::beast::flat_buffer& buffer,
                      size_t& taken, HeadLines& lines, boost::system::error_code& ec);

// Reads from `stream` into `buffer` (whose maximum size must be at least
// HEADER_LIMIT) until `parser` holds a complete head, and returns the head's
// size in bytes; bytes after the head stay in `buffer`. Errors: those of the
// stream's reads and of the parser, http::error::header_limit for a head
// above HEADER_LIMIT, those of HeadLines::read for a byte that breaks a rule
// of the head, http::error::end_of_stream when the peer closed before
// sending a byte and http::error::partial_message when it closed within the
// head.
template <class Stream>
size_t read_request_head(Stream& stream, boost::beast::flat_buffer& buffer,
                         http::basic_parser<true>& parser, boost::system::error_code& ec) {
  // A request's body bytes stay in the buffer for the body's own reads.
  parser.eager(false);
  size_t taken = 0;
  HeadLines lines;
  ec = {};
  for (;;) {
    if (buffer.size() > 0) {
      parse_head_bytes(parser, buffer, taken, lines, ec);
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
      // The parser may not have been given a byte of a head that has begun.
      ec = taken + buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
      return taken;
    }
    if (ec) return taken;
  }
}

// Hands `parser`, whose head took `head_bytes`, the bytes of `buffer` that
// follow in its body, and consumes what it used, as Beast's read_some does
// (the parser must not be eager: each call takes one chunk line, chunk data
// or the last chunk with the trailer section). A chunked body's trailer
// section is read here, never by Beast: its fields are dropped, so the
// request keeps its head's fields, keep-alive and framing whatever they say.
// Its lines follow a head's field lines' rules (HeadLines: a token, ":", a
// value without control characters, CR LF, a folded value joined into at
// most 4 KiB), and a byte that breaks them fails the body as soon as it has
// come, however the bytes were split, as http::error::bad_line_ending,
// bad_field, bad_value or header_limit. The section counts against what the
// head left of HEADER_LIMIT as it was sent, every byte of it: the field
// lines with their white space and line ends, and the empty line that ends
// them (a body without trailer fields adds nothing). `ec` is http::error::header_limit
// once the section cannot fit, as soon as the bytes that have come show it,
// however they were split.
void parse_body_bytes(Parser& parser, boost::beast::flat_buffer& buffer, size_t head_bytes,
                      boost::system::error_code& ec);

// Reads from `stream` into `buffer` until `parser`, whose head took
// `head_bytes`, has taken some body bytes (or is done), as http::read_some
// does, with the trailer section read by parse_body_bytes. Errors: those
// of the stream's reads and of the parser, those of parse_body_bytes for a
// trailer section, http::error::buffer_overflow when `buffer` is full and
// the parser still needs more, and http::error::partial_message when the
// peer closed within the body.
template <class Stream>
void read_body_some(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                    size_t head_bytes, boost::system::error_code& ec) {
  parser.eager(false);
  ec = {};
  for (;;) {
    if (buffer.size() > 0) {
      parse_body_bytes(parser, buffer, head_bytes, ec);
      if (ec != http::error::need_more) return;
    }
    const size_t room = boost::beast::read_size(buffer, HEADER_LIMIT);
    if (room == 0) {
      ec = http::error::buffer_overflow;
      return;
    }
    const size_t n = stream.read_some(buffer.prepare(room), ec);
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      ec = {};
      parser.put_eof(ec);  // an incomplete body is a partial message
      return;
    }
    if (ec) return;
  }
}

// The answer to a head that the parser refused for its size or framing
// (431 or 400); nullopt for other failures.
std::optional<http::status> head_refusal(const boost::system::error_code& ec);

// The refusal of a complete head whose framing cannot be read safely (RFC
// 9112), so that no bytes of its body are ever taken as another request;
// nullopt for a sound head.
std::optional<http::status> framing_fault(const Parser& parser);

// Whether a Host value is an authority without user information (RFC 3986,
// RFC 9110): a host name of unreserved, percent-encoded and sub-delimiter
// characters (an IPv4 address among them) or an IP literal in brackets
// (IPv6 or IPvFuture), then optionally ":" and a port of digits up to 65535
// (an empty port is allowed).
bool valid_authority(std::string_view host);

}  // namespace qorin::api::detail
