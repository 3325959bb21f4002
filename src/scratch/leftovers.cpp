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
// Fair shares. What one client's runs leave can be anything: thousands of
// directories that no try removes, a tree that takes an hour of tries, a
// folder that a job refills for ever. No rule about which leftover deserves
// its place more can tell those from another client's ordinary one, so
// none decides between clients. Each directory belongs to its owner, the
// client that made the request together with the alias, and the owners
// share the room and the thread's time as a fair queue shares a link:
// - Room: one bound on all of them, against running out of memory only.
//   When one more must be kept and there is no room, the owner that holds
//   the most gives one up: its most tried, the oldest on a tie. An owner
//   that holds no more than its share (the bound divided by the owners that
//   hold some) never loses one for room, whatever other owners' runs leave.
// - Time: the owners with a leftover due take turns, one try each, in a
//   fixed order that wraps around, and each owner's own go in the order they
//   fall due. A leftover that is due waits for at most one try (and its
//   rest) of each other owner.
// So what one client's runs leave can cost only that client.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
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

constexpr std::string_view CROWDED_OUT =
    "left in place: too many others of the same client and alias wait to be tried again";
constexpr std::string_view AT_SHUTDOWN = "left in place at shutdown";

struct Leftover {
  std::string path;
  std::string run;            // who left it: "run <ID> of alias 'x'"
  uint64_t id = 0;            // in the order of keeping, from 1: the oldest has the lowest
  int tries = 1;              // removals made, the first one included
  int failed_tries = 0;       // later tries that removed nothing
  Clock::time_point kept_at;  // its tries end LEFTOVER_LONGEST_TRYING after this
  Clock::time_point due;      // no try before this
};

// The leftovers of each owner, in no order; an owner that holds none has no
// entry. The turns go through the owners in the order of this map.
using Owners = std::map<std::string, std::vector<Leftover>, std::less<>>;

// Of one owner's, which is given up first to make room: the most tried,
// failed or gaining (what fails every try has had its share, and what a job
// refills is tried most of all), then the one kept first.
bool given_up_before(const Leftover& a, const Leftover& b) {
  return a.tries != b.tries ? a.tries > b.tries : a.id < b.id;
}

// Of one owner's, which is tried first: the one due first, then the one
// kept first.
bool due_before(const Leftover& a, const Leftover& b) {
  return a.due != b.due ? a.due < b.due : a.id < b.id;
}

