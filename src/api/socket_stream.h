// A connected socket that a connection thread reads and writes with plain
// blocking calls, each bounded by a deadline: the lowest layer under Beast's
// synchronous HTTP reads and writes, and under TLS.
//
// Every call tries the socket first and waits (poll, with the time left to
// the deadline) only when it has nothing to give or no room, so a request
// that is already in costs one receive and its answer one send. Not part of
// the module's contract.
//
//   SocketStream socket(Fd(fd));
//   socket.expires_after(30s);
//   http::read_header(socket, buffer, parser, ec);  // beast::error::timeout when late
//
// Thread contract: one thread at a time.
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>

#include "common/fd.h"

namespace qorin::api::detail {

class SocketStream {
 public:
  using clock = std::chrono::steady_clock;
  // TLS streams built on this one take its executor for timers that only
  // their asynchronous calls would use; none is ever run.
  using executor_type = boost::asio::io_context::executor_type;
  using lowest_layer_type = SocketStream;

  // `ending`: an eventfd (not owned; -1 for none) that, once readable,
  // ends the connection: every wait fails with
  // asio::error::connection_aborted and closes the socket, as a deadline
  // does. So the process can end the connections still open before it
  // exits (an idle kept-alive one, a client that sends or reads slowly)
  // without touching a descriptor that another thread may be closing.
  explicit SocketStream(Fd fd, int ending = -1) : fd_(std::move(fd)), ending_(ending) {}
  SocketStream(SocketStream&&) = default;
  SocketStream& operator=(SocketStream&&) = default;

  executor_type get_executor() const noexcept;
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }

  // The deadline of every read and write from now on, until set again. One
  // that passes fails the call with beast::error::timeout and closes the
  // socket, as nothing more can be said on a connection left mid-message;
  // the later calls then fail at once.
  void expires_at(clock::time_point deadline) { deadline_ = deadline; }
  void expires_after(clock::duration timeout) { deadline_ = clock::now() + timeout; }
  // Reads waiting at `cut` fail with boost::asio::error::operation_aborted
  // and leave the socket open, so that an answer can still be written;
  // clock::time_point::max() for none.
  void cut_reads_at(clock::time_point cut) { read_cut_ = cut; }

  bool is_open() const { return fd_.valid(); }
  // Ends sending (the peer reads end of stream); failures do not matter to
  // a connection that is closing.
  void shutdown_send();
  void close() { fd_.reset(); }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    Vectors v = gather<boost::asio::mutable_buffer>(buffers);
    return receive(v, ec);
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    return or_throw(read_some(buffers, ec), ec);
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    Vectors v = gather<boost::asio::const_buffer>(buffers);
    return send(v, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    return or_throw(write_some(buffers, ec), ec);
  }

 private:
  // Beast hands over a few buffers at a time (a head's fields, a chunk's
  // framing); the rest of a longer sequence goes with the next call.
  static constexpr size_t MAX_VECTORS = 16;
  struct Vectors {
    iovec items[MAX_VECTORS];
    size_t count = 0;
  };

  // The non-empty buffers of a sequence, up to MAX_VECTORS of them.
  template <class Buffer, class Sequence>
  static Vectors gather(const Sequence& buffers) {
    Vectors v;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && v.count < MAX_VECTORS; ++it) {
      const Buffer b(*it);
      // iovec has no const form; a send only reads through it.
      if (b.size() > 0)
        v.items[v.count++] = {const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
    }
    return v;
  }
  static size_t or_throw(size_t n, const boost::system::error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  size_t receive(Vectors& v, boost::system::error_code& ec);
  size_t send(Vectors& v, boost::system::error_code& ec);
  // Waits until the socket is ready for `events`; false with `ec` set when
  // a deadline (or the read cut, for reads) came first, the connection is
  // ending or poll failed.
  bool wait(short events, clock::time_point cut, boost::system::error_code& ec);
  // Fails the call when a deadline has already passed.
  bool expired(clock::time_point cut, boost::system::error_code& ec);

  Fd fd_;
  int ending_ = -1;  // the eventfd that ends the connection; not owned
  clock::time_point deadline_ = clock::time_point::max();
  clock::time_point read_cut_ = clock::time_point::max();
};

}  // namespace qorin::api::detail
