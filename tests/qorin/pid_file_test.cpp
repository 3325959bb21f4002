// The PID file and its lock: who can hold the lock, what a refused start
// says, stale files taken over, and the PID file's own content and removal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorin/qorin_internal.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace qorin::entry {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Whether a descriptor of its own could lock `path` now.
bool lockable(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A child process that takes the lock of `pid_path` as a starting service
// does and holds it until it is killed.
class Holder {
 public:
  explicit Holder(const std::string& pid_path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      PidLockResult held = lock_pid_file(pid_path);
      const char mark = held.error ? 'n' : 'y';
      (void)!::write(ready[1], &mark, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char mark = 0;
    locked_ = ::read(ready[0], &mark, 1) == 1 && mark == 'y';
    ::close(ready[0]);
  }
  ~Holder() { kill(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  pid_t pid() const { return pid_; }
  bool locked() const { return locked_; }
  // Ends it as SIGKILL ends a service: nothing removed, the lock released.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// A lock file that nothing holds is left by a service that was killed: the
// start takes it over, whatever it holds, and holds it while the descriptor
// is open. The PID file is not touched by the lock.
TEST(PidLock, AFreeLockFileIsTakenAndHeldOnlyByThisAccount) {
  struct Row {
    const char* name;
    std::function<void(const std::string& lock_path)> prepare;
  };
  const Row rows[] = {
      {"no lock file yet", [](const std::string&) {}},
      {"one left by a killed service", [](const std::string& p) { write_file(p, "", 0600); }},
      {"one with content", [](const std::string& p) { write_file(p, "12345\n", 0600); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp("qorin-pid-test");
    const std::string pid_path = tmp.sub("qorin.pid");
    const std::string lock_path = pid_path + ".lock";
    write_file(pid_path, "999999");
    row.prepare(lock_path);
    PidLockResult lock = lock_pid_file(pid_path);
    ASSERT_EQ(lock.error, std::nullopt);
    ASSERT_TRUE(lock.file.valid());
    EXPECT_EQ(mode_of(lock_path), 0600u);
    EXPECT_FALSE(lockable(lock_path));
    EXPECT_EQ(read_file(pid_path), "999999");
    lock.file.reset();
    EXPECT_TRUE(lockable(lock_path));
  }
}

// A lock that another process holds is left exactly as it is; the refusal
// names that process as the kernel reports it, or no process when the
// kernel names none (a bare flock, as between the daemon's forks).
TEST(PidLock, AHeldLockIsRefusedNamingItsHolderOnlyAsTheKernelDoes) {
  TempDir tmp("qorin-pid-test");
  const std::string pid_path = tmp.sub("qorin.pid");
  const std::string lock_path = pid_path + ".lock";
  {
    Holder holder(pid_path);
    ASSERT_TRUE(holder.locked());
    // What the PID file says plays no part: it names a process long gone.
    write_file(pid_path, "999999");
    PidLockResult second = lock_pid_file(pid_path);
    EXPECT_EQ(second.error, "cannot write PID file " + pid_path + ": its lock file " + lock_path +
                                " is held by process " + std::to_string(holder.pid()));
    EXPECT_FALSE(second.file.valid());
    EXPECT_EQ(read_file(pid_path), "999999");

    holder.kill();  // killed, so its lock file stays behind: stale
    PidLockResult after = lock_pid_file(pid_path);
    EXPECT_EQ(after.error, std::nullopt);
  }
  Fd bare(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(bare.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(lock_pid_file(pid_path).error,
            "cannot write PID file " + pid_path + ": its lock file " + lock_path +
                " is held by another process, which the kernel does not name");
}

// A lock file that another account could open could be held by it, so one
// that is not this account's own, private, regular file is refused, and so
// is a link at its path.
TEST(PidLock, ALockFileOthersCouldOpenIsRefused) {
  struct Row {
    const char* name;
    std::function<void(const std::string& lock_path)> prepare;
    std::string reason;  // after "its lock file <path> ", or the failure text
    bool needs_root = false;
  };
  const Row rows[] = {
      {"open to others", [](const std::string& p) { write_file(p, "", 0644); },
       "is open to other accounts (mode 0644)"},
      {"open to its group", [](const std::string& p) { write_file(p, "", 0660); },
       "is open to other accounts (mode 0660)"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"another account's file",
       [](const std::string& p) {
         write_file(p, "", 0600);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "belongs to uid 65534, not to this service's account (uid 0)", true},
  };
  std::string skipped;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) {
      skipped = "giving a file to another account needs root";
      continue;
    }
    TempDir tmp("qorin-pid-test");
    const std::string pid_path = tmp.sub("qorin.pid");
    const std::string lock_path = pid_path + ".lock";
    row.prepare(lock_path);
    const mode_t before = mode_of(lock_path);
    EXPECT_EQ(lock_pid_file(pid_path).error, "cannot write PID file " + pid_path +
                                                 ": its lock file " + lock_path + " " + row.reason);
    EXPECT_EQ(mode_of(lock_path), before);
    EXPECT_FALSE(std::filesystem::exists(pid_path));
  }

  // A link is not followed, so it cannot make the service create or lock
  // the file it points to.
  TempDir tmp("qorin-pid-test");
  const std::string pid_path = tmp.sub("qorin.pid");
  const std::string lock_path = pid_path + ".lock";
  ASSERT_EQ(::symlink(tmp.sub("elsewhere").c_str(), lock_path.c_str()), 0);
  EXPECT_EQ(lock_pid_file(pid_path).error, "cannot write PID file " + pid_path +
                                               ": [Errno 40] Too many levels of symbolic links: '" +
                                               lock_path + "'");
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("elsewhere")));
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(PidLock, NoPidFileNeedsNoLock) {
  // An empty path fails where the PID file is written; /dev/null stands for
  // no PID file, which any number of services may share.
  for (const std::string path : {"", "/dev/null"}) {
    SCOPED_TRACE(path);
    PidLockResult lock = lock_pid_file(path);
    EXPECT_EQ(lock.error, std::nullopt);
    EXPECT_FALSE(lock.file.valid());
  }
  EXPECT_FALSE(std::filesystem::exists("/dev/null.lock"));

  TempDir tmp("qorin-pid-test");
  const std::string missing = tmp.sub("missing-dir/qorin.pid");
  EXPECT_EQ(lock_pid_file(missing).error, "cannot write PID file " + missing +
                                              ": [Errno 2] No such file or directory: '" + missing +
                                              ".lock'");
}

// Starts racing for one path: exactly one gets the lock. They share this
// process, so the losers' refusal names no process.
TEST(PidLock, RacingStartsLetExactlyOneWin) {
  constexpr int STARTS = 8;
  for (int round = 0; round < 20; ++round) {
    TempDir tmp("qorin-pid-test");
    const std::string pid_path = tmp.sub("qorin.pid");
    std::vector<PidLockResult> results(STARTS);
    std::vector<std::thread> starts;
    for (int i = 0; i < STARTS; ++i) {
      starts.emplace_back([&, i] { results[i] = lock_pid_file(pid_path); });
    }
    for (auto& t : starts) t.join();
    int winners = 0;
    for (const PidLockResult& r : results) {
      if (!r.error) {
        ++winners;
        continue;
      }
      EXPECT_EQ(*r.error, "cannot write PID file " + pid_path + ": its lock file " + pid_path +
                              ".lock is held by another process, which the kernel does not name");
    }
    EXPECT_EQ(winners, 1);
  }
}

// The file holds exactly our digits, a longer old content truncated, and is
// never written through a link.
TEST(PidFile, HoldsExactlyTheProcessIdAndIsNotWrittenThroughALink) {
  TempDir tmp("qorin-pid-test");
  const std::string own = std::to_string(::getpid());
  for (const std::string old : {"12345678901234567890\n", ""}) {
    const std::string path = tmp.sub("qorin.pid");
    write_file(path, old);
    EXPECT_EQ(write_pid_file(path), std::nullopt);
    EXPECT_EQ(read_file(path), own);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(write_pid_file(tmp.sub("new.pid")), std::nullopt);
  EXPECT_EQ(read_file(tmp.sub("new.pid")), own);
  EXPECT_EQ(mode_of(tmp.sub("new.pid")), 0666u & ~mask);

  write_file(tmp.sub("precious"), "keep me");
  const std::string link = tmp.sub("link.pid");
  ASSERT_EQ(::symlink(tmp.sub("precious").c_str(), link.c_str()), 0);
  EXPECT_EQ(write_pid_file(link),
            "cannot write PID file " + link + ": [Errno 40] Too many levels of symbolic links");
  EXPECT_EQ(read_file(tmp.sub("precious")), "keep me");

  EXPECT_EQ(write_pid_file("/dev/null"), std::nullopt);
  EXPECT_EQ(write_pid_file(""),
            std::optional<std::string>("cannot write PID file : [Errno 2] No such file or "
                                       "directory"));
}

TEST(PidFile, RemovedOnlyWhileItHoldsOurPid) {
  TempDir tmp("qorin-pid-test");
  const std::string path = tmp.sub("qorin.pid");
  write_file(path, "1");
  _remove_pid(path);
  EXPECT_EQ(read_file(path), "1");

  // A link to our own PID file is not followed either.
  ASSERT_EQ(write_pid_file(path), std::nullopt);
  const std::string link = tmp.sub("link.pid");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  _remove_pid(link);
  EXPECT_EQ(::access(link.c_str(), F_OK), 0);

  _remove_pid(path);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  _remove_pid(path);  // already gone: silent
}

}  // namespace
}  // namespace qorin::entry
