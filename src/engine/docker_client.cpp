// The Docker Engine API calls: what each call asks of one exchange with the
// engine and how it reads the answer. The exchange itself (connection, TLS,
// limits and cancellation) is the transport's, in docker_transport.cpp.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/json.h"
#include "common/text.h"
#include "engine/docker_transport.h"
#include "engine/engine.h"
#include "engine/engine_text.h"

namespace qorin::engine {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using detail::Answer;
using detail::Request;

namespace {

// Every Engine path starts with this version prefix, so each answer is read as that API version
// shapes it.
constexpr std::string_view API = "/v1.41";

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string home_dir() {
  // HOME wins when it is set and non-empty; otherwise the password database entry for the real
  // user is used.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // If the lookup fails, or 4096 bytes is too small for the entry, the result falls back to "/".
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found) return pw.pw_dir;
  return "/";
}

// Engine errors carry a JSON body with a text "message"; any other body, including one that does
// not parse, is reported as the status and reason instead.
std::string engine_message(const Answer& a) {
  ParseResult parsed = parse_json(a.body);
  if (parsed.ok()) {
    if (const Value* message = parsed.value.find("message"); message && message->is_text()) {
      return message->as_text();
    }
  }
  return fmt::format("Docker Engine answered {} {}", a.status, a.reason);
}

[[noreturn]] void throw_answer(const Answer& a) { throw DockerError(engine_message(a), a.status); }

// Any status in 200–399 passes, so answers such as 304 count as success.
void expect_success(const Answer& a) {
  if (a.status < 200 || a.status >= 400) throw_answer(a);
}

// Only a body that parses is returned; the host is named in the error so the failing engine can be
// told apart.
Value json_answer(const Answer& a, const std::string& host) {
  ParseResult parsed = parse_json(a.body);
  if (!parsed.ok()) {
    throw DockerError(
        fmt::format("Invalid JSON from the Docker Engine at {}: {}", host, parsed.error));
  }
  return std::move(parsed.value);
}

// Only the id is URL-encoded; the tail goes in raw, so it can carry its own "/start" or
// "?force=1".
std::string container_path(std::string_view id, std::string_view tail = "") {
  return fmt::format("{}/containers/{}{}", API, detail::url_encode(id), tail);
}

Value create_body(const ContainerSpec& spec) {
  Mapping body;
  body.set("Image", spec.image);
  // Cmd is sent only when the spec sets it, so an unset cmd leaves the image's own command in
  // force.
  if (spec.cmd) {
    List cmd(spec.cmd->begin(), spec.cmd->end());
    body.set("Cmd", std::move(cmd));
  }
  body.set("Env", List(spec.env.begin(), spec.env.end()));
  body.set("Tty", false);  // so the logs come framed, stdout and stderr apart
  List mounts;
  for (const Mount& m : spec.mounts) {
    Mapping mount{
        {"Type", "bind"}, {"Source", m.source}, {"Target", m.target}, {"ReadOnly", m.read_only}};
    // BindOptions is sent only with a propagation word; without one, the engine's default applies.
    if (!m.propagation.empty()) mount.set("BindOptions", Mapping{{"Propagation", m.propagation}});
    mounts.push_back(std::move(mount));
  }
  // AutoRemove is off, so an exited container stays until container_remove deletes it.
  body.set("HostConfig", Mapping{{"Mounts", std::move(mounts)}, {"AutoRemove", false}});
  return body;
}

}  // namespace

DockerClient::DockerClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DockerClient::~DockerClient() = default;

std::shared_ptr<DockerClient> DockerClient::from_env() {
  ClientOptions options;
  options.host = env_text("DOCKER_HOST");
  // Only whether the value is empty is tested; the text itself is never read.
  options.tls_verify = !env_text("DOCKER_TLS_VERIFY").empty();
  options.cert_path = env_text("DOCKER_CERT_PATH");
  // Without DOCKER_CERT_PATH, the TLS files are looked for in ~/.docker.
  if (options.cert_path.empty()) options.cert_path = path_join(home_dir(), ".docker");
  return create(options);
}

