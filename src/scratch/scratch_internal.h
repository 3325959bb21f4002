// The scratch module's own parts, shared by its source files and its tests:
// the bounded removal with a deadline of the caller's, and the set of run
// directories whose removal left them in place, with the seams its tests set.
// Not part of the module's contract.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
  int retries;                            // tries after the first removal
  std::chrono::milliseconds first_delay;  // before the first retry; doubles after each
  std::chrono::milliseconds longest_delay;
  size_t capacity;  // directories waiting at once
};

// The service's schedule: LEFTOVER_RETRIES, LEFTOVER_FIRST_DELAY,
// LEFTOVER_LONGEST_DELAY and LEFTOVER_CAPACITY.
RetrySchedule default_retry_schedule();

// Replaces the schedule, for directories kept from now on (tests).
void set_retry_schedule(const RetrySchedule& schedule);

// Keeps the run directory `path`, left in place by the removal of the run
// described by `run` ("run <ID> of alias 'x'"), to be tried again on the
// retry thread; gives it up at once (its WARNING logged on the calling
// thread) when the set is full or retrying has stopped.
void keep_for_later(std::string_view path, std::string_view run) noexcept;

// The paths of the directories waiting now, in no particular order.
std::vector<std::string> waiting_leftovers();

// How many retries the retry thread has made since the process began.
size_t retries_made();

// Forgets the directories waiting, without a line, and lets the set take
// new ones even after `stop_leftover_retries` (tests, between cases). The
// schedule goes back to the service's.
void reset_leftovers();

}  // namespace detail
}  // namespace qorin::scratch
