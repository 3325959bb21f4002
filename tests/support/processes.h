// Looking at processes through /proc in tests: their states, their
// children, the members of a process group, their IDs in a PID namespace.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace qorin::test_support {

struct ProcessEntry {
  pid_t pid = 0;
  char state = 0;  // as /proc/<pid>/stat shows it: 'R', 'S', 'Z', ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// Every process /proc lists now; one that ends while the list is read is
// left out.
std::vector<ProcessEntry> processes();

// The children of `parent`.
std::vector<ProcessEntry> children_of(pid_t parent);

// How many members of the process group `pgid` are not zombies (a killed
// job handed to an init waits there a moment to be reaped).
size_t live_members_of_group(pid_t pgid);

// The ID of process `pid` (as this process sees it) inside the innermost PID
// namespace it belongs to, from the last field of "NSpid" in its status; -1
// when it is gone.
pid_t innermost_pid(pid_t pid);

// How many descriptors process `pid` has open (this process when 0), not
// counting the one used to list them; 0 when it is gone.
size_t open_descriptors(pid_t pid = 0);

// A field of /proc/<pid>/status in KiB, such as "VmRSS" or "VmHWM" (the
// peak resident size), of this process when `pid` is 0; -1 when the process
// is gone or has no such field.
long status_kib(pid_t pid, std::string_view field);

// Sets the peak resident size (VmHWM) of process `pid` (this process when 0)
// back to its resident size now, so that a peak measured afterwards belongs
// to what ran since. False when /proc does not allow it.
bool reset_peak_memory(pid_t pid = 0);

}  // namespace qorin::test_support
