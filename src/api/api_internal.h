// The api module's own parts, shared by its source files and its tests: the
// application codes, the per-request context, the request hooks and
// handlers, the dispatcher (a plain request-to-response function, so tests
// need no socket), the server's limits and the body and response helpers.
// Not part of the module's contract.
#pragma once

#include <pthread.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "common/fd.h"
#include "common/value.h"
#include "executor/executor.h"
#include "logger/logger.h"

namespace boost::asio::ssl {
class context;
}

namespace qorin::api::detail {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// ---- Application codes: the audit line's " code=" value ----
inline constexpr std::string_view CODE_SUCCESS = "success";
inline constexpr std::string_view CODE_AUTH_FAILED = "auth_failed";
inline constexpr std::string_view CODE_ALIAS_NOT_PERMITTED = "alias_not_permitted";
inline constexpr std::string_view CODE_INVALID_REQUEST = "invalid_request";
inline constexpr std::string_view CODE_ALIAS_NOT_FOUND = "alias_not_found";
inline constexpr std::string_view CODE_ENDPOINT_NOT_ENABLED = "endpoint_not_enabled";
inline constexpr std::string_view CODE_INVALID_PARAMETERS = "invalid_parameters";
inline constexpr std::string_view CODE_EXECUTION_TIMEOUT = "execution_timeout";
inline constexpr std::string_view CODE_PROCESSING_FAILED = "processing_failed";
inline constexpr std::string_view CODE_EXECUTION_FAILED = "execution_failed";
inline constexpr std::string_view CODE_SERVICE_UNAVAILABLE = "service_unavailable";

// One request's context: created by the dispatcher, filled by _track_start,
// written by the handler, read by _emit_audit. Only the request's thread
// touches it.
struct RequestContext {
  std::optional<std::string> correlation_id;  // none until _track_start ran
  std::chrono::steady_clock::time_point start_time{};
  std::string user_id = "-";
  std::string alias_name = "-";
  std::string_view app_code = CODE_SERVICE_UNAVAILABLE;
  bool tracked = false;  // counted in _active_count
  // The alias endpoint's checks of the caller (authentication, permission)
  // have passed on the request head, before its body was read.
  bool caller_checked = false;
  // Run fields: nullopt = does not apply (left out of the audit line),
  // logger::UNKNOWN = applies, value unknown ("-").
  logger::AuditNumber pid;
  logger::AuditNumber exit_code;
  logger::AuditText container_id;
  logger::AuditText image_id;
  // The connection's peer address as the server reports it; "-" for none.
  std::string peer = "-";
};

// A flag that is set once and tested on every request. Lock-free; the
// store and the load are sequentially consistent, which the shutdown's
// count of active requests relies on (see ApiCore::_track_start).
class Event {
 public:
  void set() { set_.store(true); }
  bool is_set() const { return set_.load(); }

 private:
  std::atomic<bool> set_{false};
};

// A count of things in flight (requests, answers being written) that a
// shutdown waits to see at 0. Lock-free on the request path: each change is
// one sequentially consistent atomic operation, and only the change that
// brings the count to 0 while a wait has begun takes the lock, to wake it.
// Once closed, nothing more is counted, so a wait for 0 cannot be held off
// by a stream of new things that are counted only for a moment.
class InFlightCount {
 public:
  // Counts one more; false, counting nothing, once closed.
  bool try_begin();
  void end();
  // From now on try_begin counts nothing: the count only falls.
  void close();
  int count() const { return count_.load() & ~CLOSED; }
  // True when the count is 0 within `timeout`.
  bool wait_idle(std::chrono::duration<double> timeout);

