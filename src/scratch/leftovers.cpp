// Run directories whose removal left them in place, tried again on a thread
// of their own.
//
// Most are left for want of a descriptor while many runs hold theirs, and go
// at the next try; some are held by what the run left running (a job still
// writing into a folder it made read-only) and go once that job ends; a few
// never go (an entry the service may not remove). None of them is any other
// request's business: no answer waits for them. The retry thread starts with
// the first directory left, tries each within the bounds of one removal,
// spaced by a doubling delay, a bounded number of times, and ends once none
// is left to try, or when the service stops (or the process exits).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/signal_mask.h"
#include "common/text.h"
#include "scratch/scratch.h"
#include "scratch/scratch_internal.h"

namespace qorin::scratch {
namespace {

using Clock = std::chrono::steady_clock;

struct Leftover {
  std::string path;
  std::string run;  // who left it: "run <ID> of alias 'x'"
  int retries = 0;  // tries made since the first removal
  Clock::time_point due;
};

// The WARNING for a run directory left for good. Never throws: a line that
// cannot be made for want of memory is dropped.
void log_left_behind(std::string_view path, std::string_view run, std::string_view why) noexcept {
  try {
    log::warning("Run directory {} could not be removed (left by {}); {}", quoted(path), run, why);
  } catch (const std::exception&) {
    // Ignored on purpose: the removal was best effort, and so is its line.
  }
}

class Leftovers {
 public:
  void keep(std::string_view path, std::string_view run) noexcept;
  void stop() noexcept;
  std::vector<std::string> waiting();
  size_t retries_made() {
    std::lock_guard lock(mu_);
    return retries_made_;
  }
  void reset();
  void set_schedule(const detail::RetrySchedule& schedule) {
    std::lock_guard lock(mu_);
    schedule_ = schedule;
  }

 private:
  void serve();
  // The delay before the next try of a directory already tried `retries`
  // times after its first removal.
  Clock::duration delay_after(int retries) const;

