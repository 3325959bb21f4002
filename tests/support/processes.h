// Looking at processes through /proc in tests: their states, their
// children, the members of a process group, their IDs in a PID namespace,
// their open descriptors, the ends they hold of this process's connections;
// and leaving this process short of descriptors.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"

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

// How many of `connections` (sockets of this process, connected over IPv4)
// process `pid` holds the other end of: the peer socket that /proc/net/tcp
// lists for the pair of addresses is among its descriptors, so it has been
// accepted and not yet closed. Unlike a count of all its sockets, one that
// the process's other connections (a client's that is still closing) leave
// unmoved.
size_t peers_held_by(pid_t pid, const std::vector<int>& connections);

// Leaves this process exactly `free` descriptors to open while it lives, as
// a service short of them would be: the holes below its highest open
// descriptor are taken, and the soft limit of open files is set right above
// it. The descriptors open before stay open and usable; the limit and the
// holes are given back when it goes. Throws std::runtime_error when it
// cannot be set up. Not for tests whose other threads open descriptors
// meanwhile.
//
// In the sanitizer build it cannot serve (see scarce_descriptors_unavailable).
class ScarceDescriptors {
 public:
  explicit ScarceDescriptors(size_t free);
  ~ScarceDescriptors();
  ScarceDescriptors(const ScarceDescriptors&) = delete;
  ScarceDescriptors& operator=(const ScarceDescriptors&) = delete;

 private:
  rlimit old_{};
  Fd anchor_;
  std::vector<Fd> held_;
};

// The account `nobody`, which tests take to be held by permission bits that
// do not hold root.
inline constexpr uid_t NOBODY = 65534;

// Makes the calling process the account `uid` with group `gid` and no
// supplementary groups, for a child the test forked. The raw system calls
// change the IDs of the calling thread only (glibc's wrappers would signal
// every thread of the process), so it may be called between fork and exec or
// _exit: it allocates nothing and takes no lock. False, with errno set, when
// a step failed; the IDs may then be partly changed.
bool become_account(uid_t uid, gid_t gid);

// Whether a child of this process can become the account `uid` (group
// `gid`), as become_account makes it: only root can, and only where the
// kernel lets it (a user namespace may not map the IDs).
bool can_become_account(uid_t uid, gid_t gid);

// Why a process of this build cannot run short of descriptors and go on, or
// nullopt when it can. UndefinedBehaviorSanitizer checks an object's dynamic
// type the first time it meets the pair of types, and reads the object
// through a pipe for it: out of descriptors, the check fails and reports a
// fault of its own.
std::optional<std::string> scarce_descriptors_unavailable();
// Why this test cannot run code held to a process limit of nothing, or
// nullopt when it can: as root that code runs as the account 65534, since
// root's own processes are not held to RLIMIT_NPROC.
std::optional<std::string> no_processes_unavailable();
// Runs `body` in a child of the test that can start no process or thread
// (RLIMIT_NPROC 0, as the account 65534 when the test runs as root) and
// answers the child's exit status: 0 when `body` answered true, 1 when it
// answered false, 2 when the account could not be switched, 3 when the
// limit could not be set. Only the calling thread lives on in the child, so
// `body` must not wait for others.
int in_child_without_processes(const std::function<bool()>& body);
// What the exit statuses of in_child_without_processes mean, for a message.
inline constexpr std::string_view WITHOUT_PROCESSES_STATUSES =
    "2: no account switch, 3: no limit, 1: not told";

// A field of /proc/<pid>/status in KiB, such as "VmRSS" or "VmHWM" (the
// peak resident size), of this process when `pid` is 0; -1 when the process
// is gone or has no such field.
long status_kib(pid_t pid, std::string_view field);

// Sets the peak resident size (VmHWM) of process `pid` (this process when 0)
// back to its resident size now, so that a peak measured afterwards belongs
// to what ran since. False when /proc does not allow it.
bool reset_peak_memory(pid_t pid = 0);

}  // namespace qorin::test_support
