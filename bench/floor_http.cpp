// The floor of the service benchmark: the least any gateway that runs a
// command per HTTP request must pay, with nothing of Qorin in it. A thread
// per connection on blocking sockets reads each request (head up to the
// blank line, then a Content-Length body), starts `/bin/sh -c <command>`
// with vfork and its stdout on a pipe, reads that to its end, reaps the
// shell and answers 200 with the output. No authentication, audit, logging,
// JSON or deadlines; a request it cannot read closes the connection.
//
//   floor_http --port N [--command TEXT]
//
// Listens on 127.0.0.1:N until killed. Keep-alive unless the request says
// `Connection: close` or is HTTP/1.0 without `Connection: keep-alive`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

// Largest request head read; a longer one closes the connection.
constexpr size_t HEAD_LIMIT = 64 * 1024;
constexpr size_t READ_CHUNK = 16 * 1024;

const char* g_argv[] = {"/bin/sh", "-c", nullptr, nullptr};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token`.
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

struct Head {
  size_t body_length = 0;
  bool keep_alive = true;
};

// Parses the head (request line and headers, without the blank line);
// false when it is not one this server can answer.
bool parse_head(std::string_view head, Head& out) {
  const size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const bool http10 =
      request_line.size() >= 8 && request_line.substr(request_line.size() - 8) == "HTTP/1.0";
  bool close = false, keep = false;
  head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
  while (!head.empty()) {
    const size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      size_t n = 0;
      if (value.empty() || value.size() > 12) return false;
      for (const char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      out.body_length = n;
    } else if (iequals(name, "transfer-encoding")) {
      return false;  // not needed by the benchmark
    } else if (iequals(name, "connection")) {
      if (lists_token(value, "close")) close = true;
      if (lists_token(value, "keep-alive")) keep = true;
    }
  }
  out.keep_alive = !close && (!http10 || keep);
  return true;
}

// The command's standard output; empty when it could not be started.
std::string run_command() {
  std::string out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  // vfork: the child borrows this thread's memory and stack until it
  // executes the shell, so it makes only async-signal-safe calls.
  const pid_t pid = ::vfork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execve(g_argv[0], const_cast<char* const*>(g_argv), environ);
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid > 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  return out;
}

bool send_all(int fd, const iovec* parts, int count) {
  iovec iov[2];
  std::memcpy(iov, parts, sizeof(iovec) * static_cast<size_t>(count));
  int i = 0;
  while (i < count) {
    const ssize_t n = ::writev(fd, iov + i, count - i);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (i < count && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (i < count) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return true;
}

// Reads more bytes into `buf`; false at end of stream or on an error.
bool read_more(int fd, std::string& buf) {
  char chunk[READ_CHUNK];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void serve_requests(int fd) {
  std::string buf;  // bytes read and not yet used (a pipelined next request)
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > HEAD_LIMIT || !read_more(fd, buf)) return;
    }
    Head head;
    if (!parse_head(std::string_view(buf).substr(0, head_end), head)) return;
    const size_t request_end = head_end + 4 + head.body_length;
    while (buf.size() < request_end) {
      if (!read_more(fd, buf)) return;
    }
    buf.erase(0, request_end);

    const std::string out = run_command();
    char header[160];
    const int header_len = std::snprintf(
        header, sizeof header,
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n%s\r\n", out.size(),
        head.keep_alive ? "" : "Connection: close\r\n");
    const iovec parts[2] = {{header, static_cast<size_t>(header_len)},
                            {const_cast<char*>(out.data()), out.size()}};
    if (!send_all(fd, parts, out.empty() ? 1 : 2) || !head.keep_alive) return;
  }
}

void serve(int fd) {
  serve_requests(fd);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "floor_http: %s\nusage: floor_http --port N [--command TEXT]\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  const char* command = "echo hi";
  static const option longs[] = {{"port", required_argument, nullptr, 'p'},
                                 {"command", required_argument, nullptr, 'c'},
                                 {nullptr, 0, nullptr, 0}};
  for (int c; (c = ::getopt_long(argc, argv, "p:c:", longs, nullptr)) != -1;) {
    char* end = nullptr;
    switch (c) {
      case 'p':
        port = static_cast<int>(std::strtol(optarg, &end, 10));
        if (*end != '\0' || port < 1 || port > 65535) usage("bad --port");
        break;
      case 'c':
        command = optarg;
        break;
      default:
        usage("unknown option");
    }
  }
  if (port == 0 || optind != argc) usage("--port is needed");
  g_argv[2] = command;
  ::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::fprintf(stderr, "floor_http: cannot listen on port %d: %s\n", port, std::strerror(errno));
    return 1;
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "floor_http: accept: %s\n", std::strerror(errno));
      ::usleep(100000);
      continue;
    }
    std::thread(serve, fd).detach();
  }
}
