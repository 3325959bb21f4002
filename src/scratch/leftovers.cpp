// Run directories whose removal left them in place, tried again on a thread
// of their own.
//
// Most are left for want of a descriptor while many runs hold theirs, and go
// at the next try; some are held by what the run left running (a job still
// writing into a folder it made read-only) and go once that job ends; some
// are too big for one removal's bounds and go over several tries; a few
// never go (an entry the service may not remove), and a few are refilled by
// a job for as long as it runs. None of them is any other request's
// business: no answer waits for them. The retry thread starts with the
// first directory left and tries each within the bounds of one removal. A
// try that removed something earns another; a try that removed nothing
// pushes the next one back by a doubling delay, and after a bounded number
// of those the directory is given up, as is one still there an hour after
// it was left. After every try the thread rests LEFTOVER_REST_FACTOR times
// as long as the try took, so retries take a small share of one core however
// much there is to remove. The thread ends once none is left to try, or when
// the service stops (or the process exits).
//
// Room: a directory left joins a queue of those not tried yet, bounded only
// against running out of memory (LEFTOVER_QUEUE_CAPACITY), so none is given
// up for want of room before a try has shown whether it goes; most go then.
// Those still there after a try wait in a set bounded by LEFTOVER_CAPACITY,
// and when it has no room for one more, the one that has had the most tries
// is given up: what fails every try has had its share, and what a job keeps
// refilling gains at every try but is tried most often of all.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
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
  std::string run;            // who left it: "run <ID> of alias 'x'"
  int tries = 1;              // removals made, the first one included
  int failed_tries = 0;       // later tries that removed nothing
  uint64_t kept = 0;          // when it was kept, in the order of keeping
  Clock::time_point kept_at;  // when it was kept: its tries end LEFTOVER_LONGEST_TRYING after
  Clock::time_point due;      // no try before this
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
  int tries(std::string_view path);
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
  // Tries `leftover` once more and puts it back into the set, or gives it
  // up. Called and returns with `lock` held; lets go of it for the try.
  void try_again(Leftover leftover, std::unique_lock<std::mutex>& lock);
  // Puts `leftover`, still there after a try, into the set, giving up the
  // one that has had the most tries when there is no room. Returns the one
  // given up, if any. Caller holds mu_.
  std::optional<Leftover> put_back(Leftover leftover);
  // The one that waited or was being tried that matches `path`, or null.
  // Caller holds mu_.
  const Leftover* find(std::string_view path) const;
  // The delay before the next try of a directory whose later tries failed
  // `failures` times. Caller holds mu_.
  Clock::duration delay_after(int failures) const;

  // Nothing is const after construction: the schedule changes in tests.
  std::mutex mu_;
  std::condition_variable wake_;  // signalled when a directory is kept and when retrying stops

  detail::RetrySchedule schedule_ = detail::default_retry_schedule();  // guarded by mu_
  // Guarded by mu_; those not tried yet, in the order they were kept (and so
  // of their due times), at most schedule_.queue_capacity.
  std::deque<Leftover> untried_;
  // Guarded by mu_; those still there after a try, at most
  // schedule_.capacity with the one being tried when that came from here.
  std::vector<Leftover> tried_;
  // Guarded by mu_; the one the retry thread holds outside both while it
  // tries it, or null.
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

