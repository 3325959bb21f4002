// The scratch module's own parts, shared by its source files and its tests:
// the bounded removal with a deadline of the caller's, and the run
// directories whose removal left them in place (a queue of those not tried
// yet, a set of those tried), with the seams its tests set.
// Not part of the module's contract.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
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
// give to others). Returns how many entries it removed, folders and
// `run_dir` itself included: 0 for a removal that gained nothing.
size_t remove_tree(std::string_view run_dir, std::chrono::steady_clock::time_point deadline,
                   size_t steps = UNBOUNDED_STEPS) noexcept;

// Whether anything stands at `path` (a link counts as itself): what a
// removal left in place.
bool still_there(const std::string& path);

namespace detail {

// When directories left in place are tried again, and how many may wait.
struct RetrySchedule {
  int retries;                            // later tries that removed nothing, at most
  std::chrono::milliseconds first_delay;  // before the first retry; doubles after each failed one
  std::chrono::milliseconds longest_delay;
  // Directories that have had a later try, waiting at once, the one being
  // tried counted (LEFTOVER_CAPACITY).
  size_t capacity;
  // The bound of each later try (REMOVAL_TIME); a short one lets a test's
  // small tree be more than one try removes.
  std::chrono::milliseconds try_time = REMOVAL_TIME;
  // Directories not tried yet, waiting at once (LEFTOVER_QUEUE_CAPACITY).
  size_t queue_capacity = LEFTOVER_QUEUE_CAPACITY;
  // How long a directory is tried from when it was kept (LEFTOVER_LONGEST_TRYING).
  std::chrono::milliseconds longest_trying = LEFTOVER_LONGEST_TRYING;
  // The steps of each later try's walk (see remove_tree); tests bound a try
  // by work with this, and give it time to spare.
  size_t try_steps = UNBOUNDED_STEPS;
};

// The service's schedule: LEFTOVER_RETRIES, LEFTOVER_FIRST_DELAY,
// LEFTOVER_LONGEST_DELAY, LEFTOVER_CAPACITY, REMOVAL_TIME,
// LEFTOVER_QUEUE_CAPACITY, LEFTOVER_LONGEST_TRYING and no bound on steps.
RetrySchedule default_retry_schedule();

// Replaces the schedule (tests): a directory takes its first delay and the
// queue's bound from the schedule of the moment it is kept, each try its
// bounds from that of the moment it starts, and the next delay, the limits
// and the set's bound from that of the moment it ends.
void set_retry_schedule(const RetrySchedule& schedule);

// Keeps the run directory `path`, left in place by the removal of the run
// described by `run` ("run <ID> of alias 'x'"), to be tried again on the
// retry thread: it joins the queue of those not tried yet, whatever waits,
// and makes room for none. Only when that queue holds queue_capacity
// directories already, or memory runs out, is this one given up, as "too
// many others wait to be tried again"; when retrying has stopped, this one
// too, "at shutdown". The WARNING for a directory given up here is logged on
// the calling thread; those given up after a try (to make room in the set,
// after `retries` failed tries, or after `longest_trying`) on the retry
// thread.
void keep_for_later(std::string_view path, std::string_view run) noexcept;

// The paths of the directories waiting now, in no particular order (not the
// one being tried): those not tried yet and those tried.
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
  size_t removed;  // entries removed, as remove_tree counts them
  bool gone;       // nothing stands at `path` any more
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
};

// Calls `observer` on the retry thread after each later try, with no lock
// held; empty to call nothing. Until `reset_leftovers`.
void set_try_observer(std::function<void(const TryRecord&)> observer);

// How many retries the retry thread has made since the process began.
size_t retries_made();

// Forgets the directories waiting, without a line, and lets the set take
// new ones even after `stop_leftover_retries` (tests, between cases). The
// schedule goes back to the service's, and the try observer is dropped.
void reset_leftovers();

}  // namespace detail
}  // namespace qorin::scratch
