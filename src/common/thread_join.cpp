#include "common/thread_join.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace qorin {

int join_until(pthread_t thread, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return ::pthread_join(thread, nullptr);
  // pthread_tryjoin_np rather than pthread_clockjoin_np: ThreadSanitizer
  // does not see the latter, and would report every thread joined so as
  // leaked, and what it did as racing with its joiner. What a shutdown
  // waits out here is mostly a thread that is ending already (told to, or
  // tearing down its state): short pauses, growing while it lasts, add at
  // most 2 ms to the wait.
  using namespace std::chrono_literals;
  std::chrono::steady_clock::duration pause = 20us;
  for (;;) {
    const int rc = ::pthread_tryjoin_np(thread, nullptr);
    if (rc != EBUSY) return rc;
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::min(pause, *deadline - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, 2ms);
  }
}

std::chrono::steady_clock::time_point with_end_grace(
    std::chrono::steady_clock::time_point deadline) {
  return std::max(deadline, std::chrono::steady_clock::now() + END_GRACE);
}

}  // namespace qorin
