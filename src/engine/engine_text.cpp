/*
 * Parses engine addresses and image references, percent-encodes URL text, and provides two
 * streaming parsers that are fed body pieces as they arrive. LogDemuxer strips the 8-byte frame
 * headers of a log answer and keeps one stream's payload up to a byte limit. LineSplitter cuts a
 * body into lines and hands each to a callback. Both need finish() after the last feed: it returns
 * or hands over what is still buffered.
 */
#include "engine/engine_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace qorin::engine::detail {
namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

[[noreturn]] void bad_address(std::string_view text, std::string_view why) {
  throw DockerError("Invalid Docker host " + quoted(text) + ": " + std::string(why));
}

// The whole text must be digits within 1..65535: "80x", "0", "" and "65536" all fail.
bool valid_port(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

EngineAddress parse_engine_address(std::string_view text, bool tls) {
  if (text.empty()) text = DEFAULT_DOCKER_HOST;
  EngineAddress address;
  address.text = std::string(text);
  if (starts_with(text, "unix://")) {
    address.kind = EngineAddress::Kind::Unix;
    address.path = std::string(text.substr(7));
    if (address.path.empty()) bad_address(text, "no socket path");
    return address;
  }
  if (!starts_with(text, "tcp://")) {
    bad_address(text, "only unix:// and tcp:// addresses are supported");
  }
  std::string_view rest = text.substr(6);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) bad_address(text, "a tcp address has no path");
  std::string_view host = rest;
  std::string_view port;
  if (starts_with(rest, "[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) bad_address(text, "unclosed IPv6 address");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') bad_address(text, "unexpected text after the IPv6 address");
      port = after.substr(1);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) bad_address(text, "no host name");
  if (port.empty()) port = tls ? "2376" : "2375";
  if (!valid_port(port)) bad_address(text, "invalid port");
  address.kind = EngineAddress::Kind::Tcp;
  address.host = std::string(host);
  address.port = std::string(port);
  return address;
}

std::string url_encode(std::string_view text, std::string_view keep) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first: a space gives "%20", byte 0xC3 gives "%C3".
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

std::pair<std::string, std::string> split_image_reference(std::string_view reference) {
  // '@' is checked before ':', so "name@sha256:ab" gives ("name", "sha256:ab") and the digest's
  // colon is not read as a tag.
  if (size_t at = reference.rfind('@'); at != std::string_view::npos) {
    return {std::string(reference.substr(0, at)), std::string(reference.substr(at + 1))};
  }
  if (size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
    std::string_view tag = reference.substr(colon + 1);
    if (tag.find('/') == std::string_view::npos) {
      return {std::string(reference.substr(0, colon)), std::string(tag)};
    }
  }
  return {std::string(reference), "latest"};
}

void LogDemuxer::keep(std::string_view payload) {
  // out_ never exceeds limit_, so this subtraction cannot wrap. With limit 10, 8 kept and a 3-byte
  // payload, the call throws.
  if (payload.size() > limit_ - out_.size()) {
    throw LogLimitError(
        fmt::format("Container {} is larger than the limit of {} bytes",
                    stream_ == LogStream::Stdout ? "standard output" : "standard error", limit_),
        limit_);
  }
  out_.append(payload);
}

void LogDemuxer::feed(std::string_view data) {
  if (mode_ == Mode::Unknown && !data.empty()) {
    // Decided by the first byte: a frame starts with a stream byte 0..2; a
    // terminal's text almost never does, and a wrong guess shows at once in
    // the three zero bytes that follow.
    mode_ = static_cast<unsigned char>(data[0]) <= 2 ? Mode::Framed : Mode::Raw;
  }
  if (mode_ == Mode::Raw) {
    keep(data);
    return;
  }
  while (!data.empty()) {
    if (remaining_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
      if (wanted_) keep(data.substr(0, take));
      remaining_ -= take;
      data.remove_prefix(take);
      continue;
    }
    // A header can be split across pieces; it gathers here until it has 8 bytes.
    const size_t take = std::min(data.size(), 8 - header_.size());
    header_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (header_.size() < 8) return;
    const auto id = static_cast<unsigned char>(header_[0]);
    if (id > 2 || header_[1] != 0 || header_[2] != 0 || header_[3] != 0) {
      // Not a frame after all: the whole answer is a terminal's text.
      if (!seen_frame_) {
        mode_ = Mode::Raw;
        std::string head = std::move(header_);
        // The moved-from string is cleared so that finish() sees no partial header.
        header_.clear();
        keep(head);
        keep(data);
        return;
      }
      throw DockerError("Invalid log stream from the Docker Engine: bad frame header");
    }
    seen_frame_ = true;
    uint32_t length = 0;
    // Big-endian: length bytes 00 00 01 00 give 256.
    for (size_t i = 4; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(header_[i]);
    header_.clear();
    // Standard output also carries what the engine labels stream 0.
    wanted_ = stream_ == LogStream::Stdout ? id <= 1 : id == 2;
    remaining_ = length;
  }
}

std::string LogDemuxer::finish() {
  // A text shorter than one frame header is a terminal's text too.
  if (!seen_frame_ && !header_.empty()) keep(header_);
  header_.clear();
  return std::move(out_);
}

void LineSplitter::feed(std::string_view data) {
  // The search starts at the new bytes, since the earlier remainder is known to hold no line feed.
  size_t from = pending_.size();  // what comes before holds no line feed
  pending_.append(data);
  size_t begin = 0;
  for (size_t nl; (nl = pending_.find('\n', from)) != std::string::npos;) {
    if (nl - begin > max_line_) throw DockerError(too_long_);
    on_line_(std::string_view(pending_).substr(begin, nl - begin));
    begin = from = nl + 1;
  }
  // Consumed lines are erased only after the loop, so the views handed to on_line_ stay valid
  // during each callback.
  pending_.erase(0, begin);
  // An unfinished line fails as soon as it exceeds the limit, without waiting for its line feed.
  if (pending_.size() > max_line_) throw DockerError(too_long_);
}

void LineSplitter::finish() {
  // An empty remainder produces no call.
  if (!pending_.empty()) on_line_(pending_);
  pending_.clear();
}

}  // namespace qorin::engine::detail
