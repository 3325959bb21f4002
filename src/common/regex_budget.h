// Private to the regex sources of common and their tests: the clocks that
// the time budget of a call (regex.cpp) reads. A test replaces the wall
// clock to show a thread kept off the processor for longer than the budget,
// which no machine does on request. Not part of the contract: callers use
// common/regex.h.
#pragma once

#include <cstdint>

namespace qorin::regex_detail {

// Nanoseconds on a clock that never goes back, from no particular origin.
using WallClock = int64_t (*)();

// The wall clock that the calling thread's calls read from their next call
// on (calls of other threads are untouched); nullptr restores the coarse
// monotonic clock. A clock that jumps ahead between two readings stands for
// a thread that waited that long for a core.
void set_budget_wall_clock(WallClock clock);

// The calling thread's processor time, in nanoseconds: what the time budget
// counts. A system call, about a microsecond.
int64_t thread_cpu_ns();

}  // namespace qorin::regex_detail