// Adds `leftover` to the leftovers of `owner`, whose entry is `own` (end
// when it holds none yet). Should memory run out, nothing has changed: an
// owner's entry is never left empty, as every reader takes an entry for an
// owner that holds some.
void add_to(Owners& owners, Owners::iterator own, std::string_view owner, Leftover leftover) {
  if (own != owners.end()) {
    own->second.push_back(std::move(leftover));
    return;
  }
  std::vector<Leftover> theirs;
  theirs.push_back(std::move(leftover));
  owners.emplace(std::string(owner), std::move(theirs));
}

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
  void keep(std::string_view path, std::string_view run, std::string_view owner) noexcept;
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
  // Where one leftover is: its owner's entry, and its place among them.
  struct Place {
    Owners::iterator owner;
    size_t index;
  };

  void serve();
  // Starts the retry thread unless it runs. Caller holds mu_.
  void start_thread();
  // Adds `newcomer` of `owner`, making room when there is none (see the
  // comment at the top). Returns the one given up, `newcomer` itself when
  // its owner has no other to give up. Caller holds mu_.
  std::optional<Leftover> add(std::string_view owner, Leftover newcomer);
  // Of the owners that follow the one served last (from the first again
  // after the last), the first that has one due by `now`, and its first
  // due. Caller holds mu_.
  std::optional<Place> next_in_turn(Clock::time_point now);
  // When the first of all falls due; caller holds mu_, and some wait.
  Clock::time_point first_due() const;
  // Tries the leftover at `place` once more; keeps it, or takes it out when
  // it went or is given up. Called and returns with `lock` held; lets go of
  // it for the try.
  void try_again(Place place, std::unique_lock<std::mutex>& lock);
  // Takes the leftover at `place` out, and its owner's entry when that was
  // its last. Caller holds mu_.
  Leftover take_out(Place place) noexcept;
  // Notes whose turn it was. Caller holds mu_.
  void served(const std::string& owner) noexcept;
  // The one waiting or being tried whose path is `path`, or null. Caller
  // holds mu_.
  const Leftover* find(std::string_view path) const;
  // The delay before the next try of a directory whose later tries failed
  // `failures` times. Caller holds mu_.
  Clock::duration delay_after(int failures) const;

  // Nothing is const after construction: the schedule changes in tests.
  std::mutex mu_;
  std::condition_variable wake_;  // signalled when a directory is kept and when retrying stops

  detail::RetrySchedule schedule_ = detail::default_retry_schedule();  // guarded by mu_
  // Guarded by mu_; the one being tried stays in its place meanwhile, so it
  // counts for its owner, and only the retry thread takes it out.
  Owners owners_;
  size_t count_ = 0;         // guarded by mu_; all leftovers, the one being tried included
  std::string last_served_;  // guarded by mu_; the owner whose turn came last
  uint64_t trying_ = 0;      // guarded by mu_; the id of the one being tried, 0 for none
  bool stopped_ = false;     // guarded by mu_; no thread and no retries any more
  // Set with stopped_; read by the try under way, without the lock, at every
  // step of its walk, so that the try ends at once. Relaxed: it only cuts a
  // try short, and the join that follows orders everything else.
  std::atomic<bool> stopping_{false};
  bool idle_ = false;  // guarded by mu_; the thread has ended for want of work
  // Guarded by mu_; no try starts before this, the rest after the last one.
  Clock::time_point rest_until_;
  // Guarded by mu_; when the thread, waiting, wakes up on its own; the
  // earliest time there is while it is awake (or not there).
  Clock::time_point sleeping_until_ = Clock::time_point::min();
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

void Leftovers::keep(std::string_view path, std::string_view run, std::string_view owner) noexcept {
  // Out of memory, the newcomer is given up as for want of room.
  std::string_view refusal = CROWDED_OUT;
  try {
    std::unique_lock lock(mu_);
    if (stopped_) {
      refusal = AT_SHUTDOWN;
    } else {
      const Clock::time_point now = Clock::now();
      Leftover newcomer{std::string(path),   std::string(run), ++kept_, 1, 0, now,
                        now + delay_after(0)};
      // The thread need not wake for one it could not try before it would
      // wake anyway (due later, or while it rests): a flood of leftovers
      // then costs it nothing, not even during a long rest.
      const bool sooner = std::max(newcomer.due, rest_until_) < sleeping_until_;
      std::optional<Leftover> given_up = add(owner, std::move(newcomer));
      start_thread();
      lock.unlock();
      if (sooner) wake_.notify_one();
      if (given_up) log_left_behind(given_up->path, given_up->run, CROWDED_OUT);
      return;
    }
  } catch (const std::exception&) {
    // Out of memory: never taken.
  }
  log_left_behind(path, run, refusal);
}

std::optional<Leftover> Leftovers::add(std::string_view owner, Leftover newcomer) {
  const auto own = owners_.find(owner);
  if (count_ < schedule_.capacity) {
    add_to(owners_, own, owner, std::move(newcomer));
    ++count_;
    return std::nullopt;
  }
  // The owner that holds the most, the newcomer counted with its own; its
  // own on a tie, so that the newcomer's owner pays wherever it can.
  auto most = own;
  size_t most_held = (own != owners_.end() ? own->second.size() : 0) + 1;
  for (auto it = owners_.begin(); it != owners_.end(); ++it) {
    if (it->second.size() > most_held) {
      most = it;
      most_held = it->second.size();
    }
  }
  // Its most tried, never the one being tried: that one is the retry
  // thread's until its try ends.
  std::optional<size_t> victim;
  if (most != owners_.end()) {
    const std::vector<Leftover>& theirs = most->second;
    for (size_t i = 0; i < theirs.size(); ++i) {
      if (theirs[i].id == trying_) continue;
      if (!victim || given_up_before(theirs[i], theirs[*victim])) victim = i;
    }
  }
  if (most == own) {
    if (!victim || given_up_before(newcomer, most->second[*victim])) return newcomer;
    return std::exchange(most->second[*victim], std::move(newcomer));
  }
  // Holding more than the newcomer's owner, with the newcomer, means
  // holding two at least, so one of them is not being tried. The newcomer
  // goes in first: should that fail for want of memory, nothing has moved.
  add_to(owners_, own, owner, std::move(newcomer));
  ++count_;
  return take_out({most, *victim});
}

