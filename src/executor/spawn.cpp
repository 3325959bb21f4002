// Starting the shell of a process run and waiting for it.
#include "executor/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "common/text.h"
#include "executor/executor.h"

extern char** environ;

#ifndef CLONE_CLEAR_SIGHAND
#define CLONE_CLEAR_SIGHAND 0x100000000ULL
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_clone3
#define SYS_clone3 435
#endif

namespace qorin::executor::detail {

namespace {

constexpr const char* SHELL = "/bin/sh";
// The child runs on this stack only until it executes the shell; it makes
// a handful of system calls and nothing else, so a few pages are ample.
constexpr size_t CHILD_STACK_SIZE = 32 * 1024;
constexpr size_t READ_CHUNK = 64 * 1024;
// How often the exit of the shell is looked for where the kernel offers no
// process descriptor to wait on.
constexpr int EXIT_POLL_MS = 10;
// The kernel's signal set is 64 bits on every architecture Qorin runs on.
constexpr size_t KERNEL_SIGSET_SIZE = 8;

bool is_secret_entry(std::string_view entry) {
  for (std::string_view name : SERVICE_SECRET_VARIABLES) {
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
        entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

bool is_secret_name(std::string_view name) {
  return std::find(std::begin(SERVICE_SECRET_VARIABLES), std::end(SERVICE_SECRET_VARIABLES),
                   name) != std::end(SERVICE_SECRET_VARIABLES);
}

// Which step of the child failed, for the parent's message.
enum class ChildStep : int { None, SetGroups, SetGid, SetUid, Exec };

// Shared between the parent and the child, which runs in the parent's memory
// until it executes the shell; the parent reads `step` and `error` once the
// kernel has resumed it, which happens only after the exec or the child's
// exit.
struct ChildContext {
  char* const* argv;
  char* const* envp;
  int out_w;
  int err_w;
  bool switch_account;
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  size_t group_count;
  // The kernel has already put every handled signal back to its default
  // (clone3's CLONE_CLEAR_SIGHAND).
  bool handlers_cleared;
  // The soft limit of open descriptors to give the command, when set.
  bool set_descriptor_limit;
  uint64_t descriptor_limit;
  int step;
  int error;
};

// The kernel's struct rlimit64, as prlimit64 takes it.
struct KernelRlimit {
  uint64_t cur;
  uint64_t max;
};

// The kernel's struct sigaction. All zeros is SIG_DFL with no flags and an
// empty mask on every layout, which is all the child ever installs.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask[2];
};

// Raw system calls only: the child shares the parent's memory, and glibc's
// wrappers of setuid and friends would change the IDs of every thread of the
// service. The sanitizers stay out, as their shadow memory is the parent's.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_fail(ChildContext* c,
                                                                                  ChildStep step,
                                                                                  int error) {
  c->step = static_cast<int>(step);
  c->error = error;
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

__attribute__((no_sanitize("address", "undefined"))) int child_main(void* arg) {
  auto* c = static_cast<ChildContext*>(arg);

  // A handler of the service must never run here (it would run on the
  // service's memory), and SIGPIPE and SIGXFSZ must not stay ignored for the
  // command. Handled signals go back to their defaults; other ignored ones
  // stay ignored, as for any program started by the service. Where the
  // kernel has reset the handled ones, only the two ignored ones are left.
  KernelSigaction dfl{};
  if (c->handlers_cleared) {
    syscall(SYS_rt_sigaction, SIGPIPE, &dfl, nullptr, KERNEL_SIGSET_SIZE);
    syscall(SYS_rt_sigaction, SIGXFSZ, &dfl, nullptr, KERNEL_SIGSET_SIZE);
  } else {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      KernelSigaction old{};
      if (syscall(SYS_rt_sigaction, sig, nullptr, &old, KERNEL_SIGSET_SIZE) != 0) continue;
      const bool ignored = old.handler == reinterpret_cast<void*>(SIG_IGN);
      if (old.handler == nullptr) continue;  // SIG_DFL already
      if (ignored && sig != SIGPIPE && sig != SIGXFSZ) continue;
      syscall(SYS_rt_sigaction, sig, &dfl, nullptr, KERNEL_SIGSET_SIZE);
    }
  }

  // Its own process group, so that the time limit can kill everything the
  // command started.
  syscall(SYS_setpgid, 0, 0);

  // The write ends lie at 3 or above (the parent made sure), so neither dup
  // overwrites the other.
  if (syscall(SYS_dup3, c->out_w, 1, 0) < 0) child_fail(c, ChildStep::Exec, errno);
  if (syscall(SYS_dup3, c->err_w, 2, 0) < 0) child_fail(c, ChildStep::Exec, errno);
  // Every descriptor of the service is opened close-on-exec; this also
  // catches any that a library opened without the flag.
  syscall(SYS_close_range, 3U, ~0U, 0U);

  // The service raised its own soft limit; the command gets the one the
  // service was started with (never above the hard limit, which may have
  // been lowered since).
  if (c->set_descriptor_limit) {
    KernelRlimit limit{};
    if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0 &&
        limit.cur != c->descriptor_limit) {
      limit.cur = c->descriptor_limit < limit.max ? c->descriptor_limit : limit.max;
      syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &limit, nullptr);
    }
  }