 private:
  static constexpr int CLOSED = 1 << 30;  // a bit of count_, far above any count
  std::atomic<int> count_{0};
  std::atomic<bool> waiting_{false};  // a wait_idle has begun
  std::mutex mu_;                     // pairs cv_ with the count's last change
  std::condition_variable cv_;
};

// The ends of the server's connection threads. A thread that ends tears
// down its thread-local state (OpenSSL's, the regex match context, the
// correlation ID) after its function has returned; were the process to
// exit meanwhile, that state would be half freed. A thread still alive at
// the exit holds that state whole, yet a leak checker need not look there:
// LeakSanitizer finds a thread by its kernel ID, and once IDs wrap it may
// find the record of an ended thread that had the same ID, and then scans
// neither the live thread's stack nor its thread-local storage. So every
// connection thread is counted from before it starts, close() waits for
// the counted ones to end, and every end is joined before the exit: each
// thread that ends joins, without waiting, those that ended before it and
// have torn down since, and close() joins the rest. No thread waits for
// another's teardown, so many threads ending at once (the connections a
// shutdown ends) tear down side by side, not one after another. Both of
// close()'s waits end by its deadline, however slowly the machine lets the
// threads end, or END_GRACE after they begin when the deadline has passed
// or is about to (common/thread_join.h), so threads that end at once are
// joined all the same: what is still running or tearing down then is left
// to the exit. Internally locked; the lock is taken when a thread starts
// and when it ends, never per request.
class ThreadEnds {
 public:
  using Clock = std::chrono::steady_clock;
  // How an ended thread is joined: as join_until does (common/thread_join.h),
  // with no bound when the deadline is empty. The service's is join_until
  // itself; tests count the joins through it.
  using JoinFunction = std::function<int(pthread_t, std::optional<Clock::time_point> deadline)>;

  ThreadEnds();
  explicit ThreadEnds(JoinFunction join) : join_(std::move(join)) {}
  ~ThreadEnds();  // joins the ends not joined yet, with no bound
  ThreadEnds(const ThreadEnds&) = delete;
  ThreadEnds& operator=(const ThreadEnds&) = delete;

  // Counts a thread about to be started, before it can run: each counted
  // thread ends through end_this_thread, unless not_started() takes the
  // count back because it could not start.
  void starting();
  void not_started();
  // The last step of a counted thread before it returns: joins, oldest
  // first, the threads that ended before it and have torn down by now,
  // waiting for none. Once close() has run it never returns: the thread
  // sleeps until the process is gone.
  void end_this_thread();

  // What close() left to the exit.
  struct Left {
    size_t running = 0;         // counted threads that had not ended by the deadline
    bool tearing_down = false;  // the join of the ended ones gave up at the deadline
  };
  // Waits until `deadline` (or END_GRACE, when later) for every counted
  // thread to end, then joins every thread that has ended and is not joined
  // yet, all by the same deadline (with a grace of its own, once for all of
  // them); none ends from now on. Each thread still running sleeps at its
  // end until the exit; an ended one whose teardown the join gave up on is
  // left to finish it, and to be joined by the destructor.
  Left close(Clock::time_point deadline);

