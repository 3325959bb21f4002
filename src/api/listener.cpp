// The listener: start binds the listening socket and runs the accept loop
// on the serving thread (with the entry point's signal work between rounds
// of accepts), within a cap on connections served at once that keeps a
// reserve of descriptors, each connection going to a parked connection
// thread or a new one whose end is joined before the exit; and graceful
// shutdown, which stops it.
//
// A connection thread that has served its connection parks for a while
// before it ends, and the accept loop hands the next connection to a parked
// thread when there is one. Starting a thread per connection cost more than
// the request itself: the clone, the signal-mask changes around it, and on
// its end the release of its used stack, which flushes the address space's
// mappings on every core.
#include <fmt/format.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api_internal.h"
#include "api/failure_log.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/signal_mask.h"
#include "common/text.h"
#include "common/thread_join.h"
#include "config/config.h"
#include "logger/logger.h"

namespace qorin::api::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Room for the connections waiting to be accepted while the server is at
// its limit of connections served at once (the kernel caps it further).
constexpr int LISTEN_BACKLOG = 4096;
// Connections accepted, at most, before the loop looks at its stop flag and
// the signals again: a stream of new connections that never lets the
// backlog empty must not hold off a SIGTERM. A round of 64 takes well under
// a millisecond; fewer would only add polls.
constexpr int ACCEPTS_PER_ROUND = 64;
// After an accept fails for want of descriptors or memory, or a connection
// thread cannot start, the listening socket is left alone this long
// (signals are still acted on meanwhile), and the failure is logged at most
// once per interval, with the number of failures since the last line.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
constexpr std::chrono::seconds ACCEPT_FAILURE_LOG_INTERVAL{60};
// Descriptors kept free of connections, at most (see descriptor_reserve).
constexpr size_t DESCRIPTOR_RESERVE = 256;
// Connection threads kept parked for the next connection, at most, and how
// long each waits for one before it ends. Each holds the stack pages it has
// used, so an idle service keeps none of them for long.
constexpr size_t PARKED_THREADS = 64;
constexpr std::chrono::seconds PARK_TIME{1};

}  // namespace

class ParkedThread;

class Server {
 public:
  asio::io_context ioc{1};  // owns the listening socket; never run
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;  // null for plain HTTP
  Fd wake;                            // eventfd: stop asked, or a connection slot freed
  // eventfd, readable once the process is about to exit: every connection
  // still open ends at its next wait (see SocketStream). Never drained.
  Fd ending;

  std::atomic<bool> stop_requested{false};
  // The thread that runs the accept loop; set before the server is published.
  std::thread::id serving_thread;
  // Connection slots taken, each by one AcceptedConnection.
  std::atomic<size_t> connections{0};

  std::mutex mu;
  std::condition_variable cv;
  bool loop_ended = false;  // guarded by mu

  // Connection threads waiting for a connection, the latest parked last:
  // its stack and caches are the warmest.
  std::mutex park_mu;
  std::vector<std::shared_ptr<ParkedThread>> parked;  // guarded by park_mu
  bool parking_closed = false;                        // guarded by park_mu; set when the loop ends

  // The cap on connections served at once: the configured limit, or less
  // where the descriptor limit would not carry it. Set before the loop.
  size_t max_connections = 0;
  // The soft limit of open files it was derived from (0: none) and the
  // descriptors kept free of connections.
  size_t descriptor_limit = 0;
  size_t descriptor_reserve = 0;

  // Accept failures for want of resources and connection threads that could
  // not start (serving thread only): until when the listening socket is left
  // alone, and the lines logged for each.
  std::chrono::steady_clock::time_point accept_paused_until{};
  FailureLog accept_failure_log{ACCEPT_FAILURE_LOG_INTERVAL};
  FailureLog thread_failure_log{ACCEPT_FAILURE_LOG_INTERVAL};
  // Every such failure since the start; written by the serving thread only,
  // read by others, so relaxed.
  std::atomic<size_t> accept_failures{0};

  // Gives `accepted` to a parked thread; false, leaving it alone, when none
  // is waiting.
  bool hand_over(AcceptedConnection& accepted);
  // Called by a connection thread, whose place is `self`, once its
  // connection has ended: waits up to PARK_TIME for the next one. Nothing
  // when the thread is to end instead.
  std::optional<AcceptedConnection> park(const std::shared_ptr<ParkedThread>& self);
  // No thread parks any more once the loop has ended: a thread still serving
  // ends after its connection, and those parked are woken to end now. Their
  // ends are joined before the process exits (see ThreadEnds), so none is
  // caught halfway through tearing down its thread-local state.
  void close_parking();

