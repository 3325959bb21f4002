// Waiting in tests for something to happen: every wait has a deadline and
// ends as soon as its condition holds, so a busy machine makes a test slower,
// never wrong.
#pragma once

#include <chrono>
#include <thread>

namespace qorin::test_support {

// Polls `condition` every 20 ms until it holds (true) or `timeout` passes
// (false).
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qorin::test_support