void Leftovers::start_thread() {
  if (thread_.joinable() && !idle_) return;
  // A thread that found nothing left to try has ended, or is about to: it
  // let go of the lock for good when it said so.
  if (thread_.joinable()) thread_.join();
  idle_ = false;
  thread_owner_ = ::getpid();
  try {
    // The service's signals belong to its main thread.
    SignalsBlocked quiet;
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error&) {
    // No thread now: the directory waits for the next one left to start it,
    // or is named at shutdown.
  }
  if (!exit_hook_) {
    // For processes that never call stop_leftover_retries: the thread is
    // joined before the exit tears anything down.
    exit_hook_ = std::atexit([] { leftovers().stop(); }) == 0;
  }
}

void Leftovers::serve() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (count_ == 0) {
      // Nothing left to try: the thread ends, and the next directory left
      // starts another.
      idle_ = true;
      return;
    }
    const Clock::time_point now = Clock::now();
    const std::optional<Place> next =
        rest_until_ <= now ? next_in_turn(now) : std::optional<Place>();
    if (!next) {
      sleeping_until_ = std::max(rest_until_, first_due());
      wake_.wait_until(lock, sleeping_until_);
      sleeping_until_ = Clock::time_point::min();
      continue;
    }
    try_again(*next, lock);
  }
}

std::optional<Leftovers::Place> Leftovers::next_in_turn(Clock::time_point now) {
  auto owner = owners_.upper_bound(last_served_);
  for (size_t seen = 0; seen < owners_.size(); ++seen, ++owner) {
    if (owner == owners_.end()) owner = owners_.begin();
    const std::vector<Leftover>& theirs = owner->second;
    const auto first = std::min_element(theirs.begin(), theirs.end(), due_before);
    if (first->due <= now) return Place{owner, static_cast<size_t>(first - theirs.begin())};
  }
  return std::nullopt;
}

Clock::time_point Leftovers::first_due() const {
  Clock::time_point first = Clock::time_point::max();
  for (const auto& [owner, theirs] : owners_) {
    for (const Leftover& leftover : theirs) first = std::min(first, leftover.due);
  }
  return first;
}

void Leftovers::try_again(Place place, std::unique_lock<std::mutex>& lock) {
  // Copies: the owner's leftovers may move while the lock is let go.
  const Leftover& leftover = place.owner->second[place.index];
  const std::string owner = place.owner->first;
  const std::string path = leftover.path;
  const uint64_t id = leftover.id;
  const Clock::time_point due = leftover.due;
  trying_ = id;
  served(owner);
  ++retries_made_;
  const Clock::duration try_time = schedule_.try_time;
  const size_t try_steps = schedule_.try_steps;
  const auto observer = observer_;
  lock.unlock();
  const Clock::time_point start = Clock::now();
  const size_t removed = remove_tree(path, start + try_time, try_steps, &stopping_);
  const bool gone = !still_there(path);
  const Clock::time_point end = Clock::now();
  if (observer) observer({path, owner, removed, gone, due, start, end});
  lock.lock();
  trying_ = 0;
  // A try that retrying stopped is no try: the last one follows.
  if (stopped_) return;
  // Whatever the try found, the thread rests LEFTOVER_REST_FACTOR times as
  // long as it took before the next: that is what bounds the share of one
  // core the retries take, with tries of the full REMOVAL_TIME one after
  // another for a tree of millions of entries.
  rest_until_ = end + (end - start) * LEFTOVER_REST_FACTOR;
  // Found again: others came and went meanwhile, though never this one nor
  // its owner's entry; only a reset (tests) forgets it.
  place.owner = owners_.find(owner);
  if (place.owner == owners_.end()) return;
  std::vector<Leftover>& theirs = place.owner->second;
  const auto it =
      std::find_if(theirs.begin(), theirs.end(), [id](const Leftover& l) { return l.id == id; });
  if (it == theirs.end()) return;
  place.index = static_cast<size_t>(it - theirs.begin());
  ++it->tries;
  if (!gone) {
    const bool failed = removed == 0 && ++it->failed_tries >= schedule_.retries;
    if (!failed && end - it->kept_at < schedule_.longest_trying) {
      // One that gained is tried again after the shortest delay (and the
      // rest): there is more to remove, or what holds it on is going.
      it->due = end + delay_after(removed == 0 ? it->failed_tries : 0);
      return;
    }
  }
  const Leftover done = take_out(place);
  if (gone) return;
  lock.unlock();
  log_left_behind(done.path, done.run,
                  "left in place after " + std::to_string(done.tries) + " tries");
  lock.lock();
}

