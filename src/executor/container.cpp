// The container runner: one `container` alias, run as a fresh container of
// the Docker Engine on the request thread. The container is created with
// structured bind mounts, waited for under the alias's time limit (the wait
// itself carries the deadline, so no thread is started per run), and removed
// by force on every outcome once it exists.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "config/config.h"
#include "engine/engine.h"
#include "executor/executor_internal.h"
#include "puller/puller.h"
#include "template/template.h"

namespace qorin::executor {

namespace {

using Clock = std::chrono::steady_clock;

// Limits longer than this are waited for without a deadline; they would not
// fit the clock's arithmetic and no run lasts that long.
constexpr double UNBOUNDED_WAIT_SECONDS = 1e9;

// One log stream, whole and decoded; throws what the client throws
// (LogLimitError beyond MAX_CONTAINER_LOG_BYTES).
std::string fetch_log(const engine::DockerClient& client, std::string_view id,
                      engine::LogStream stream) {
  return utf8_sanitize(client.container_logs(id, stream, MAX_CONTAINER_LOG_BYTES,
                                             {.timeout = CONTAINER_LOG_TIMEOUT}));
}

// The bind mounts for the engine. Every mode is read before the container is
// created, so a mode the structured form cannot express (such as "z") fails
// the run with nothing started.
std::vector<engine::Mount> mounts_of(const VolumeMap& binds) {
  std::vector<engine::Mount> mounts;
  mounts.reserve(binds.size());
  for (const auto& [host_path, bind] : binds.entries()) {
    const engine::BindMode mode = engine::parse_bind_mode(bind.mode);
    mounts.push_back({host_path, bind.bind, mode.read_only, mode.propagation});
  }
  return mounts;
}

// Removes the container by force when the run leaves its wait, whatever the
// outcome.
class ContainerRemoval {
 public:
  ContainerRemoval(const engine::DockerClient& client, std::string id)
      : client_(client), id_(std::move(id)) {}
  ContainerRemoval(const ContainerRemoval&) = delete;
  ContainerRemoval& operator=(const ContainerRemoval&) = delete;
  ~ContainerRemoval() {
    try {
      client_.container_remove(id_);
    } catch (const std::exception&) {
      // Ignored on purpose: the run's outcome is settled, and a container
      // the engine cannot remove now is beyond what the run can do.
    }
  }

 private:
  const engine::DockerClient& client_;
  const std::string id_;
};

// The wait's answer, or nullopt when `seconds` ran out first.
std::optional<engine::WaitResult> wait_within(const engine::DockerClient& client,
                                              const std::string& id, double seconds) {
  if (!(seconds > 0)) return std::nullopt;  // no budget left (or NaN)
  if (seconds > UNBOUNDED_WAIT_SECONDS) return client.container_wait(id);
  const auto budget =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  const Clock::time_point deadline = Clock::now() + budget;
  try {
    return client.container_wait(id, {.timeout = budget});
  } catch (const engine::DockerError& e) {
    // The client ends the call at its deadline, which starts after ours: a
    // failure without an answer at or past our deadline is the time limit.
    if (e.status() == 0 && Clock::now() >= deadline) return std::nullopt;
    throw;
  }
}

// One container run from its rendered inputs to the removal of its
// container. Every step may throw; `_execute_container` reports the failure
// with whatever IDs the steps had recorded here, and the streams and volumes
// recorded in the run's frame are still preserved.
class ContainerRun {
 public:
  ContainerRun(const std::shared_ptr<engine::DockerClient>& client, const Value& alias_cfg,
               const Mapping& params, RunFrame& frame)
      : client_(*client),
        shared_client_(client),
        alias_cfg_(alias_cfg),
        params_(params),
        frame_(frame),
        run_dir_(frame.run_dir_path()) {}

  ExecutionResult run(std::string_view external_dir);

  std::optional<std::string> container_id;
  std::optional<std::string> image_id;

 private:
  engine::ContainerSpec render_spec();
  void build_volumes(engine::ContainerSpec& spec, std::string_view external_dir);
  double refresh_image(int64_t timeout);
  engine::ContainerHandle start(const engine::ContainerSpec& spec);
  ExecutionResult wait_and_collect(const engine::ContainerHandle& handle, int64_t timeout,
                                   double remaining);

