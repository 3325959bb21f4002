// The fixture of the dispatcher tests: two users, a few aliases, a stub in
// place of the execution engine, and a captured application log.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/api_internal.h"
#include "common/json.h"
#include "support.h"
#include "support/log_capture.h"

namespace qorin::api::testing {

inline const char* const USERS_YAML = R"(
- username: alice
  api_keys: [alice-key]
  aliases: [echo, mapped, cont, ghost]
- username: bob
  api_keys: [bob-key]
  aliases: [other]
)";

inline const char* const ALIASES_YAML = R"(
echo:
  type: process
  mode: inline
  command: echo {name}
  parameters:
    name:
      validator: '[a-z]*'
  output:
    single_value:
      source: '%stdOut'
      content-type: text/plain
mapped:
  type: process
  mode: inline
  command: exit 1
  exitCodeMap:
    4: {status: 200, text: All fine}
    5: 201
    6: {status: 503, text: "Busy\nnow"}
    7: 204
  output:
    single_value:
      source: '%stdOut'
      content-type: text/plain
cont:
  type: container
  mode: inline
  image: busybox
  output:
    single_value:
      source: '%stdOut'
      content-type: text/plain
other:
  type: process
  mode: inline
  command: 'true'
  output:
    single_value:
      source: '%stdOut'
      content-type: text/plain
)";

// What the stub engine saw of one call.
struct StubCall {
  std::string alias;
  std::string params_json;
  std::optional<std::string> correlation_id;
  std::optional<std::string> user;  // the request's user, as the run sees it
};

class StubEngine {
 public:
  // The result every call gets until changed.
  executor::ExecutionResult result;
  // Runs inside each call, before the result is returned (may block).
  std::function<void()> during;

  detail::ExecuteFunction function() {
    return [this](std::string_view alias, const Mapping* params) {
      {
        std::lock_guard lock(mu_);
        calls_.push_back({std::string(alias), params ? to_json(Value(*params)) : "null",
                          logger::get_correlation_id(), logger::get_request_user()});
      }
      if (during) during();
      std::lock_guard lock(mu_);
      return result;
    };
  }
  std::vector<StubCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<StubCall> calls_;
};

// Holds every run of a stub engine inside the engine until release(), so a
// test can act while requests are still running. Release before the
// requests' threads are joined; the destructor releases any still held.
class HeldRuns {
 public:
  // `inside` runs first in each held call (e.g. to log from the run's thread).
  explicit HeldRuns(StubEngine& engine, std::function<void()> inside = {})
      : engine_(engine), released_(go_.get_future().share()) {
    engine.during = [this, inside = std::move(inside)] {
      if (inside) inside();
      ++arrived_;
      released_.wait();
    };
  }
  ~HeldRuns() {
    release();
    engine_.during = nullptr;  // the calls it held have returned by now
  }
  HeldRuns(const HeldRuns&) = delete;
  HeldRuns& operator=(const HeldRuns&) = delete;

  // Returns once `count` runs are held.
  void wait_for(int count) const {
    while (arrived_ < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void release() {
    if (!released_flag_.exchange(true)) go_.set_value();
  }

 private:
  StubEngine& engine_;
  std::promise<void> go_;
  std::shared_future<void> released_;
  std::atomic<int> arrived_{0};
  std::atomic<bool> released_flag_{false};
};

inline executor::ExecutionResult process_finished(int64_t code, std::string out = "out\n") {
  executor::ExecutionResult r;
  r.success = true;
  r.returncode = code;
  r.pid = 4242;
  r.stdout_text = std::move(out);
  r.stderr_text = "";
  return r;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.users(USERS_YAML);
    site_.aliases(ALIASES_YAML);
    engine_.result = process_finished(0);
    api_.core().execute_alias = engine_.function();
    Logs::get().clear_audit();
    capture_.clear();
  }

  Response send(const Request& req) { return api_.core().dispatch(req, "10.1.2.3"); }

  Response post_alias(std::string_view alias, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {
                          {"X-API-Key", "alice-key"}}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return send(make_request(http::verb::post, "/v1/" + std::string(alias), std::move(body),
                             std::move(headers)));
  }

  // The one audit line the test expects; fails when there is not exactly one.
  AuditLine only_audit_line() {
    const auto lines = Logs::get().audit();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? AuditLine{} : lines.front();
  }

  Site site_;
  API api_;
  StubEngine engine_;
  log::CaptureLog capture_;
};

}  // namespace qorin::api::testing
