/*
 * Captures the logger's records in memory. The constructor adds a Sink to the shared sinks and
 * sets sink and logger to trace, saving the logger's old level; the destructor restores that level
 * and removes the sink. Readers take copies under the sink's mutex while other threads keep
 * logging.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace qorin::log {

// Keeps the bare message and level of each record; the formatter is unused.
struct CaptureLog::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<CapturedRecord> snapshot() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  // Called with mutex_ held.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is copied into an owned string because the record is kept after the call
    // returns.
    records_.push_back(
        {from_spdlog(msg.level), std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedRecord> records_;  // guarded by mutex_
};

CaptureLog::CaptureLog() : sink_(std::make_shared<Sink>()), previous_level_(logger().level()) {
  sink_->set_level(spdlog::level::trace);
  sinks().add_sink(sink_);
  // The logger filters before any sink sees a record, so its level must drop too.
  logger().set_level(spdlog::level::trace);
}

CaptureLog::~CaptureLog() {
  logger().set_level(previous_level_);
  sinks().remove_sink(sink_);
}

std::vector<CapturedRecord> CaptureLog::records() const { return sink_->snapshot(); }

std::vector<std::string> CaptureLog::messages() const {
  std::vector<std::string> out;
  // Moving out is fine: snapshot returned a copy.
  for (CapturedRecord& r : sink_->snapshot()) out.push_back(std::move(r.message));
  return out;
}

std::vector<std::string> CaptureLog::messages(Level level) const {
  std::vector<std::string> out;
  for (CapturedRecord& r : sink_->snapshot()) {
    if (r.level == level) out.push_back(std::move(r.message));
  }
  return out;
}

void CaptureLog::clear() { sink_->clear(); }

}  // namespace qorin::log
