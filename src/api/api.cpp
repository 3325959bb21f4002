// The API object, its request hooks and the dispatcher that runs every
// request through them.
#include "api/api.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "api/api_internal.h"
#include "common/log.h"
#include "common/uuid.h"
#include "logger/logger.h"

namespace qorin::api {

// The core sits behind a shared_ptr, and building it installs the request hooks and the route
// table through ApiCore's constructor.
API::API() : core_(std::make_shared<detail::ApiCore>()) {}

API::~API() = default;

// Only stores the wake descriptor and the work callback on the core; nothing is read or run here.
void API::set_signal_work(int wake_fd, std::function<bool()> work) {
  core_->signal_fd = wake_fd;
  core_->signal_work = std::move(work);
}

void API::start(const std::function<void()>& on_listening) { core_->start(on_listening); }

void API::graceful_shutdown(double timeout_seconds) { core_->graceful_shutdown(timeout_seconds); }

void API::prepare_exit() { core_->prepare_exit(); }

std::optional<std::chrono::steady_clock::time_point> API::shutdown_deadline() const {
  return core_->shutdown_deadline();
}

// A function-local static is initialised once even when several threads make the first call
// together, so all callers share one API.
API& api() {
  static API* instance = new API();  // never destroyed: threads may use it at exit
  return *instance;
}

namespace detail {

// ---- InFlightCount ----

bool InFlightCount::try_begin() {
  // The CLOSED bit and the in-flight number share one atomic. On failure compare_exchange_weak
  // reloads `seen`, so the CLOSED test runs again on the fresh value. Example: 3 in flight and
  // open gives 4; with CLOSED set it returns false and the count is unchanged.
  int seen = count_.load();
  do {
    if (seen & CLOSED) return false;
  } while (!count_.compare_exchange_weak(seen, seen + 1));
  return true;
}

// Sets only the CLOSED bit: requests already counted keep their number and still end through
// end(), while every later try_begin fails.
void InFlightCount::close() { count_.fetch_or(CLOSED); }

// fetch_sub returns the value before the decrement. Masked with ~CLOSED, a result of 1 means this
// was the last request. Example: CLOSED|1 becomes CLOSED|0, so this call notifies a waiter. Taking
// mu_ before notifying keeps the wake-up from falling between the waiter's predicate check and its
// sleep.
void InFlightCount::end() {
  // Both atomics are sequentially consistent: either this sees the waiter's
  // flag, or the waiter's check under mu_ sees this decrement.
  if ((count_.fetch_sub(1) & ~CLOSED) == 1 && waiting_.load()) {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

// waiting_ is set before the lock, so any end() after this point sees it. Returns true once
// count() reaches 0 within `timeout`, and false when the time runs out first.
bool InFlightCount::wait_idle(std::chrono::duration<double> timeout) {
  waiting_ = true;
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count() == 0; });
}

// ---- Construction and routes ----

ApiCore::ApiCore()
    : execute_alias([](std::string_view alias_name, const Mapping* params) {
        return executor::executor().execute_alias(alias_name, params);
      }) {
  _setup_routes();
}

// route and check_head scan app.routes in this order, and the first match wins. The alias route
// reads a body, and check_caller judges the head before that body is read. The internal routes
// ignore any body and have no before_body step, so check_head runs their handler on the head
// alone.
void ApiCore::_setup_routes() {
  app.before_request = [this](RequestContext& ctx) { return _track_start(ctx); };
  app.after_request = [this](std::string_view path, const RequestContext& ctx, Response res) {
    return _emit_audit(path, ctx, std::move(res));
  };
  app.teardown_request = [this](RequestContext& ctx, std::exception_ptr error) {
    _track_end(ctx, std::move(error));
  };
  app.routes.push_back({"/v1/<alias_name>", http::verb::post,
                        [this](const Request& req, RequestContext& ctx, std::string_view name) {
                          return execute(req, ctx, name);
                        },
                        [this](const Request& head, RequestContext& ctx, std::string_view name) {
                          return check_caller(head, ctx, name);
                        },
                        BodyUse::Read});
  app.routes.push_back({"/internal/logs/reopen", http::verb::post,
                        [this](const Request& req, RequestContext& ctx, std::string_view) {
                          return internal_logs_reopen(req, ctx);
                        },
                        nullptr, BodyUse::Ignored});
  app.routes.push_back({"/internal/health/check", http::verb::get,
                        [this](const Request& req, RequestContext& ctx, std::string_view) {
                          return internal_health_check(req, ctx);
                        },
                        nullptr, BodyUse::Ignored});
}

namespace {

// Beast's prepare_payload sets Content-Length from the body, so every plain answer is correctly
// framed, even an empty one.
Response plain_answer(http::status status, unsigned version, std::string body = {}) {
  Response res(status, version);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Whether `path` matches `pattern`; the text of its "<...>" segment, if any,
// goes to `param`.
bool path_matches(std::string_view pattern, std::string_view path, std::string_view& param) {
  // Literal characters must match one by one, and "<...>" takes one whole segment. Example:
  // pattern "/v1/<alias_name>" with "/v1/echo" gives param "echo" and true. "/v1/echo/x" leaves
  // "/x" unmatched and gives false. "/v1/" fails because the segment is empty.
  size_t pp = 0, tp = 0;
  while (pp < pattern.size()) {
    if (pattern[pp] == '<') {
      const size_t pattern_end = pattern.find('>', pp);
      size_t seg_end = path.find('/', tp);
      if (seg_end == std::string_view::npos) seg_end = path.size();
      if (seg_end == tp) return false;  // a parameter is never empty
      param = path.substr(tp, seg_end - tp);
      tp = seg_end;
      pp = pattern_end + 1;
    } else {
      if (tp >= path.size() || path[tp] != pattern[pp]) return false;
      ++pp;
      ++tp;
    }
  }
  return tp == path.size();
}

}  // namespace

// Drops the query and percent-decodes once. Example: "/v1/my%20a?x=1" becomes "/v1/my a", and
// "%252F" becomes "%2F". A '%' without two hex digits is copied as it is. A decoded "%2F" becomes
// '/', which path_matches then treats as a segment break.
std::string decoded_path(std::string_view target) {
  const size_t query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  // The absolute form "scheme://authority/path", which HTTP/1.1 servers
  // must accept, is routed by its path.
  if (const size_t scheme_end = target.find("://");
      !target.empty() && target.front() != '/' && scheme_end != std::string_view::npos) {
    const size_t path_start = target.find('/', scheme_end + 3);
    target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
  }
  std::string out;
  out.reserve(target.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 &&
        hex(target[i + 2]) >= 0) {
      out += static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

// Every route whose pattern matches but whose method differs adds its method to Allow. Example:
// GET "/v1/x" gives "POST, OPTIONS" with 405, an OPTIONS request gives 200 with that header, and a
// path no pattern matches gives 404.
Response ApiCore::route(const Request& req, std::string_view path, RequestContext& ctx) {
  std::string allowed;
  for (const Route& r : app.routes) {
    std::string_view param;
    if (!path_matches(r.pattern, path, param)) continue;
    if (req.method() == r.method) return r.handler(req, ctx, param);
    if (!allowed.empty()) allowed += ", ";
    allowed += std::string(http::to_string(r.method));
  }
  if (allowed.empty()) return plain_answer(http::status::not_found, req.version(), "Not Found");
  allowed += ", OPTIONS";
  if (req.method() == http::verb::options) {
    Response res = plain_answer(http::status::ok, req.version());
    res.set(http::field::allow, allowed);
    return res;
  }
  Response res =
      plain_answer(http::status::method_not_allowed, req.version(), "Method Not Allowed");
  res.set(http::field::allow, allowed);
  return res;
}

// A nullopt result means the body should be read, and complete() will route the full request. A
// response means the request is answered from its head: a body-ignoring route's real answer, or a
// refusal from before_body.
std::optional<Response> ApiCore::check_head(const Request& head, std::string_view path,
                                            RequestContext& ctx) {
  for (const Route& r : app.routes) {
    std::string_view param;
    if (head.method() != r.method || !path_matches(r.pattern, path, param)) continue;
    if (r.body == BodyUse::Ignored) return r.handler(head, ctx, param);
    if (!r.before_body) return std::nullopt;
    return r.before_body(head, ctx, param);
  }
  // No route takes the request: the framework's 404, 405 or OPTIONS answer
  // needs no body either, so no client fills the body budget with bodies
  // that nothing reads.
  return route(head, path, ctx);
}

// The constructor runs before_request and the head check. When either answers, that finished
// response is returned; otherwise the request is routed with its body.
Response ApiCore::dispatch(const Request& req, std::string_view peer) {
  PendingRequest pending(*this, req, peer);
  if (pending.early_answer()) return std::move(*pending.early_answer());
  return pending.complete(req);
}

// With before_body false, only before_request runs, so a shutdown's 503 still wins over `status`.
// The refusal still passes through the audit and teardown.
Response ApiCore::dispatch_refusal(const Request& head, std::string_view peer,
                                   http::status status) {
  PendingRequest pending(*this, head, peer, false);
  if (pending.early_answer()) return std::move(*pending.early_answer());
  return pending.refuse(head.version(), status);
}

// ---- One request ----

namespace {

// Runs one step of the handler: an error other than running out of memory
// becomes the generic 500 answer (its text never reaches the client) and is
// logged with the request's method and path.
template <class Step>
auto guarded(const Request& req, std::string_view path, std::exception_ptr& error, Step step)
    -> decltype(step()) {
  // bad_alloc escapes to the caller, whose catch ends the request before rethrowing. Any other
  // error is stored in `error`, so teardown_request receives it.
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    error = std::current_exception();
    logger::log_exception(
        log::Level::Error,
        "Unhandled error in " + std::string(req.method_string()) + " " + std::string(path));
    return plain_answer(http::status::internal_server_error, req.version(),
                        "Internal Server Error");
  }
}

}  // namespace

// open_ is set before any hook runs, so whichever of the destructor, a catch or finish comes first
// ends the request, and only that one does.
PendingRequest::PendingRequest(ApiCore& core, const Request& head, std::string_view peer,
                               bool before_body)
    : core_(core) {
  ctx_.peer = peer.empty() ? "-" : std::string(peer);
  path_ = decoded_path(std::string_view(head.target().data(), head.target().size()));
  open_ = true;
  std::exception_ptr error;
  try {
    std::optional<Response> answer = guarded(head, path_, error, [&]() -> std::optional<Response> {
      if (std::optional<Response> refusal = core_.app.before_request(ctx_)) return refusal;
      if (!before_body) return std::nullopt;
      return core_.check_head(head, path_, ctx_);
    });
    // early_ is already finished: after_request and teardown have run.
    if (answer) early_ = finish(head.version(), std::move(*answer), error);
  } catch (...) {
    end(std::current_exception());
    throw;
  }
}

// Ends a request that was never completed or refused, for example one whose body was never read,
// so its in-flight count is still released.
PendingRequest::~PendingRequest() {
  if (open_) end(nullptr);
}

Response PendingRequest::complete(const Request& req) {
  std::exception_ptr error;
  try {
    Response res = guarded(req, path_, error, [&] { return core_.route(req, path_, ctx_); });
    return finish(req.version(), std::move(res), error);
  } catch (...) {
    end(std::current_exception());
    throw;
  }
}

// The body is the status's standard reason phrase.
Response PendingRequest::refuse(unsigned version, http::status status) {
  return finish(version, plain_answer(status, version, std::string(http::obsolete_reason(status))),
                nullptr);
}

// Forcing the request's version also corrects the 503 that _track_start builds as HTTP/1.1. The
// audit runs before end(), so the in-flight count drops only after the audit line is written.
Response PendingRequest::finish(unsigned version, Response res, std::exception_ptr error) {
  res.version(version);
  try {
    res = core_.app.after_request(path_, ctx_, std::move(res));
  } catch (...) {
    end(std::current_exception());
    throw;
  }
  end(error);
  return res;
}

// open_ makes this run teardown_request exactly once per PendingRequest.
void PendingRequest::end(std::exception_ptr error) {
  if (!open_) return;
  open_ = false;
  core_.app.teardown_request(ctx_, std::move(error));
}

// ---- Body budget ----

bool BodyBudget::take(uint64_t bytes, uint64_t limit) {
  // Tests `used > limit - bytes` rather than `used + bytes > limit`, so the sum can never
  // overflow. Example: with limit 100 and used 70, 40 bytes are refused (70 > 60) and 30 are
  // granted (used becomes 100). Relaxed order is enough because only the counter's value matters.
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit || used > limit - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

// Gives back bytes that an earlier successful take granted.
void BodyBudget::give_back(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

// ---- Hooks ----

std::optional<Response> ApiCore::_track_start(RequestContext& ctx) {
  // These defaults stay in the audit line of a request refused here, or answered before a handler
  // fills them in.
  ctx.correlation_id = new_uuid4();
  ctx.start_time = std::chrono::steady_clock::now();
  ctx.user_id = "-";
  ctx.alias_name = "-";
  ctx.app_code = CODE_SERVICE_UNAVAILABLE;
  logger::set_correlation_id(*ctx.correlation_id);
  // Counting and the shutdown's test are one atomic step: graceful_shutdown
  // closes the count before it waits, so either it sees this request
  // counted and waits for it, or this request is refused without ever
  // having been counted (and a stream of refused requests never makes the
  // count look busy).
  if (!_active_count.try_begin()) {
    // The version 11 is replaced by the request's own in finish.
    return plain_answer(http::status::service_unavailable, 11, "Service is shutting down");
  }
  // Only a request that try_begin counted is counted down in _track_end.
  ctx.tracked = true;
  return std::nullopt;
}

Response ApiCore::_emit_audit(std::string_view path, const RequestContext& ctx, Response response) {
  // "/internal/" is 10 characters long. Internal calls are audited only when they fail: a 200
  // health check leaves no line, a 401 does.
  if (!ctx.correlation_id) return response;
  if (path.substr(0, 10) == "/internal/" && response.result_int() < 400) return response;
  const auto elapsed = std::chrono::steady_clock::now() - ctx.start_time;
  logger::write_audit({
      .source = ctx.peer,
      .user = ctx.user_id,
      .alias = ctx.alias_name,
      .duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
      .status = static_cast<int>(response.result_int()),
      .app_code = std::string(ctx.app_code),
      .correlation_id = *ctx.correlation_id,
      .exit_code = ctx.exit_code,
      .pid = ctx.pid,
      .container_id = ctx.container_id,
      .image_id = ctx.image_id,
  });
  return response;
}

void ApiCore::_track_end(RequestContext& ctx, std::exception_ptr /*error*/) {
  // Clears the logger's per-request correlation id and user, so later log lines on this thread do
  // not carry them.
  logger::set_correlation_id(std::nullopt);
  logger::set_request_user(std::nullopt);
  if (ctx.tracked) _active_count.end();
}

}  // namespace detail
}  // namespace qorin::api
