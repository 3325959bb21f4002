// Starting /bin/sh -c for a process run, and waiting for it under a time
// limit while capturing both of its streams.
//
//   ShellCommand cmd = ShellCommand::make(text, env, account);  // allocates
//   Child child = spawn_shell(cmd);                             // vfork-style
//   Captured c = child.wait(std::chrono::seconds(timeout));
//   ... collect the run's outputs; child.kill_group() when they are too large
//   // ~Child reaps the shell
//
// Everything the child needs (argv, envp, the account's IDs) is built before
// it exists: the child shares the parent's memory until it executes the
// shell and does only async-signal-safe system calls in between, so a
// multi-threaded service never meets a lock left held by another thread.
//
// Thread contract: a Child is owned by one thread. Any number of threads may
// spawn and wait at once; nothing here takes a lock or starts a thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/fd.h"
#include "executor/executor_internal.h"

namespace qorin::executor::detail {

// How long reading goes on, and the shell may take to be reaped, after the
// process group has been killed at the time limit. A process outside the
// group that still holds a pipe open does not keep the run any longer: our
// ends are closed when this runs out.
inline constexpr std::chrono::milliseconds DRAIN_BOUND{2000};

// The shell's argv and envp, and the account to switch to, ready for the
// child. Owns every string the pointers refer to.
class ShellCommand {
 public:
  // `env`: the environment to use, or nullopt for the service's own. Either
  // way the service's secrets (SERVICE_SECRET_VARIABLES) are left out.
  // Throws std::runtime_error ("embedded null byte") when the command or a
  // variable of `env` holds a NUL.
  static ShellCommand make(std::string command, const std::optional<Environment>& env,
                           std::optional<Account> account);

  char* const* argv() const { return const_cast<char* const*>(argv_.data()); }
  char* const* envp() const { return const_cast<char* const*>(envp_.data()); }
  const std::optional<Account>& account() const { return account_; }

 private:
  std::string command_;
  std::vector<std::string> env_storage_;
  std::vector<const char*> argv_;
  std::vector<const char*> envp_;
  std::optional<Account> account_;
};

// The most of each standard stream that a wait takes in: 16 MiB, as for a
// container's log streams.
inline constexpr size_t MAX_STREAM_BYTES = MAX_CONTAINER_LOG_BYTES;

enum class Stream { none, out, err };

// What a wait saw.
struct Captured {
  std::string out;  // everything read from standard output, as bytes
  std::string err;  // everything read from standard error, as bytes
  bool timed_out = false;
  // The stream that brought more than the wait's byte limit; `out` and `err`
  // then hold what came before (the full limit of that stream).
  Stream over_limit = Stream::none;
  int status = 0;  // the shell's exit, as a waitpid status
};

// A started shell in its own process group, with the read ends of its two
// pipes. The shell is reaped only when the Child is destroyed: until then it
// stays a zombie once it has exited, and a zombie keeps its process ID, and
// with it the process group ID, from being given to anyone else. So
// kill_group() reaches the run's own processes and no stranger's for as long
// as the Child lives, also after the shell has ended. Destroying a Child
// whose shell was not waited for kills its group first, so an exception
// never leaves a process behind.
class Child {
 public:
  Child(pid_t pid, Fd out, Fd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Reads both pipes at once until both have closed and the shell has
  // exited, for at most `limit` (zero or negative: no limit). At the limit the
  // whole process group gets SIGKILL, and reading goes on for DRAIN_BOUND at
  // most. A stream bringing more than `max_bytes` gets the group SIGKILL at
  // once and ends the reading (Captured::over_limit); nothing more is read.
  // Returns once the shell has exited, leaving it unreaped; call once.
  Captured wait(std::chrono::milliseconds limit, size_t max_bytes = MAX_STREAM_BYTES);

  // SIGKILL to the run's whole process group: what the command left running
  // in it stops. Nothing once the shell has been reaped.
  void kill_group();

 private:
  // Looks whether the shell has exited, without reaping it; true (with its
  // status) when it has, or when there is nothing left to wait for.
  bool peek_exit(int* status);
  // Waits for the shell's exit without reaping it, until `deadline`
  // (nullptr: for as long as it takes); false when the deadline came first.
  bool exit_by(const std::chrono::steady_clock::time_point* deadline, int* status);

  pid_t pid_;
  Fd out_;
  Fd err_;
  // Readable once the shell has exited; opened only when a wait for the exit
  // has a deadline, and invalid where the kernel offers none.
  Fd pidfd_;
  bool exited_ = false;  // the shell has exited (or cannot be waited for)
  bool reaped_ = false;
};

// When the service is PID 1, reaps orphaned processes that were handed to
// it, on a thread of its own, and never a run's shell (reaper.cpp). Runs
// tell it which children are theirs.
// Thread contract: internally locked; the lock is held only briefly, and
// only when the service is PID 1.
class OrphanReaper {
 public:
  // The reaper, started on first use when the process is PID 1; nullptr
  // otherwise (nothing changes then).
  static OrphanReaper* instance();

  // Around the creation of a run's shell. `slot` is where the kernel writes
  // the new shell's pid as it creates it (CLONE_PARENT_SETTID), before the
  // shell can run, let alone exit: from spawn_begins() to spawn_ends() the
  // pid in `slot` counts as a run's, and from spawn_ends() `pid` (when
  // positive) does, until reaped() says its run took it. `slot` must stay
  // valid until spawn_ends().
  void spawn_begins(const pid_t* slot);
  void spawn_ends(const pid_t* slot, pid_t pid);
  void reaped(pid_t pid);

 private:
  OrphanReaper() = default;
  void run();
  // Whether `pid` is a run's shell. Caller holds mu_.
  bool is_run(pid_t pid) const;
  // Reaps `pid` when it is a child that has exited and no run's. Caller
  // holds mu_, so no run can claim the pid meanwhile.
  void reap_if_orphan(pid_t pid) const;

  std::mutex mu_;
  std::condition_variable changed_;     // generation_ moved on
  uint64_t generation_ = 0;             // guarded by mu_; moves on at each change below
  std::vector<const pid_t*> spawning_;  // guarded by mu_; slots of shells being created
  std::unordered_set<pid_t> runs_;      // guarded by mu_; shells not yet reaped by their run
};

// How spawn_shell creates the child: `best` uses clone3, whose
// CLONE_CLEAR_SIGHAND resets the child's handled signals as it is made, and
// falls back to clone (the child then resets them one by one) where the
// kernel refuses it, remembering the refusal. `plain_clone` always takes the
// fallback, so that tests cover it on any kernel.
enum class SpawnCall { best, plain_clone };

// Starts /bin/sh -c `cmd` in a new process group, standard output and
// standard error on pipes, standard input and working directory the
// service's, no other descriptor inherited, signals unblocked and SIGPIPE
// and SIGXFSZ at their defaults, the soft limit of open descriptors the one
// set by set_run_descriptor_limit (when it was called); with an account, its
// groups, group ID and user ID are set in that order first. Throws when the
// shell cannot be started (nothing is left running then): SystemFailure for
// the pipes, StartFailure for the creation of the process and for its steps
// before the shell runs (the account switch, the execve).
Child spawn_shell(const ShellCommand& cmd, SpawnCall call = SpawnCall::best);

}  // namespace qorin::executor::detail