  void wake_loop() {
    const uint64_t one = 1;
    // A full counter already wakes the loop; nothing else can fail here.
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }
  void request_stop() {
    stop_requested = true;
    wake_loop();
  }
  void end_connections() {
    const uint64_t one = 1;
    // As for wake_loop: a full counter is readable all the same.
    [[maybe_unused]] ssize_t n = ::write(ending.get(), &one, sizeof one);
  }
  // True once the loop has ended, false when it had not by `deadline`.
  bool wait_until_ended(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [this] { return loop_ended; });
  }
  void mark_ended() {
    {
      std::lock_guard lock(mu);
      loop_ended = true;
    }
    cv.notify_all();
  }
};

// An accepted connection: its socket, its peer's address and the slot it
// takes among the connections served at once. Whoever holds it last closes
// the socket (unless the connection loop took it) and gives the slot back,
// so nothing that fails between the accept and the end of the connection
// (a thread that cannot start, memory that runs out) leaves either behind.
class AcceptedConnection {
 public:
  // Takes a slot of `server`.
  AcceptedConnection(Server& server, Fd socket, const sockaddr_storage& address, socklen_t length)
      : socket(std::move(socket)), address(address), length(length), server_(&server) {
    ++server.connections;
  }
  AcceptedConnection(AcceptedConnection&& o) noexcept
      : socket(std::move(o.socket)),
        address(o.address),
        length(o.length),
        server_(std::exchange(o.server_, nullptr)) {}
  AcceptedConnection& operator=(AcceptedConnection&&) = delete;
  AcceptedConnection(const AcceptedConnection&) = delete;
  AcceptedConnection& operator=(const AcceptedConnection&) = delete;
  ~AcceptedConnection() {
    if (!server_) return;
    // The descriptor goes before the slot that counts it.
    socket.reset();
    // A loop that stopped accepting at the cap looks at the listening
    // socket again.
    if (server_->connections.fetch_sub(1) == server_->max_connections) server_->wake_loop();
  }

  Fd socket;
  const sockaddr_storage address;
  const socklen_t length;

 private:
  Server* server_;  // whose slot this holds; null once moved from
};

// Where a parked connection thread waits, and what it is woken with: the
// next connection, or none when it is to end. Shared between the thread and
// the one waking it, so that a thread that wakes and ends at once cannot
// take it away while the waker still calls the kernel. Waits and wakes on a
// futex of its own: a condition variable cost each hand-over a few more
// system calls. One waker at a time (whoever took it off the parked list).
class ParkedThread {
 public:
  void wake(std::optional<AcceptedConnection> next) {
    next_.reset();
    if (next) next_.emplace(std::move(*next));
    // Release: the thread that sees WOKEN sees `next_` as written above.
    state_.store(WOKEN, std::memory_order_release);
    (void)::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // Waits until woken or `timeout` has passed; true when woken.
  bool wait_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (state_.load(std::memory_order_acquire) != WOKEN) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec relative{static_cast<time_t>(seconds.count()),
                              static_cast<long>((left - seconds) / std::chrono::nanoseconds(1))};
      // Returns at once when already woken, on a wake, a signal or the time.
      (void)::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, WAITING, &relative, nullptr, 0);
    }
    return true;
  }
  // Waits until woken, then takes the connection it was woken with, if any.
  std::optional<AcceptedConnection> take() {
    while (state_.load(std::memory_order_acquire) != WOKEN) {
      (void)::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, WAITING, nullptr, nullptr, 0);
    }
    state_.store(WAITING, std::memory_order_relaxed);  // only this thread parks it again
    std::optional<AcceptedConnection> next;
    if (next_) next.emplace(std::move(*next_));
    next_.reset();
    return next;
  }

 private:
  static constexpr uint32_t WAITING = 0, WOKEN = 1;
  std::atomic<uint32_t> state_{WAITING};
  // Written by the waker before WOKEN is stored, read by the thread after
  // it has seen WOKEN, so never by both at once.
  std::optional<AcceptedConnection> next_;
};

