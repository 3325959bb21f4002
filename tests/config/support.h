// Helpers of the configuration tests: a clean QORIN_* environment, and the
// message of a call that must throw.
#pragma once

#include <stdlib.h>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_internal.h"

namespace qorin::config::testing {

// what() of the exception that `call` throws, or "(no error)".
template <class F>
std::string error_of(F call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Tests that set QORIN_* variables (or `container`) start from an
// environment without any of them and get the original back afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    for (const ParamDef& def : PARAM_DEFS) save(_key_to_env(def.key));
    save("container");
    for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  void save(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qorin::config::testing
