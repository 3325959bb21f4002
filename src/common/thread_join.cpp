#include "common/thread_join.h"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <optional>

namespace qorin {

int join_until(pthread_t thread, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Without a deadline, pthread_join itself: the sanitizers' runtimes see
  // that call (newer ones note a joined thread's end there) but not
  // pthread_clockjoin_np, so a join they cannot see is made only where a
  // bound needs it.
  if (!deadline) return ::pthread_join(thread, nullptr);
  // std::chrono::steady_clock is CLOCK_MONOTONIC on Linux, so the deadline
  // is an absolute time of that clock as it stands.
  const auto since_start = deadline->time_since_epoch();
  timespec at{0, 0};  // a deadline before the clock's start has passed already
  if (since_start.count() > 0) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_start);
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_start - seconds).count());
  }
  return ::pthread_clockjoin_np(thread, nullptr, CLOCK_MONOTONIC, &at);
}

}  // namespace qorin
