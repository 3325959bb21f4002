// The pull paths against the private engine that scripts/test-docker-up
// starts (CTest fixture "docker").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "engine/test_support.h"
#include "puller/puller_internal.h"
#include "support/log_capture.h"
#include "support/yaml.h"

namespace qorin::puller {
namespace {

using engine::DockerClient;
using engine::DockerError;
using engine::testing::engine_env;
using test_support::yaml;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture for tests against a real engine. It skips a test when engine_env gives a skip reason;
// otherwise it makes a client for QORIN_TEST_DOCKER_HOST. Image and registry names come from the
// same environment.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before the client is made, so an absent engine is never contacted.
    if (!engine_env().skip_reason.empty()) GTEST_SKIP() << engine_env().skip_reason;
    client_ = DockerClient::create({.host = env("QORIN_TEST_DOCKER_HOST")});
  }

  static std::string env(const char* key) { return engine_env().get(key); }

  std::shared_ptr<DockerClient> client_;
};

TEST_F(EngineTest, TellsPresentFromAbsentImages) {
  EXPECT_TRUE(_image_exists_locally(*client_, env("QORIN_TEST_IMAGE")));
  EXPECT_FALSE(_image_exists_locally(*client_, "qorin-test/absent:1"));
}

TEST_F(EngineTest, StartupAndReloadPullsReportTheEngineMessage) {
  const std::string remote = env("QORIN_TEST_REMOTE_IMAGE");
  const std::string missing = env("QORIN_TEST_REGISTRY") + "/qorin-test/missing:1";
  std::string engine_message;
  // The failure text is read from this engine first, so the later checks follow whatever message
  // it gives rather than a fixed string.
  try {
    client_->image_pull(missing);
  } catch (const DockerError& e) {
    engine_message = e.what();
  }
  // Makes sure the pull really failed; an empty message would make the expectations below
  // meaningless.
  ASSERT_FALSE(engine_message.empty());

  log::CaptureLog capture;
  Mapping aliases{{"ok", yaml("type: container\nimage: '" + remote + "'")},
                  {"bad", yaml("type: container\nimage: '" + missing + "'")}};
  // The refresh setting is null and the prefetch setting is on-start, so both images are due. Only
  // the missing one fails, and the remote one is logged at Info.
  EXPECT_THAT(
      startup_pull(aliases, Value(), "on-start", client_),
      ElementsAre("Failed to prefetch image '" + missing + "' at startup: " + engine_message));
  // An empty previous table makes both aliases new, so the failure is returned with the alias
  // named.
  EXPECT_THAT(reload_pull(Mapping{}, aliases, "on-config-change", client_),
              ElementsAre("Failed to prefetch image '" + missing +
                          "' for alias(es) bad: " + engine_message));
  EXPECT_THAT(
      capture.messages(log::Level::Info),
      ElementsAre("Pulled image '" + remote + "' at startup (prefetch)",
                  "Prefetched image '" + remote + "' for alias(es) ok after configuration change"));
  capture.clear();
  // The remote image has just been pulled, so a refresh under the "always" policy should finish
  // well inside its 30-second limit and log nothing.
  EXPECT_LT(
      refresh_before_run(client_, yaml("type: container\nimage: '" + remote + "'"), "always", 30),
      30.0);
  EXPECT_THAT(capture.messages(), IsEmpty());
}

}  // namespace
}  // namespace qorin::puller