Leftover Leftovers::take_out(Place place) noexcept {
  std::vector<Leftover>& theirs = place.owner->second;
  Leftover taken = std::move(theirs[place.index]);
  if (place.index + 1 != theirs.size()) theirs[place.index] = std::move(theirs.back());
  theirs.pop_back();
  if (theirs.empty()) owners_.erase(place.owner);
  --count_;
  return taken;
}

void Leftovers::served(const std::string& owner) noexcept {
  try {
    last_served_ = owner;
  } catch (const std::exception&) {
    // Out of memory the turns go on from the owner served before: only
    // their order changes, never what is kept.
  }
}

void Leftovers::stop() noexcept {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true, std::memory_order_relaxed);
  if (thread_.joinable() && thread_owner_ != ::getpid()) {
    // A fork child's copy of the set: its thread is not there, and its
    // directories are the parent's business.
    return;
  }
  std::thread thread = std::move(thread_);
  lock.unlock();
  wake_.notify_all();
  if (thread.joinable()) thread.join();  // a try under way ends at its next step
  lock.lock();
  // One last try each, all within the bounds of one removal: most were left
  // for want of a descriptor a moment ago. The owners take turns here too,
  // so that one owner's many cannot use up the time of all.
  const Clock::time_point deadline = Clock::now() + REMOVAL_TIME;
  while (count_ > 0) {
    const Place place = *next_in_turn(Clock::time_point::max());
    served(place.owner->first);
    const Leftover leftover = take_out(place);
    lock.unlock();
    if (Clock::now() < deadline) remove_tree(leftover.path, deadline);
    if (still_there(leftover.path)) log_left_behind(leftover.path, leftover.run, AT_SHUTDOWN);
    lock.lock();
  }
}

std::vector<std::string> Leftovers::waiting() {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const auto& [owner, theirs] : owners_) {
    for (const Leftover& leftover : theirs) paths.push_back(leftover.path);
  }
  return paths;
}

const Leftover* Leftovers::find(std::string_view path) const {
  for (const auto& [owner, theirs] : owners_) {
    for (const Leftover& leftover : theirs) {
      if (leftover.path == path) return &leftover;
    }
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
    owners_.clear();
    count_ = 0;
  }
  stop();  // no line: nothing waits, and a try under way finds its own gone
  std::lock_guard lock(mu_);
  owners_.clear();
  count_ = 0;
  stopped_ = false;
  stopping_.store(false, std::memory_order_relaxed);
  schedule_ = detail::default_retry_schedule();
  observer_ = nullptr;
  rest_until_ = {};
  last_served_.clear();
}

}  // namespace

void stop_leftover_retries() noexcept { leftovers().stop(); }

namespace detail {

RetrySchedule default_retry_schedule() {
  return {LEFTOVER_RETRIES, LEFTOVER_FIRST_DELAY,    LEFTOVER_LONGEST_DELAY, LEFTOVER_CAPACITY,
          REMOVAL_TIME,     LEFTOVER_LONGEST_TRYING, UNBOUNDED_STEPS};
}

void set_retry_schedule(const RetrySchedule& schedule) { leftovers().set_schedule(schedule); }

void keep_for_later(std::string_view path, std::string_view run, std::string_view owner) noexcept {
  leftovers().keep(path, run, owner);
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
