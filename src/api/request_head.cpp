// What a request head must be before the server dispatches it: its size,
// its framing and its Host (see request_head.h).
#include "api/request_head.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace qorin::api::detail {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

using Rules = http::detail::basic_parser_base;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What Beast refuses in a field value: a control character other than HT
// (CR and LF end the line, and are read as line ends).
bool is_value_control(char c) {
  return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
}

}  // namespace

// Each byte is looked at once (the byte after a field line twice): a head
// sent a byte at a time costs no more than one sent at once.
size_t HeadLines::read(std::string_view bytes, error_code& ec) {
  ec = {};
  const size_t ready_before = ready_;
  size_t at = 0;
  while (at < bytes.size() && at_ != At::End && ready_ == ready_before) {
    const bool taken = take(bytes[at], ec);
    if (ec) break;
    if (taken) {
      ++at;
      ++checked_;
    }
  }
  return at;
}

bool HeadLines::take(char c, error_code& ec) {
  using http::error;
  if (at_ == At::AfterField) {
    if (is_blank(c)) {
      fold(ec);
      return true;
    }
    // The field is complete: the parser takes it with this byte, which it
    // needs to see that the field does not go on, and leaves the byte for
    // the next line, as this reading does.
    ready_ = checked_ + 1;
    at_ = At::LineStart;
    joined_ = 0;
    joining_ = false;
    return false;
  }
  // An LF without its CR before it, or a CR without its LF after it, in
  // whatever part of the line. (A CR where the line cannot end is that
  // part's own error, below.)
  const bool after_cr = at_ == At::RequestLineLf || at_ == At::FieldLf || at_ == At::EmptyLf;
  if (after_cr != (c == '\n')) {
    ec = error::bad_line_ending;
    return true;
  }
  switch (at_) {
    case At::Method:
      if (http::detail::is_token_char(c)) {
        ++part_;
      } else if (c == ' ' && part_ > 0) {
        at_ = At::Target;
        part_ = 0;
      } else {
        ec = error::bad_method;
      }
      break;
    case At::Target:
      if (Rules::is_pathchar(c)) {
        ++part_;
      } else if (c == ' ' && part_ > 0) {
        at_ = At::Version;
        part_ = 0;
      } else {
        ec = error::bad_target;
      }
      break;
    case At::Version: {
      // Beast reads "HTTP/" DIGIT "." DIGIT and keeps 1.0 and 1.1 only.
      constexpr std::string_view HTTP_1 = "HTTP/1.";
      const bool fits = part_ < HTTP_1.size() ? c == HTTP_1[part_] : c == '0' || c == '1';
      if (!fits) {
        ec = error::bad_version;
      } else if (++part_ > HTTP_1.size()) {
        at_ = At::RequestLineEnd;
      }
      break;
    }
    case At::RequestLineEnd:
      if (c == '\r') {
        at_ = At::RequestLineLf;
      } else {
        ec = error::bad_version;
      }
      break;
    case At::RequestLineLf:
      at_ = At::LineStart;
      ready_ = checked_ + 1;
      break;
    case At::LineStart:
      // A blank here is no folded line: no field comes before it.
      if (c == '\r') {
        at_ = At::EmptyLf;
      } else if (http::detail::is_token_char(c)) {
        at_ = At::Name;
      } else {
        ec = error::bad_field;
      }
      break;
    case At::Name:
      if (c == ':') {
        at_ = At::ValueStart;
        value_length_ = blanks_ = 0;
      } else if (!http::detail::is_token_char(c)) {
        ec = error::bad_field;
      }
      break;
    case At::ValueStart:
    case At::Value:
      if (c == '\r') {
        at_ = At::FieldLf;
      } else if (is_blank(c)) {
        if (at_ == At::Value) ++blanks_;
      } else if (is_value_control(c)) {
        ec = error::bad_value;
      } else {
        value_length_ += blanks_ + 1;
        blanks_ = 0;
        at_ = At::Value;
      }
      break;
    case At::FieldLf:
      at_ = At::AfterField;
      break;
    case At::EmptyLf:
      at_ = At::End;
      ready_ = checked_ + 1;
      break;
    case At::AfterField:
    case At::End:
      break;  // handled above, or never read
  }
  return true;
}

// Beast joins a folded value in a buffer of its own as the lines come: the
// first line that holds more than blanks, then one SP and each later line
// that does, each without its blanks around it; past the buffer's size it
// fails the head as too large. It checks when it sees the folded line's
// first byte, as here.
void HeadLines::fold(error_code& ec) {
  if (value_length_ > 0) {
    joined_ += joining_ ? 1 + value_length_ : value_length_;
    joining_ = true;
  }
  if (joined_ > Rules::max_obs_fold) ec = http::error::header_limit;
  at_ = At::ValueStart;
  value_length_ = blanks_ = 0;
}