  if (c->switch_account) {
    if (syscall(SYS_setgroups, c->group_count, c->groups) != 0) {
      child_fail(c, ChildStep::SetGroups, errno);
    }
    if (syscall(SYS_setgid, c->gid) != 0) child_fail(c, ChildStep::SetGid, errno);
    if (syscall(SYS_setuid, c->uid) != 0) child_fail(c, ChildStep::SetUid, errno);
  }

  unsigned long empty[2] = {0, 0};
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, empty, nullptr, KERNEL_SIGSET_SIZE);
  syscall(SYS_execve, SHELL, c->argv, c->envp);
  child_fail(c, ChildStep::Exec, errno);
}

// clone3's arguments up to `tls`: the structure's first version, all that a
// run's child needs.
struct CloneArgs {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t child_tid;
  uint64_t parent_tid;
  uint64_t exit_signal;
  uint64_t stack;
  uint64_t stack_size;
  uint64_t tls;
};

#if defined(__x86_64__)
constexpr bool CLONE3_BUILT = true;

// clone3 with the child starting in `fn(arg)` on the stack that `args`
// names; the child's pid, or a negative errno. glibc has no wrapper, and
// syscall() will not do: the child would return from it on a stack that
// holds none of the caller's frames.
__attribute__((noinline, no_sanitize("address", "undefined"))) long clone3_into(CloneArgs* args,
                                                                                int (*fn)(void*),
                                                                                void* arg) {
  // The system call keeps every register but rax, rcx and r11, and the child
  // starts with the parent's, so r12 and r13 carry `fn` and `arg` across.
  register int (*child_fn)(void*) asm("r12") = fn;
  register void* child_arg asm("r13") = arg;
  long ret = SYS_clone3;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "movq %%r13, %%rdi\n\t"
      "callq *%%r12\n\t"
      "movl %%eax, %%edi\n\t"
      "movl %[exit_group], %%eax\n\t"
      "syscall\n\t"
      "hlt\n"
      "1:"
      : "+a"(ret)
      : "D"(args), "S"(sizeof *args), "r"(child_fn),
        "r"(child_arg), [exit_group] "i"(SYS_exit_group)
      : "rcx", "r11", "memory", "cc");
  return ret;
}
#else
// Elsewhere every child is started the older way.
constexpr bool CLONE3_BUILT = false;

long clone3_into(CloneArgs*, int (*)(void*), void*) { return -ENOSYS; }
#endif

// Set once the kernel has refused clone3 or CLONE_CLEAR_SIGHAND (too old, or
// a seccomp filter), so that the refusal costs one system call per process.
std::atomic<bool> g_clone3_refused{!CLONE3_BUILT};

bool is_refusal(long error) {
  // EPERM is what older seccomp profiles answer for a system call they do
  // not know; clone3 itself returns it for none of the flags used here.
  return error == ENOSYS || error == EINVAL || error == E2BIG || error == EPERM;
}

// A failed system call of the run, its errno kept for `_shortage_of`.
[[noreturn]] void fail(int err) { throw SystemFailure(err, failure_text(err)); }

// A pipe whose both ends are close-on-exec and at 3 or above, so that the
// child's dup onto 1 and 2 never meets one of them.
void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno);
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.get() < 3) {
      Fd moved(::fcntl(end.get(), F_DUPFD_CLOEXEC, 3));
      if (!moved.valid()) fail(errno);
      end = std::move(moved);
    }
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
}

