/*
 * Tests the logging front end: level names, numbers and spdlog levels map both ways, the logger is
 * one instance registered under "qorin", and before set-up only warnings and worse reach standard
 * error, as bare messages. CaptureLog lowers the logger's threshold to trace while it lives,
 * records each message with its level, and restores the previous level when destroyed. The last
 * two tests log from several threads, once to check that no record is lost or torn and once while
 * sinks are added and removed.
 */
#include "common/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace qorin::log {
namespace {

using ::testing::ElementsAre;

TEST(Log, LevelNamesNumbersAndSpdlogLevelsAgree) {
  struct Row {
    Level level;
    int number;
    const char* name;
    spdlog::level::level_enum spd;
  };
  const Row rows[] = {
      {Level::Trace, 5, "TRACE", spdlog::level::trace},
      {Level::Debug, 10, "DEBUG", spdlog::level::debug},
      {Level::Info, 20, "INFO", spdlog::level::info},
      {Level::Warning, 30, "WARNING", spdlog::level::warn},
      {Level::Error, 40, "ERROR", spdlog::level::err},
      {Level::Critical, 50, "CRITICAL", spdlog::level::critical},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(static_cast<int>(r.level), r.number);
    EXPECT_EQ(level_name(r.level), r.name);
    EXPECT_EQ(level_from_name(r.name), r.level);
    EXPECT_EQ(to_spdlog(r.level), r.spd);
    EXPECT_EQ(from_spdlog(r.spd), r.level);
  }
  // Names are matched exactly and case-sensitively, with no aliases and no trailing space, so each
  // of these gives an empty result.
  for (const char* other : {"WARN", "FATAL", "warning", "", "INFO "}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(level_from_name(other));
  }
}

TEST(Log, TheLoggerIsTheOneRegisteredUnderItsName) {
  // The address is taken before spdlog::get, so the lookup finds the logger that logger() itself
  // registered.
  spdlog::logger* const ours = &logger();  // created before the registry is asked
  EXPECT_EQ(ours, spdlog::get("qorin").get());
  EXPECT_EQ(logger().name(), "qorin");
  EXPECT_EQ(&logger(), &logger());
}

TEST(Log, BeforeSetUpWarningsGoToStandardErrorAsBareMessages) {
  testing::internal::CaptureStderr();
  warning("careful {}", 1);
  info("not shown");
  debug("not shown");
  error("bad");
  // Info and debug are dropped before set-up, and each message is written with only a line feed
  // after it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "careful 1\nbad\n");
}

TEST(Log, CaptureReadsBackEveryLevelInOrder) {
  CaptureLog capture;
  trace("t {}", 1);
  debug("d {}", 2);
  info("i {}", 3);
  warning("w {}", 4);
  error("e {}", 5);
  critical("c {}", 6);
  EXPECT_THAT(capture.messages(), ElementsAre("t 1", "d 2", "i 3", "w 4", "e 5", "c 6"));
  // The level filter keeps only records of exactly that level, so the error and critical records
  // above Warning are left out.
  EXPECT_THAT(capture.messages(Level::Warning), ElementsAre("w 4"));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].level, Level::Trace);
  EXPECT_EQ(records[5].level, Level::Critical);
  capture.clear();
  EXPECT_TRUE(capture.messages().empty());
}

TEST(Log, CaptureRestoresTheLevelAndDetaches) {
  const auto before = logger().level();
  {
    CaptureLog capture;
    // The capture lowers the threshold to trace while it lives, which is why the trace and debug
    // calls above were recorded.
    EXPECT_EQ(logger().level(), spdlog::level::trace);
  }
  // Destroying the capture restores the earlier level, and the later capture sees nothing logged
  // through the earlier one.
  EXPECT_EQ(logger().level(), before);
  CaptureLog later;
  info("only the later capture");
  EXPECT_THAT(later.messages(), ElementsAre("only the later capture"));
}

TEST(Log, RecordsFromManyThreadsArriveWhole) {
  CaptureLog capture;
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // i % 3 spreads the records over debug, warning and error, and all three reach the capture
        // because it runs at trace.
        switch (i % 3) {
          case 0:
            debug("thread {} record {}", t, i);
            break;
          case 1:
            warning("thread {} record {}", t, i);
            break;
          default:
            error("thread {} record {}", t, i);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> got = capture.messages();
  ASSERT_EQ(got.size(), static_cast<size_t>(THREADS * PER_THREAD));
  std::vector<std::string> expected;
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < PER_THREAD; ++i) {
      expected.push_back("thread " + std::to_string(t) + " record " + std::to_string(i));
    }
  }
  // Threads interleave in no fixed order, so both lists are sorted, then compared whole; a torn or
  // lost record would not match.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

// The way the set-up attaches its own sinks: added next to any capture, then
// the fallback removed; both while other threads keep logging.
TEST(Log, SinksCanBeSwappedWhileThreadsLog) {
  CaptureLog capture;
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&stop] {
      while (!stop.load()) info("busy");
    });
  }
  std::ostringstream out;
  auto mine = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  mine->set_pattern("[%l] %v");
  // Each round adds and removes sinks in the order the set-up uses, while four threads keep
  // logging "busy".
  for (int i = 0; i < 100; ++i) {
    sinks().add_sink(mine);
    sinks().remove_sink(fallback_sink());
    sinks().add_sink(fallback_sink());
    sinks().remove_sink(mine);
  }
  sinks().add_sink(mine);
  info("marker");
  stop = true;
  for (auto& th : loggers) th.join();
  sinks().remove_sink(mine);
  EXPECT_NE(out.str().find("[info] marker\n"), std::string::npos);
  // The capture stayed attached the whole time, so it must have received some of the busy records.
  EXPECT_FALSE(capture.messages(Level::Info).empty());
}

}  // namespace
}  // namespace qorin::log