void parse_head_bytes(http::basic_parser<true>& parser, beast::flat_buffer& buffer, size_t& taken,
                      HeadLines& lines, error_code& ec) {
  for (;;) {
    const auto data = buffer.data();
    const std::string_view offered(static_cast<const char*>(data.data()),
                                   std::min<size_t>(data.size(), HEADER_LIMIT - taken));
    // The parser takes only bytes that were read, and leaves untaken at most
    // the byte after a field line: the unread bytes begin after the read
    // ones it has not taken.
    const size_t ready = lines.ready();
    lines.read(offered.substr(lines.checked() - taken), ec);
    if (ec) return;
    if (lines.ready() == ready) break;  // all read, and no line is complete
    const size_t used = parser.put(boost::asio::buffer(offered.data(), lines.ready() - taken), ec);
    taken += used;
    buffer.consume(used);
    if (ec != http::error::need_more) return;
    // Three bytes or more left untaken would make Beast wait for the end of
    // the head before it reads another line.
    assert(taken <= lines.checked() && lines.ready() - taken <= 1);
  }
  // Everything the head may still hold has been read, and it did not end.
  ec = taken + buffer.size() >= HEADER_LIMIT ? http::error::header_limit : http::error::need_more;
}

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

namespace {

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

namespace {

// Where the last-chunk line ends in `bytes`, which begin where the parser of
// a chunked body stands between chunks (with the line end of the previous
// chunk's data, if it had one): right after its line end ("0", its
// extensions, CR LF), when `bytes` begin with the whole of one; nullopt
// otherwise (another chunk, or not yet known).
std::optional<size_t> last_chunk_end(std::string_view bytes) {
  size_t at = bytes.starts_with("\r\n") ? 2 : 0;
  const size_t digits = at;
  while (at < bytes.size() && bytes[at] == '0') ++at;
  if (at == digits || at == bytes.size() || is_hex(bytes[at])) return std::nullopt;
  const size_t end = bytes.find("\r\n", at);
  if (end == std::string_view::npos) return std::nullopt;
  return end + 2;
}

}  // namespace

void TrailerSection::take(http::basic_parser<true>& parser, beast::flat_buffer& buffer,
                          size_t head_bytes, error_code& ec) {
  const auto data = buffer.data();
  const std::string_view pending(static_cast<const char*>(data.data()), data.size());
  // As for a head, no byte past the limit is looked at. The empty line alone
  // is no trailer at all, and always fits.
  const size_t limit =
      std::max<size_t>(HEADER_LIMIT - std::min<size_t>(head_bytes, HEADER_LIMIT), 2);
  const std::string_view offered = pending.substr(0, limit - std::min(lines_.checked(), limit));
  // Reading stops where a head's parser could take a line; this section's
  // lines go to no parser, so it reads on.
  size_t read = 0;
  while (read < offered.size() && !lines_.ended()) {
    read += lines_.read(offered.substr(read), ec);
    if (ec) return;
  }
  buffer.consume(read);
  if (!lines_.ended()) {
    // It cannot end within the limit once every byte the limit allows is in.
    ec = lines_.checked() + (pending.size() - read) >= limit ? http::error::header_limit
                                                             : http::error::need_more;
    return;
  }
  // Beast completes the body as though the section had been empty, and
  // checks the last-chunk line's extensions as it would have. It has all
  // there is: a line it still cannot read (a quoted extension value that
  // does not close before the line end) never will be.
  last_chunk_ += "\r\n";
  parser.put(boost::asio::buffer(last_chunk_), ec);
  if (ec == http::error::need_more) ec = http::error::bad_chunk_extension;
}

void parse_body_bytes(Parser& parser, beast::flat_buffer& buffer, size_t head_bytes,
                      error_code& ec) {
  if (!parser.trailer_) {
    const auto data = buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    // A last-chunk line is offered alone. Beast, between chunks, takes it and
    // waits for the trailer section, taking nothing (need_more); within a
    // chunk's data it takes the bytes as data, and the rest comes next time.
    const auto line_end = parser.chunked() ? last_chunk_end(bytes) : std::nullopt;
    const std::string_view offered = bytes.substr(0, line_end.value_or(bytes.size()));
    const size_t used = parser.put(boost::asio::buffer(offered.data(), offered.size()), ec);
    if (!line_end || used > 0 || ec != http::error::need_more) {
      buffer.consume(used);
      return;
    }
    parser.trailer_.emplace(offered);
    buffer.consume(offered.size());
  }
  parser.trailer_->take(parser, buffer, head_bytes, ec);
}

}  // namespace qorin::api::detail
