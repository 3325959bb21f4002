// Starting a run's shell: what the child starts with, on both ways of
// creating it, and the fallback when the kernel refuses clone3; and where
// the reaper of orphans finds the service's children.
#include "executor/spawn.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/temp_dir.h"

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
  Child child = spawn_shell(
      ShellCommand::make("exec cat /proc/self/status", std::nullopt, std::nullopt), call);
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
    {SIGUSR1, note_signal, false}, {SIGHUP, note_signal, false}, {SIGPIPE, SIG_IGN, false},
    {SIGXFSZ, SIG_IGN, false},     {SIGUSR2, SIG_IGN, true},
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
  struct sigaction previous_[std::size(DISPOSITIONS)]{};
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

// A shell that closes both of its streams and goes on running: its exit
// is waited for on its own.
constexpr const char* CLOSES_STREAMS = "exec >&- 2>&-; sleep 0.3; exit 3";

Captured run(const char* command, std::chrono::milliseconds limit,
             size_t max_bytes = MAX_STREAM_BYTES) {
  Child child = spawn_shell(ShellCommand::make(command, std::nullopt, std::nullopt));
  return child.wait(limit, max_bytes);
}

TEST(ChildWait, TheExitAfterTheStreamsHaveClosedKeepsTheLimit) {
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    const char* command;
    milliseconds limit;
    bool timed_out;
    int status;
    milliseconds at_least;
  };
  const Row rows[] = {
      {"exits within the limit", CLOSES_STREAMS, milliseconds(5000), false, 3 << 8,
       milliseconds(300)},
      {"no limit", "exec >&- 2>&-; sleep 0.2; exit 4", milliseconds(0), false, 4 << 8,
       milliseconds(200)},
      {"outlives the limit", "exec >&- 2>&-; sleep 30", milliseconds(500), true, SIGKILL,
       milliseconds(500)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = std::chrono::steady_clock::now();
    const Captured c = run(row.command, row.limit);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c.timed_out, row.timed_out);
    EXPECT_EQ(c.status, row.status);
    EXPECT_GE(took, row.at_least);
    EXPECT_LT(took, row.at_least + milliseconds(1500));
  }
}

TEST(ChildWait, EachStreamKeepsExactlyItsLimit) {
  struct Row {
    const char* command;
    Stream over_limit;
    size_t out;
    size_t err;
  };
  const Row rows[] = {
      {"head -c 4096 /dev/zero; head -c 4096 /dev/zero >&2", Stream::none, 4096, 4096},
      {"head -c 4097 /dev/zero", Stream::out, 4096, 0},
      {"head -c 4097 /dev/zero >&2", Stream::err, 0, 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    const Captured c = run(row.command, std::chrono::seconds(10), 4096);
    EXPECT_EQ(c.over_limit, row.over_limit);
    EXPECT_EQ(c.out.size(), row.out);
    EXPECT_EQ(c.err.size(), row.err);
    EXPECT_FALSE(c.timed_out);
  }
}

TEST(ShellStart, StartsWithTheRunDescriptorLimitNeverAboveTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 64) GTEST_SKIP() << "the soft limit of open files is " << own.rlim_cur;
  struct Row {
    const char* name;
    rlim_t set;
    std::string shown;
  };
  std::vector<Row> rows = {{"below the service's", 64, "64\n"}};
  if (own.rlim_max != RLIM_INFINITY) {
    rows.push_back({"above the hard limit", own.rlim_max + 1, std::to_string(own.rlim_max) + "\n"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_run_descriptor_limit(row.set);
    const Captured c = run("ulimit -Sn", std::chrono::seconds(10));
    EXPECT_EQ(c.out, row.shown) << c.err;
  }
  // Runs of the other tests get the limit of the test program again.
  set_run_descriptor_limit(own.rlim_cur);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, own.rlim_cur) << "the service's own limit changed";
}

// Makes clone3 and pidfd_open fail with ENOSYS for this process from now on,
// as a seccomp profile that predates them does; false when seccomp is not
// available.
bool refuse_clone3_and_pidfd_open() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST(SpawnFallback, AKernelWithoutClone3OrPidfdOpenStillRunsShells) {
  // In a child process, as the filter cannot be removed again.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Never back into the test runner from here.
    if (!refuse_clone3_and_pidfd_open()) ::_exit(77);
    try {
      {
        Dispositions set;
        // The second run finds the refusal remembered.
        for (int i = 0; i < 2; ++i) {
          if (!check_start(run_status(SpawnCall::best)).empty()) ::_exit(1);
        }
      }
      // The exit is looked for in steps instead.
      const Captured c = run(CLOSES_STREAMS, std::chrono::seconds(5));
      if (c.timed_out || c.status != 3 << 8) ::_exit(3);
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

// ---- Where the reaper finds the service's children -------------------------

std::string own_tid() { return std::to_string(static_cast<long>(::gettid())); }

void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(ChildrenSource, TheCallingThreadsOwnListTellsWhetherTheKernelKeepsLists) {
  test_support::TempDir proc("qorin-fake-proc");
  const std::string task = proc.path() + "/self/task/" + own_tid();
  EXPECT_EQ(_probe_children_source(proc.path()), ChildrenSource::none) << "no /proc";
  std::filesystem::create_directories(task);
  EXPECT_EQ(_probe_children_source(proc.path()), ChildrenSource::process_table)
      << "a kernel built without lists of children";
  write_text(task + "/children", "");
  EXPECT_EQ(_probe_children_source(proc.path()), ChildrenSource::children_lists);
}

TEST(ChildrenSource, AThreadThatEndedDuringTheScanIsPassedOver) {
  // A thread listed in task/ whose folder is gone by the time its list is
  // read, as when a connection thread ends during the scan: the lists of
  // the others still count, and the scan never turns to the process table
  // (whose one child here no thread lists).
  test_support::TempDir proc("qorin-fake-proc");
  const std::string self = std::to_string(::getpid());
  write_text(proc.path() + "/self/task/100/children", "5 6 ");
  std::filesystem::create_directory_symlink(proc.path() + "/gone", proc.path() + "/self/task/101");
  write_text(proc.path() + "/self/task/102/children", "7 ");
  write_text(proc.path() + "/77/stat", "77 (odd) S 1) S " + self + " 77 77 0 -1\n");
  write_text(proc.path() + "/78/stat", "78 (other) S 1 78 78 0 -1\n");

  std::vector<pid_t> listed = _children_of_service(ChildrenSource::children_lists, proc.path());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<pid_t>{5, 6, 7}));
  EXPECT_EQ(_children_of_service(ChildrenSource::process_table, proc.path()),
            std::vector<pid_t>{77});
  EXPECT_TRUE(_children_of_service(ChildrenSource::none, proc.path()).empty());
}

TEST(ChildrenSource, ThisKernelListsAChildWhileThreadsComeAndGo) {
  if (_probe_children_source() != ChildrenSource::children_lists) {
    GTEST_SKIP() << "this kernel keeps no lists of children";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 4; ++i) {
    churn.emplace_back([&stop] {
      while (!stop) std::thread([] {}).join();
    });
  }
  size_t missed = 0;
  for (int scan = 0; scan < 200; ++scan) {
    const std::vector<pid_t> children = _children_of_service(ChildrenSource::children_lists);
    missed += std::find(children.begin(), children.end(), child) == children.end();
  }
  stop = true;
  for (std::thread& t : churn) t.join();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(missed, 0u);
}

}  // namespace
}  // namespace qorin::executor::detail