 private:
  const JoinFunction join_;
  std::mutex mu_;
  std::condition_variable all_ended_;  // with mu_: running_ fell to 0
  size_t running_ = 0;                 // guarded by mu_: counted, not yet ended
  bool closed_ = false;                // guarded by mu_
  std::deque<pthread_t> ended_;        // guarded by mu_: ended, not yet joined; oldest first
};

// How the handler reaches the execution engine; tests put a stub here.
using ExecuteFunction =
    std::function<executor::ExecutionResult(std::string_view alias_name, const Mapping* params)>;

// The server's limits against clients that would hold its threads.
struct ServerLimits {
  // From connecting, or from the previous answer on a kept-alive
  // connection, until the request head is complete: covers a silent client
  // and the keep-alive idle time.
  std::chrono::milliseconds head_timeout{30'000};
  // Longest pause while a body is being received.
  std::chrono::milliseconds body_stall_timeout{30'000};
  // A body must keep arriving: once this long has passed since its head, a
  // body that has averaged under `min_body_rate` bytes per second since then
  // is answered 408. 0 turns the rule off.
  std::chrono::milliseconds body_rate_grace{30'000};
  uint64_t min_body_rate = 16 * 1024;
  // Longest time to hand an answer to a client that does not read it.
  std::chrono::milliseconds write_timeout{30'000};
  // Connections served at once; later ones wait in the accept backlog.
  // Lower at start when the soft limit of open files would not carry it
  // besides the descriptors kept for runs and logs.
  size_t max_connections = 1024;
  // How long shutdown waits, after the last request has ended, for answers
  // still being written; only a client that reads slowly takes that long.
  std::chrono::milliseconds answer_wait{5'000};
  // Larger request bodies are answered 413.
  uint64_t body_limit = 16ull * 1024 * 1024;
  // Request bodies being buffered by all connections together; a body that
  // does not fit is answered 503 with Retry-After.
  uint64_t body_budget = 256ull * 1024 * 1024;
};

// What a 503 for a shortage that passes as other requests end (a full body
// budget; a run short of descriptors, memory or processes) asks the client to
// wait, in seconds (the Retry-After value).
inline constexpr std::string_view RETRY_AFTER = "1";

// The bytes held by request bodies across all connections, against a limit.
// Lock-free: every connection thread takes and gives back on its own.
class BodyBudget {
 public:
  // Adds `bytes` unless the total would pass `limit`.
  bool take(uint64_t bytes, uint64_t limit);
  void give_back(uint64_t bytes);
  uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> used_{0};
};

class Server;              // the listening socket and TLS context of one start (listener.cpp)
class AcceptedConnection;  // an accepted socket and its connection slot (listener.cpp)

// Parameters from the request body, or the error text that refuses them.
struct ParamsResult {
  std::optional<Mapping> params;
  std::optional<std::string> error;
};

class ApiCore;

// One request from its complete head to its answer. The constructor runs the
// request-start hook on the head and, for the alias endpoint, the handler's
// steps that need no body (authentication, then permission), so that a
// refused caller is answered before any body byte is read; the routes that
// read no body (the internal ones, 404, 405, OPTIONS) are answered whole on
// the head. The answer comes
// from exactly one of early_answer(), complete() and refuse(), and has passed
// the audit hook. A request dropped unanswered (its connection lost while the
// body arrives) still runs the request-end hook when destroyed.
class PendingRequest {
 public:
  // With `before_body` false only the hook runs (for a refusal by the server).
  PendingRequest(ApiCore& core, const Request& head, std::string_view peer,
                 bool before_body = true);
  ~PendingRequest();
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // The answer given on the head alone (shutdown, a refused caller, a
  // route that reads no body, an error), if any; the request is then over.
  std::optional<Response>& early_answer() { return early_; }
  // The route's handler with the whole request: the head given to the
  // constructor, now with its body.
  Response complete(const Request& req);
  // The server's own refusal of the request (e.g. a body too slow or too
  // large): a plain answer with the status's reason as its body.
  Response refuse(unsigned version, http::status status);

 private:
  Response finish(unsigned version, Response res, std::exception_ptr error);
  void end(std::exception_ptr error);

  ApiCore& core_;
  RequestContext ctx_;
  std::string path_;
  std::optional<Response> early_;
  bool open_ = false;  // the request-end hook is still due
};

class ApiCore : public std::enable_shared_from_this<ApiCore> {
 public:
  ApiCore();
  ApiCore(const ApiCore&) = delete;
  ApiCore& operator=(const ApiCore&) = delete;

  // The whole request path: hooks, route, handler, audit, end. Never
  // throws but std::bad_alloc; a handler's error becomes a 500 answer.
  // `peer` is the client's address ("-" when unknown).
  Response dispatch(const Request& req, std::string_view peer);
  // The same for a request that the server refuses itself after reading its
  // head (e.g. 413 for a body over the limit): the hooks run and audit it,
  // no handler does (a refusal for shutdown still wins).
  Response dispatch_refusal(const Request& head, std::string_view peer, http::status status);

  // ---- Request hooks ----
  // An answer refuses the request (503 during shutdown); nullopt lets it go on.
  std::optional<Response> _track_start(RequestContext& ctx);
  // Writes the audit line for `response` (unless skipped); returns it unchanged.
  Response _emit_audit(std::string_view path, const RequestContext& ctx, Response response);
  // Clears the thread's correlation ID and uncounts a counted request.
  void _track_end(RequestContext& ctx, std::exception_ptr error);

  // ---- Handlers ----
  Response execute(const Request& req, RequestContext& ctx, std::string_view alias_name);
  // The alias endpoint's steps that need only the head: authentication,
  // then permission. An answer refuses the caller.
  std::optional<Response> check_caller(const Request& head, RequestContext& ctx,
                                       std::string_view alias_name);
  Response internal_logs_reopen(const Request& req, RequestContext& ctx);
  Response internal_health_check(const Request& req, RequestContext& ctx);

  // ---- Server ----
  void start(const std::function<void()>& on_listening);
  void graceful_shutdown(double timeout_seconds);
  // Once start has returned, just before the exit: ends every connection
  // still open, waits for every connection thread to end and joins them,
  // both by the first graceful shutdown's deadline (at once without one),
  // and logs a WARNING for each wait that gave up (see API::prepare_exit).
  void prepare_exit();
  // The first graceful shutdown's deadline, once one has begun.
  std::optional<std::chrono::steady_clock::time_point> shutdown_deadline();
  // The number of requests counted active, and whether it is 0.
  int active_count() const { return _active_count.count(); }
  bool all_done() const { return _active_count.count() == 0; }

  // ---- Shutdown state ----
  Event shutdown_flag;          // set once, never cleared
  InFlightCount _active_count;  // requests counted by _track_start until _track_end

  // ---- Set before start ----
  ExecuteFunction execute_alias;  // the execution engine unless a test replaced it
  ServerLimits limits;
  BodyBudget body_budget;  // shared by the connections of every start
  // Answers between a complete request head and the end of their write. A
  // request is uncounted as soon as its answer is built, before the answer
  // is written; shutdown waits for these as well, or the process could exit
  // with a finished run's answer still unsent.
  InFlightCount answers;
  ThreadEnds thread_ends;  // the connection threads' ends, joined before exit
  int signal_fd = -1;
  std::function<bool()> signal_work;  // see API::set_signal_work
  // Runs on the serving thread after each accept, before the connection is
  // handed to a thread; empty in the service. Tests make it throw, to show
  // that a connection that cannot be handed on is closed and its slot freed.
  std::function<void()> accept_hook;
  // Starts a connection thread as pthread_create does with default
  // attributes, returning its error number; tests make it fail as a
  // process limit would.
  std::function<int(pthread_t*, void* (*)(void*), void*)> create_thread =
      [](pthread_t* thread, void* (*function)(void*), void* arg) {
        return ::pthread_create(thread, nullptr, function, arg);
      };
  // The time the accept loop reads for its pauses after failures and the
  // spacing of their ERROR lines: the steady clock, which tests move on.
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };

  // Accepts that failed for want of resources, or whose connection could
  // not be handed on (its thread could not start, say), since the current
  // start; 0 before it.
  size_t accept_failures();

 private:
  friend class PendingRequest;
  using Handler = std::function<Response(const Request&, RequestContext&, std::string_view param)>;
  using HeadCheck =
      std::function<std::optional<Response>(const Request&, RequestContext&, std::string_view)>;
  // Whether a route's handler reads the request body. One that does not is
  // answered as soon as the head is in; the server then drops the body.
  enum class BodyUse { Read, Ignored };
  struct Route {
    std::string pattern;  // "/v1/<alias_name>": "<...>" matches one non-empty segment
    http::verb method;
    Handler handler;
    HeadCheck before_body;  // the handler's steps that need no body; may be empty
    BodyUse body;
  };
  struct App {
    std::function<std::optional<Response>(RequestContext&)> before_request;
    std::function<Response(std::string_view, const RequestContext&, Response)> after_request;
    std::function<void(RequestContext&, std::exception_ptr)> teardown_request;
    std::vector<Route> routes;
  };

  void _setup_routes();
  void serve_loop(Server& server);
  // Accepts pending connections while below the connection cap, at most a
  // round's worth, each onto a parked connection thread, or a new one when
  // none is free.
  void accept_ready(Server& server);
  // Gives an accepted connection to a parked connection thread or a new one;
  // false when no thread could be started (the connection is then closed,
  // and the failure noted as note_thread_failure does). May throw
  // (std::bad_alloc); the connection is then closed too.
  bool hand_on(Server& server, AcceptedConnection accepted);
  // Pauses accepting after a failure for want of resources; logs it, with
  // the failure's text, at most once per interval.
  void note_accept_failure(Server& server, std::string_view failure);
  // The same for a connection thread that could not start (error number
  // `error`), with its own ERROR line, as rare.
  void note_thread_failure(Server& server, int error);
  // The cap on connections served at once: limits.max_connections, lowered
  // to leave a reserve of descriptors below the soft limit of open files.
  void set_connection_cap(Server& server) const;
  // The cap, and why when the descriptors lowered it.
  std::string cap_text(const Server& server) const;
  std::shared_ptr<Server> _server_ref();
  // Route and handler, or the framework's own 404 / 405 / OPTIONS answers.
  Response route(const Request& req, std::string_view path, RequestContext& ctx);
  // What can be done on the head alone: the whole answer of a route that
  // reads no body (and of a request no route takes), else the route's steps
  // before the body, when it has any. An answer ends the request.
  std::optional<Response> check_head(const Request& head, std::string_view path,
                                     RequestContext& ctx);

  App app;  // filled once by the constructor, then read-only

  std::mutex server_mu_;            // guards _server
  std::shared_ptr<Server> _server;  // present once start has created it

  // The bound of the first graceful_shutdown: when its waits end, and the
  // timeout its caller gave. Set once, by that call, before it sets the flag.
  struct ShutdownBound {
    std::chrono::steady_clock::time_point deadline;
    double timeout_seconds;
  };
  // Records `own` as the first shutdown's bound unless one is recorded
  // already; returns the first one's.
  ShutdownBound first_shutdown_bound(const ShutdownBound& own);
  // The first shutdown's bound, once one has begun.
  std::optional<ShutdownBound> recorded_shutdown_bound();
  std::mutex shutdown_bound_mu_;
  std::optional<ShutdownBound> first_shutdown_;  // guarded by shutdown_bound_mu_
};

// Serves one accepted connection on the calling thread until it ends, then
// closes `socket`; TLS when `tls` is given. `peer` is the client's address
// ("-" when unknown). Once `ending` (an eventfd, not owned; -1 for none) is
// readable, the connection ends at its next wait for the client, as when a
// deadline passes. An exception (std::bad_alloc) leaves it with `socket`
// closed.
void serve_connection(ApiCore& core, boost::asio::ssl::context* tls, Fd socket, std::string peer,
                      int ending = -1);

// serve_connection without TLS and without a peer address, on `fd`. The
// request-path fuzzer drives it over a socket pair.
void serve_plain_connection(ApiCore& core, int fd);

// ---- Request body and response ----

// The request parameters from the body, by its declared Content-Type:
// JSON object, URL-encoded or multipart form; a body without a recognised
// type and with no declared length gives no parameters.
ParamsResult _parse_params(const Request& req);
// The 200 answer carrying the output the alias selects from the result.
Response _build_response(const Value& alias_cfg, const executor::ExecutionResult& exec_result);
// The text of one output source: "%stdOut", "%stdErr", "%exitCode" or a
// collected output file (empty when not collected).
std::string _resolve_source(std::string_view source, const executor::ExecutionResult& exec_result);

// `text` without C0 control characters and DEL, fit for a status line or a
// header value.
std::string strip_control(std::string_view text);

// The path of a request target: the part before "?", percent-decoded.
std::string decoded_path(std::string_view target);

// The TLS summary of the listening line for a certificate file: "SSL
// enabled", then ", CN=..", ", SAN=.." and ", expires YYYY-MM-DD" as far as
// they could be read.
std::string tls_summary(const std::string& cert_path);

}  // namespace qorin::api::detail
