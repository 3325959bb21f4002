/*
 * Tests reload_pull, which compares the previous and the next alias table after a configuration
 * change. It prefetches the images of container aliases that were added or changed, that have an
 * image, and whose prefetch policy is on-config-change. A failed pull is returned, and so blocks
 * the reload, only when an alias is new or its image changed; any other failure is only logged.
 * Each image is pulled once, naming every alias that uses it. A DeadSocket proves that cases with
 * nothing due never contact the engine, and ImageEngine records the pulls and injects failures.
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

using engine::testing::DeadSocket;
using test_support::yaml;
using ::testing::ElementsAre;
using testing::ImageEngine;
using ::testing::IsEmpty;

// Parses YAML and takes its top-level mapping; the tables below are written as YAML flow maps.
Mapping table(std::string_view text) { return yaml(text).as_map(); }

TEST(ReloadPull, PullsNothingWhenNoCandidateChanged) {
  DeadSocket dead;  // any contact would fail and log
  auto client = engine::DockerClient::create({.host = dead.host()});
  // Every next table below drops "gone", so removing an alias alone must never cause a pull.
  const Mapping previous = table(R"(
a: {type: container, image: a:1, prefetchImage: on-config-change, timeout: 5, environment: {X: '1', Y: '2'}}
p: {type: process, command: echo}
gone: {type: container, image: g:1, prefetchImage: on-config-change}
)");
  struct Row {
    const char* name;
    const char* next;
    Value prefetch_default;
  };
  // Covers these cases: keys written in a different order, nested ones included, do not count as a
  // change. A changed process alias, a new alias without an image, or a new alias whose policy is
  // "no" or on-start is not due.
  const Row rows[] = {
      {"same table", R"(
a: {type: container, image: a:1, prefetchImage: on-config-change, timeout: 5, environment: {X: '1', Y: '2'}}
p: {type: process, command: echo})",
       Value()},
      {"keys written in another order", R"(
a: {environment: {Y: '2', X: '1'}, timeout: 5, prefetchImage: on-config-change, image: a:1, type: container})",
       Value()},
      {"changed process alias", R"(
p: {type: process, command: echo other, prefetchImage: on-config-change})",
       Value()},
      {"new container alias without image", R"(
n: {type: container, prefetchImage: on-config-change})",
       Value()},
      {"new alias whose policy is no or on-start", R"(
n: {type: container, image: n:1, prefetchImage: no}
m: {type: container, image: m:1, prefetchImage: on-start})",
       "on-config-change"},
      {"new alias without a key and the setting on-start", R"(
n: {type: container, image: n:1})",
       "on-start"},
      {"only a removed alias", "p: {type: process, command: echo}", Value()},
  };
  log::CaptureLog capture;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Nothing is returned and nothing is logged for any row.
    EXPECT_THAT(reload_pull(previous, table(row.next), row.prefetch_default, client), IsEmpty());
  }
  EXPECT_THAT(capture.messages(), IsEmpty());
}

// "same" changed only its command, so its failure is only logged. "fresh" is new, has no key and
// takes the mixed-case default, so its failure is also returned.
TEST(ReloadPull, BlocksOnlyForFailuresOfNewOrImageChangedAliases) {
  ImageEngine engine({}, {{"new:1", "manifest unknown"}, {"same:1", "registry down"}});
  const Mapping previous = table(R"(
same: {type: container, image: same:1, prefetchImage: on-config-change, command: run}
)");
  const Mapping next = table(R"(
same: {type: container, image: same:1, prefetchImage: on-config-change, command: run --fast}
fresh: {type: container, image: new:1}
)");
  log::CaptureLog capture;
  EXPECT_THAT(
      reload_pull(previous, next, "On-Config-Change", engine.client()),
      ElementsAre("Failed to prefetch image 'new:1' for alias(es) fresh: manifest unknown"));
  EXPECT_THAT(
      capture.messages(log::Level::Error),
      ElementsAre("Failed to prefetch image 'same:1' for alias(es) same: registry down",
                  "Failed to prefetch image 'new:1' for alias(es) fresh: manifest unknown"));
  // Pulls follow the order of the next table: "same" first, then "new:1".
  EXPECT_THAT(engine.calls(), ElementsAre("pull same:1", "pull new:1"));
}

TEST(ReloadPull, PullsAnImageOnceForAllItsAliases) {
  // Between the tables, "a" is new, "b" changes only its timeout, and "c" turns from a process
  // alias into a container alias with "other:1".
  const Mapping previous = table(R"(
b: {type: container, image: shared:1, prefetchImage: on-config-change, timeout: 5}
c: {type: process, command: echo}
)");
  const Mapping next = table(R"(
a: {type: container, image: shared:1, prefetchImage: on-config-change}
b: {type: container, image: shared:1, prefetchImage: on-config-change, timeout: 6}
c: {type: container, image: other:1, prefetchImage: on-config-change}
)");
  {
    ImageEngine engine({}, {});
    log::CaptureLog capture;
    // One successful pull of "shared:1" serves both "a" and "b", whose names are joined with ", "
    // in the log line.
    EXPECT_THAT(reload_pull(previous, next, Value(), engine.client()), IsEmpty());
    EXPECT_THAT(engine.calls(), ElementsAre("pull shared:1", "pull other:1"));
    EXPECT_THAT(
        capture.messages(log::Level::Info),
        ElementsAre("Prefetched image 'shared:1' for alias(es) a, b after configuration change",
                    "Prefetched image 'other:1' for alias(es) c after configuration change"));
  }
  {
    // b alone would not block (same image); a is new, so the failure does.
    ImageEngine engine({}, {{"shared:1", "unauthorized"}});
    // The failure names both aliases of the image.
    log::CaptureLog capture;
    EXPECT_THAT(
        reload_pull(previous, next, Value(), engine.client()),
        ElementsAre("Failed to prefetch image 'shared:1' for alias(es) a, b: unauthorized"));
  }
}

TEST(ReloadPull, AProcessAliasThatBecameAContainerCountsAsANewImage) {
  const Mapping next = table("x: {type: container, image: x:1, prefetchImage: on-config-change}");
  // A process alias ignores `image`, so one written with the same reference
  // never had that image in use either.
  for (const char* before :
       {"x: {type: process, command: echo}", "x: {type: process, command: echo, image: x:1}"}) {
    SCOPED_TRACE(before);
    // Pulling "x:1" fails, so the returned error shows that the switched alias counts as new.
    ImageEngine engine({}, {{"x:1", "denied"}});
    log::CaptureLog capture;
    EXPECT_THAT(reload_pull(table(before), next, Value(), engine.client()),
                ElementsAre("Failed to prefetch image 'x:1' for alias(es) x: denied"));
  }
}

}  // namespace
}  // namespace qorin::puller
