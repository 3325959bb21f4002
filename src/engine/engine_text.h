// Texts of the Engine API that need no network: engine addresses, image
// references, URL encoding and the log stream framing. Private to the
// engine module.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "engine/engine.h"

namespace qorin::engine::detail {

inline constexpr std::string_view DEFAULT_DOCKER_HOST = "unix:///var/run/docker.sock";

// Where the engine listens.
struct EngineAddress {
  enum class Kind { Unix, Tcp };
  Kind kind = Kind::Unix;
  std::string path;  // Unix: socket path
  std::string host;  // Tcp: name or IP address (IPv6 without brackets)
  std::string port;  // Tcp: decimal port
  std::string text;  // as written, for messages ("unix:///var/run/docker.sock")
};

// Reads "unix:///path" or "tcp://host[:port]" (empty: DEFAULT_DOCKER_HOST).
// A tcp address without a port gets 2376 with TLS, 2375 without. Throws
// DockerError for anything else.
EngineAddress parse_engine_address(std::string_view text, bool tls);

// Percent-encodes every byte but ASCII letters, digits, "-._~" and the
// characters of `keep`.
std::string url_encode(std::string_view text, std::string_view keep = "");

// The (repository, tag) pair of a pull: "name@digest" gives the digest as the
// tag, "name:tag" the tag, anything else "latest". A ":" followed by a path
// ("127.0.0.1:5000/x") is a registry port, not a tag.
std::pair<std::string, std::string> split_image_reference(std::string_view reference);

// Keeps the payload of the frames of `stream` from a log answer (8-byte
// headers: stream byte, three zero bytes, big-endian length). An answer that
// does not start with such a header is returned whole (a TTY container).
std::string demux_log_frames(std::string_view raw, LogStream stream);

}  // namespace qorin::engine::detail
