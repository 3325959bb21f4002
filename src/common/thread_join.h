// Joining a thread with a bound on the wait, for the steps of a shutdown
// that must end by its deadline whatever the thread they wait for is doing
// (held in a system call, or given no processor on a busy machine).
//
//   // The thread was just told to end: once the deadline has passed it
//   // still gets a moment to do so.
//   if (join_until(thread, with_end_grace(deadline)) == ETIMEDOUT) {
//     // still running: left to the exit, or joined later
//   }
//
// Thread contract: as pthread_join's; one join of a thread at a time.
#pragma once

#include <pthread.h>

#include <chrono>
#include <optional>

namespace qorin {

// Joins `thread` (joinable, not joined yet) as pthread_join does, waiting
// no later than `deadline` on the steady clock when one is given, and for
// as long as it takes without one. Returns 0 once joined; ETIMEDOUT when
// the thread had not ended by the deadline (one already passed included),
// which leaves it joinable: joining it later, or leaving it to the exit, is
// the caller's choice; another error number as pthread_join gives it.
// Every join goes through a call the sanitizers' runtimes see, so they know
// the thread has ended and what it did comes before the join.
int join_until(pthread_t thread, std::optional<std::chrono::steady_clock::time_point> deadline);

// How long a wait for something that was just told to end may still go on
// once its deadline has passed: a thread that ends at once (one resting, or
// one whose try the stop cuts short) ends within it even on a busy machine,
// and is joined rather than reported as hung. Taken out of what follows the
// shutdown's deadline (the last tries of run directories left in place), so
// the exit keeps its bound.
inline constexpr std::chrono::milliseconds END_GRACE{200};

// The deadline of such a wait that starts now: `deadline`, or END_GRACE
// from now when that is later (when `deadline` has passed or is about to).
std::chrono::steady_clock::time_point with_end_grace(
    std::chrono::steady_clock::time_point deadline);

}  // namespace qorin
