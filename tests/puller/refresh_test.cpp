/*
 * Tests refresh_before_run, which pulls an alias's image before a run only when its refresh policy
 * comes out as "always", and returns the time it spent waiting, in seconds. A DeadSocket proves
 * that the other policies never touch the engine. ImageEngine records the pulls and injects pull
 * failures. Engines that hang or answer slowly check that a run is let go at its limit while the
 * pull goes on in the background. They also check that runs share the one pull already running for
 * an image. Every failure or timeout is logged at Error, and the run goes ahead with the image it
 * already has.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/fake_engine.h"
#include "engine/test_support.h"
#include "image_engine.h"
#include "puller/puller.h"
#include "support/log_capture.h"
#include "support/yaml.h"

namespace qorin::puller {
namespace {

using engine::testing::DeadSocket;
using engine::testing::FakeEngine;
using test_support::yaml;
using ::testing::DoubleNear;
using ::testing::ElementsAre;
using testing::ImageEngine;
using ::testing::IsEmpty;

// Each row either does not resolve to "always" (on-start, "no", nothing, or a false key that
// overrides an "always" setting) or has no usable image. All must return exactly 0.0 without
// logging.
TEST(RefreshBeforeRun, DoesNothingUnlessThePolicyIsAlways) {
  DeadSocket dead;  // any contact would fail and log
  auto client = engine::DockerClient::create({.host = dead.host()});
  struct Row {
    const char* name;
    const char* alias;
    Value setting;
  };
  const Row rows[] = {
      {"on-start", "type: container\nimage: x:1\nrefreshImage: on-start", "always"},
      {"no from the setting", "type: container\nimage: x:1", "no"},
      {"no setting", "type: container\nimage: x:1", Value()},
      {"alias key false", "type: container\nimage: x:1\nrefreshImage: false", "always"},
      {"no image", "type: container\nrefreshImage: always", Value()},
      {"empty image", "type: container\nimage: ''\nrefreshImage: always", Value()},
  };
  log::CaptureLog capture;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refresh_before_run(client, yaml(row.alias), row.setting, 60), 0.0);
  }
  EXPECT_THAT(capture.messages(), IsEmpty());
}

// The policy comes first from the setting and then from an alias key in capitals. Success logs
// nothing, and the time returned is positive but small against a prompt fake engine.
TEST(RefreshBeforeRun, PullsSilentlyWhenThePolicyIsAlways) {
  ImageEngine engine({}, {});
  auto client = engine.client();
  log::CaptureLog capture;
  double from_setting =
      refresh_before_run(client, yaml("type: container\nimage: a:1"), "always", 60);
  double from_key = refresh_before_run(
      client, yaml("type: container\nimage: b:1\nrefreshImage: ALWAYS"), "no", 60);
  // Only pulls appear, with no inspect before them: a refresh before a run does not first check
  // whether the image is held.
  EXPECT_THAT(engine.calls(), ElementsAre("pull a:1", "pull b:1"));
  EXPECT_THAT(capture.messages(), IsEmpty());
  EXPECT_GT(from_setting, 0.0);
  EXPECT_LT(from_setting, 5.0);
  EXPECT_GT(from_key, 0.0);
}

TEST(RefreshBeforeRun, LogsAFailedPullAndLetsTheRunGoOn) {
  // The failure message given for "a:1" must reach the Error log, and the call still returns
  // quickly instead of blocking the run.
  ImageEngine engine({}, {{"a:1", "pull access denied for a"}});
  log::CaptureLog capture;
  double spent =
      refresh_before_run(engine.client(), yaml("type: container\nimage: a:1"), "always", 60);
  EXPECT_LT(spent, 5.0);
  EXPECT_THAT(capture.messages(log::Level::Error),
              ElementsAre("Image refresh (pull) failed for 'a:1': pull access denied for a; "
                          "running with existing/implicit image"));
}

// The engine never answers, so each run must stop at its own limit. With a limit of 1 the time
// spent is at least 1.0 and no more than 0.3 over it.
TEST(RefreshBeforeRun, ReleasesTheRunAtItsLimitWhilePullsHang) {
  FakeEngine engine([](const FakeEngine::Request&) { return FakeEngine::hang(); });
  auto client = engine.client();
  log::CaptureLog capture;
  double spent = refresh_before_run(client, yaml("type: container\nimage: slow:1"), "always", 1);
  EXPECT_THAT(spent, DoubleNear(1.0, 0.3));
  EXPECT_GE(spent, 1.0);
  // A fractional limit works too, and the log prints it as "0.5s", while a whole limit prints as
  // "1s".
  double fractional =
      refresh_before_run(client, yaml("type: container\nimage: slow:2"), "always", 0.5);
  EXPECT_THAT(fractional, DoubleNear(0.5, 0.3));
  EXPECT_THAT(capture.messages(log::Level::Error),
              ElementsAre("Image refresh (pull) for 'slow:1' timed out after 1s; "
                          "running with existing/implicit image",
                          "Image refresh (pull) for 'slow:2' timed out after 0.5s; "
                          "running with existing/implicit image"));
}

// After the first run times out, its pull keeps hanging. Four more runs for the same image must
// wait on that pull instead of starting their own.
TEST(RefreshBeforeRun, RunsAtMostOneBackgroundPullPerImage) {
  FakeEngine engine([](const FakeEngine::Request&) { return FakeEngine::hang(); });
  auto client = engine.client();
  const Value alias = yaml("type: container\nimage: stuck:1");
  log::CaptureLog capture;
  EXPECT_GE(refresh_before_run(client, alias, "always", 0.2), 0.2);
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] { refresh_before_run(client, alias, "always", 0.2); });
  }
  for (auto& t : runs) t.join();
  // Five runs each time out and log once, which gives five error records.
  EXPECT_EQ(capture.messages(log::Level::Error).size(), 5u);
  // A run is released at its limit while its pull goes on in the
  // background, and on a busy machine that pull may reach the engine only
  // after it: wait for the pulls to arrive, then count them.
  const auto pulls_reach = [&](size_t n) {
    // Polls every 10 ms, for at most 3000 rounds (about 30 s), until n pulls have arrived, then
    // returns the real count, so any extra pull still shows up.
    for (int i = 0; i < 3000 && engine.count("POST", "/v1.41/images/create") < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return engine.count("POST", "/v1.41/images/create");
  };
  // Exactly one pull for "stuck:1" despite five runs.
  EXPECT_EQ(pulls_reach(1), 1u);
  // Another image has its own pull.
  refresh_before_run(client, yaml("type: container\nimage: other:1"), "always", 0.2);
  // The run for "other:1" added exactly one more pull.
  EXPECT_EQ(pulls_reach(2), 2u);
}

// The pull takes 700 ms. The first run stops at 0.2 s, and the second joins the same pull and
// waits about the remaining 0.5 s, well under its 5 s limit.
TEST(RefreshBeforeRun, ALaterRunWaitsOnThePullAlreadyRunning) {
  FakeEngine engine([](const FakeEngine::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return FakeEngine::lines({R"({"status":"Status: Image is up to date"})"});
  });
  auto client = engine.client();
  const Value alias = yaml("type: container\nimage: late:1");
  log::CaptureLog capture;
  refresh_before_run(client, alias, "always", 0.2);  // times out, the pull goes on
  double joined = refresh_before_run(client, alias, "always", 5);
  EXPECT_LT(joined, 1.0) << "waited for the running pull, not a new one";
  // Still one pull: the second run did not start a new one.
  EXPECT_EQ(engine.count("POST", "/v1.41/images/create"), 1u);
  // Only the first run timed out; the run that joined finished without an error.
  EXPECT_THAT(capture.messages(log::Level::Error),
              ElementsAre("Image refresh (pull) for 'late:1' timed out after 0.2s; "
                          "running with existing/implicit image"));
  // Once it has ended, the next run pulls afresh.
  refresh_before_run(client, alias, "always", 5);
  // The earlier pull has ended, so this run started a second one.
  EXPECT_EQ(engine.count("POST", "/v1.41/images/create"), 2u);
}

// A list is no image reference: the error is logged with the value rendered, and the engine is
// never called.
TEST(RefreshBeforeRun, OnlyLogsForAnImageThatIsNotText) {
  ImageEngine engine({}, {});
  log::CaptureLog capture;
  refresh_before_run(engine.client(), yaml("type: container\nimage: [a, b]"), "always", 60);
  EXPECT_THAT(capture.messages(log::Level::Error),
              ElementsAre("Image refresh (pull) failed for ['a', 'b']: Invalid image reference "
                          "['a', 'b']: not a text; running with existing/implicit image"));
  EXPECT_THAT(engine.calls(), IsEmpty());
}

}  // namespace
}  // namespace qorin::puller