// Blocks every signal of the calling thread, glibc's internal ones included,
// for as long as it lives, so that no handler runs while the child borrows
// this thread's memory.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    unsigned long all[2] = {~0UL, ~0UL};
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, all, old_, KERNEL_SIGSET_SIZE);
  }
  ~AllSignalsBlocked() {
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, old_, nullptr, KERNEL_SIGSET_SIZE);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  unsigned long old_[2] = {0, 0};
};

void reap(pid_t pid, int* status) {
  // Waits for this one child only, never for children of other runs.
  retry_eintr([&] { return ::waitpid(pid, status, 0); });
  if (OrphanReaper* reaper = OrphanReaper::instance()) reaper->reaped(pid);
}

// The waitpid status that `info`, as waitid filled it for an exited child,
// stands for.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return 0;
  }
}

std::string child_failure_text(const ChildContext& ctx, const std::optional<Account>& account) {
  const auto step = static_cast<ChildStep>(ctx.step);
  if (step == ChildStep::Exec) return failure_text(ctx.error, SHELL);
  const char* call = step == ChildStep::SetGroups ? "setgroups"
                     : step == ChildStep::SetGid  ? "setgid"
                                                  : "setuid";
  return "Cannot switch to user " + quoted(account ? account->name : std::string()) + ": " + call +
         " failed: " + failure_text(ctx.error);
}

int poll_timeout_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
}

// Takes what poll reported on a pipe: reads once when it holds data, and
// closes it at the end of its stream. A hang-up means every writer is gone,
// so a hang-up with nothing to read, or one whose read came back short of
// the buffer (a pipe's read takes all it holds, up to the size asked for),
// is the end without the read that would only have found it. False when the
// stream brought more than `max_bytes`: `into` then holds the first
// `max_bytes`.
bool take(Fd& fd, short revents, std::string& into, size_t max_bytes) {
  const bool hung_up = (revents & POLLHUP) != 0;
  if (hung_up && (revents & POLLIN) == 0) {
    fd.reset();
    return true;
  }
  char buf[READ_CHUNK];
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
  if (n > 0) {
    const size_t room = max_bytes - into.size();
    if (static_cast<size_t>(n) > room) {
      into.append(buf, room);
      return false;
    }
    into.append(buf, static_cast<size_t>(n));
    if (hung_up && static_cast<size_t>(n) < sizeof buf) fd.reset();
  } else if (n == 0 || errno != EAGAIN) {
    fd.reset();
  }
  return true;
}

// Set once pidfd_open has been refused, so that later waits sleep in steps
// at once.
std::atomic<bool> g_pidfd_refused{false};

// The soft limit of open descriptors that runs start with, once set; written
// before the service starts its threads, read at every spawn.
std::atomic<bool> g_run_descriptor_limit_set{false};
std::atomic<uint64_t> g_run_descriptor_limit{0};

}  // namespace

ShellCommand ShellCommand::make(std::string command, const std::optional<Environment>& env,
                                std::optional<Account> account) {
  // The kernel takes C strings: a NUL would silently cut the command or a
  // variable short, so a text holding one is refused instead.
  auto refuse_nul = [](std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
      throw std::runtime_error("embedded null byte");
    }
  };
  refuse_nul(command);
  if (env) {
    for (const auto& [name, value] : *env) {
      refuse_nul(name);
      refuse_nul(value);
    }
  }
  ShellCommand c;
  c.command_ = std::move(command);
  c.account_ = std::move(account);
  if (env) {
    c.env_storage_.reserve(env->size());
    for (const auto& [name, value] : *env) {
      if (is_secret_name(name)) continue;
      std::string entry;
      entry.reserve(name.size() + 1 + value.size());
      entry.append(name).append(1, '=').append(value);
      c.env_storage_.push_back(std::move(entry));
    }
  } else {
    for (char** e = environ; e && *e; ++e) {
      if (!is_secret_entry(*e)) c.env_storage_.emplace_back(*e);
    }
  }
  c.envp_.reserve(c.env_storage_.size() + 1);
  for (const std::string& entry : c.env_storage_) c.envp_.push_back(entry.c_str());
  c.envp_.push_back(nullptr);
  c.argv_ = {SHELL, "-c", c.command_.c_str(), nullptr};
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      pidfd_(std::move(o.pidfd_)),
      exited_(o.exited_),
      reaped_(std::exchange(o.reaped_, true)) {}

