/*
 * Runs an HTTP/1.1 server on a Unix socket inside a fresh temporary directory. The constructor
 * binds and listens, then starts an acceptor thread that hands each connection to its own detached
 * serving thread. Each serving thread reads one request, records it and writes the handler's
 * reply. The stop flag, the recorded requests, the open descriptors and the worker count all sit
 * under one mutex. The destructor sets the stop flag, shuts down open connections, wakes the
 * acceptor and waits for every worker before deleting the directory; a second type binds a socket
 * but never listens on it.
 */
#include "engine/fake_engine.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace qorin::engine::testing {
namespace {

int unix_socket() {
  // SOCK_CLOEXEC keeps the descriptor from being inherited by any program a test starts with exec.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  return fd;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, so a path of exactly sizeof sun_path
  // bytes is refused too; the copy below includes that NUL.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

std::string temp_dir() {
  // mkdtemp rewrites the six X's in place with a unique suffix and creates the directory, which is
  // why the pattern is a writable array.
  char pattern[] = "/tmp/qorin-fake-engine.XXXXXX";
  if (!::mkdtemp(pattern))
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  return pattern;
}

// False when the client went away; there is nothing to tell it then.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A short send only drops the bytes already sent, and the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one request: head up to the blank line, then Content-Length bytes.
bool read_request(int fd, FakeEngine::Request& request) {
  std::string data;
  char buffer[4096];
  size_t head_end = std::string::npos;
  // Stays 0 when no Content-Length header is present, so such a request is complete at the blank
  // line.
  size_t length = 0;
  for (;;) {
    // The head is parsed once, on the first pass that finds the blank line; later passes only wait
    // for body bytes.
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        for (size_t pos = 0; pos < head.size();) {
          size_t eol = head.find("\r\n", pos);
          std::string line =
              head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
          // Header names compare without regard to case, and the line must be longer than the
          // 15-character name; strtoul skips leading spaces, so "Content-Length: 12" gives 12.
          if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
            length = std::strtoul(line.c_str() + 15, nullptr, 10);
          }
          if (eol == std::string::npos) break;
          pos = eol + 2;
        }
        // The first two spaces of the head lie in the request line: "GET /images/json HTTP/1.1"
        // gives method "GET" and target "/images/json".
        size_t sp1 = head.find(' ');
        size_t sp2 = head.find(' ', sp1 + 1);
        request.method = head.substr(0, sp1);
        request.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      }
    }
    // Complete once the four blank-line bytes and length body bytes are buffered: head_end 40 and
    // length 10 need 54 bytes; anything after them is ignored.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
      request.body = data.substr(head_end + 4, length);
      return true;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A peer that closes before the whole request has arrived yields false.
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// The socket path must exist before bind, and the acceptor starts only after listen succeeds.
FakeEngine::FakeEngine(Handler handler) : handler_(std::move(handler)) {
  dir_ = temp_dir();
  socket_path_ = dir_ + "/engine.sock";
  listen_fd_ = unix_socket();
  sockaddr_un addr = address_of(socket_path_);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      // A deep backlog: calls cancelled before the acceptor reached them
      // leave connections behind, and a Unix connect to a full backlog fails.
      ::listen(listen_fd_, SOMAXCONN) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen: " + std::string(std::strerror(errno)));
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeEngine::~FakeEngine() {
  {
    // Under the lock, so no worker registers a descriptor after this shutdown pass; shutdown makes
    // workers blocked in recv or send return.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Releases workers holding a hanging reply and those pausing between pieces.
  stop_cv_.notify_all();
  // Wake the acceptor with a connection of our own.
  int wake = unix_socket();
  sockaddr_un addr = address_of(socket_path_);
  (void)::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The acceptor is joined before listen_fd_ is closed, so accept4 never runs on a closed
  // descriptor.
  acceptor_.join();
  ::close(wake);
  ::close(listen_fd_);
  {
    std::unique_lock lock(mu_);
    // Workers are detached, so this count is the only sign that all have returned before the
    // members they use are destroyed.
    workers_cv_.wait(lock, [this] { return workers_ == 0; });
  }
  std::error_code ignored;
  // Errors are dropped so the destructor never throws.
  std::filesystem::remove_all(dir_, ignored);
}

std::shared_ptr<DockerClient> FakeEngine::client(std::chrono::milliseconds request_timeout) const {
  ClientOptions options;
  options.host = host();
  options.request_timeout = request_timeout;
  return DockerClient::create(options);
}

std::vector<FakeEngine::Request> FakeEngine::requests() const {
  // Returns a copy taken under the lock, so callers can read it while workers keep appending.
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeEngine::count(std::string_view method, std::string_view prefix) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : requests_) {
    // substr clamps to the target's length, so a target shorter than prefix never matches; an
    // empty prefix matches every request of that method.
    if (r.method == method && std::string_view(r.target).substr(0, prefix.size()) == prefix) ++n;
  }
  return n;
}

void FakeEngine::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other error ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // The destructor's wake connection lands here: it is closed and the loop ends.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Registered before the worker starts, so the destructor can shut this connection down.
    open_fds_.push_back(fd);
    // Detached, so thousands of calls leave no finished threads behind; the
    // destructor waits until every one has returned.
    ++workers_;
    // workers_ rises under the lock before the thread exists, so the destructor's wait cannot see
    // zero while a worker is starting.
    std::thread([this, fd] { serve(fd); }).detach();
  }
}

