// Reads and writes of a connection's socket: the call first, a wait for
// readiness only when the socket would block.
#include "api/socket_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <climits>

namespace qorin::api::detail {

using boost::system::error_code;

namespace {

error_code from_errno(int err) { return error_code(err, boost::system::system_category()); }

}  // namespace

SocketStream::executor_type SocketStream::get_executor() const noexcept {
  // Never run and never destroyed: TLS streams only place timers on it,
  // which their synchronous calls leave unarmed.
  static boost::asio::io_context* idle = new boost::asio::io_context(1);
  return idle->get_executor();
}

void SocketStream::shutdown_send() {
  // The peer may be gone already; nothing is left to tell it.
  if (fd_.valid()) (void)::shutdown(fd_.get(), SHUT_WR);
}

bool SocketStream::expired(clock::time_point cut, error_code& ec) {
  if (!fd_.valid()) {
    ec = boost::asio::error::bad_descriptor;
    return true;
  }
  const clock::time_point first = std::min(deadline_, cut);
  if (first == clock::time_point::max() || clock::now() < first) return false;
  if (cut < deadline_) {
    ec = boost::asio::error::operation_aborted;
  } else {
    ec = boost::beast::error::timeout;
    close();
  }
  return true;
}

bool SocketStream::wait(short events, clock::time_point cut, error_code& ec) {
  for (;;) {
    if (expired(cut, ec)) return false;
    const clock::time_point first = std::min(deadline_, cut);
    int timeout_ms = -1;
    if (first != clock::time_point::max()) {
      // Rounded up, so that a wake-up never comes before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    pollfd p[2] = {{fd_.get(), events, 0}, {ending_, POLLIN, 0}};
    const int n = ::poll(p, ending_ >= 0 ? 2 : 1, timeout_ms);
    if (n > 0 && ending_ >= 0 && p[1].revents != 0) {
      ec = boost::asio::error::connection_aborted;
      close();
      return false;
    }
    if (n > 0) return true;  // ready, or an error the next call reports
    if (n < 0 && errno != EINTR) {
      ec = from_errno(errno);
      return false;
    }
  }
}

size_t SocketStream::receive(Vectors& v, error_code& ec) {
  ec = {};
  if (expired(read_cut_, ec)) return 0;
  if (v.count == 0) return 0;
  for (;;) {
    ssize_t n;
    if (v.count == 1) {
      n = ::recv(fd_.get(), v.items[0].iov_base, v.items[0].iov_len, MSG_DONTWAIT);
    } else {
      msghdr msg{};
      msg.msg_iov = v.items;
      msg.msg_iovlen = v.count;
      n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
    }
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = from_errno(errno);
      return 0;
    }
    if (!wait(POLLIN, read_cut_, ec)) return 0;
  }
}

size_t SocketStream::send(Vectors& v, error_code& ec) {
  ec = {};
  const clock::time_point no_cut = clock::time_point::max();
  if (expired(no_cut, ec)) return 0;
  if (v.count == 0) return 0;
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error of this call, not a
    // SIGPIPE for the process.
    ssize_t n;
    if (v.count == 1) {
      n = ::send(fd_.get(), v.items[0].iov_base, v.items[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      msghdr msg{};
      msg.msg_iov = v.items;
      msg.msg_iovlen = v.count;
      n = ::sendmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = from_errno(errno);
      return 0;
    }
    if (!wait(POLLOUT, no_cut, ec)) return 0;
  }
}

}  // namespace qorin::api::detail