Child::~Child() {
  if (reaped_) return;
  out_.reset();
  err_.reset();
  // A shell not waited for may still be running, and its group with it.
  if (!exited_) kill_group();
  int status = 0;
  reap(pid_, &status);
}

void Child::kill_group() {
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

bool Child::peek_exit(int* status) {
  siginfo_t info{};
  const int r = retry_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
  if (r == 0 && info.si_pid == 0) return false;
  // Exited, or nothing left to wait for (ECHILD): either way the wait ends.
  if (r == 0) *status = wait_status_of(info);
  exited_ = true;
  return true;
}

bool Child::exit_by(const std::chrono::steady_clock::time_point* deadline, int* status) {
  // Most shells have exited by the time their pipes close.
  if (peek_exit(status)) return true;
  if (deadline == nullptr) {
    siginfo_t info{};
    const int r = retry_eintr(
        [&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); });
    if (r == 0) *status = wait_status_of(info);
    exited_ = true;
    return true;
  }
  for (;;) {
    const int timeout = poll_timeout_ms(*deadline);
    if (timeout == 0) return false;
    if (!pidfd_.valid() && !g_pidfd_refused.load(std::memory_order_relaxed)) {
      // The shell is not reaped yet, so its pid is still its own.
      pidfd_ = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
      if (!pidfd_.valid() && (errno == ENOSYS || errno == EPERM)) {
        g_pidfd_refused.store(true, std::memory_order_relaxed);
      }
    }
    if (pidfd_.valid()) {
      pollfd fd{pidfd_.get(), POLLIN, 0};
      if (::poll(&fd, 1, timeout) < 0 && errno != EINTR) {
        fail(errno);
      }
    } else {
      // No process descriptor to wait on: look again in a while.
      ::poll(nullptr, 0, std::min(timeout, EXIT_POLL_MS));
    }
    if (peek_exit(status)) return true;
  }
}

Captured Child::wait(std::chrono::milliseconds limit, size_t max_bytes) {
  using Clock = std::chrono::steady_clock;
  Captured c;
  const bool unlimited = limit.count() <= 0;
  Clock::time_point deadline = Clock::now() + limit;

  // Reads both pipes until both have closed, then waits for the shell's
  // exit, unless the deadline passes or a stream goes over `max_bytes`
  // first: false then. The shell's exit is looked at only once its pipes
  // have closed, which they almost always do as it exits; it is never
  // reaped here, so the kill at the limit cannot reach a stranger.
  auto watch = [&](bool has_deadline) {
    while (out_.valid() || err_.valid()) {
      const int timeout = has_deadline ? poll_timeout_ms(deadline) : -1;
      if (has_deadline && timeout == 0) return false;
      pollfd fds[2];
      nfds_t n = 0;
      const int out_i = out_.valid() ? static_cast<int>(n++) : -1;
      if (out_i >= 0) fds[out_i] = {out_.get(), POLLIN, 0};
      const int err_i = err_.valid() ? static_cast<int>(n++) : -1;
      if (err_i >= 0) fds[err_i] = {err_.get(), POLLIN, 0};
      const int ready = ::poll(fds, n, timeout);
      if (ready < 0 && errno != EINTR) fail(errno);
      if (ready <= 0) continue;
      if (out_i >= 0 && fds[out_i].revents != 0 &&
          !take(out_, fds[out_i].revents, c.out, max_bytes)) {
        c.over_limit = Stream::out;
        return false;
      }
      if (err_i >= 0 && fds[err_i].revents != 0 &&
          !take(err_, fds[err_i].revents, c.err, max_bytes)) {
        c.over_limit = Stream::err;
        return false;
      }
    }
    return exit_by(has_deadline ? &deadline : nullptr, &c.status);
  };

  if (!watch(!unlimited)) {
    kill_group();
    if (c.over_limit == Stream::none) {
      c.timed_out = true;
      deadline = Clock::now() + DRAIN_BOUND;
      // Output past the limit while draining ends the drain the same way.
      if (!watch(true) && c.over_limit != Stream::none) c.timed_out = false;
    }
    // Whatever still holds a pipe open lies outside the killed group.
    out_.reset();
    err_.reset();
  }
  if (!exited_) exit_by(nullptr, &c.status);
  pidfd_.reset();
  return c;
}

