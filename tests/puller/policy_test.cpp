/*
 * Tests the puller's policy helpers and its process-wide Docker client. A table of cases runs
 * effective_refresh_image and effective_prefetch_image over alias keys and settings. A fake engine
 * answering by request path checks the three outcomes of _image_exists_locally. One ordered test
 * drives get_client through a bad DOCKER_HOST, startup_pull and reload_pull, and then a good host.
 * Its steps must stay in that order, because the client, once made, is kept for the rest of the
 * process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/fake_engine.h"
#include "engine/test_support.h"
#include "puller/puller_internal.h"
#include "support/log_capture.h"
#include "support/yaml.h"

namespace qorin::puller {
namespace {

using engine::testing::DeadSocket;
using engine::testing::FakeEngine;
using engine::testing::ScopedEnv;
using test_support::yaml;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One case: a key line spliced into an alias's YAML, the setting passed as the fallback, and the
// policy text that both functions must return.
struct PolicyRow {
  const char* name;
  const char* alias_key_line;  // "" for no key; KEY stands for the policy key
  Value setting;
  const char* expected;
};

// Replaces the first "KEY" with the given key name, so one row serves both refreshImage and
// prefetchImage; for example "KEY: ~" with "refreshImage" gives "refreshImage: ~". A line without
// KEY, including "", comes back unchanged.
std::string with_key(std::string_view line, std::string_view key) {
  std::string out(line);
  if (size_t at = out.find("KEY"); at != std::string::npos) out.replace(at, 3, key);
  return out;
}

// The rows show the rule. A present, non-null key wins over the setting. A false, zero or
// empty-text key gives "no". Neither a key nor a setting also gives "no". Any other value is
// turned into lower-case text, so true gives "true" and 5 gives "5".
TEST(EffectivePolicy, TakesTheAliasKeyElseTheSettingAndLowerCasesIt) {
  const PolicyRow rows[] = {
      {"no key, setting in mixed case", "", "On-Start", "on-start"},
      {"null key falls back to the setting", "KEY: ~", "ALWAYS", "always"},
      {"empty text key is the alias's own no", "KEY: ''", "always", "no"},
      {"false key is the alias's own no", "KEY: false", "always", "no"},
      {"zero key is the alias's own no", "KEY: 0", "always", "no"},
      {"no key, no setting", "", Value(), "no"},
      {"no key, empty setting", "", "", "no"},
      {"key in capitals", "KEY: ALWAYS", "no", "always"},
      {"key outside the set comes back lower-cased", "KEY: Weekly", Value(), "weekly"},
      {"boolean true key", "KEY: true", Value(), "true"},
      {"number key", "KEY: 5", Value(), "5"},
      {"on-config-change key", "KEY: On-Config-Change", Value(), "on-config-change"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // With an empty key line the YAML ends after "image: x" and a newline, so the alias has no
    // policy key at all.
    Value refresh_alias =
        yaml("type: container\nimage: x\n" + with_key(row.alias_key_line, "refreshImage"));
    Value prefetch_alias =
        yaml("type: container\nimage: x\n" + with_key(row.alias_key_line, "prefetchImage"));
    // Both functions must give the same answer for the same row, since only the key name differs
    // between the two aliases.
    EXPECT_EQ(effective_refresh_image(refresh_alias, row.setting), row.expected);
    EXPECT_EQ(effective_prefetch_image(prefetch_alias, row.setting), row.expected);
    // Each function reads only its own key.
    EXPECT_EQ(effective_refresh_image(prefetch_alias, Value()), "no");
    EXPECT_EQ(effective_prefetch_image(refresh_alias, Value()), "no");
  }
}

// Only an HTTP 200 means present and only a 404 means absent. A 500 or a connection that cannot be
// made both throw DockerError, so a broken engine is never taken as a missing image.
TEST(ImageExistsLocally, TellsAnAbsentImageFromEveryOtherFailure) {
  // The fake matches "/images/NAME/" inside the request target, so every other image name falls
  // through to the 500 reply.
  FakeEngine engine([](const FakeEngine::Request& r) {
    if (r.target.find("/images/here:1/") != std::string::npos) {
      return FakeEngine::json(200, "OK", R"({"Id":"sha256:1"})");
    }
    if (r.target.find("/images/gone:1/") != std::string::npos) {
      return FakeEngine::json(404, "Not Found", R"({"message":"No such image: gone:1"})");
    }
    return FakeEngine::json(500, "Internal Server Error", R"({"message":"inspect broke"})");
  });
  auto client = engine.client();
  EXPECT_TRUE(_image_exists_locally(*client, "here:1"));
  EXPECT_FALSE(_image_exists_locally(*client, "gone:1"));
  EXPECT_THROW(_image_exists_locally(*client, "broken:1"), engine::DockerError);
  // DeadSocket gives an address where nothing answers, so the refused connection has to surface as
  // DockerError rather than as false.
  DeadSocket dead;
  auto refused = engine::DockerClient::create({.host = dead.host()});
  EXPECT_THROW(_image_exists_locally(*refused, "here:1"), engine::DockerError);
}

// The process-wide client is created once for the whole program, so every
// case that depends on it being absent lives in this one test.
TEST(ProcessClient, IsCreatedOnlyWhenNeededRetriedAfterAFailureAndThenKept) {
  ScopedEnv host("DOCKER_HOST", "ssh://nowhere");
  ScopedEnv tls("DOCKER_TLS_VERIFY", std::nullopt);
  const std::string client_failure =
      "Invalid Docker host 'ssh://nowhere': only unix:// and tcp:// addresses are supported";
  // Collects every log record from here to the end of the test, so the later checks see only what
  // these calls log.
  log::CaptureLog capture;

  // Nothing due: no client is asked for, so the bad address goes unnoticed.
  Mapping nothing_due{{"p", yaml("type: process\ncommand: 'true'")},
                      {"c", yaml("type: container\nimage: x\nrefreshImage: always")}};
  // Both settings are "no", and the container alias's refreshImage "always" does not make a
  // start-up pull due, so get_client is never called.
  EXPECT_THAT(startup_pull(nothing_due, "no", "no"), IsEmpty());
  Mapping table{{"c", yaml("type: container\nimage: x\nprefetchImage: on-config-change")}};
  // Identical tables mean no alias changed, so nothing is due and the bad host again goes
  // unnoticed.
  EXPECT_THAT(reload_pull(table, table, Value()), IsEmpty());
  EXPECT_THAT(capture.messages(), IsEmpty());

  // Asking for the client directly throws the creation error. Because a client is obtained later
  // in this test, the failure is not kept.
  try {
    get_client();
    ADD_FAILURE() << "no error";
  } catch (const engine::DockerError& e) {
    EXPECT_EQ(e.what(), client_failure);
  }
  // With the prefetch setting on-start the alias is due, so the failed client creation comes back
  // as one start-up error.
  EXPECT_THAT(
      startup_pull(std::vector<Value>{yaml("type: container\nimage: x")}, "no", "on-start"),
      ElementsAre("Cannot reach Docker to refresh/prefetch images at startup: " + client_failure));

  // Only the command changed: the failure is logged but blocks nothing.
  Mapping changed_command{{"c", yaml("type: container\nimage: x\nprefetchImage: on-config-change\n"
                                     "command: other")}};
  const std::string reload_failure =
      "Cannot reach Docker to prefetch changed alias images: " + client_failure;
  // The alias is a prefetch candidate because its command changed, but its image did not, so the
  // failure is logged at Error and not returned.
  EXPECT_THAT(reload_pull(table, changed_command, Value()), IsEmpty());
  EXPECT_THAT(capture.messages(log::Level::Error), ElementsAre(reload_failure));
  // A new alias is pending: the same failure blocks the reload.
  Mapping with_new = changed_command;
  // Alias "n" has no key, and the on-config-change setting passed below makes it due; because it
  // is new, the same failure is returned and blocks the reload.
  with_new.set("n", yaml("type: container\nimage: y"));
  EXPECT_THAT(reload_pull(table, with_new, "on-config-change"), ElementsAre(reload_failure));

  // Every request to this engine gets a plain OK, which is enough for ping.
  FakeEngine engine([](const FakeEngine::Request&) { return FakeEngine::raw_body("OK"); });
  ScopedEnv good_host("DOCKER_HOST", engine.host());
  // Both calls come after the earlier failure: the first retries the creation, and the second must
  // hand back the very same shared_ptr.
  auto first = get_client();
  auto second = get_client();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->host(), engine.host());
  EXPECT_NO_THROW(first->ping());
  EXPECT_EQ(engine.count("POST", ""), 0u) << "creating the client pulls nothing";
}

}  // namespace
}  // namespace qorin::puller