  const engine::DockerClient& client_;
  const std::shared_ptr<engine::DockerClient>& shared_client_;
  const Value& alias_cfg_;
  const Mapping& params_;
  RunFrame& frame_;
  const std::optional<std::string_view> run_dir_;
  std::optional<std::string> command_text_;  // for the debug line
};

ExecutionResult ContainerRun::run(std::string_view external_dir) {
  engine::ContainerSpec spec = render_spec();
  build_volumes(spec, external_dir);
  _precreate_output_dirs(alias_cfg_, params_, run_dir_);
  const int64_t timeout = _resolve_timeout(alias_cfg_);
  const double remaining = refresh_image(timeout);
  const engine::ContainerHandle handle = start(spec);
  const ContainerRemoval removal(client_, handle.id);
  container_id = _short_id(handle.id);
  const Value* image_ref = handle.attrs.find("Image");
  if (image_ref && image_ref->is_set()) image_id = _short_id(text_form(*image_ref));
  return wait_and_collect(handle, timeout, remaining);
}

engine::ContainerSpec ContainerRun::render_spec() {
  engine::ContainerSpec spec;
  // Used as written: never rendered, so no request value picks the image.
  const Value* image = alias_cfg_.find("image");
  spec.image = image && !image->is_null() ? text_form(*image) : "";

  // Rendered without the run directory, so a "%sharedDir" stays as written.
  // The words are split as a POSIX shell splits them, without expansions, so
  // a shell_quote()d value stays one argument.
  if (const Value* command = alias_cfg_.find("command"); command && command->is_set()) {
    command_text_ = text_form(tmpl::render(*command, params_));
    spec.cmd = engine::split_command(*command_text_);
  }
  // Only the alias's variables: nothing of the service's own environment
  // reaches the container.
  if (const Value* environment = alias_cfg_.find("environment")) {
    if (const Mapping* vars = environment->map_if()) {
      for (const auto& [name, value] : *vars) {
        spec.env.push_back(text_form(name) + "=" +
                           text_form(tmpl::render(_env_value(value), params_, run_dir_)));
      }
    }
  }
  return spec;
}

void ContainerRun::build_volumes(engine::ContainerSpec& spec, std::string_view external_dir) {
  Volumes volumes = _build_volumes(alias_cfg_, params_, run_dir_, frame_.shared_dir, external_dir);
  frame_.preserve_specs = std::move(volumes.preserve_specs);
  spec.mounts = mounts_of(volumes.binds);
}

// The time left for the container: the pull may use the whole limit, and
// the container gets what is left.
double ContainerRun::refresh_image(int64_t timeout) {
  const double pull_elapsed =
      puller::refresh_before_run(shared_client_, alias_cfg_, config::config().get("RefreshImage"),
                                 static_cast<double>(timeout));
  return std::max(0.0, static_cast<double>(timeout) - pull_elapsed);
}

engine::ContainerHandle ContainerRun::start(const engine::ContainerSpec& spec) {
  if (log::logger().should_log(spdlog::level::debug)) {
    log::debug("Running container: image={} cmd={}", quoted(spec.image),
               command_text_ ? quoted(*command_text_) : std::string("None"));
  }
  // The start lies outside the time limit; the client bounds it.
  return client_.container_run(spec);
}

ExecutionResult ContainerRun::wait_and_collect(const engine::ContainerHandle& handle,
                                               int64_t timeout, double remaining) {
  ExecutionResult result;
  const std::optional<engine::WaitResult> done = wait_within(client_, handle.id, remaining);
  if (!done) {
    try {
      client_.container_kill(handle.id);
    } catch (const engine::DockerError&) {
      // Ignored on purpose: the container may have stopped meanwhile, and the
      // forced removal stops it anyway.
    }
    std::tie(frame_.captured_stdout, frame_.captured_stderr) =
        _safe_container_logs(client_, handle.id);
    result.timed_out = true;
    result.container_id = container_id;
    result.image_id = image_id;
    result.error = "Container timed out after " + std::to_string(timeout) + " seconds";
    return result;
  }

  // An answer without an exit status, or with an error, is no normal end:
  // reporting it as exit code 0 would pass a failure off as success.
  if (done->error) throw std::runtime_error("Container wait failed: " + *done->error);
  if (!done->status_code) {
    throw std::runtime_error("Container wait gave no exit status: " + text_form(done->raw));
  }

  std::string out = fetch_log(client_, handle.id, engine::LogStream::Stdout);
  std::string err = fetch_log(client_, handle.id, engine::LogStream::Stderr);
  frame_.captured_stdout = std::move(out);
  frame_.captured_stderr = std::move(err);

  result = _collect_run(frame_, alias_cfg_, params_, *done->status_code);
  result.container_id = container_id;
  result.image_id = image_id;
  return result;
}

ExecutionResult failure(std::string error, const ContainerRun& run) {
  ExecutionResult r;
  r.error = std::move(error);
  r.container_id = run.container_id;
  r.image_id = run.image_id;
  return r;
}

}  // namespace

const std::shared_ptr<engine::DockerClient>& _get_docker_client() {
  // Never destroyed: runs still in flight at exit keep using the client.
  static std::atomic<const std::shared_ptr<engine::DockerClient>*> held{nullptr};
  if (const auto* client = held.load(std::memory_order_acquire)) return *client;

  // No lock: each run that finds no client makes and pings one of its own,
  // so an engine that is slow to answer holds up every first run for one
  // ping at most, never for the pings of the runs before it.
  std::shared_ptr<engine::DockerClient> client = engine::DockerClient::from_env();
  // Made without contacting the engine; a client kept for good should be
  // one that reaches it, so an engine that is down at the first run reads
  // "Docker not available" and the next run tries again.
  client->ping();
  auto* mine = new std::shared_ptr<engine::DockerClient>(std::move(client));
  const std::shared_ptr<engine::DockerClient>* kept = nullptr;
  if (held.compare_exchange_strong(kept, mine, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return *mine;
  }
  // Another run kept its client first: that one stays the only one.
  delete mine;
  return *kept;
}

std::optional<std::string> _short_id(std::string_view full_id) {
  if (full_id.empty()) return std::nullopt;
  const size_t colon = full_id.rfind(':');
  if (colon != std::string_view::npos) full_id.remove_prefix(colon + 1);
  return std::string(full_id.substr(0, 12));
}

std::pair<std::optional<std::string>, std::optional<std::string>> _safe_container_logs(
    const engine::DockerClient& client, std::string_view container_id) {
  try {
    std::string out = fetch_log(client, container_id, engine::LogStream::Stdout);
    std::string err = fetch_log(client, container_id, engine::LogStream::Stderr);
    return {std::move(out), std::move(err)};
  } catch (const std::exception&) {
    // Both or neither, and silently: this serves a run that has already
    // failed (its time limit), whose own message is the one to report.
    return {std::nullopt, std::nullopt};
  }
}

ExecutionResult _execute_container(const Value& alias_cfg, const Mapping& params) {
  const std::string external_dir = config::config().get_text("ExternalDir");
  RunFrame frame = _prepare_run(alias_cfg);  // throws to the caller

  const std::shared_ptr<engine::DockerClient>* client = nullptr;
  try {
    client = &_get_docker_client();
  } catch (const std::exception& e) {
    // Nothing was captured or written yet, so nothing is preserved; the run
    // directory goes with `frame`. A shortage is the caller's to tell.
    ExecutionResult result;
    result.shortage = _shortage_of(e);
    if (!result.shortage) log::error("Docker client unavailable: {}", e.what());
    result.error = std::string("Docker not available: ") + e.what();
    return result;
  }

  ContainerRun run(*client, alias_cfg, params, frame);
  ExecutionResult result;
  try {
    result = run.run(external_dir);
  } catch (const engine::ImageNotFoundError& e) {
    result = failure(std::string("Container image not found: ") + e.what(), run);
  } catch (const std::exception& e) {
    const std::optional<Shortage> shortage = _shortage_of(e);
    if (!shortage) log::error("Container execution error: {}", e.what());
    result = failure(e.what(), run);
    result.shortage = shortage;
  }
  return _finish_run(std::move(frame), std::move(result));
}

}  // namespace qorin::executor