bool Server::hand_over(AcceptedConnection& accepted) {
  std::shared_ptr<ParkedThread> thread;
  {
    std::lock_guard lock(park_mu);
    if (parked.empty()) return false;
    thread = std::move(parked.back());
    parked.pop_back();
  }
  thread->wake(std::move(accepted));
  return true;
}

std::optional<AcceptedConnection> Server::park(const std::shared_ptr<ParkedThread>& self) {
  {
    std::lock_guard lock(park_mu);
    // The vector's room was reserved up to PARKED_THREADS: this never allocates.
    if (parking_closed || parked.size() >= PARKED_THREADS) return std::nullopt;
    parked.push_back(self);
  }
  if (!self->wait_for(PARK_TIME)) {
    std::lock_guard lock(park_mu);
    const auto it = std::find(parked.begin(), parked.end(), self);
    if (it != parked.end()) {
      parked.erase(it);
      return std::nullopt;
    }
    // The accept loop took this thread meanwhile: its wake is on the way.
  }
  return self->take();
}

void Server::close_parking() {
  std::vector<std::shared_ptr<ParkedThread>> idle;
  {
    std::lock_guard lock(park_mu);
    parking_closed = true;
    idle.swap(parked);
  }
  for (const auto& thread : idle) thread->wake(std::nullopt);
}

// ---- ThreadEnds ----

ThreadEnds::ThreadEnds() : join_(join_until) {}

ThreadEnds::~ThreadEnds() {
  std::lock_guard lock(mu_);
  for (const pthread_t thread : ended_) {
    if (::pthread_equal(thread, ::pthread_self())) {
      ::pthread_detach(thread);  // the last thread itself lets the API go
    } else {
      join_(thread, std::nullopt);
    }
  }
}

void ThreadEnds::starting() {
  std::lock_guard lock(mu_);
  ++running_;
}

void ThreadEnds::not_started() {
  std::lock_guard lock(mu_);
  assert(running_ > 0);
  // Under the lock, so that this object outlives the call even where a
  // close() seeing the count at 0 lets its owner go.
  if (--running_ == 0) all_ended_.notify_all();
}

void ThreadEnds::end_this_thread() {
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) {
      // Those that ended earlier and have torn down since are joined now,
      // oldest first, with a deadline already passed: a try each, never a
      // wait. The first still tearing down stops the tries; a later end or
      // close() joins it. Each try that succeeds takes one end off, so an
      // end costs a try or two, however many end at once.
      while (!ended_.empty() && join_(ended_.front(), Clock::time_point::min()) != ETIMEDOUT) {
        ended_.pop_front();
      }
      ended_.push_back(::pthread_self());
      // Counted until it is on the list, so close() finds every end there.
      assert(running_ > 0);
      if (--running_ == 0) all_ended_.notify_all();
    }
  }
  if (closed) {
    // The process is exiting, and close() has stopped waiting for this
    // thread: it must not begin tearing down its thread-local state. It
    // sleeps (its signals are blocked) until the exit ends it.
    for (;;) ::pause();
  }
}

ThreadEnds::Left ThreadEnds::close(Clock::time_point deadline) {
  std::deque<pthread_t> ended;
  Left left;
  {
    std::unique_lock lock(mu_);
    // At 0 every counted thread has reported its end and is on the list.
    // Those just told to end (idle connections, at the exit) end at once:
    // they are waited for even once the deadline has passed.
    all_ended_.wait_until(lock, with_end_grace(deadline), [this] { return running_ == 0; });
    closed_ = true;
    left.running = running_;
    ended.swap(ended_);
  }
  // Their teardowns go on side by side, so one deadline serves all the
  // joins: waiting on one lets the others finish theirs meanwhile.
  const Clock::time_point join_by = with_end_grace(deadline);
  std::deque<pthread_t> unjoined;
  for (const pthread_t thread : ended) {
    if (join_(thread, join_by) == ETIMEDOUT) unjoined.push_back(thread);
  }
  if (!unjoined.empty()) {
    left.tearing_down = true;
    // Still joinable: the destructor joins them, should this object ever go
    // (tests; the service's never does).
    std::lock_guard lock(mu_);
    ended_ = std::move(unjoined);
  }
  return left;
}

namespace {

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return failure_text(ec.value());
  return ec.message();
}

