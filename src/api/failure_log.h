// The ERROR line of a failure that can repeat many times a second (an
// accept for want of descriptors, a connection thread that cannot start),
// kept to at most one line per interval: each line says how many failures
// came since the line before. Not part of the module's contract.
//
//   FailureLog failures(std::chrono::seconds(60));
//   if (const auto since = failures.count(std::chrono::steady_clock::now())) {
//     log::error("Cannot accept a connection: {}{}", failure_text(errno), *since);
//   }
//
// Thread contract: one thread at a time (the server's accept loop); no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace qorin::api::detail {

// Failures of one kind, logged at most once per interval. One thread at a
// time.
class FailureLog {
 public:
  // `interval`: the least time between two lines.
  explicit FailureLog(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Counts a failure at `now`. When a line is due, returns what it is to
  // say of the failures since the line before: nothing for the first line
  // or a single failure, else " (N failures in the last S s)". Nullopt when
  // the line is not due yet.
  std::optional<std::string> count(std::chrono::steady_clock::time_point now);

 private:
  const std::chrono::steady_clock::duration interval_;
  // Written only by the thread that counts (see the thread contract).
  std::optional<std::chrono::steady_clock::time_point> logged_;  // the last line's time
  size_t unlogged_ = 0;                                          // failures since
};

}  // namespace qorin::api::detail