Child spawn_shell(const ShellCommand& cmd, SpawnCall call) {
  Fd out_r, out_w, err_r, err_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);

  const std::optional<Account>& account = cmd.account();
  ChildContext ctx{};
  ctx.argv = cmd.argv();
  ctx.envp = cmd.envp();
  ctx.out_w = out_w.get();
  ctx.err_w = err_w.get();
  if (account) {
    ctx.switch_account = true;
    ctx.uid = account->uid;
    ctx.gid = account->gid;
    ctx.groups = account->groups.data();
    ctx.group_count = account->groups.size();
  }
  ctx.set_descriptor_limit = g_run_descriptor_limit_set.load(std::memory_order_acquire);
  ctx.descriptor_limit = g_run_descriptor_limit.load(std::memory_order_relaxed);

  // The child's stack lies in this thread's own frame: with CLONE_VFORK the
  // thread sleeps until its child has executed the shell or exited, so
  // nothing else touches it meanwhile. A mapping of its own, even one kept
  // per thread, costs a service that starts a thread per connection a map
  // and an unmap per connection, and each unmap a TLB shootdown on every
  // core.
  alignas(16) char child_stack[CHILD_STACK_SIZE];
  pid_t pid = -1;
  int clone_errno = 0;
  // The kernel writes the new pid here as it creates the child, before the
  // child runs (CLONE_PARENT_SETTID): a reaper looking for orphans knows the
  // shell for a run's even if it fails and exits before clone returns.
  pid_t new_pid = 0;
  OrphanReaper* const reaper = OrphanReaper::instance();
  if (reaper) reaper->spawn_begins(&new_pid);
  {
    struct SpawnEnds {
      OrphanReaper* reaper;
      const pid_t* slot;
      const pid_t& pid;
      ~SpawnEnds() {
        if (reaper) reaper->spawn_ends(slot, pid);
      }
    } spawn_ends{reaper, &new_pid, pid};
    bool started_old_way =
        call == SpawnCall::plain_clone || g_clone3_refused.load(std::memory_order_relaxed);
    if (!started_old_way) {
      // The kernel resets the child's handled signals as it creates it, so
      // no handler of the service can ever run there and nothing needs
      // blocking around the call. CLONE_VFORK: this thread sleeps until the
      // child has executed the shell or exited, so the child may use this
      // thread's memory meanwhile.
      ctx.handlers_cleared = true;
      CloneArgs args{};
      args.flags = CLONE_VM | CLONE_VFORK | CLONE_CLEAR_SIGHAND | CLONE_PARENT_SETTID;
      args.parent_tid = reinterpret_cast<uintptr_t>(&new_pid);
      args.exit_signal = SIGCHLD;
      args.stack = reinterpret_cast<uintptr_t>(child_stack);
      args.stack_size = sizeof child_stack;
      const long r = clone3_into(&args, child_main, &ctx);
      if (r >= 0) {
        pid = static_cast<pid_t>(r);
      } else if (is_refusal(-r)) {
        g_clone3_refused.store(true, std::memory_order_relaxed);
        started_old_way = true;
      } else {
        clone_errno = static_cast<int>(-r);
      }
    }
    if (started_old_way) {
      // The child resets its handlers itself, so every signal stays blocked
      // until it has: a handler of the service would run on this thread's
      // memory.
      ctx.handlers_cleared = false;
      AllSignalsBlocked blocked;
      pid = ::clone(child_main, child_stack + sizeof child_stack,
                    CLONE_VM | CLONE_VFORK | CLONE_PARENT_SETTID | SIGCHLD, &ctx, &new_pid);
      if (pid < 0) clone_errno = errno;
    }
  }
  // Here, and only here, EAGAIN is the process table or the process limit.
  if (pid < 0) throw StartFailure(clone_errno, failure_text(clone_errno, SHELL));
  out_w.reset();
  err_w.reset();

  if (ctx.step != static_cast<int>(ChildStep::None)) {
    int status = 0;
    reap(pid, &status);
    // Still the start of the run's process: an account switch or execve past
    // the account's process limit (EAGAIN) is a shortage, not a fault of
    // the run.
    throw StartFailure(ctx.error, child_failure_text(ctx, account));
  }
  return Child(pid, std::move(out_r), std::move(err_r));
}

}  // namespace qorin::executor::detail

namespace qorin::executor {

void set_run_descriptor_limit(rlim_t soft) {
  detail::g_run_descriptor_limit.store(soft, std::memory_order_relaxed);
  detail::g_run_descriptor_limit_set.store(true, std::memory_order_release);
}

}  // namespace qorin::executor