void Leftovers::keep(std::string_view path, std::string_view run) noexcept {
  // Out of memory, the newcomer is given up for want of room too.
  std::string_view refusal = CROWDED_OUT;
  try {
    std::unique_lock lock(mu_);
    if (stopped_) {
      refusal = "left in place at shutdown";
    } else if (untried_.size() < schedule_.queue_capacity) {
      // It makes room for none: whatever waits has had its try, or waits for
      // its own, and this one's try will tell whether it goes.
      const Clock::time_point now = Clock::now();
      untried_.push_back(
          {std::string(path), std::string(run), 1, 0, ++kept_, now, now + delay_after(0)});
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
    // The next due: the first not tried yet (kept in order, each due its
    // first delay after), or the tried one due first.
    const auto next_tried =
        std::min_element(tried_.begin(), tried_.end(),
                         [](const Leftover& a, const Leftover& b) { return a.due < b.due; });
    const bool take_untried = !untried_.empty() && (next_tried == tried_.end() ||
                                                    untried_.front().due <= next_tried->due);
    if (!take_untried && next_tried == tried_.end()) {
      // Nothing left to try: the thread ends, and the next directory left
      // starts another.
      idle_ = true;
      return;
    }
    // A copy: the wait reads it again after the lock is back, and either
    // may have grown elsewhere meanwhile.
    const Clock::time_point due =
        std::max(take_untried ? untried_.front().due : next_tried->due, rest_until_);
    if (due > Clock::now()) {
      wake_.wait_until(lock, due);
      continue;
    }
    Leftover leftover;
    if (take_untried) {
      leftover = std::move(untried_.front());
      untried_.pop_front();
    } else {
      leftover = std::move(*next_tried);
      tried_.erase(next_tried);
    }
    try_again(std::move(leftover), lock);
  }
}

void Leftovers::try_again(Leftover leftover, std::unique_lock<std::mutex>& lock) {
  trying_ = &leftover;
  ++retries_made_;
  const Clock::duration try_time = schedule_.try_time;
  const size_t try_steps = schedule_.try_steps;
  const auto observer = observer_;
  lock.unlock();
  const Clock::time_point start = Clock::now();
  const size_t removed = remove_tree(leftover.path, start + try_time, try_steps);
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
  std::optional<Leftover> given_up;
  std::string why;
  if ((removed == 0 && ++leftover.failed_tries >= schedule_.retries) ||
      end - leftover.kept_at >= schedule_.longest_trying) {
    why = "left in place after " + std::to_string(leftover.tries) + " tries";
    given_up = std::move(leftover);
  } else {
    // One that gained is tried again after the shortest delay (and the
    // rest): there is more to remove, or what holds it on is going.
    leftover.due = end + delay_after(removed == 0 ? leftover.failed_tries : 0);
    given_up = put_back(std::move(leftover));
    why = CROWDED_OUT;
  }
  if (given_up) {
    lock.unlock();
    log_left_behind(given_up->path, given_up->run, why);
    lock.lock();
  }
}

std::optional<Leftover> Leftovers::put_back(Leftover leftover) {
  // The one being tried was the thread's, and is back: whatever the set
  // holds now has had a try.
  if (tried_.size() < schedule_.capacity) {
    tried_.push_back(std::move(leftover));
    return std::nullopt;
  }
  // Most tries, failed or gaining, then the one kept first: one that fails
  // every try has had its share, and one that a job keeps refilling, tried
  // at every turn, has more tries than any other.
  const auto more_tried = [](const Leftover& a, const Leftover& b) {
    return a.tries != b.tries ? a.tries > b.tries : a.kept < b.kept;
  };
  auto victim = std::min_element(tried_.begin(), tried_.end(), more_tried);
  if (victim == tried_.end() || more_tried(leftover, *victim)) return leftover;
  std::optional<Leftover> given_up = std::move(*victim);
  *victim = std::move(leftover);
  return given_up;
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
  // One last try each, all within the bounds of one removal: most were left
  // for want of a descriptor a moment ago. Taken one at a time rather than
  // moved out, which could need memory; nothing joins them any more.
  const Clock::time_point deadline = Clock::now() + REMOVAL_TIME;
  while (!untried_.empty() || !tried_.empty()) {
    Leftover leftover;
    if (!untried_.empty()) {
      leftover = std::move(untried_.front());
      untried_.pop_front();
    } else {
      leftover = std::move(tried_.back());
      tried_.pop_back();
    }
    lock.unlock();
    if (Clock::now() < deadline) remove_tree(leftover.path, deadline);
    if (still_there(leftover.path)) {
      log_left_behind(leftover.path, leftover.run, "left in place at shutdown");
    }
    lock.lock();
  }
}

std::vector<std::string> Leftovers::waiting() {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const Leftover& leftover : untried_) paths.push_back(leftover.path);
  for (const Leftover& leftover : tried_) paths.push_back(leftover.path);
  return paths;
}

const Leftover* Leftovers::find(std::string_view path) const {
  if (trying_ != nullptr && trying_->path == path) return trying_;
  for (const Leftover& leftover : untried_) {
    if (leftover.path == path) return &leftover;
  }
  for (const Leftover& leftover : tried_) {
    if (leftover.path == path) return &leftover;
  }
  return nullptr;
}

int Leftovers::failed_tries(std::string_view path) {
  std::lock_guard lock(mu_);
  const Leftover* leftover = find(path);
  return leftover != nullptr ? leftover->failed_tries : 0;
}

int Leftovers::tries(std::string_view path) {
  std::lock_guard lock(mu_);
  const Leftover* leftover = find(path);
  return leftover != nullptr ? leftover->tries : 0;
}

void Leftovers::reset() {
  {
    std::lock_guard lock(mu_);
    untried_.clear();
    tried_.clear();
  }
  stop();  // names only one that was being tried and stays
  std::lock_guard lock(mu_);
  untried_.clear();
  tried_.clear();
  stopped_ = false;
  schedule_ = detail::default_retry_schedule();
  observer_ = nullptr;
  rest_until_ = {};
}

}  // namespace

void stop_leftover_retries() noexcept { leftovers().stop(); }

namespace detail {

RetrySchedule default_retry_schedule() {
  return {LEFTOVER_RETRIES, LEFTOVER_FIRST_DELAY,    LEFTOVER_LONGEST_DELAY,  LEFTOVER_CAPACITY,
          REMOVAL_TIME,     LEFTOVER_QUEUE_CAPACITY, LEFTOVER_LONGEST_TRYING, UNBOUNDED_STEPS};
}

void set_retry_schedule(const RetrySchedule& schedule) { leftovers().set_schedule(schedule); }

void keep_for_later(std::string_view path, std::string_view run) noexcept {
  leftovers().keep(path, run);
}

std::vector<std::string> waiting_leftovers() { return leftovers().waiting(); }

int failed_tries(std::string_view path) { return leftovers().failed_tries(path); }

int tries(std::string_view path) { return leftovers().tries(path); }

void set_try_observer(std::function<void(const TryRecord&)> observer) {
  leftovers().set_observer(std::move(observer));
}

size_t retries_made() { return leftovers().retries_made(); }

void reset_leftovers() { leftovers().reset(); }

}  // namespace detail
}  // namespace qorin::scratch
