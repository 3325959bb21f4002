// The joining of the connection threads' ends: every thread that ends is
// joined exactly once, by a thread that ends after it or by the step before
// the exit, which first waits for the threads still running and returns
// only once every one has torn down its thread-local state, or once its
// deadline has passed. No thread's end waits for another's teardown.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/api_internal.h"
#include "common/thread_join.h"
#include "gtest/gtest.h"
#include "support/waiting.h"

namespace qorin::api::testing {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using Clock = std::chrono::steady_clock;

// What the threads of one case share. Their ends are joined through a
// join that counts, per thread, the joins that returned, and the joins
// that may wait for the held teardown.
struct Ending {
  explicit Ending(int threads)
      : ends([this](pthread_t thread, std::optional<Clock::time_point> deadline) {
          const bool waits = !deadline || *deadline > Clock::now();
          if (waits && held.load() && ::pthread_equal(thread, held_thread)) ++waits_on_held;
          const int rc = join_until(thread, deadline);
          std::lock_guard lock(mu);
          if (rc == 0) ++joined[thread];
          return rc;
        }),
        start(threads) {}

  // The joins each thread has had so far.
  std::map<pthread_t, int> joins() {
    std::lock_guard lock(mu);
    return joined;
  }

  std::mutex mu;
  std::map<pthread_t, int> joined;  // guarded by mu
  detail::ThreadEnds ends;
  std::vector<pthread_t> threads;    // as created
  std::latch start;                  // they all end at once
  std::atomic<int> returned{0};      // end_this_thread has returned
  std::atomic<int> torn_down{0};     // thread-local state torn down
  std::atomic<int> arrived{0};       // teardowns begun
  std::atomic<int> gated_index{-1};  // the teardown (as begun) that waits for `gate`, if any
  std::atomic<bool> gate{false};
  pthread_t held_thread{};  // the thread whose teardown waits, once `held`
  std::atomic<bool> held{false};
  std::atomic<int> waits_on_held{0};   // joins begun that may wait for it
  std::atomic<bool> late_gate{false};  // lets the late threads end
};

// Lets the held teardown go as it goes out of scope, whatever ends the test.
struct OpenGate {
  Ending& ending;
  ~OpenGate() {
    ending.gate = true;
    ending.gate.notify_all();
  }
};

// Lets the late threads go as it goes out of scope, whatever ends the test.
struct OpenLateGate {
  Ending& ending;
  ~OpenLateGate() {
    ending.late_gate = true;
    ending.late_gate.notify_all();
  }
};

// Thread-local state whose teardown, the last thing a thread does, is
// counted; the one chosen by `gated_index` (in the order the teardowns
// begin) first waits for the gate.
struct Teardown {
  Ending* ending = nullptr;
  ~Teardown() {
    if (!ending) return;
    if (ending->arrived++ == ending->gated_index.load()) {
      ending->held_thread = ::pthread_self();
      ending->held = true;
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

// A thread still running when close() begins: it ends once the late gate
// opens.
void* late_thread(void* arg) {
  auto* ending = static_cast<Ending*>(arg);
  t_teardown.ending = ending;
  ending->start.arrive_and_wait();
  while (!ending->late_gate.load()) ending->late_gate.wait(false);
  ending->ends.end_this_thread();
  ++ending->returned;
  return nullptr;
}

// Joinable threads that each end through `ending.ends`, which counts them
// before they start and joins them. None ends before all are created, so
// no two share an ID.
void start_threads(Ending& ending, int count, void* (*function)(void*) = ending_thread) {
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    ending.ends.starting();
    const int rc = ::pthread_create(&thread, nullptr, function, &ending);
    if (rc != 0) ending.ends.not_started();
    ASSERT_EQ(rc, 0);
    ending.threads.push_back(thread);
  }
}

// Runs close() while the held teardown waits, and opens the gate once
// close() has returned or begun to wait for that teardown, so a close()
// that does not wait for it is back while it is still held. The
// teardowns done as close() returned; -1 when close() never came back.
int close_around_the_held_teardown(Ending& ending) {
  std::atomic<bool> closed{false};
  std::future<int> closing = std::async(std::launch::async, [&] {
    (void)ending.ends.close(Clock::now() + 60s);
    const int torn_down_at_return = ending.torn_down;
    closed = true;
    return torn_down_at_return;
  });
  EXPECT_TRUE(eventually([&] { return closed || ending.waits_on_held > 0; }, 60s));
  ending.gate = true;
  ending.gate.notify_all();
  if (closing.wait_for(60s) != std::future_status::ready) return -1;
  return closing.get();
}

// Many threads end at once, in rounds: when close() returns, each of them
// has been joined exactly once and has torn down its state. A thread that
// is never joined ends by itself all the same; only its count of joins
// shows it.
TEST(ThreadEnds, ThreadsEndingAtOnceAreAllJoinedByClose) {
  constexpr int THREADS = 64;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Ending ending(THREADS);
    start_threads(ending, THREADS);
    ASSERT_TRUE(eventually([&] { return ending.returned == THREADS; }, 60s));
    EXPECT_EQ(ending.ends.close(Clock::now() + 60s).running, 0u);
    EXPECT_EQ(ending.torn_down, THREADS);
    const std::map<pthread_t, int> joins = ending.joins();
    EXPECT_EQ(joins.size(), ending.threads.size());
    int unjoined = 0;
    for (const pthread_t thread : ending.threads) {
      const auto it = joins.find(thread);
      if (it == joins.end()) {
        ++unjoined;
      } else {
        EXPECT_EQ(it->second, 1) << "a thread joined more than once";
      }
    }
    EXPECT_EQ(unjoined, 0) << "threads never joined";
  }
}

// The last thread to end is joined by close(), which returns only once that
// thread's teardown is done. The teardown is held until close() has either
// returned or begun that join, so a close() that does not wait for it is
// back while the teardown is still held.
TEST(ThreadEnds, CloseWaitsForTheLastThreadsTeardown) {
  constexpr int THREADS = 16;
  Ending ending(THREADS);
  const OpenGate open_gate{ending};
  ending.gated_index = THREADS - 1;  // the last teardown, which only close() waits for
  start_threads(ending, THREADS);
  ASSERT_TRUE(eventually([&] { return ending.returned == THREADS; }, 60s));
  ASSERT_TRUE(eventually([&] { return ending.torn_down == THREADS - 1 && ending.held; }, 60s));

  EXPECT_EQ(close_around_the_held_teardown(ending), THREADS)
      << "close() returned before the last teardown";
  EXPECT_EQ(ending.torn_down, THREADS);
  EXPECT_EQ(ending.joins().size(), ending.threads.size());
}

// Threads that end at once (the connections a shutdown ends) tear down side
// by side: one whose teardown is held back holds up no other's, and
// close() then waits for that one alone. Were each end to wait for the
// teardown before it, the held one would stop every later one, and the
// time to end them all would grow with their number on a busy machine.
TEST(ThreadEnds, AHeldTeardownHoldsUpNoOtherThreadsEnd) {
  constexpr int THREADS = 100;
  Ending ending(THREADS);
  const OpenGate open_gate{ending};
  ending.gated_index = 0;  // the first teardown to begin
  start_threads(ending, THREADS);
  ASSERT_TRUE(eventually([&] { return ending.torn_down == THREADS - 1 && ending.held; }, 60s))
      << ending.torn_down << " of " << THREADS - 1 << " teardowns done";

  EXPECT_EQ(close_around_the_held_teardown(ending), THREADS)
      << "close() returned before the held teardown";
  const std::map<pthread_t, int> joins = ending.joins();
  EXPECT_EQ(joins.size(), ending.threads.size());
  for (const auto& [thread, count] : joins) EXPECT_EQ(count, 1) << "a thread joined more than once";
}

// Threads still running when close() begins (serving a connection, say)
// are waited for: close() returns once they too have ended and torn down
// their state, each joined once. They are let go only once close() has
// begun, so a close() that joined only what had ended by then is back with
// their teardown still to come.
TEST(ThreadEnds, CloseWaitsForThreadsStillRunning) {
  constexpr int ENDED = 8, LATE = 8;
  Ending ending(ENDED + LATE);
  // close()'s result: how many were still running, and the teardowns done.
  std::future<std::pair<size_t, int>> closed;
  // Whatever ends the test, the late threads go on before close() is
  // waited for.
  const OpenLateGate open_late_gate{ending};
  start_threads(ending, ENDED);
  start_threads(ending, LATE, late_thread);
  ASSERT_TRUE(eventually([&] { return ending.returned == ENDED; }, 60s));

  std::atomic<bool> closing{false};
  closed = std::async(std::launch::async, [&] {
    closing = true;
    const size_t still_running = ending.ends.close(Clock::now() + 60s).running;
    return std::pair{still_running, ending.torn_down.load()};
  });
  ASSERT_TRUE(eventually([&] { return closing.load(); }, 60s));
  ending.late_gate = true;
  ending.late_gate.notify_all();
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  const auto [still_running, torn_down_at_return] = closed.get();
  EXPECT_EQ(still_running, 0u);
  EXPECT_EQ(torn_down_at_return, ENDED + LATE) << "close() returned before a late teardown";
  const std::map<pthread_t, int> joins = ending.joins();
  EXPECT_EQ(joins.size(), ending.threads.size());
  for (const auto& [thread, count] : joins) EXPECT_EQ(count, 1) << "a thread joined more than once";
}

// Once the deadline has passed, threads that end at once (the idle
// connections that the exit has just told to end, say) still get a moment:
// they are joined, each once, and not reported as running or tearing down.
TEST(ThreadEnds, ThreadsEndingAtOnceAreJoinedEvenPastTheDeadline) {
  constexpr int LATE = 16;
  Ending ending(LATE);
  const OpenLateGate open_late_gate{ending};
  start_threads(ending, LATE, late_thread);
  ASSERT_TRUE(eventually([&] { return ending.start.try_wait(); }, 60s));
  ending.late_gate = true;
  ending.late_gate.notify_all();
  const detail::ThreadEnds::Left left = ending.ends.close(Clock::now() - 1s);
  EXPECT_EQ(left.running, 0u);
  EXPECT_FALSE(left.tearing_down);
  EXPECT_EQ(ending.torn_down, LATE);
  const std::map<pthread_t, int> joins = ending.joins();
  EXPECT_EQ(joins.size(), ending.threads.size());
  for (const auto& [thread, count] : joins) EXPECT_EQ(count, 1) << "a thread joined more than once";
}

// The wait has a bound: a thread counted but still running when it has
// passed is reported, not waited for. One that could not start is no
// longer counted.
TEST(ThreadEnds, CloseStopsWaitingAtItsBound) {
  detail::ThreadEnds ends;
  ends.starting();  // never ends: its thread is as good as held by a long run
  ends.starting();
  ends.not_started();
  const detail::ThreadEnds::Left left = ends.close(Clock::now());
  EXPECT_EQ(left.running, 1u);
  EXPECT_FALSE(left.tearing_down);
}

// The join of the ended threads has the same deadline: a teardown still
// under way then (on a machine that gives its thread no processor) is left
// to the exit. The last teardown is held until close() has returned, or
// until it is clear that close() waits on; close() must not give up before
// its deadline either. Once let go, the thread is joined as the object goes.
TEST(ThreadEnds, CloseGivesUpOnATeardownUnfinishedAtItsDeadline) {
  constexpr int THREADS = 4;
  Ending ending(THREADS);
  std::future<std::pair<detail::ThreadEnds::Left, Clock::time_point>> closing;
  // Whatever ends the test, the held teardown goes on before close() is
  // waited for and the object joins the thread.
  const OpenGate open_gate{ending};
  ending.gated_index = THREADS - 1;
  start_threads(ending, THREADS);
  ASSERT_TRUE(eventually([&] { return ending.returned == THREADS; }, 60s));
  ASSERT_TRUE(eventually([&] { return ending.torn_down == THREADS - 1 && ending.held; }, 60s));

  const Clock::time_point deadline = Clock::now() + 300ms;
  std::atomic<bool> closed{false};
  closing = std::async(std::launch::async, [&] {
    const detail::ThreadEnds::Left left = ending.ends.close(deadline);
    const Clock::time_point returned_at = Clock::now();
    closed = true;
    return std::pair{left, returned_at};
  });
  // Far beyond the deadline; on the fault close() waits for the gate.
  const bool returned = eventually([&] { return closed.load(); }, 60s);
  ending.gate = true;
  ending.gate.notify_all();
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  const auto [left, returned_at] = closing.get();
  EXPECT_TRUE(returned) << "close() waited for a teardown past its deadline";
  EXPECT_GE(returned_at, deadline) << "close() gave up before its deadline";
  EXPECT_EQ(left.running, 0u);
  EXPECT_TRUE(left.tearing_down);
  EXPECT_EQ(ending.joins().size(), static_cast<size_t>(THREADS - 1));
}

}  // namespace
}  // namespace qorin::api::testing