// Empties a readable descriptor without blocking.
void drain(int fd) {
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (retry_eintr([&] { return ::poll(&p, 1, 0); }) <= 0 || !(p.revents & POLLIN)) return;
    if (retry_eintr([&] { return ::read(fd, buf, sizeof buf); }) <= 0) return;
  }
}

// The peer's address as text, as the connection's answers and log lines
// name it; "-" when there is none.
std::string peer_text(const sockaddr_storage& address, socklen_t length) {
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return "-";
  tcp::endpoint endpoint;
  if (length > endpoint.capacity()) return "-";
  std::memcpy(endpoint.data(), &address, length);
  endpoint.resize(length);
  return endpoint.address().to_string();
}

// What a new connection thread starts with.
struct ThreadStart {
  std::shared_ptr<ApiCore> core;
  std::shared_ptr<Server> server;
  std::shared_ptr<ParkedThread> self;  // its place while parked
  AcceptedConnection accepted;
};

// Serves one connection on the calling thread; its slot is given back as
// soon as it has ended, whatever ended it.
void serve_accepted(ApiCore& core, Server& server, AcceptedConnection accepted) {
  try {
    serve_connection(core, server.tls.get(), std::move(accepted.socket),
                     peer_text(accepted.address, accepted.length), server.ending.get());
  } catch (const std::exception&) {
    logger::log_exception(log::Level::Error, "Connection failed");
  }
}

// Serves the first connection, then each connection handed to it while
// parked; its end is joined (see ThreadEnds).
void* connection_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  ApiCore& core = *start->core;
  Server& server = *start->server;
  serve_accepted(core, server, std::move(start->accepted));
  while (std::optional<AcceptedConnection> next = server.park(start->self)) {
    serve_accepted(core, server, std::move(*next));
  }
  core.thread_ends.end_this_thread();
  return nullptr;
}

// The descriptors kept free of connections for everything else the service
// opens, out of a soft limit of open files of `soft_limit`: 256, or half the
// limit when that is lower. Besides a fixed 16 or so (standard streams, the
// listening socket, two eventfds, the locked PID file, app.log and
// audit.log twice over while they are reopened, the file watcher) that
// leaves about 240 for runs: a process run holds some 10 at its peak (its
// two output pipes and, during the spawn, their other ends, the run
// folder, a folder walk's two folders and a file, preservation's source and
// destination), a container run one or two connections to the engine.
// Some 24 runs can start at once even with every connection slot taken.
size_t descriptor_reserve(size_t soft_limit) {
  return std::min<size_t>(DESCRIPTOR_RESERVE, soft_limit / 2);
}

// Binds and listens; TLS context from the certificate and key files.
std::shared_ptr<Server> create_server(const std::string& host, int64_t port, bool tls_enabled,
                                      const std::string& cert, const std::string& key) {
  // The resolver would wrap a larger number silently (65536 becomes port 0,
  // any free port), so the service would listen elsewhere than it says.
  if (port < 1 || port > 65535) {
    throw std::runtime_error("Port " + std::to_string(port) + " is outside the range 1 to 65535");
  }
  auto server = std::make_shared<Server>();
  server->parked.reserve(PARKED_THREADS);  // parking never allocates
  server->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->wake.valid()) throw std::runtime_error(failure_text(errno));
  server->ending = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->ending.valid()) throw std::runtime_error(failure_text(errno));

  if (tls_enabled) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    ctx->use_certificate_chain_file(cert, ec);
    if (ec) {
      throw std::runtime_error("Cannot load TLS certificate " + quoted(cert) + ": " +
                               error_text(ec));
    }
    ctx->use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
      throw std::runtime_error("Cannot load TLS key " + quoted(key) + ": " + error_text(ec));
    }
    server->tls = std::move(ctx);
  }

  error_code ec;
  tcp::resolver resolver(server->ioc);
  const auto results = resolver.resolve(
      host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) throw std::runtime_error(error_text(ec));
  if (results.empty()) throw std::runtime_error("No address for " + host);
  const tcp::endpoint endpoint = results.begin()->endpoint();

  tcp::acceptor& acceptor = server->acceptor;
  if (acceptor.open(endpoint.protocol(), ec) ||
      acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
      acceptor.bind(endpoint, ec) || acceptor.listen(LISTEN_BACKLOG, ec) ||
      acceptor.non_blocking(true, ec)) {
    throw std::runtime_error(error_text(ec));
  }
  return server;
}

}  // namespace

