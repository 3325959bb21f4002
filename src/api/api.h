// HTTP API: the service's HTTP(S) server and its three endpoints.
//
//   POST /v1/<alias_name>       runs an alias for an authenticated caller and
//                               answers its output under the HTTP status that
//                               the alias's exit-code map gives its exit code
//   POST /internal/logs/reopen  reopens the application log files (off
//                               unless LogsApiKey is set; X-API-Key must match)
//   GET  /internal/health/check when the configuration was last loaded and
//                               whether it is current (open unless
//                               HealthApiKey is set)
//
// Every request, those that no route serves included, gets a correlation ID
// (a UUID v4 carried by the request thread's log lines), is counted while it
// runs, and is written to the audit log once answered, except successful
// internal calls. After graceful_shutdown begins, every new request is
// answered 503 "Service is shutting down".
//
// Typical use by the entry point, on the main thread:
//
//   api::API& server = api::api();                   // reads no setting
//   server.set_signal_work(wake_fd, [] { return handle_next_signal(); });
//   try {
//     server.start(on_listening);                    // serves until stopped
//   } catch (const std::exception& e) {
//     std::cerr << e.what() << '\n';                 // bind or TLS failure
//   }
//   // and, on a shutdown thread:  api::api().graceful_shutdown();
//   // (or within the signal work, when no such thread can start)
//
// Server: the main thread accepts connections and runs the signal work
// between accepts; every connection is served on a thread of its own
// (HTTP/1.1 keep-alive). A connection must deliver a complete request head
// within 30 s of the previous answer (or of connecting), may not stall for
// 30 s while sending a body, and is closed after 30 s idle; at most 1024
// connections are served at once (fewer where the soft limit of open files
// would leave under 256 descriptors for runs and logs: min(1024, limit -
// 256), logged at WARNING), later ones wait in the accept backlog. The loop
// accepts at most 64 connections before it looks at its signals again, and
// an accept out of descriptors pauses accepting for 100 ms (logged at most
// once a minute). A
// run is never cut short by these limits. Bodies above 16 MiB get 413.
//
// Framing follows RFC 9112: a Transfer-Encoding whose final coding is not
// "chunked" gets 400, one with any other coding 501; an HTTP/1.1 request
// without exactly one Host gets 400; a head (request line, header lines and
// the empty line, 65,536 bytes at most), or a head and its chunked body's
// trailer, above 64 KiB gets 431. Each closes the connection and is
// audited. For POST /v1/<alias> the caller is authenticated and its
// permission checked as soon as the head is in, before any body byte is read
// or 100 Continue sent; a refused caller is answered at once and the rest of
// its body dropped. After 30 s, a body averaging under 16 KiB/s since its head
// gets 408. Bodies being buffered by all connections together hold at most
// 256 MiB: one that does not fit gets 503 with Retry-After: 1.
//
// Thread contract: start runs once, on one thread; graceful_shutdown may run
// on any thread, also more than once and concurrently; prepare_exit runs
// once, after start has returned; shutdown_deadline may run on any thread
// at any time. The request path takes no global lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qorin::api {

namespace detail {
class ApiCore;  // the route table, hooks, shutdown state and server (api_internal.h)
}

class API {
 public:
  // Registers the hooks and routes. Reads no setting, opens no socket.
  API();
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Hands the serve loop the entry point's signal work. `wake_fd` is a
  // descriptor (eventfd or pipe) that the entry point's signal handlers
  // write to; whenever it is readable the loop drains it and calls `work` on
  // the serving thread, between accepts. Each call does one signal's work
  // to its end and returns true, or returns false when there is none left;
  // the loop calls it again until it returns false, and never once the loop
  // has been told to stop: a signal noted after that has no effect. The
  // loop also does this once when it starts, so a signal noted before the
  // loop began still acts. An exception from `work` is logged and counts as
  // one signal's work done. Call before start; the descriptor stays the
  // caller's (never closed here).
  void set_signal_work(int wake_fd, std::function<bool()> work);

