// Helpers shared by the engine and puller tests: the private engine's
// addresses, a scoped environment variable, query parameters, and timing and
// failure texts of client calls.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace qorin::engine::testing {

// The private engine of scripts/test-docker-up, read from the file that
// QORIN_TEST_DOCKER_ENV names.
struct EngineEnv {
  std::map<std::string, std::string> vars;
  std::string skip_reason;  // empty when the engine runs

  std::string get(const std::string& key) const {
    auto it = vars.find(key);
    return it == vars.end() ? std::string() : it->second;
  }
};
const EngineEnv& engine_env();

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Percent-decoded value of `key` in the query of `target`, or "" when absent.
std::string query_param(std::string_view target, std::string_view key);

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The failure text of `call`, or "" when it did not fail.
template <class Call>
std::string failure_of(Call&& call) {
  try {
    call();
  } catch (const DockerError& e) {
    return e.what();
  }
  return "";
}

}  // namespace qorin::engine::testing
