// Helpers shared by the engine and puller tests: the private engine's
// addresses, a scoped environment variable and query parameters.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace qorin::engine::testing