void ApiCore::start(const std::function<void()>& on_listening) {
  if (shutdown_flag.is_set()) return;  // shut down before it began

  const config::Config& cfg = config::config();
  std::string host = cfg.get_text("ListenAddress");
  if (host.empty()) host = "0.0.0.0";
  int64_t port = cfg.get_int("ListenPort").value_or(0);
  if (port == 0) port = 80;
  const bool tls_enabled = cfg.get_bool("SslEnabled");
  std::string cert, key, summary = "SSL disabled";
  if (tls_enabled) {
    cert = cfg.get_text("SslCert");
    key = cfg.get_text("SslKey");
    summary = tls_summary(cert);
  }
  // Before the bind, so that a start that then fails still says where it
  // meant to listen; only `on_listening` tells that the port is bound.
  log::info("Listening on {}:{}, {}", host, port, summary);
  std::shared_ptr<Server> server = create_server(host, port, tls_enabled, cert, key);
  set_connection_cap(*server);
  server->serving_thread = std::this_thread::get_id();
  if (server->max_connections < limits.max_connections) log::warning("{}", cap_text(*server));
  {
    std::lock_guard lock(server_mu_);
    _server = server;
  }
  // Whatever ends the loop, the listening socket closes and a waiting
  // graceful_shutdown is released.
  struct EndOfLoop {
    Server& server;
    ~EndOfLoop() {
      error_code ignored;  // closing a listening socket cannot fail in a way that matters
      server.acceptor.close(ignored);
      server.close_parking();
      server.mark_ended();
    }
  } end_of_loop{*server};
  if (on_listening) on_listening();
  // A graceful_shutdown that found no server to stop has set the flag
  // before this point: stop at once.
  if (!shutdown_flag.is_set()) serve_loop(*server);
}

void ApiCore::set_connection_cap(Server& server) const {
  server.max_connections = limits.max_connections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const size_t soft = static_cast<size_t>(limit.rlim_cur);
  server.descriptor_limit = soft;
  server.descriptor_reserve = descriptor_reserve(soft);
  server.max_connections = std::min(limits.max_connections, soft - server.descriptor_reserve);
}

std::string ApiCore::cap_text(const Server& server) const {
  if (server.descriptor_limit == 0) {
    return fmt::format("Serving at most {} connections at once", server.max_connections);
  }
  return fmt::format(
      "Serving at most {} connections at once (of {} configured): the limit of open files is {}, "
      "and {} descriptors stay free for runs, log files and the container engine client; a limit "
      "of {} would serve them all",
      server.max_connections, limits.max_connections, server.descriptor_limit,
      server.descriptor_reserve, limits.max_connections + DESCRIPTOR_RESERVE);
}

void ApiCore::serve_loop(Server& server) {
  // One signal's work at a time, for as long as the loop runs: once it has
  // been told to stop, what is still pending has no effect.
  auto run_signal_work = [this, &server] {
    if (!signal_work) return;
    bool more = true;
    while (more && !server.stop_requested) {
      try {
        more = signal_work();
      } catch (const std::exception&) {
        logger::log_exception(log::Level::Error, "Signal handling failed");
      }
    }
  };
  run_signal_work();  // a signal noted before the loop began

  const int listen_fd = server.acceptor.native_handle();
  while (!server.stop_requested) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {server.wake.get(), POLLIN, 0};
    const int signal_index = signal_fd >= 0 ? static_cast<int>(n) : -1;
    if (signal_fd >= 0) fds[n++] = {signal_fd, POLLIN, 0};
    // At the connection limit the listening socket is left alone, so later
    // connections wait in the backlog until a connection ends; so it is for
    // a short pause after an accept failed for want of descriptors, which
    // would otherwise fail again at once, as long as nothing is freed.
    const auto now = clock();
    const bool paused = now < server.accept_paused_until;
    const bool accepting = !paused && server.connections < server.max_connections;
    const int listen_index = accepting ? static_cast<int>(n) : -1;
    if (accepting) fds[n++] = {listen_fd, POLLIN, 0};
    int timeout_ms = -1;
    if (paused) {
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(server.accept_paused_until - now).count());
    }

    if (::poll(fds, n, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(failure_text(errno));
    }
    if (fds[0].revents) drain(server.wake.get());
    if (server.stop_requested) break;
    if (signal_index >= 0 && fds[signal_index].revents) {
      drain(signal_fd);
      run_signal_work();
      if (server.stop_requested) break;
    }
    if (listen_index >= 0 && fds[listen_index].revents) accept_ready(server);
  }
}

