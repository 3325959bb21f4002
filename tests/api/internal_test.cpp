// The two internal endpoints: log reopening and the health report.
#include <time.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qorin::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixture whose two helpers build requests to the internal endpoints with an empty body and the
// given headers, and pass them through the dispatcher with send.
class InternalTest : public DispatchTest {
 protected:
  Response reopen(Headers headers) {
    return send(make_request(http::verb::post, "/internal/logs/reopen", "", std::move(headers)));
  }
  // Headers default to none, so most health checks send no key at all.
  Response health(Headers headers = {}) {
    return send(make_request(http::verb::get, "/internal/health/check", "", std::move(headers)));
  }
};

// No header and an arbitrary key get the same 404, because without LogsApiKey the endpoint is off
// whatever is sent. The audit and capture are cleared on each pass so only_audit_line and the
// warning check see this request alone.
TEST_F(InternalTest, LogsReopenIsSwitchedOffWithoutItsKey) {
  for (const Headers& headers : {Headers{}, Headers{{"X-API-Key", "anything"}}}) {
    Logs::get().clear_audit();
    capture_.clear();
    const Response res = reopen(headers);
    EXPECT_EQ(res.result_int(), 404u);
    EXPECT_EQ(res.body(), "");
    EXPECT_THAT(capture_.messages(log::Level::Warning),
                ElementsAre("/internal/logs/reopen is not enabled: LogsApiKey is not configured"));
    const AuditLine line = only_audit_line();
    EXPECT_EQ(line["status"], "404");
    EXPECT_EQ(line["code"], "endpoint_not_enabled");
    EXPECT_EQ(line["user"], "-");
    EXPECT_EQ(line["alias"], "-");
  }
}

TEST_F(InternalTest, LogsReopenNeedsTheExactKey) {
  site_.configure({{"LogsApiKey", "Secret-1"}});
  // The refused keys are missing, empty, a case variant and a longer value sharing the prefix, so
  // the key must match exactly, with neither prefix nor case folding accepted.
  const Headers refused[] = {
      {}, {{"X-API-Key", ""}}, {{"X-API-Key", "secret-1"}}, {{"X-API-Key", "Secret-12"}}};
  for (const Headers& headers : refused) {
    Logs::get().clear_audit();
    capture_.clear();
    const Response res = reopen(headers);
    EXPECT_EQ(res.result_int(), 401u);
    EXPECT_EQ(res.body(), "");
    EXPECT_THAT(capture_.messages(log::Level::Warning),
                ElementsAre("Unauthorized /internal/logs/reopen from 10.1.2.3"));
    const AuditLine line = only_audit_line();
    EXPECT_EQ(line["status"], "401");
    EXPECT_EQ(line["code"], "auth_failed");
  }

  // Cleared again so the success checks see nothing left from the refused loop: an accepted reopen
  // writes neither a warning nor an audit line.
  Logs::get().clear_audit();
  capture_.clear();
  const Response res = reopen({{"x-api-key", "Secret-1"}});  // header names match in any case
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), R"({"status":"ok"})");
  EXPECT_THAT(capture_.messages(log::Level::Warning), IsEmpty());
  EXPECT_THAT(Logs::get().audit(), IsEmpty());
}

TEST_F(InternalTest, LogsReopenStartsAFreshFileAfterARotation) {
  site_.configure({{"LogsApiKey", "k"}});
  const std::string app = Logs::get().app_path();
  log::warning("before the rotation");
  // The rename moves the file while the logger still holds it open; only the reopen makes later
  // writes land in a new file at the old path, which the three checks below confirm.
  std::filesystem::rename(app, app + ".1");
  ASSERT_EQ(reopen({{"X-API-Key", "k"}}).result_int(), 200u);
  log::warning("after the rotation");
  EXPECT_NE(read_file(app).find("after the rotation"), std::string::npos);
  EXPECT_EQ(read_file(app).find("before the rotation"), std::string::npos);
  EXPECT_EQ(read_file(app + ".1").find("after the rotation"), std::string::npos);
}

