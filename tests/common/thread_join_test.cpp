// A join with a deadline: a thread that ends in time is joined, one still
// running gives the join up at its deadline, not before, and stays
// joinable.
#include "common/thread_join.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

namespace qorin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A thread that runs until released.
class HeldThread {
 public:
  HeldThread() { created_ = ::pthread_create(&thread_, nullptr, run, this) == 0; }
  // Never left running: released and joined whatever the test did.
  ~HeldThread() {
    release();
    if (created_ && !joined_) ::pthread_join(thread_, nullptr);
  }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

  bool created() const { return created_; }
  void release() {
    open_ = true;
    open_.notify_all();
  }
  int join(std::optional<Clock::time_point> deadline) {
    const int rc = join_until(thread_, deadline);
    joined_ = joined_ || rc == 0;
    return rc;
  }

 private:
  static void* run(void* self) {
    auto& open = static_cast<HeldThread*>(self)->open_;
    while (!open.load()) open.wait(false);
    return nullptr;
  }

  pthread_t thread_{};
  bool created_ = false;
  bool joined_ = false;
  std::atomic<bool> open_{false};
};

TEST(JoinUntil, GivesUpAtTheDeadlineOnARunningThreadWhichStaysJoinable) {
  HeldThread held;
  ASSERT_TRUE(held.created());
  const Clock::time_point deadline = Clock::now() + 200ms;
  EXPECT_EQ(held.join(deadline), ETIMEDOUT);
  EXPECT_GE(Clock::now(), deadline) << "gave up before the deadline";
  // Deadlines passed already, the steady clock's start among them.
  EXPECT_EQ(held.join(Clock::now() - 1s), ETIMEDOUT);
  EXPECT_EQ(held.join(Clock::time_point{}), ETIMEDOUT);
  held.release();
  // Far beyond the moment the thread needs to end.
  EXPECT_EQ(held.join(Clock::now() + 5min), 0);
}

TEST(JoinUntil, WithoutADeadlineWaitsForTheEnd) {
  HeldThread held;
  ASSERT_TRUE(held.created());
  held.release();
  EXPECT_EQ(held.join(std::nullopt), 0);
}

}  // namespace
}  // namespace qorin
