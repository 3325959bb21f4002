// Run directories whose removal left them in place, tried again on a thread
// of their own.
//
// Most are left for want of a descriptor while many runs hold theirs, and go
// at the next try; some are held by what the run left running (a job still
// writing into a folder it made read-only) and go once that job ends; some
// are too big for one removal's bounds and go over several tries; a few
// never go (an entry the service may not remove). None of them is any other
// request's business: no answer waits for them. The retry thread starts with
// the first directory left and tries each within the bounds of one removal.
// A try that removed something earns another; a try that removed nothing
// pushes the next one back by a doubling delay, and after a bounded number of
// those the directory is given up. After every try the thread rests
// LEFTOVER_REST_FACTOR times as long as the try took, so retries take a small
// share of one core however much there is to remove. The thread ends once
// none is left to try, or when the service stops (or the process exits).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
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

constexpr std::string_view CROWDED_OUT = "left in place: too many others wait to be tried again";

struct Leftover {
  std::string path;
  std::string run;       // who left it: "run <ID> of alias 'x'"
  int tries = 1;         // removals made, the first one included
  int failed_tries = 0;  // later tries that removed nothing
  uint64_t kept = 0;     // when it was kept, in the order of keeping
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

// Internally locked: every member function may be called from any thread.
class Leftovers {
 public:
  void keep(std::string_view path, std::string_view run) noexcept;
  void stop() noexcept;
  std::vector<std::string> waiting();
  int failed_tries(std::string_view path);
  size_t retries_made() {
    std::lock_guard lock(mu_);
    return retries_made_;
  }
  void reset();
  void set_schedule(const detail::RetrySchedule& schedule) {
    std::lock_guard lock(mu_);
    schedule_ = schedule;
  }
  void set_observer(std::function<void(const detail::TryRecord&)> observer) {
    std::lock_guard lock(mu_);
    observer_ = std::move(observer);
  }

 private:
  void serve();
  // Tries `leftover` once more and puts it back, or gives it up. Called and
  // returns with `lock` held; lets go of it for the try.
  void try_again(Leftover leftover, std::unique_lock<std::mutex>& lock);
  // The delay before the next try of a directory whose later tries failed
  // `failures` times. Caller holds mu_.
  Clock::duration delay_after(int failures) const;
  // The waiting directory to give up for a newcomer when the set is full: the
  // one whose tries failed most often (the earliest kept of those), or none
  // (end) when no waiting one has failed a try yet. Caller holds mu_.
  std::vector<Leftover>::iterator least_likely_to_go();

  // Nothing is const after construction: the schedule changes in tests.
  std::mutex mu_;
  std::condition_variable wake_;  // signalled when a directory is kept and when retrying stops

