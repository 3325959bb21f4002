// The joining of the connection threads' ends: every thread that ends is
// joined exactly once, by the thread that ends after it or, for the last,
// by the step before the exit, which returns only once that thread has
// torn down its thread-local state.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

#include "api/api_internal.h"
#include "gtest/gtest.h"
#include "support/waiting.h"

namespace qorin::api::testing {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// What the threads of one case share.
struct Ending {
  explicit Ending(int threads) : start(threads) {}
  detail::ThreadEnds ends;
  std::latch start;                  // they all end at once
  std::atomic<int> returned{0};      // end_this_thread has returned
  std::atomic<int> torn_down{0};     // thread-local state torn down
  std::atomic<int> gated_index{-1};  // the teardown that waits for `gate`, if any
  std::atomic<bool> gate{false};
};

// Thread-local state whose teardown, the last thing a thread does, is
// counted; the one chosen by `gated_index` (in teardown order) first waits
// for the gate.
struct Teardown {
  Ending* ending = nullptr;
  ~Teardown() {
    if (!ending) return;
    if (ending->torn_down.load() == ending->gated_index.load()) {
      while (!ending->gate.load()) ending->gate.wait(false);
    }
    ++ending->torn_down;
  }
};
thread_local Teardown t_teardown;

void* ending_thread(void* arg) {
  auto* ending = static_cast<Ending*>(arg);
  t_teardown.ending = ending;
  ending->start.arrive_and_wait();
  ending->ends.end_this_thread();
  ++ending->returned;
  return nullptr;
}

// Joinable threads that each end through `ending.ends`, which joins them.
void start_threads(Ending& ending, int count) {
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    ASSERT_EQ(::pthread_create(&thread, nullptr, ending_thread, &ending), 0);
  }
}

// Many threads end at once, in rounds: each round's close() returns with
// every thread torn down, so each was joined (a thread joined twice, or a
// chain that lost one, hangs or crashes here).
TEST(ThreadEnds, ThreadsEndingAtOnceAreAllJoinedByClose) {
  constexpr int THREADS = 64;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Ending ending(THREADS);
    start_threads(ending, THREADS);
    ASSERT_TRUE(eventually([&] { return ending.returned == THREADS; }, 60s));
    ending.ends.close();
    EXPECT_EQ(ending.torn_down, THREADS);
  }
}

// The last thread to end is joined by close(), which waits for its
// teardown: close() returns only once it is done.
TEST(ThreadEnds, CloseWaitsForTheLastThreadsTeardown) {
  constexpr int THREADS = 16;
  Ending ending(THREADS);
  ending.gated_index = THREADS - 1;  // the last teardown, which only close() waits for
  start_threads(ending, THREADS);
  ASSERT_TRUE(eventually([&] { return ending.returned == THREADS; }, 60s));
  EXPECT_TRUE(eventually([&] { return ending.torn_down == THREADS - 1; }, 60s));
  auto closed = std::async(std::launch::async, [&] { ending.ends.close(); });
  // A close that did not join would be back long before this.
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  ending.gate = true;
  ending.gate.notify_all();
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ending.torn_down, THREADS);
}

}  // namespace
}  // namespace qorin::api::testing
