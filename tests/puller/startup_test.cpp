/*
 * Tests startup_pull, which walks aliases in order, given as a list or as a Mapping in its own
 * order. For each container alias with a text image, it decides whether a prefetch or a refresh is
 * due at start-up. A prefetch is due for the on-start or on-config-change policy and pulls at
 * once. A refresh is due for on-start and first inspects the image, pulling only if it is held.
 * Each image is pulled once, at the place where it first appears, and a prefetch wins over a
 * refresh. Successes are logged at Info, and failures are collected and returned without stopping
 * the rest.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/test_support.h"
#include "image_engine.h"
#include "puller/puller.h"
#include "support/log_capture.h"
#include "support/yaml.h"

namespace qorin::puller {
namespace {

using test_support::yaml;
using ::testing::ElementsAre;
using testing::ImageEngine;
using ::testing::IsEmpty;

// Skipped here: a process alias, refreshImage "always" with prefetch "no", a missing or empty
// image, and type "Container", which does not match "container". "absent:1" is inspected but not
// pulled because the engine does not hold it.
TEST(StartupPull, PullsEachDueImageOnceInPlanOrderWithPrefetchWinning) {
  // Only "kept:1" is held, so of the refreshed images only "kept:1" gets a pull.
  ImageEngine engine({"kept:1"}, {});
  const std::vector<Value> aliases = {
      // first named with refresh on-start, then with a prefetch: one prefetch at its first place
      yaml("type: container\nimage: shared:1\nrefreshImage: on-start"),
      yaml("type: process\ncommand: 'true'\nimage: process:1\nprefetchImage: on-start"),
      yaml("type: container\nimage: both:1\nrefreshImage: on-start\nprefetchImage: on-start"),
      yaml("type: container\nimage: absent:1\nrefreshImage: on-start"),
      yaml("type: container\nimage: shared:1\nprefetchImage: on-config-change"),
      yaml("type: container\nimage: always:1\nrefreshImage: always\nprefetchImage: no"),
      yaml("type: container\nprefetchImage: on-start"),
      yaml("type: container\nimage: ''\nprefetchImage: on-start"),
      yaml("type: Container\nimage: case:1\nprefetchImage: on-start"),
      yaml("type: container\nimage: kept:1"),  // refresh on-start from the setting
      yaml("type: container\nimage: kept:1\nrefreshImage: 'no'"),
      // the same image written two ways is two images
      yaml("type: container\nimage: tool\nprefetchImage: on-start"),
      yaml("type: container\nimage: tool:latest\nprefetchImage: on-start"),
  };
  log::CaptureLog capture;
  // The refresh setting "On-Start" in mixed case still applies to aliases without a refreshImage
  // key.
  EXPECT_THAT(startup_pull(aliases, "On-Start", Value(), engine.client()), IsEmpty());
  EXPECT_THAT(engine.calls(),
              ElementsAre("pull shared:1", "pull both:1", "inspect absent:1", "inspect kept:1",
                          "pull kept:1", "pull tool:latest", "pull tool:latest"));
  EXPECT_THAT(capture.messages(), ElementsAre("Pulled image 'shared:1' at startup (prefetch)",
                                              "Pulled image 'both:1' at startup (prefetch)",
                                              "Pulled image 'kept:1' at startup (refresh)",
                                              "Pulled image 'tool' at startup (prefetch)",
                                              "Pulled image 'tool:latest' at startup (prefetch)"));
  EXPECT_EQ(capture.records().at(0).level, log::Level::Info);
}

// "!broken:1" makes the inspect of "broken:1" fail. "kept:1" is held, but its pull fails. The
// image 5 is not text.
TEST(StartupPull, ReportsEveryFailureAndGoesOnWithTheRest) {
  ImageEngine engine(
      {"kept:1", "later:1"},
      {{"second:1", "manifest unknown"}, {"!broken:1", ""}, {"kept:1", "registry down"}});
  const std::vector<Value> aliases = {
      yaml("type: container\nimage: first:1\nprefetchImage: on-start"),
      yaml("type: container\nimage: second:1\nprefetchImage: on-start"),
      yaml("type: container\nimage: third:1\nprefetchImage: on-config-change"),
      yaml("type: container\nimage: broken:1\nrefreshImage: on-start"),
      yaml("type: container\nimage: kept:1\nrefreshImage: on-start"),
      yaml("type: container\nimage: 5\nprefetchImage: on-start"),
      yaml("type: container\nimage: later:1\nrefreshImage: on-start"),
  };
  log::CaptureLog capture;
  // Errors come back in alias order, each naming "prefetch" or "refresh" and the message of the
  // step that failed, whether inspect, pull or reference check.
  EXPECT_THAT(startup_pull(aliases, Value(), "no", engine.client()),
              ElementsAre("Failed to prefetch image 'second:1' at startup: manifest unknown",
                          "Failed to refresh image 'broken:1' at startup: inspect broke",
                          "Failed to refresh image 'kept:1' at startup: registry down",
                          "Failed to prefetch image 5 at startup: "
                          "Invalid image reference 5: not a text"));
  // "third:1" has prefetch on-config-change, which is also pulled at start-up. "later:1" is still
  // refreshed after the earlier failures.
  EXPECT_THAT(capture.messages(), ElementsAre("Pulled image 'first:1' at startup (prefetch)",
                                              "Pulled image 'third:1' at startup (prefetch)",
                                              "Pulled image 'later:1' at startup (refresh)"));
}

// The Mapping keeps its insertion order, "b" before "a", and the pulls follow it rather than
// sorted keys.
TEST(StartupPull, TakesTheAliasTableInItsOrder) {
  ImageEngine engine({}, {});
  Mapping table{{"b", yaml("type: container\nimage: b:1")},
                {"a", yaml("type: container\nimage: a:1")}};
  EXPECT_THAT(startup_pull(table, "no", "on-start", engine.client()), IsEmpty());
  EXPECT_THAT(engine.calls(), ElementsAre("pull b:1", "pull a:1"));
}

}  // namespace
}  // namespace qorin::puller
