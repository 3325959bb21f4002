// The scratch module's own parts, shared by its source files and its tests:
// the bounded removal with a deadline of the caller's, and the run
// directories whose removal left them in place, shared fairly between the
// clients whose runs left them, with the seams its tests set.
// Not part of the module's contract.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "scratch/scratch.h"

namespace qorin::scratch {

// No bound on the steps of a removal's walk: the service's removals are
// bounded by their deadline alone.
inline constexpr size_t UNBOUNDED_STEPS = std::numeric_limits<size_t>::max();

// Removes `run_dir` as `cleanup` does, within REMOVAL_PASSES passes, by
// `deadline` at the latest, and within `steps` steps of the walk (each an
// entry met or a folder left, a system call or two; tests set it, so that
// what one removal does is work counted rather than time the machine may
// give to others). When `stop` is given, the removal also ends at the next
// step once it is set: the retry thread's try under way ends so when
// retrying stops. Returns how many entries it removed, folders and
// `run_dir` itself included: 0 for a removal that gained nothing.
size_t remove_tree(std::string_view run_dir, std::chrono::steady_clock::time_point deadline,
                   size_t steps = UNBOUNDED_STEPS,
                   const std::atomic<bool>* stop = nullptr) noexcept;

// Whether anything stands at `path` (a link counts as itself): what a
// removal left in place.
bool still_there(const std::string& path);

namespace detail {

// Who left a run directory, for the fair shares of the room and of the retry
// thread's time: the client that made the request (its user; empty for a
// run without one), and within the client's share, the alias. Any texts
// work as long as one client (one alias) always gets the same one and two
// never do.
struct LeftoverOwner {
  std::string client;
  std::string alias;
};
LeftoverOwner leftover_owner(std::string_view client, const Value& alias_config);

// When directories left in place are tried again, and how many may wait.
struct RetrySchedule {
  int retries;                            // later tries that removed nothing, at most
  std::chrono::milliseconds first_delay;  // before the first retry; doubles after each failed one
  std::chrono::milliseconds longest_delay;
  // Directories waiting at once, of all owners, the one being tried
  // counted (LEFTOVER_CAPACITY).
  size_t capacity;
  // The bound of each later try (REMOVAL_TIME); a short one lets a test's
  // small tree be more than one try removes.
  std::chrono::milliseconds try_time = REMOVAL_TIME;
  // How long a directory is tried, counted as its own delays, tries and
  // rests would last were it the only one waiting (LEFTOVER_LONGEST_TRYING).
  std::chrono::milliseconds longest_trying = LEFTOVER_LONGEST_TRYING;
  // The steps of each later try's walk (see remove_tree); tests bound a try
  // by work with this, and give it time to spare.
  size_t try_steps = UNBOUNDED_STEPS;
};

// The service's schedule: LEFTOVER_RETRIES, LEFTOVER_FIRST_DELAY,
// LEFTOVER_LONGEST_DELAY, LEFTOVER_CAPACITY, REMOVAL_TIME,
// LEFTOVER_LONGEST_TRYING and no bound on steps.
RetrySchedule default_retry_schedule();

// Replaces the schedule (tests): a directory takes its first delay and the
// room from the schedule of the moment it is kept, each try its bounds from
// that of the moment it starts, and the next delay and the limits from that
// of the moment it ends.
void set_retry_schedule(const RetrySchedule& schedule);

// What one try of a directory did.
struct TryOutcome {
  size_t removed;  // entries removed, as remove_tree counts them
  bool gone;       // nothing stands at its path any more
};

// Where the retry thread takes its time from, how it waits, and what a try
// does. The service's world (none set) reads the steady clock, waits on the
// thread's condition variable and removes the tree. A test sets a world of
// its own, whose clock moves only as its tries and the thread's waits move
// it: tries of any length the test likes, and an hour of them, cost the
// test a moment and come out the same however busy the machine is. Its
// functions are called on the retry thread and by `stop_leftover_retries`.
class RetryWorld {
 public:
  virtual ~RetryWorld() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // One try of the directory `path`, to end by `deadline` and within
  // `steps` steps of the walk (see remove_tree): nothing but a look when the
  // deadline has passed.
  virtual TryOutcome try_once(const std::string& path,
                              std::chrono::steady_clock::time_point deadline, size_t steps) = 0;
  // The retry thread has nothing to do before `until`. Called with `lock`
  // (the module's) held, which it may let go of meanwhile; `wake` is
  // signalled when a directory is kept that is due sooner and when retrying
  // stops. It may return before `until`: the thread looks again.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                          std::chrono::steady_clock::time_point until) = 0;
};

// Puts `world` in place of the service's (null: the service's again). Set
// it while none waits; until `reset_leftovers`.
void set_retry_world(std::shared_ptr<RetryWorld> world);

// Keeps the run directory `path`, left in place by the removal of the run
// described by `run` ("run <ID> of alias 'x'") of `client` and `alias` (as
// leftover_owner gives them), to be tried again on the retry thread. When `capacity`
// directories wait already, the one given up to make room belongs to the
// client that holds the most, this one counted with its client (that client
// on a tie); of those, the one that has had the most tries, the one kept
// first on a tie, never the one being tried; this one only when it is the
// only one that client has to give up. Out of memory, this one is given up;
// when retrying has stopped, this one too, "at shutdown". The WARNING for a
// directory given up here is logged on the calling thread; those given up
// after a try (after `retries` failed tries, or after `longest_trying`) on
// the retry thread.
void keep_for_later(std::string_view path, std::string_view run, std::string_view client,
                    std::string_view alias) noexcept;

// The paths of the directories waiting now, the one being tried included, in
// no particular order.
std::vector<std::string> waiting_leftovers();

// How many later tries of the directory `path` removed nothing, while it
// waits or is being tried; 0 for one not kept.
int failed_tries(std::string_view path);

// How many removals of the directory `path` were made, the first one
// included, while it waits or is being tried (a try under way not yet
// counted); 0 for one not kept.
int tries(std::string_view path);

// One later try of a directory left in place, as the retry thread made it.
struct TryRecord {
  std::string path;
  LeftoverOwner owner;  // as kept
  size_t removed;       // entries removed, as remove_tree counts them
  bool gone;            // nothing stands at `path` any more
  // When it fell due: the end of its delay since it was kept or last tried.
  std::chrono::steady_clock::time_point due;
  // Its try time, charged to its client and alias, is end - start.
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
};

// Calls `observer` on the retry thread after each later try, with no lock
// held; empty to call nothing. Until `reset_leftovers`.
void set_try_observer(std::function<void(const TryRecord&)> observer);

// How many retries the retry thread has made since the process began.
size_t retries_made();

// Forgets the directories waiting, without a line, and lets new ones be
// kept even after `stop_leftover_retries` (tests, between cases). The
// schedule and the world go back to the service's, and the try observer is
// dropped.
void reset_leftovers();

}  // namespace detail
}  // namespace qorin::scratch
