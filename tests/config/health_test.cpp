/*
 * Exercises the reload health that Config keeps: get_health_status reports whether every part is
 * current and, optionally, when the last fully successful reload happened. record_startup_success
 * marks all parts current and stamps the time. record_auth_reload and record_alias_reload each set
 * only their own part, and a success stamps the time only while the other part is also current. A
 * failure clears is_current but never the stored time.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "config/config.h"

namespace qorin::config {
namespace {

using Clock = std::chrono::system_clock;

// Records stamp the wall clock; sleeping a little keeps two stamps apart.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

TEST(Health, NewConfigIsCurrentWithoutATime) {
  Config cfg;
  HealthStatus s = cfg.get_health_status();
  EXPECT_TRUE(s.is_current);
  EXPECT_FALSE(s.last_successful_reload);
}

TEST(Health, StartupStampsTheUtcWallClock) {
  // The zone is saved so it can be restored at the end. A zone hours away from UTC makes a stamp
  // taken in local time miss the two-second check below by hours.
  const char* old_tz = ::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Pacific/Chatham", 1);  // +12:45 / +13:45: far from UTC
  ::tzset();
  Config cfg;
  const Clock::time_point before = Clock::now();
  cfg.record_startup_success();
  const Clock::time_point after = Clock::now();
  HealthStatus s = cfg.get_health_status();
  EXPECT_TRUE(s.is_current);
  ASSERT_TRUE(s.last_successful_reload);
  EXPECT_GE(*s.last_successful_reload, before);
  EXPECT_LE(*s.last_successful_reload, after);
  // The stamp is seconds since the Unix epoch in UTC, as time() counts them.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(s.last_successful_reload->time_since_epoch())
          .count();
  // Two seconds allows for truncation to whole seconds and for the clock crossing a second between
  // the stamp and time().
  EXPECT_LE(std::abs(secs - static_cast<long long>(::time(nullptr))), 2);
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Health, AFailureHoldsUntilThatPartSucceedsAgain) {
  Config cfg;
  cfg.record_startup_success();
  const auto started = cfg.get_health_status().last_successful_reload;

  tick();
  cfg.record_auth_reload(false);
  EXPECT_FALSE(cfg.get_health_status().is_current);
  EXPECT_EQ(cfg.get_health_status().last_successful_reload, started);

  tick();
  cfg.record_alias_reload(true);  // the other part still failed
  EXPECT_FALSE(cfg.get_health_status().is_current);
  EXPECT_EQ(cfg.get_health_status().last_successful_reload, started);

  tick();
  cfg.record_auth_reload(true);
  HealthStatus s = cfg.get_health_status();
  EXPECT_TRUE(s.is_current);
  ASSERT_TRUE(s.last_successful_reload);
  // Only now are both parts current again, so the stamp moves; the sleeps make it strictly later.
  EXPECT_GT(*s.last_successful_reload, *started);
}

TEST(Health, StartupOverridesEarlierFailures) {
  Config cfg;
  cfg.record_alias_reload(false);
  cfg.record_auth_reload(false);
  EXPECT_FALSE(cfg.get_health_status().is_current);
  EXPECT_FALSE(cfg.get_health_status().last_successful_reload);
  cfg.record_startup_success();
  EXPECT_TRUE(cfg.get_health_status().is_current);
  EXPECT_TRUE(cfg.get_health_status().last_successful_reload);
}

TEST(Health, TheLaterSuccessKeepsItsTime) {
  Config cfg;
  cfg.record_auth_reload(true);  // both current: stamps even before the start record
  const auto first = cfg.get_health_status().last_successful_reload;
  ASSERT_TRUE(first);
  tick();
  cfg.record_alias_reload(true);
  const auto second = cfg.get_health_status().last_successful_reload;
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  cfg.record_alias_reload(false);
  EXPECT_EQ(cfg.get_health_status().last_successful_reload, second);  // never cleared
}

}  // namespace
}  // namespace qorin::config
