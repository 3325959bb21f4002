// A sink that keeps the records of the logger "qorin" in memory, for tests of
// every module: attach it, run the code, read back what was logged.
//
//   qorin::log::CaptureLog capture;            // attaches; detaches when destroyed
//   do_something();
//   EXPECT_THAT(capture.messages(log::Level::Error), ElementsAre("..."));
//
// Thread-safe: records may arrive from many threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/log.h"

namespace qorin::log {

struct CapturedRecord {
  Level level;
  std::string message;
};

class CaptureLog {
 public:
  // Attaches the capture to the logger and lowers the logger's level to TRACE
  // for the capture's lifetime.
  CaptureLog();
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<CapturedRecord> records() const;
  // Messages of every level, or of one level, in the order they were logged.
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(Level level) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace qorin::log
