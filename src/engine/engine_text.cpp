#include "engine/engine_text.h"

#include <charconv>

#include "common/text.h"

namespace qorin::engine::detail {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

[[noreturn]] void bad_address(std::string_view text, std::string_view why) {
  throw DockerError("Invalid Docker host " + quoted(text) + ": " + std::string(why));
}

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
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

std::pair<std::string, std::string> split_image_reference(std::string_view reference) {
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

std::string demux_log_frames(std::string_view raw, LogStream stream) {
  auto is_header = [](std::string_view at) {
    return at.size() >= 8 && static_cast<unsigned char>(at[0]) <= 2 && at[1] == 0 && at[2] == 0 &&
           at[3] == 0;
  };
  if (raw.empty() || !is_header(raw)) return std::string(raw);
  // Standard output also carries what the engine labels stream 0.
  const auto wanted = [stream](unsigned char id) {
    return stream == LogStream::Stdout ? id <= 1 : id == 2;
  };
  std::string out;
  size_t pos = 0;
  while (pos + 8 <= raw.size()) {
    const auto id = static_cast<unsigned char>(raw[pos]);
    uint32_t length = 0;
    for (size_t i = 4; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(raw[pos + i]);
    pos += 8;
    const size_t take = std::min<size_t>(length, raw.size() - pos);
    if (wanted(id)) out.append(raw.substr(pos, take));
    pos += take;
  }
  return out;
}

}  // namespace qorin::engine::detail
