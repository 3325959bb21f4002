// The three route handlers: the alias endpoint and the two internal ones.
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "api/api_internal.h"
#include "auth/auth.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "logger/logger.h"
#include "validator/validator.h"

namespace qorin::api::detail {
namespace {

// The request's headers for the authentication, without a copy.
class BeastHeaders final : public auth::RequestHeaders {
 public:
  explicit BeastHeaders(const Request& req) : req_(req) {}
  std::optional<std::string_view> find(std::string_view name) const override {
    auto it = req_.find(name);  // Beast matches names without regard to case
    if (it == req_.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }

 private:
  const Request& req_;
};

Response empty_answer(http::status status, unsigned version) {
  Response res(status, version);
  res.prepare_payload();
  return res;
}

Response text_answer(http::status status, unsigned version, std::string body) {
  Response res(status, version);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_answer(http::status status, unsigned version, const Value& body) {
  Response res(status, version);
  res.set(http::field::content_type, "application/json");
  res.body() = to_json(body);
  res.prepare_payload();
  return res;
}

Response retry_later(unsigned version) {
  Response res =
      text_answer(http::status::service_unavailable, version, "Service temporarily unavailable");
  res.set(http::field::retry_after, RETRY_AFTER);
  return res;
}

// One ERROR line naming what ran out and the alias it struck. Never throws:
// a line that cannot be made for want of memory must not turn the answer
// into another failure.
void log_shortage(std::string_view alias_name, executor::Shortage shortage,
                  const std::optional<std::string>& error) noexcept {
  try {
    log::error("Alias {} could not run: the service is short of {}: {}", quoted(alias_name),
               executor::shortage_name(shortage), error.value_or(""));
  } catch (const std::exception&) {
    // Ignored on purpose: only the line's own text can fail here (memory),
    // and the client's answer matters more than the line.
  }
}

Response errors_answer(unsigned version, const std::vector<std::string>& errors) {
  List items;
  for (const std::string& e : errors) items.emplace_back(e);
  Mapping body;
  body.set("errors", Value(std::move(items)));
  return json_answer(http::status::bad_request, version, Value(std::move(body)));
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// The X-API-Key header, empty text when absent.
std::string_view api_key_header(const Request& req) {
  auto it = req.find("X-API-Key");
  if (it == req.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// What a refused request carried to authenticate itself.
enum class Credentials { None, Rejected };

// 401 with the challenge every such answer must carry (RFC 9110, RFC 6750):
// "Bearer" alone when the request carried no credentials (or only of a
// scheme the service does not take), with error="invalid_token" when the
// token or key it carried failed.
Response unauthorized(unsigned version, Credentials credentials) {
  Response res = empty_answer(http::status::unauthorized, version);
  res.set(http::field::www_authenticate,
          credentials == Credentials::None ? "Bearer" : "Bearer error=\"invalid_token\"");
  return res;
}

// Whether the alias endpoint's request carried credentials it reads: a
// bearer token or a non-empty API key.
Credentials caller_credentials(const Request& req) {
  const auto authorization = req.find(http::field::authorization);
  if (authorization != req.end() && authorization->value().starts_with("Bearer ")) {
    return Credentials::Rejected;
  }
  return api_key_header(req).empty() ? Credentials::None : Credentials::Rejected;
}

// The same for the internal endpoints, which read the API key only.
Credentials key_credentials(const Request& req) {
  return api_key_header(req).empty() ? Credentials::None : Credentials::Rejected;
}

// Whole-text equality whose time does not depend on where the texts differ
// (the digests are compared, so not even on their lengths).
bool same_key(std::string_view given, std::string_view expected) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// "%Y-%m-%dT%H:%M:%SZ" in UTC; a fraction of a second is dropped, never
// rounded up.
std::string format_reload_time(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const time_t tt = std::chrono::system_clock::to_time_t(seconds);
  struct tm parts {};
  gmtime_r(&tt, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string_view text_of(const Value* v) {
  if (v == nullptr || !v->is_text()) return {};
  return v->as_text();
}

}  // namespace

std::optional<Response> ApiCore::check_caller(const Request& head, RequestContext& ctx,
                                              std::string_view alias_name) {
  // The order of the checks is the contract: a caller learns nothing about
  // aliases it may not use, existing or not.
  std::optional<auth::AuthInfo> who = auth::auth().authenticate_request(BeastHeaders(head));
  if (!who) {
    ctx.app_code = CODE_AUTH_FAILED;
    log::warning("Authentication failed for alias {}", quoted(alias_name));
    return unauthorized(head.version(), caller_credentials(head));
  }
  ctx.user_id = who->user_id;
  // What the run leaves behind counts in this user's share.
  logger::set_request_user(ctx.user_id);

  const auto& allowed = who->allowed_aliases;
  if (std::find(allowed.begin(), allowed.end(), alias_name) == allowed.end()) {
    ctx.alias_name = std::string(alias_name);
    ctx.app_code = CODE_ALIAS_NOT_PERMITTED;
    log::warning("User {} not permitted to access alias {}", quoted(ctx.user_id),
                 quoted(alias_name));
    return empty_answer(http::status::forbidden, head.version());
  }
  ctx.alias_name = std::string(alias_name);
  ctx.caller_checked = true;
  return std::nullopt;
}

Response ApiCore::execute(const Request& req, RequestContext& ctx, std::string_view alias_name) {
  const unsigned version = req.version();

  // The server checks the caller as soon as the head is in, before it
  // reads the body; whoever calls the handler with a whole request has
  // not.
  if (!ctx.caller_checked) {
    if (std::optional<Response> refusal = check_caller(req, ctx, alias_name)) {
      return std::move(*refusal);
    }
  }

  ParamsResult parsed = _parse_params(req);
  if (parsed.error) {
    ctx.app_code = CODE_INVALID_REQUEST;
    log::warning("Invalid request body for alias {}: {}", quoted(alias_name), *parsed.error);
    return text_answer(http::status::bad_request, version, *parsed.error);
  }
  const Mapping& params = *parsed.params;

  const std::shared_ptr<const Value> alias = config::config().get_alias(alias_name);
  if (!alias) {
    ctx.app_code = CODE_ALIAS_NOT_FOUND;
    std::string message = "Alias " + quoted(alias_name) + " not found";
    log::warning("{}", message);
    return text_answer(http::status::not_found, version, std::move(message));
  }
  const std::string_view type = text_of(alias->find("type"));
  if (type == "process") {
    ctx.pid = logger::UNKNOWN;
    ctx.exit_code = logger::UNKNOWN;
  } else if (type == "container") {
    ctx.container_id = "-";
    ctx.image_id = "-";
    ctx.exit_code = logger::UNKNOWN;
  }

  const std::vector<std::string> errors = validator::validate_parameters(params, *alias);
  if (!errors.empty()) {
    ctx.app_code = CODE_INVALID_PARAMETERS;
    log::warning("Parameter validation failed for alias {}: {}", quoted(alias_name),
                 joined(errors, "; "));
    return errors_answer(version, errors);
  }

  const executor::ExecutionResult result = execute_alias(alias_name, &params);

  if (result.pid) ctx.pid = *result.pid;
  if (result.container_id && !result.container_id->empty()) ctx.container_id = *result.container_id;
  if (result.image_id && !result.image_id->empty()) ctx.image_id = *result.image_id;
  if (result.returncode) ctx.exit_code = *result.returncode;

  if (result.timed_out) {
    ctx.app_code = CODE_EXECUTION_TIMEOUT;
    log::warning("Alias {} execution timed out: {}", quoted(alias_name), result.error.value_or(""));
    return text_answer(http::status::request_timeout, version, "Execution timed out");
  }
  if (result.validation_error) {
    ctx.app_code = CODE_INVALID_PARAMETERS;
    log::warning("Parameter validation failed for alias {} (executor): {}", quoted(alias_name),
                 joined(result.errors, "; "));
    return errors_answer(version, result.errors);
  }
  if (result.shortage) {
    // No fault of the run: the service had too little left for it just
    // now, most often for too many runs at once. The client may try again,
    // as with a full body budget.
    ctx.app_code = CODE_SERVICE_UNAVAILABLE;
    log_shortage(alias_name, *result.shortage, result.error);
    return retry_later(version);
  }
  if (!result.success) {
    ctx.app_code = CODE_PROCESSING_FAILED;
    log::error("Alias {} failed: {}", quoted(alias_name), result.error.value_or(""));
    return text_answer(http::status::internal_server_error, version, "Internal server error");
  }

  // A finished run without an exit code is taken as exit code 0, as
  // "%exitCode" shows it.
  static const Value NO_MAP;
  const Value* map = alias->find("_exit_code_map");
  const validator::ExitStatus status =
      validator::resolve_exit_status(map ? *map : NO_MAP, result.returncode.value_or(0));
  ctx.app_code = status.status == 200 ? CODE_SUCCESS : CODE_EXECUTION_FAILED;

  Response res = _build_response(*alias, result);
  res.version(version);
  if (status.text) {
    res.result(static_cast<unsigned>(status.status));
    res.reason(strip_control(*status.text));
  }
  // These statuses carry no body: one sent anyway would be read by the
  // client as the start of the next answer on the connection.
  if (status.status == 204) {
    res.body().clear();
    res.erase(http::field::content_length);
  } else if (status.status == 205) {
    res.body().clear();
    res.content_length(0);
  }
  return res;
}

Response ApiCore::internal_logs_reopen(const Request& req, RequestContext& ctx) {
  const std::string key = config::config().get_text("LogsApiKey");
  if (key.empty()) {
    ctx.app_code = CODE_ENDPOINT_NOT_ENABLED;
    log::warning("/internal/logs/reopen is not enabled: LogsApiKey is not configured");
    return empty_answer(http::status::not_found, req.version());
  }
  if (!same_key(api_key_header(req), key)) {
    ctx.app_code = CODE_AUTH_FAILED;
    log::warning("Unauthorized /internal/logs/reopen from {}", ctx.peer);
    return unauthorized(req.version(), key_credentials(req));
  }
  logger::reopen_logs();
  ctx.app_code = CODE_SUCCESS;
  Mapping body;
  body.set("status", "ok");
  return json_answer(http::status::ok, req.version(), Value(std::move(body)));
}

Response ApiCore::internal_health_check(const Request& req, RequestContext& ctx) {
  const std::string key = config::config().get_text("HealthApiKey");
  if (!key.empty() && !same_key(api_key_header(req), key)) {
    ctx.app_code = CODE_AUTH_FAILED;
    log::warning("Unauthorized /internal/health/check from {}", ctx.peer);
    return unauthorized(req.version(), key_credentials(req));
  }
  ctx.app_code = CODE_SUCCESS;
  const config::HealthStatus health = config::config().get_health_status();
  Mapping body;
  body.set("last_reload", health.last_successful_reload
                              ? Value(format_reload_time(*health.last_successful_reload))
                              : Value());
  body.set("configuration", health.is_current ? "Current" : "Degraded");
  return json_answer(http::status::ok, req.version(), Value(std::move(body)));
}

}  // namespace qorin::api::detail
