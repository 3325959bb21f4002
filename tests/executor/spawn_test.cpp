// Starting a run's shell: what the child starts with, on both ways of
// creating it, and the fallback when the kernel refuses clone3.
#include "executor/spawn.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace qorin::executor::detail {
namespace {

// A field of /proc/<pid>/status, as text ("" when missing).
std::string status_field(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      const size_t start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

unsigned long long signal_set(const std::string& status, const std::string& name) {
  return std::strtoull(status_field(status, name).c_str(), nullptr, 16);
}

unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

void note_signal(int) {}

// The status of the shell's process as it sees itself once started.
Captured run_status(SpawnCall call) {
  Child child = spawn_shell(ShellCommand::make("exec cat /proc/self/status", std::nullopt,
                                               std::nullopt),
                            call);
  return child.wait(std::chrono::seconds(10));
}

// How the test process treats a signal while a shell starts, and whether the
// shell must find it ignored.
struct Disposition {
  int sig;
  void (*handler)(int);
  bool ignored_in_child;
};

// The service handles some signals and ignores SIGPIPE; SIGXFSZ may come
// ignored from whoever started it. Only ignored signals other than those
// two stay ignored for a command.
const Disposition DISPOSITIONS[] = {
    {SIGUSR1, note_signal, false},
    {SIGHUP, note_signal, false},
    {SIGPIPE, SIG_IGN, false},
    {SIGXFSZ, SIG_IGN, false},
    {SIGUSR2, SIG_IGN, true},
};

// Sets the table's dispositions, and blocks two of the signals on this
// thread, for as long as it lives.
class Dispositions {
 public:
  Dispositions() {
    for (size_t i = 0; i < std::size(DISPOSITIONS); ++i) {
      struct sigaction action {};
      action.sa_handler = DISPOSITIONS[i].handler;
      sigemptyset(&action.sa_mask);
      ::sigaction(DISPOSITIONS[i].sig, &action, &previous_[i]);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &mask_);
  }
  ~Dispositions() {
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    for (size_t i = 0; i < std::size(DISPOSITIONS); ++i) {
      ::sigaction(DISPOSITIONS[i].sig, &previous_[i], nullptr);
    }
  }
  Dispositions(const Dispositions&) = delete;
  Dispositions& operator=(const Dispositions&) = delete;

 private:
  struct sigaction previous_[std::size(DISPOSITIONS)] {};
  sigset_t mask_{};
};

// Empty when the shell's status shows what every run's shell must start
// with; else what is wrong.
std::string check_start(const Captured& c) {
  std::string wrong;
  if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
    return "the shell failed: status " + std::to_string(c.status) + ", " + c.err;
  }
  const unsigned long long ignored = signal_set(c.out, "SigIgn");
  for (const Disposition& d : DISPOSITIONS) {
    if (((ignored & bit(d.sig)) != 0) != d.ignored_in_child) {
      wrong += "SIG" + std::string(sigabbrev_np(d.sig)) +
               (d.ignored_in_child ? " is not ignored; " : " is still ignored; ");
    }
  }
  if (signal_set(c.out, "SigBlk") != 0) wrong += "signals are blocked; ";
  // Its own process group.
  if (status_field(c.out, "NSpgid") != status_field(c.out, "NSpid")) {
    wrong += "process group " + status_field(c.out, "NSpgid") + " is not its own; ";
  }
  return wrong;
}

class SpawnedShell : public ::testing::TestWithParam<SpawnCall> {};

TEST_P(SpawnedShell, StartsWithDefaultSignalsUnblockedInItsOwnGroup) {
  Captured c;
  {
    Dispositions set;
    c = run_status(GetParam());
  }
  EXPECT_EQ(check_start(c), "") << c.out;
}

INSTANTIATE_TEST_SUITE_P(BothWays, SpawnedShell,
                         ::testing::Values(SpawnCall::best, SpawnCall::plain_clone),
                         [](const auto& info) {
                           return info.param == SpawnCall::best ? "Clone3" : "PlainClone";
                         });

// Makes clone3 fail with ENOSYS for this process from now on, as a seccomp
// profile that predates it does; false when seccomp is not available.
bool refuse_clone3() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST(SpawnFallback, AKernelWithoutClone3StillRunsShells) {
  // In a child process, as the filter cannot be removed again.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Never back into the test runner from here.
    if (!refuse_clone3()) ::_exit(77);
    try {
      Dispositions set;
      // The second run finds the refusal remembered.
      for (int i = 0; i < 2; ++i) {
        if (!check_start(run_status(SpawnCall::best)).empty()) ::_exit(1);
      }
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp here to refuse clone3 with";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qorin::executor::detail
