// Joining a thread with a bound on the wait, for the steps of a shutdown
// that must end by its deadline whatever the thread they wait for is doing
// (held in a system call, or given no processor on a busy machine).
//
//   if (join_until(thread, deadline) == ETIMEDOUT) {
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
int join_until(pthread_t thread, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace qorin
