// The pull before a run. The pull runs on a worker thread of its own so the
// run waits at most its time limit; after a time-out the worker finishes the
// pull in the background. Workers are detached and never awaited: they hold
// their client and job by shared_ptr and otherwise touch only the pull board,
// which is never destroyed, so one still pulling at exit meets nothing that
// static destruction has torn down.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "puller/puller.h"
#include "puller/puller_internal.h"

namespace qorin::puller {
namespace {

using Clock = std::chrono::steady_clock;

// One pull in flight. Thread contract: internally locked.
struct PullJob {
  std::mutex mu;
  std::condition_variable finished_cv;
  bool finished = false;               // guarded by mu
  std::optional<std::string> failure;  // guarded by mu; the failure's text
};

// The background pulls in flight, at most one per client and image, so runs
// of one alias under a hanging registry do not pile up pulls: a later run
// waits on the pull already running. Thread contract: internally locked.
class PullBoard {
 public:
  std::shared_ptr<PullJob> join_or_start(const std::shared_ptr<engine::DockerClient>& client,
                                         const std::string& image) {
    std::lock_guard lock(mu_);
    Key key{client.get(), image};
    if (auto it = jobs_.find(key); it != jobs_.end()) return it->second;
    auto job = std::make_shared<PullJob>();
    try {
      std::thread([this, client, image, job] { run(client, image, job); }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard job_lock(job->mu);
      job->finished = true;
      job->failure = e.what();
      return job;
    }
    jobs_.emplace(std::move(key), job);
    return job;
  }

 private:
  // The client pointer stays valid as a key: the worker holds the client
  // until it has removed its entry.
  using Key = std::pair<const engine::DockerClient*, std::string>;

  void run(const std::shared_ptr<engine::DockerClient>& client, const std::string& image,
           const std::shared_ptr<PullJob>& job) {
    std::optional<std::string> failure;
    try {
      client->image_pull(image);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Leave the board before waking the waiters, so a run that starts after
    // this pull ended starts a fresh pull instead of joining a finished one.
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(Key{client.get(), image});
      if (it != jobs_.end() && it->second == job) jobs_.erase(it);
    }
    {
      std::lock_guard lock(job->mu);
      job->finished = true;
      job->failure = std::move(failure);
    }
    job->finished_cv.notify_all();
  }

  std::mutex mu_;
  std::map<Key, std::shared_ptr<PullJob>> jobs_;  // guarded by mu_
};

PullBoard& pull_board() {
  static auto* board = new PullBoard();  // never destroyed: detached workers use it
  return *board;
}

// The limit as the caller passed it: 60 -> "60", 2.5 -> "2.5".
std::string limit_text(double seconds) {
  if (std::isfinite(seconds) && std::floor(seconds) == seconds && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return float_form(seconds);
}

// Waits for the job for at most `seconds`; true when it finished.
bool wait_within(PullJob& job, double seconds) {
  std::unique_lock lock(job.mu);
  auto finished = [&job] { return job.finished; };
  if (std::isnan(seconds) || seconds <= 0) return finished();
  if (seconds > 1e9) {  // beyond any real limit: as good as none
    job.finished_cv.wait(lock, finished);
    return true;
  }
  return job.finished_cv.wait_for(lock, std::chrono::duration<double>(seconds), finished);
}

}  // namespace

double refresh_before_run(const std::shared_ptr<engine::DockerClient>& client,
                          const Value& alias_cfg, const Value& refresh_default, double timeout) {
  const Mapping* alias = alias_cfg.map_if();
  if (!alias || !alias->is_set("image")) return 0.0;
  if (effective_refresh_image(alias_cfg, refresh_default) != "always") return 0.0;
  const Value& image = *alias->find("image");

  const Clock::time_point start = Clock::now();
  std::optional<std::string> failure;
  bool timed_out = false;
  try {
    const std::string reference = detail::image_reference(image);
    if (!client) throw engine::DockerError("no Docker Engine client");
    std::shared_ptr<PullJob> job = pull_board().join_or_start(client, reference);
    if (wait_within(*job, timeout)) {
      std::lock_guard lock(job->mu);
      failure = job->failure;
    } else {
      timed_out = true;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (timed_out) {
    log::error(
        "Image refresh (pull) for {} timed out after {}s; running with existing/implicit image",
        quoted(image), limit_text(timeout));
  } else if (failure) {
    log::error("Image refresh (pull) failed for {}: {}; running with existing/implicit image",
               quoted(image), *failure);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace qorin::puller