std::shared_ptr<DockerClient> DockerClient::create(const ClientOptions& options) {
  // The address is parsed before Impl is built, so a bad host fails here rather than on the first
  // call.
  detail::EngineAddress address = detail::parse_engine_address(options.host, options.tls_verify);
  auto impl = std::make_unique<Impl>(std::move(address), options);
  return std::shared_ptr<DockerClient>(new DockerClient(std::move(impl)));
}

const std::string& DockerClient::host() const { return impl_->host(); }

void DockerClient::ping() const {
  Request r;
  r.target = "/_ping";
  r.deadline = impl_->request_timeout();
  expect_success(impl_->perform(r));
}

Value DockerClient::image_inspect(std::string_view reference) const {
  Request r;
  r.target = fmt::format("{}/images/{}/json", API, detail::url_encode(reference, "/:@"));
  r.deadline = impl_->request_timeout();
  Answer a = impl_->perform(r);
  // A 404 is checked before expect_success, so a missing image raises ImageNotFoundError, not a
  // plain DockerError.
  if (a.status == 404) throw ImageNotFoundError(engine_message(a), 404);
  expect_success(a);
  return json_answer(a, host());
}

void DockerClient::image_pull(std::string_view reference, const CallLimits& limits) const {
  // The repository and tag go into separate query parameters, each one URL-encoded.
  auto [repository, tag] = detail::split_image_reference(reference);
  Request r;
  r.method = http::verb::post;
  r.target = fmt::format("{}/images/create?fromImage={}&tag={}", API,
                         detail::url_encode(repository), detail::url_encode(tag));
  // The whole pull is bounded only by the caller's timeout. The idle limit of request_timeout
  // still ends a pull that stops sending anything for that long.
  if (limits.timeout) r.deadline = *limits.timeout;
  r.idle = impl_->request_timeout();
  r.cancel = limits.cancel.get();
  // The engine answers 200 as soon as the pull starts; a failure after that
  // arrives as an {"error": ...} line, so every line is read to the end.
  std::optional<std::string> stream_error;
  detail::LineSplitter lines(
      MAX_PROGRESS_LINE,
      fmt::format("Docker Engine at {} sent a progress line longer than {} bytes", host(),
                  MAX_PROGRESS_LINE),
      [&stream_error](std::string_view line) {
        // Once an error is recorded, later lines are ignored, and lines without the text "error"
        // are skipped without parsing. Lines that fail to parse are dropped too.
        if (stream_error || line.find("\"error\"") == std::string_view::npos) return;
        ParseResult parsed = parse_json(line);
        if (!parsed.ok()) return;
        // An "error" key holding null does not count as a failure.
        if (const Value* error = parsed.value.find("error"); error && !error->is_null()) {
          stream_error = text_form(*error);
        }
      });
  // The transport streams only a 2xx body to on_data. An error answer's body is kept whole, so
  // expect_success can read its message.
  r.on_data = [&lines](std::string_view data) { lines.feed(data); };
  Answer a = impl_->perform(r);
  expect_success(a);
  lines.finish();
  // The reported status is the answer's own success code, because the failure arrived inside the
  // stream.
  if (stream_error) throw DockerError(*stream_error, static_cast<int>(a.status));
}

std::string DockerClient::container_create(const ContainerSpec& spec) const {
  Request r;
  r.method = http::verb::post;
  r.target = fmt::format("{}/containers/create", API);
  r.json_body = to_json(create_body(spec));
  r.deadline = impl_->request_timeout();
  Answer a = impl_->perform(r);
  if (a.status == 404) throw ImageNotFoundError(engine_message(a), 404);
  expect_success(a);
  Value created = json_answer(a, host());
  const Value* id = created.find("Id");
  // A missing, non-text or empty Id is treated as a failed create, so callers always get a usable
  // id.
  if (!id || !id->is_text() || id->as_text().empty()) {
    throw DockerError("Docker Engine created a container without an ID");
  }
  return id->as_text();
}