  std::mutex mu_;
  std::condition_variable wake_;
  detail::RetrySchedule schedule_ = detail::default_retry_schedule();
  std::vector<Leftover> waiting_;  // at most schedule_.capacity, with the one being tried
  bool trying_ = false;            // the retry thread holds one outside `waiting_`
  bool stopped_ = false;           // no thread and no retries any more
  bool idle_ = false;              // the thread has ended for want of work
  std::thread thread_;
  pid_t thread_owner_ = 0;  // the process the thread runs in (a fork child has none)
  bool exit_hook_ = false;
  size_t retries_made_ = 0;
};

// Never destroyed: request threads that outlive the shutdown's wait may still
// leave a directory while the process exits.
Leftovers& leftovers() {
  static Leftovers* const instance = new Leftovers();
  return *instance;
}

Clock::duration Leftovers::delay_after(int retries) const {
  auto delay = std::chrono::duration_cast<Clock::duration>(schedule_.first_delay);
  const auto longest = std::chrono::duration_cast<Clock::duration>(schedule_.longest_delay);
  for (int i = 0; i < retries && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

void Leftovers::keep(std::string_view path, std::string_view run) noexcept {
  std::string_view refusal = "left in place";
  try {
    std::unique_lock lock(mu_);
    if (stopped_) {
      refusal = "left in place at shutdown";
    } else if (waiting_.size() + (trying_ ? 1 : 0) >= schedule_.capacity) {
      refusal = "left in place: too many others wait to be tried again";
    } else {
      waiting_.push_back({std::string(path), std::string(run), 0, Clock::now() + delay_after(0)});
      if (!thread_.joinable() || idle_) {
        // A thread that found nothing left to try has ended, or is about to:
        // it let go of the lock for good when it said so.
        if (thread_.joinable()) thread_.join();
        idle_ = false;
        thread_owner_ = ::getpid();
        try {
          // The service's signals belong to its main thread.
          SignalsBlocked quiet;
          thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
          // No thread now: the directory waits for the next one left to
          // start it, or is named at shutdown.
        }
        if (!exit_hook_) {
          // For processes that never call stop_leftover_retries: the thread
          // is joined before the exit tears anything down.
          exit_hook_ = std::atexit([] { leftovers().stop(); }) == 0;
        }
      }
      lock.unlock();
      wake_.notify_one();
      return;
    }
  } catch (const std::exception&) {
    // Out of memory: never taken.
  }
  log_left_behind(path, run, refusal);
}

void Leftovers::serve() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    auto next =
        std::min_element(waiting_.begin(), waiting_.end(),
                         [](const Leftover& a, const Leftover& b) { return a.due < b.due; });
    if (next == waiting_.end()) {
      // Nothing left to try: the thread ends, and the next directory left
      // starts another.
      idle_ = true;
      return;
    }
    if (const Clock::time_point due = next->due; due > Clock::now()) {
      // A copy: the wait reads it again after the lock is back, and
      // `waiting_` may have grown elsewhere meanwhile.
      wake_.wait_until(lock, due);
      continue;
    }
    Leftover leftover = std::move(*next);
    waiting_.erase(next);
    trying_ = true;
    ++retries_made_;
    lock.unlock();
    cleanup(leftover.path);
    const bool gone = !still_there(leftover.path);
    lock.lock();
    trying_ = false;
    if (gone) continue;
    if (++leftover.retries >= schedule_.retries) {
      const std::string why =
          "left in place after " + std::to_string(leftover.retries + 1) + " tries";
      lock.unlock();
      log_left_behind(leftover.path, leftover.run, why);
      lock.lock();
      continue;
    }
    leftover.due = Clock::now() + delay_after(leftover.retries);
    waiting_.push_back(std::move(leftover));
  }
}

void Leftovers::stop() noexcept {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable() && thread_owner_ != ::getpid()) {
    // A fork child's copy of the set: its thread is not there, and its
    // directories are the parent's business.
    return;
  }
  std::thread thread = std::move(thread_);
  lock.unlock();
  wake_.notify_all();
  if (thread.joinable()) thread.join();  // a try under way ends within its bounds
  lock.lock();
  std::vector<Leftover> left = std::move(waiting_);
  waiting_.clear();
  lock.unlock();
  // One last try each, all within the bounds of one removal: most were left
  // for want of a descriptor a moment ago.
  const Clock::time_point deadline = Clock::now() + REMOVAL_TIME;
  for (const Leftover& leftover : left) {
    if (Clock::now() < deadline) remove_tree(leftover.path, deadline);
    if (still_there(leftover.path)) {
      log_left_behind(leftover.path, leftover.run, "left in place at shutdown");
    }
  }
}

std::vector<std::string> Leftovers::waiting() {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const Leftover& leftover : waiting_) paths.push_back(leftover.path);
  return paths;
}

void Leftovers::reset() {
  {
    std::lock_guard lock(mu_);
    waiting_.clear();
  }
  stop();  // names only one that was being tried and stays
  std::lock_guard lock(mu_);
  waiting_.clear();
  stopped_ = false;
  schedule_ = detail::default_retry_schedule();
}

}  // namespace

void stop_leftover_retries() noexcept { leftovers().stop(); }

namespace detail {

RetrySchedule default_retry_schedule() {
  return {LEFTOVER_RETRIES, LEFTOVER_FIRST_DELAY, LEFTOVER_LONGEST_DELAY, LEFTOVER_CAPACITY};
}

void set_retry_schedule(const RetrySchedule& schedule) { leftovers().set_schedule(schedule); }

void keep_for_later(std::string_view path, std::string_view run) noexcept {
  leftovers().keep(path, run);
}

std::vector<std::string> waiting_leftovers() { return leftovers().waiting(); }

size_t retries_made() { return leftovers().retries_made(); }

void reset_leftovers() { leftovers().reset(); }

}  // namespace detail
}  // namespace qorin::scratch