void ApiCore::accept_ready(Server& server) {
  for (int round = 0; round < ACCEPTS_PER_ROUND && server.connections < server.max_connections;
       ++round) {
    // The peer's address comes with the connection; non-blocking, as its
    // reads and writes wait for readiness themselves, with their deadlines.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    Fd socket(::accept4(server.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address),
                        &length, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      if (errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM).
      note_accept_failure(server, failure_text(errno));
      return;
    }
    // From here the connection owns its socket and slot: a failure to hand
    // it on closes it and frees the slot, and the loop goes on serving.
    try {
      if (!hand_on(server, AcceptedConnection(server, std::move(socket), address, length))) return;
    } catch (const std::bad_alloc&) {
      note_accept_failure(server, failure_text(ENOMEM));
      return;
    } catch (const std::exception& e) {
      note_accept_failure(server, e.what());
      return;
    }
  }
}

bool ApiCore::hand_on(Server& server, AcceptedConnection accepted) {
  if (accept_hook) accept_hook();
  if (server.hand_over(accepted)) return true;
  auto start = std::make_unique<ThreadStart>(ThreadStart{
      shared_from_this(), _server_ref(), std::make_shared<ParkedThread>(), std::move(accepted)});
  pthread_t thread;
  int rc = 0;
  // Counted before it can run, so that it cannot end unseen by the wait
  // before the exit.
  thread_ends.starting();
  {
    // The service's signals must reach the main thread's handlers.
    SignalsBlocked quiet;
    // Joinable: its end is joined (see ThreadEnds).
    rc = create_thread(&thread, connection_thread, start.get());
  }
  if (rc != 0) {
    thread_ends.not_started();
    start.reset();  // closes the connection and frees its slot
    note_thread_failure(server, rc);
    return false;
  }
  (void)start.release();  // the thread's now
  return true;
}

namespace {

// Leaves the listening socket alone for a moment after a failure for want
// of resources, which would otherwise come again at once, and counts it in
// `failures`; what the ERROR line is to say of the failures since the last
// one, when a line is due.
std::optional<std::string> pause_after_failure(Server& server, FailureLog& failures,
                                               std::chrono::steady_clock::time_point now) {
  server.accept_paused_until = now + ACCEPT_PAUSE;
  server.accept_failures.fetch_add(1, std::memory_order_relaxed);
  return failures.count(now);
}

}  // namespace

void ApiCore::note_accept_failure(Server& server, std::string_view failure) {
  const auto since = pause_after_failure(server, server.accept_failure_log, clock());
  if (!since) return;
  log::error(
      "Cannot accept a connection: {}{}; new connections wait {} ms at a time, and this line "
      "repeats at most once a minute. {}",
      failure, *since, ACCEPT_PAUSE.count(), cap_text(server));
}

void ApiCore::note_thread_failure(Server& server, int error) {
  const auto since = pause_after_failure(server, server.thread_failure_log, clock());
  if (!since) return;
  log::error(
      "Cannot start a connection thread: {}{}; its connection is closed, new connections wait {} "
      "ms at a time, and this line repeats at most once a minute",
      failure_text(error), *since, ACCEPT_PAUSE.count());
}

size_t ApiCore::accept_failures() {
  const std::shared_ptr<Server> server = _server_ref();
  return server ? server->accept_failures.load(std::memory_order_relaxed) : 0;
}

std::shared_ptr<Server> ApiCore::_server_ref() {
  std::lock_guard lock(server_mu_);
  return _server;
}

ApiCore::ShutdownBound ApiCore::first_shutdown_bound(const ShutdownBound& own) {
  std::lock_guard lock(shutdown_bound_mu_);
  if (!first_shutdown_) first_shutdown_ = own;
  return *first_shutdown_;
}

std::optional<ApiCore::ShutdownBound> ApiCore::recorded_shutdown_bound() {
  std::lock_guard lock(shutdown_bound_mu_);
  return first_shutdown_;
}