  // Reads ListenAddress ("0.0.0.0" when empty), ListenPort (80 when 0 or
  // not set), SslEnabled, SslCert and SslKey; logs at INFO "Listening on
  // <host>:<port>, <TLS summary>" where the summary is "SSL disabled" or
  // "SSL enabled[, CN=..][, SAN=DNS:..., IP:..][, expires YYYY-MM-DD]";
  // then binds; calls `on_listening` (when given) once, on the calling
  // thread, once the port is bound and before the first accept; then serves
  // on the calling thread until graceful_shutdown stops it, and returns.
  // Returns at once, logging nothing and binding nothing, when
  // graceful_shutdown ran before it. Throws std::runtime_error whose what()
  // is the failure's text when the server cannot be created (a port outside
  // 1 to 65535, address in use, no privilege for the port, an address the
  // machine lacks, TLS set-up from the certificate and key failing); the
  // listening line has then been logged already (it says where the start
  // meant to listen), but `on_listening` is not called: only it tells that
  // the service listens. An exception from `on_listening` closes the
  // listening socket and leaves start.
  void start(const std::function<void()>& on_listening = {});

  // Refuses new requests with 503 from now on, logs at INFO "Graceful
  // shutdown: waiting for active requests...", waits up to `timeout_seconds`
  // for the counted requests to end (when that wait runs out, logs at
  // WARNING "Shutdown timeout (<timeout>s) with <n> requests still active"
  // and waits no more); else waits up to 5 s more, within the same
  // `timeout_seconds`, for their answers to be written to clients that read
  // slowly (when that wait runs out, logs at WARNING "<k> answers still
  // being written were cut off after the answer wait (<wait>s)"). Then
  // stops the serve loop and waits until it has ended, within the same
  // `timeout_seconds`, or a short grace (END_GRACE, common/thread_join.h)
  // when that has passed, so a loop that ends at once is never reported
  // (when that wait runs out, as when the loop is held in its signal work,
  // logs at WARNING "Shutdown timeout (<timeout>s): the accept loop has not
  // ended; not waiting for it" and returns: the loop still stops once it
  // looks at its stop flag again). Requests refused
  // meanwhile never hold a wait. Called on the serving thread (within
  // the signal work, where no other thread can start for it) it does the
  // same, but returns once the loop is told to stop, which the loop does as
  // soon as the signal work returns; until then the loop accepts nothing
  // (new connections wait in the backlog) and runs no other signal work.
  // There, when an earlier call began first, both waits end no later than
  // that first call's (at its start plus its `timeout_seconds`, whether it
  // is still waiting, has ended or failed), and a wait that runs out logs
  // the first call's timeout: a further shutdown never holds the loop past
  // the first one's bound. A call on any other thread keeps its own bound,
  // as it holds nothing up.
  void graceful_shutdown(double timeout_seconds = 30);

  // Call once start has returned, just before the process exits, on the
  // thread that exits: ends every connection still open (an idle kept-alive
  // one, a client that sends or reads slowly; the client sees it closed),
  // then waits until every connection thread has ended and torn down its
  // thread-local state, by the first graceful shutdown's deadline (its start
  // plus its `timeout_seconds`; not at all when there was none), each wait
  // with a short grace past it (END_GRACE), so threads that end at once (the
  // idle connections just ended) are joined and never reported. A thread
  // still running then (a request that outlived the shutdown) is kept from
  // ending: it sleeps until the exit ends it, and a WARNING says "Shutdown
  // timeout (<timeout>s): <n> connection threads have not ended; not waiting
  // for them". Threads that have ended but are still tearing down their state
  // then are left to the exit as well ("Shutdown timeout (<timeout>s):
  // connection threads that have ended are still tearing down; not waiting
  // for them"). A thread alive at the exit holds its thread-local state, and
  // one caught by the exit while tearing it down leaves it half freed; a leak
  // checker may report either.
  void prepare_exit();

  // When the first graceful_shutdown's waits end: the steady clock's time
  // at its start plus its `timeout_seconds` (a year at most). nullopt before
  // any graceful_shutdown began. The exit's steps after prepare_exit are to
  // end by it too.
  std::optional<std::chrono::steady_clock::time_point> shutdown_deadline() const;

  // The module's own state (opaque outside the api module).
  detail::ApiCore& core() const { return *core_; }

 private:
  // Shared with the connection threads, which may outlive a stopped server.
  const std::shared_ptr<detail::ApiCore> core_;
};

// The process-wide instance: created on first use, never destroyed.
API& api();

}  // namespace qorin::api