// Floors to whole seconds before converting, so the text matches the endpoint's second-precision
// form: 12:00:05.9 becomes "12:00:05Z". gmtime_r gives UTC, and the 32-byte buffer holds the
// 20-character result.
std::string utc_seconds(std::chrono::system_clock::time_point t) {
  const time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm parts {};
  gmtime_r(&tt, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

TEST_F(InternalTest, HealthShowsTheLastReloadAndWhetherCurrent) {
  auto& cfg = config::config();
  // The null form can only be checked while no success is recorded, since the state comes from
  // config::config() and may already hold one.
  if (!cfg.get_health_status().last_successful_reload) {
    const Response res = health();
    EXPECT_EQ(res.body(), R"({"last_reload":null,"configuration":"Current"})");
  }
  cfg.record_startup_success();
  const auto started = *cfg.get_health_status().last_successful_reload;
  const std::string expected_current =
      R"({"last_reload":")" + utc_seconds(started) + R"(","configuration":"Current"})";
  // With no HealthApiKey configured, any key or none gets the same answer.
  for (const Headers& headers : {Headers{}, Headers{{"X-API-Key", "whatever"}}}) {
    const Response res = health(headers);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), expected_current);
  }

  // A failed alias reload turns the state Degraded but keeps the earlier success time.
  cfg.record_alias_reload(false);
  EXPECT_EQ(health().body(),
            R"({"last_reload":")" + utc_seconds(started) + R"(","configuration":"Degraded"})");
  cfg.record_auth_reload(true);  // aliases still failed: no new time
  EXPECT_EQ(health().body(),
            R"({"last_reload":")" + utc_seconds(started) + R"(","configuration":"Degraded"})");
  // Only once aliases succeed again is the time renewed; it may fall in the same second, hence
  // EXPECT_GE.
  cfg.record_alias_reload(true);
  const auto reloaded = *cfg.get_health_status().last_successful_reload;
  EXPECT_GE(reloaded, started);
  EXPECT_EQ(health().body(),
            R"({"last_reload":")" + utc_seconds(reloaded) + R"(","configuration":"Current"})");
  // Health answers that are not refused are never audited.
  EXPECT_THAT(Logs::get().audit(), IsEmpty());
}

TEST_F(InternalTest, HealthWithAKeyRefusesOthersAndAuditsOnlyRefusals) {
  site_.configure({{"HealthApiKey", "hk"}});
  // The upper-case "HK" is refused like a missing key, so the health key is compared
  // case-sensitively too.
  for (const Headers& headers : {Headers{}, Headers{{"X-API-Key", "HK"}}}) {
    Logs::get().clear_audit();
    capture_.clear();
    const Response res = health(headers);
    EXPECT_EQ(res.result_int(), 401u);
    EXPECT_EQ(res.body(), "");
    EXPECT_THAT(capture_.messages(log::Level::Warning),
                ElementsAre("Unauthorized /internal/health/check from 10.1.2.3"));
    const AuditLine line = only_audit_line();
    EXPECT_EQ(line["code"], "auth_failed");
    EXPECT_EQ(line["status"], "401");
  }
  Logs::get().clear_audit();
  EXPECT_EQ(health({{"X-API-Key", "hk"}}).result_int(), 200u);
  EXPECT_THAT(Logs::get().audit(), IsEmpty());
}

// A user's key opens neither endpoint; both answer 401 rather than 404 because their own keys are
// configured.
TEST_F(InternalTest, UserKeysOpenNeitherEndpoint) {
  site_.configure({{"LogsApiKey", "k"}, {"HealthApiKey", "h"}});
  EXPECT_EQ(reopen({{"X-API-Key", "alice-key"}}).result_int(), 401u);
  EXPECT_EQ(health({{"X-API-Key", "alice-key"}}).result_int(), 401u);
}

}  // namespace
}  // namespace qorin::api::testing
