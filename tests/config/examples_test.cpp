// The aliases that Qorin ships (examples/alias.d) load without a warning
// about an unknown key: an example that draws the warning teaches a key that
// does nothing. The configuration guide's examples are loaded, with every
// other check, by tests/docs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qorin::config {
namespace {

using test_support::TempDir;
using ::testing::IsEmpty;

// Loads the alias files of `dir` and returns the unknown-key warnings.
std::vector<std::string> unknown_key_warnings_of(const std::string& dir, const TempDir& tmp) {
  testing::EnvGuard env;
  Config cfg;
  CliOverrides overrides = {{"AliasDir", dir}, {"Container", "false"}};
  cfg.load(tmp.sub("absent.conf"), &overrides);
  log::CaptureLog capture;
  static_cast<void>(cfg.load_aliases());  // only its warnings matter here
  std::vector<std::string> out;
  for (const std::string& m : capture.messages(log::Level::Warning)) {
    if (m.rfind("Unknown key ", 0) == 0) out.push_back(m);
  }
  return out;
}

TEST(ShippedAliases, ExamplesUseOnlyKeysTheSchemaKnows) {
  TempDir tmp("qorin-config-examples");
  EXPECT_THAT(unknown_key_warnings_of(std::string(QORIN_SOURCE_DIR) + "/examples/alias.d", tmp),
              IsEmpty());
}

}  // namespace
}  // namespace qorin::config