  detail::RetrySchedule schedule_ = detail::default_retry_schedule();  // guarded by mu_
  // Guarded by mu_; at most schedule_.capacity, with the one being tried.
  std::vector<Leftover> waiting_;
  // Guarded by mu_; the one the retry thread holds outside `waiting_`
  // while it tries it, or null.
  const Leftover* trying_ = nullptr;
  bool stopped_ = false;  // guarded by mu_; no thread and no retries any more
  bool idle_ = false;     // guarded by mu_; the thread has ended for want of work
  // Guarded by mu_; no try starts before this, the rest after the last one.
  Clock::time_point rest_until_;
  // Guarded by mu_; moved out under it to be joined outside it.
  std::thread thread_;
  pid_t thread_owner_ = 0;   // guarded by mu_; the process the thread runs in
  bool exit_hook_ = false;   // guarded by mu_; stop() is registered with atexit
  uint64_t kept_ = 0;        // guarded by mu_; directories kept so far
  size_t retries_made_ = 0;  // guarded by mu_
  // Guarded by mu_; called after each try (tests), on a copy taken under it.
  std::function<void(const detail::TryRecord&)> observer_;
};

// Never destroyed: request threads that outlive the shutdown's wait may still
// leave a directory while the process exits.
Leftovers& leftovers() {
  static Leftovers* const instance = new Leftovers();
  return *instance;
}

Clock::duration Leftovers::delay_after(int failures) const {
  auto delay = std::chrono::duration_cast<Clock::duration>(schedule_.first_delay);
  const auto longest = std::chrono::duration_cast<Clock::duration>(schedule_.longest_delay);
  for (int i = 0; i < failures && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

std::vector<Leftover>::iterator Leftovers::least_likely_to_go() {
  auto victim = waiting_.end();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->failed_tries == 0) continue;
    if (victim == waiting_.end() || it->failed_tries > victim->failed_tries ||
        (it->failed_tries == victim->failed_tries && it->kept < victim->kept)) {
      victim = it;
    }
  }
  return victim;
}

void Leftovers::keep(std::string_view path, std::string_view run) noexcept {
  std::string_view refusal = "left in place";
  try {
    std::unique_lock lock(mu_);
    const bool full = waiting_.size() + (trying_ != nullptr ? 1 : 0) >= schedule_.capacity;
    // A fresh one may still go, so when the set is full one whose tries keep
    // failing makes room for it; the one being tried is not in `waiting_`
    // and stays.
    const auto victim = full ? least_likely_to_go() : waiting_.end();
    if (stopped_) {
      refusal = "left in place at shutdown";
    } else if (full && victim == waiting_.end()) {
      refusal = CROWDED_OUT;
    } else {
      std::optional<Leftover> crowded_out;
      if (full) {
        crowded_out = std::move(*victim);
        waiting_.erase(victim);
      }
      waiting_.push_back(
          {std::string(path), std::string(run), 1, 0, ++kept_, Clock::now() + delay_after(0)});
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
      if (crowded_out) log_left_behind(crowded_out->path, crowded_out->run, CROWDED_OUT);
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
    // A copy: the wait reads it again after the lock is back, and `waiting_`
    // may have grown elsewhere meanwhile.
    if (const Clock::time_point due = std::max(next->due, rest_until_); due > Clock::now()) {
      wake_.wait_until(lock, due);
      continue;
    }
    Leftover leftover = std::move(*next);
    waiting_.erase(next);
    try_again(std::move(leftover), lock);
  }
}

void Leftovers::try_again(Leftover leftover, std::unique_lock<std::mutex>& lock) {
  trying_ = &leftover;
  ++retries_made_;
  const Clock::duration try_time = schedule_.try_time;
  const auto observer = observer_;
  lock.unlock();
  const Clock::time_point start = Clock::now();
  const size_t removed = remove_tree(leftover.path, start + try_time);
  const bool gone = !still_there(leftover.path);
  const Clock::time_point end = Clock::now();
  if (observer) observer({leftover.path, removed, gone, start, end});
  lock.lock();
  trying_ = nullptr;
  // Whatever the try found, the thread rests LEFTOVER_REST_FACTOR times as
  // long as it took before the next: that is what bounds the share of one
  // core the retries take, with tries of the full REMOVAL_TIME one after
  // another for a tree of millions of entries.
  rest_until_ = end + (end - start) * LEFTOVER_REST_FACTOR;
  ++leftover.tries;
  if (gone) return;
  if (removed == 0 && ++leftover.failed_tries >= schedule_.retries) {
    const std::string why = "left in place after " + std::to_string(leftover.tries) + " tries";
    lock.unlock();
    log_left_behind(leftover.path, leftover.run, why);
    lock.lock();
    return;
  }
  // One that gained is tried again after the shortest delay (and the rest):
  // there is more to remove, or what holds it on is going.
  leftover.due = end + delay_after(removed == 0 ? leftover.failed_tries : 0);
  waiting_.push_back(std::move(leftover));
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

int Leftovers::failed_tries(std::string_view path) {
  std::lock_guard lock(mu_);
  if (trying_ != nullptr && trying_->path == path) return trying_->failed_tries;
  for (const Leftover& leftover : waiting_) {
    if (leftover.path == path) return leftover.failed_tries;
  }
  return 0;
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
  observer_ = nullptr;
  rest_until_ = {};
}

}  // namespace

void stop_leftover_retries() noexcept { leftovers().stop(); }

namespace detail {

RetrySchedule default_retry_schedule() {
  return {LEFTOVER_RETRIES, LEFTOVER_FIRST_DELAY, LEFTOVER_LONGEST_DELAY, LEFTOVER_CAPACITY,
          REMOVAL_TIME};
}

void set_retry_schedule(const RetrySchedule& schedule) { leftovers().set_schedule(schedule); }

void keep_for_later(std::string_view path, std::string_view run) noexcept {
  leftovers().keep(path, run);
}

std::vector<std::string> waiting_leftovers() { return leftovers().waiting(); }

int failed_tries(std::string_view path) { return leftovers().failed_tries(path); }

void set_try_observer(std::function<void(const TryRecord&)> observer) {
  leftovers().set_observer(std::move(observer));
}

size_t retries_made() { return leftovers().retries_made(); }

void reset_leftovers() { leftovers().reset(); }

}  // namespace detail
}  // namespace qorin::scratch
