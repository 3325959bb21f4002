/*
 * Reads the test engine's settings once from a key=value file and pulls percent-decoded parameters
 * out of request targets.
 */
#include "engine/test_support.h"

#include <fstream>

namespace qorin::engine::testing {

const EngineEnv& engine_env() {
  // Built once on the first call; every later call returns the same result, even if the
  // environment changes.
  static const EngineEnv env = [] {
    EngineEnv e;
    const char* file = std::getenv("QORIN_TEST_DOCKER_ENV");
    if (!file || !*file) {
      e.skip_reason = "QORIN_TEST_DOCKER_ENV is not set (run the tests through ctest)";
      return e;
    }
    std::ifstream in(file);
    if (!in) {
      e.skip_reason = std::string("cannot read ") + file;
      return e;
    }
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      // Split at the first '=', so values may hold '='; lines without one are ignored, and a
      // repeated key keeps its last value.
      if (eq != std::string::npos) e.vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // An explicit skip entry supplies its own reason text.
    if (e.vars.count("QORIN_TEST_DOCKER_SKIP")) {
      e.skip_reason = e.vars["QORIN_TEST_DOCKER_SKIP"];
    } else if (e.get("QORIN_TEST_DOCKER_HOST").empty()) {
      e.skip_reason = std::string(file) + " names no engine";
    }
    return e;
  }();
  return env;
}

std::string query_param(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      std::string out;
      std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      for (size_t i = 0; i < value.size(); ++i) {
        // A '%' needs at least two more characters: "a%3Ab" decodes to "a:b"; '+' is kept as it
        // is.
        if (value[i] == '%' && i + 2 < value.size()) {
          out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += value[i];
        }
      }
      return out;
    }
    // Only the first pair with the key counts.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace qorin::engine::testing