void ApiCore::graceful_shutdown(double timeout_seconds) {
  // Beyond a year the wait is as good as unbounded, and the clock
  // arithmetic stays far from overflowing; NaN and negatives mean no wait.
  const double wait = timeout_seconds > 0 ? std::min(timeout_seconds, 366.0 * 24 * 3600) : 0;
  ShutdownBound bound{std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(wait)),
                      timeout_seconds};
  // Recorded before the flag is set, so that any call that finds a shutdown
  // under way finds its bound too.
  const ShutdownBound first = first_shutdown_bound(bound);
  // A call on the serving thread holds the loop, and with it the exit, for
  // as long as it waits: there it waits no longer than the first shutdown
  // does, so a further signal never holds the exit past the first one's
  // bound. A call on any other thread holds nothing up and keeps its own.
  const std::shared_ptr<Server> serving = _server_ref();
  if (serving && serving->serving_thread == std::this_thread::get_id() &&
      first.deadline < bound.deadline) {
    bound = first;
  }
  shutdown_flag.set();
  // From here no request is counted any more: each is either counted
  // already, and waited for, or refused (see _track_start). The count only
  // falls, so the wait ends as soon as the last request does, however many
  // new ones keep coming to be refused.
  _active_count.close();
  log::info("Graceful shutdown: waiting for active requests...");
  const auto left = [&] {
    return std::max(bound.deadline - std::chrono::steady_clock::now(),
                    std::chrono::steady_clock::duration::zero());
  };
  if (!_active_count.wait_idle(left())) {
    log::warning("Shutdown timeout ({}s) with {} requests still active", bound.timeout_seconds,
                 active_count());
  } else {
    // The last answers may still be on their way to their clients. Every
    // request that was let in has its answer counted already (before the
    // request itself), so what is counted from now on are only refusals,
    // not waited for: the wait ends with the last real answer, within the
    // shutdown's own time.
    answers.close();
    const auto answer_wait =
        std::min<std::chrono::steady_clock::duration>(limits.answer_wait, left());
    if (!answers.wait_idle(answer_wait)) {
      // Every request has ended: only clients that read slowly, or not at
      // all, are left, and the exit that follows cuts their answers off.
      log::warning("{} answers still being written were cut off after the answer wait ({}s)",
                   answers.count(),
                   std::chrono::round<std::chrono::milliseconds>(answer_wait).count() / 1000.0);
    }
  }
  if (std::shared_ptr<Server> server = _server_ref()) {
    server->request_stop();
    // On the serving thread itself (the signal work, where no thread could
    // start for the shutdown) the loop cannot end before this returns: it
    // sees the stop as soon as the signal work is over. Elsewhere the wait
    // for its end has the same bound as the others: a loop held in its
    // signal work (a reload pulling images) or given no processor must not
    // hold the shutdown past its time. A loop that ends at once (one that
    // was waiting for connections) ends within the grace, even once that
    // time has passed.
    if (server->serving_thread != std::this_thread::get_id() &&
        !server->wait_until_ended(with_end_grace(bound.deadline))) {
      log::warning("Shutdown timeout ({}s): the accept loop has not ended; not waiting for it",
                   bound.timeout_seconds);
    }
  }
}

void ApiCore::prepare_exit() {
  // What the shutdown did not wait for (an idle kept-alive connection, a
  // client too slow to take its answer, a refusal being written) ends now:
  // otherwise its thread would still be alive at the exit, holding its
  // thread-local state.
  if (std::shared_ptr<Server> server = _server_ref()) server->end_connections();
  // Within the first shutdown's bound, so the exit still comes within its
  // time: a thread whose request outlived that bound, or that the machine
  // has not let finish its end by then, is left to the exit.
  const std::optional<ShutdownBound> first = recorded_shutdown_bound();
  const ThreadEnds::Left left =
      thread_ends.close(first ? first->deadline : std::chrono::steady_clock::now());
  const double timeout = first ? first->timeout_seconds : 0;
  if (left.running > 0) {
    log::warning(
        "Shutdown timeout ({}s): {} connection threads have not ended; not waiting for them",
        timeout, left.running);
  }
  if (left.tearing_down) {
    log::warning(
        "Shutdown timeout ({}s): connection threads that have ended are still tearing down; not "
        "waiting for them",
        timeout);
  }
}

std::optional<std::chrono::steady_clock::time_point> ApiCore::shutdown_deadline() {
  const std::optional<ShutdownBound> first = recorded_shutdown_bound();
  if (!first) return std::nullopt;
  return first->deadline;
}

}  // namespace qorin::api::detail