void DockerClient::container_start(std::string_view id) const {
  Request r;
  r.method = http::verb::post;
  r.target = container_path(id, "/start");
  r.deadline = impl_->request_timeout();
  expect_success(impl_->perform(r));  // 304: already running, which is what was asked
}

Value DockerClient::container_inspect(std::string_view id) const {
  Request r;
  r.target = container_path(id, "/json");
  r.deadline = impl_->request_timeout();
  Answer a = impl_->perform(r);
  expect_success(a);
  return json_answer(a, host());
}

// The container is created first, so a failed create leaves nothing to clean up.
ContainerHandle DockerClient::container_run(const ContainerSpec& spec) const {
  ContainerHandle handle;
  handle.id = container_create(spec);
  try {
    container_start(handle.id);
    handle.attrs = container_inspect(handle.id);
  } catch (const DockerError&) {
    // The container is force-removed only on a DockerError from start or inspect; any other
    // exception leaves it in place.
    try {
      container_remove(handle.id);
    } catch (const DockerError&) {
      // The start's own failure is the one worth reporting.
    }
    // The original error is rethrown even when the removal also failed.
    throw;
  }
  return handle;
}

WaitResult DockerClient::container_wait(std::string_view id, const CallLimits& limits) const {
  Request r;
  r.method = http::verb::post;
  r.target = container_path(id, "/wait");
  // The wait runs until the container exits unless the caller gives a timeout. request_timeout,
  // used as setup, bounds every phase except receiving the answer.
  if (limits.timeout) r.deadline = *limits.timeout;
  r.setup = impl_->request_timeout();
  r.cancel = limits.cancel.get();
  Answer a = impl_->perform(r);
  expect_success(a);
  WaitResult result;
  result.raw = json_answer(a, host());
  // status_code stays unset when StatusCode is missing or not an integer.
  if (const Value* code = result.raw.find("StatusCode"); code && code->is_int()) {
    result.status_code = code->as_int().as_int64();
  }
  if (const Value* error = result.raw.find("Error"); error && error->is_set()) {
    const Value* message = error->find("Message");
    if (message && message->is_text()) {
      // {"Message": ""} is how some engines say "no error".
      if (!message->as_text().empty()) result.error = message->as_text();
    } else {
      // An Error with no text Message is reported as its whole text form.
      result.error = text_form(*error);
    }
  }
  return result;
}

std::string DockerClient::container_logs(std::string_view id, LogStream stream, size_t max_bytes,
                                         const CallLimits& limits) const {
  Request r;
  r.target = container_path(
      id, stream == LogStream::Stdout ? "/logs?stdout=1&stderr=0" : "/logs?stdout=0&stderr=1");
  // Unlike the pull and the wait, logs always have a total deadline, defaulting to
  // request_timeout.
  r.deadline = limits.timeout ? Clock::duration(*limits.timeout) : impl_->request_timeout();
  r.cancel = limits.cancel.get();
  // The demuxer keeps only the frames of the chosen stream, limited by max_bytes.
  detail::LogDemuxer demuxer(stream, max_bytes);
  r.on_data = [&demuxer](std::string_view data) { demuxer.feed(data); };
  expect_success(impl_->perform(r));
  return demuxer.finish();
}

void DockerClient::container_kill(std::string_view id) const {
  Request r;
  r.method = http::verb::post;
  r.target = container_path(id, "/kill");
  r.deadline = impl_->request_timeout();
  expect_success(impl_->perform(r));
}

void DockerClient::container_remove(std::string_view id) const {
  Request r;
  r.method = http::verb::delete_;
  // force=1 lets a running container be removed too, which container_run relies on after a failed
  // start.
  r.target = container_path(id, "?force=1");
  r.deadline = impl_->request_timeout();
  expect_success(impl_->perform(r));
}

}  // namespace qorin::engine