void FakeEngine::serve(int fd) {
  Request request;
  // A connection that never delivers a whole request is neither recorded nor answered.
  if (read_request(fd, request)) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a test sees the request even when its reply hangs;
      // the handler runs without the lock and may call requests() or count().
      requests_.push_back(request);
    }
    Reply reply = handler_(request);
    if (reply.hang) {
      std::unique_lock lock(mu_);
      // Nothing is written; the connection stays open until stopping_, and the client sees only
      // its own timeout.
      stop_cv_.wait(lock, [this] { return stopping_; });
    } else if (write_all(fd, reply.raw) && reply.more) {
      std::string piece;
      for (;;) {
        if (reply.pause.count() > 0) {
          std::unique_lock lock(mu_);
          // wait_for returns the predicate's value: true means stopping, false means the pause
          // passed.
          if (stop_cv_.wait_for(lock, reply.pause, [this] { return stopping_; })) break;
        } else if (std::lock_guard lock(mu_); stopping_) {
          break;
        }
        piece.clear();
        // A false from more or a failed write ends the stream; piece is cleared so each call
        // starts from empty.
        if (!reply.more(piece) || !write_all(fd, piece)) break;
      }
    }
  }
  // Every path ends here; the descriptor leaves open_fds_ under the lock before it is closed, so
  // the destructor never shuts down a reused number.
  std::lock_guard lock(mu_);
  std::erase(open_fds_, fd);
  ::close(fd);
  if (--workers_ == 0) workers_cv_.notify_all();
}

FakeEngine::Reply FakeEngine::json(int status, std::string_view reason, std::string_view body) {
  // Connection: close matches serving one request per connection.
  return {
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n{}",
                  status, reason, body.size(), body)};
}

FakeEngine::Reply FakeEngine::empty(int status, std::string_view reason) {
  // No body and no Content-Length: the reply ends when the connection closes.
  return {fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n\r\n", status, reason)};
}

FakeEngine::Reply FakeEngine::lines(const std::vector<std::string>& lines) {
  std::string raw =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  // One chunk per line, sized in hex including the added newline: a 10-byte line gives "b\r\n",
  // the line, "\n" and "\r\n".
  for (const auto& line : lines) raw += fmt::format("{:x}\r\n{}\n\r\n", line.size() + 1, line);
  // The zero-size chunk ends the body.
  raw += "0\r\n\r\n";
  return {raw};
}

FakeEngine::Reply FakeEngine::raw_body(std::string_view body) {
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                      body.size(), body)};
}

FakeEngine::Reply FakeEngine::endless(std::string head, std::string piece,
                                      std::chrono::milliseconds duration,
                                      std::chrono::milliseconds pause) {
  Reply reply{std::move(head)};
  // The time counts from the first piece, not from when the reply was made.
  reply.more =
      [piece = std::move(piece), duration,
       until = std::optional<std::chrono::steady_clock::time_point>()](std::string& next) mutable {
        const auto now = std::chrono::steady_clock::now();
        // Set on the first call only.
        if (!until) until = now + duration;
        // After duration, false ends the stream; a zero duration yields no piece at all.
        if (now >= *until) return false;
        next = piece;
        return true;
      };
  // serve waits this long before each call to more.
  reply.pause = pause;
  return reply;
}

std::string FakeEngine::log_frame(char stream, std::string_view payload) {
  std::string f{stream, 0, 0, 0};
  const auto n = static_cast<uint32_t>(payload.size());
  // Big-endian length: a 300-byte payload gives bytes 0, 0, 1 and 44.
  f += static_cast<char>(n >> 24);
  f += static_cast<char>((n >> 16) & 0xFF);
  f += static_cast<char>((n >> 8) & 0xFF);
  f += static_cast<char>(n & 0xFF);
  return f + std::string(payload);
}

DeadSocket::DeadSocket() {
  dir_ = temp_dir();
  path_ = dir_ + "/dead.sock";
  int fd = unix_socket();
  sockaddr_un addr = address_of(path_);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);  // bound, never listened on: connections are refused
  if (rc != 0) throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
}

DeadSocket::~DeadSocket() {
  std::error_code ignored;
  // Removes the socket file along with its directory.
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace qorin::engine::testing
