// Texts of the Engine API that need no network: engine addresses, image
// references, URL encoding, the log stream framing and streamed lines. Private to the
// engine module.
#pragma once

#include <cstdint>
#include <functional>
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

// Keeps the payload of the frames of one stream from a log answer, fed in
// pieces as they arrive (8-byte headers: stream byte, three zero bytes,
// big-endian length). An answer that does not start with such a header is
// kept whole (a TTY container). More than `limit` kept bytes throw
// LogLimitError at once.
class LogDemuxer {
 public:
  LogDemuxer(LogStream stream, size_t limit) : stream_(stream), limit_(limit) {}
  void feed(std::string_view data);
  // The kept bytes; call once, after the last feed.
  std::string finish();

 private:
  void keep(std::string_view payload);

  LogStream stream_;
  size_t limit_;
  enum class Mode { Unknown, Framed, Raw } mode_ = Mode::Unknown;
  std::string header_;       // the start of a frame header not complete yet
  bool seen_frame_ = false;  // a valid frame header has come
  bool wanted_ = false;      // whether the current frame's payload is kept
  uint64_t remaining_ = 0;   // payload bytes of the current frame still to come
  std::string out_;
};

// Cuts a streamed body into lines (without their line feeds) as it arrives,
// looking only at bytes not looked at before. A line longer than `max_line`
// throws DockerError(`too_long`).
class LineSplitter {
 public:
  LineSplitter(size_t max_line, std::string too_long, std::function<void(std::string_view)> on_line)
      : max_line_(max_line), too_long_(std::move(too_long)), on_line_(std::move(on_line)) {}
  void feed(std::string_view data);
  // Hands over a last line without a line feed.
  void finish();

 private:
  size_t max_line_;
  std::string too_long_;
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
};

}  // namespace qorin::engine::detail
