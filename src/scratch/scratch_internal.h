// The scratch module's own parts, shared by its source files and its tests:
// the bounded removal with a deadline of the caller's, and the set of run
// directories whose removal left them in place, with the seams its tests set.
// Not part of the module's contract.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scratch/scratch.h"

namespace qorin::scratch {

// Removes `run_dir` as `cleanup` does, within REMOVAL_PASSES passes and by
// `deadline` at the latest. Returns how many entries it removed, folders and
// `run_dir` itself included: 0 for a removal that gained nothing.
size_t remove_tree(std::string_view run_dir,
                   std::chrono::steady_clock::time_point deadline) noexcept;

// Whether anything stands at `path` (a link counts as itself): what a
// removal left in place.
bool still_there(const std::string& path);

namespace detail {

// When directories left in place are tried again, and how many may wait.
struct RetrySchedule {
  int retries;                            // later tries that removed nothing, at most
  std::chrono::milliseconds first_delay;  // before the first retry; doubles after each failed one
  std::chrono::milliseconds longest_delay;
  size_t capacity;  // directories waiting at once
  // The bound of each later try (REMOVAL_TIME); a short one lets a test's
  // small tree be more than one try removes.
  std::chrono::milliseconds try_time = REMOVAL_TIME;
};

// The service's schedule: LEFTOVER_RETRIES, LEFTOVER_FIRST_DELAY,
// LEFTOVER_LONGEST_DELAY and LEFTOVER_CAPACITY.
RetrySchedule default_retry_schedule();

// Replaces the schedule (tests): a directory takes its first delay from the
// schedule of the moment it is kept, each try its bound from that of the
// moment it starts, and the next delay and the limit from that of the moment
// it ends.
void set_retry_schedule(const RetrySchedule& schedule);

// Keeps the run directory `path`, left in place by the removal of the run
// described by `run` ("run <ID> of alias 'x'"), to be tried again on the
// retry thread. When the set is full, gives up the waiting one whose tries
// failed most often to make room, or this one while none waiting has failed
// a try; when retrying has stopped, this one. The WARNING for the one given
// up is logged on the calling thread.
void keep_for_later(std::string_view path, std::string_view run) noexcept;

// The paths of the directories waiting now, in no particular order (not the
// one being tried).
std::vector<std::string> waiting_leftovers();

// How many later tries of the directory `path` removed nothing, while it
// waits or is being tried; 0 for one not kept.
int failed_tries(std::string_view path);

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
