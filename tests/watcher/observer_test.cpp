/*
 * Tests the watcher's Observer against a real temporary directory. A handler is registered per
 * directory with schedule, the background thread runs between start and stop, and Recorder keeps
 * each delivered FileEvent and counts rescans. Because delivery is asynchronous, checks poll with
 * eventually and then wait a fixed 300ms so a burst can settle before comparing. The cases cover
 * the event kind for each single file operation, coalescing of repeated writes, moves between two
 * watched directories, directories that appear, vanish or are replaced, path errors from schedule,
 * stop behaviour, and the thread's name and signal mask.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "watcher/watcher_internal.h"

namespace qorin::watcher::detail {

// Printed form for failure messages.
void PrintTo(const FileEvent& e, std::ostream* os) {
  // Indexed by the enum's integer value, so this order must match the order of EventKind's
  // enumerators.
  static const char* const kinds[] = {"Modified", "Created", "Deleted", "Moved"};
  *os << kinds[static_cast<int>(e.kind)] << (e.is_directory ? " dir " : " ") << e.src_path;
  if (!e.dest_path.empty()) *os << " -> " << e.dest_path;
}

namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::eventually;
using ::testing::IsEmpty;

// Keeps what the observer delivers.
class Recorder final : public EventHandler {
 public:
  // Called on the observer's thread while the test thread reads events(), hence the lock.
  void on_any_event(const FileEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  // rescans_ is atomic, so it is counted without taking mu_.
  void on_rescan() override { ++rescans_; }

  // Returns a copy, so callers can inspect it without holding the lock while the observer keeps
  // appending.
  std::vector<FileEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  int rescans() const { return rescans_; }

 private:
  mutable std::mutex mu_;
  std::vector<FileEvent> events_;
  std::atomic<int> rescans_{0};
};

// dir_ is the watched directory, and outside_ is a sibling used as the far end of moves across the
// watch boundary. Both are made in SetUp.
class ObserverTest : public ::testing::Test {
 protected:
  TempDir tmp_{"qorin-watcher-test"};
  std::string dir_ = tmp_.sub("watched");
  std::string outside_ = tmp_.sub("outside");

  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  // Starts an observer of dir_ whose events go to the returned recorder.
  Recorder& watch(Observer& obs, const std::string& dir) {
    // The reference is taken before ownership passes to obs through schedule.
    auto rec = std::make_unique<Recorder>();
    Recorder& ref = *rec;
    obs.schedule(dir, std::move(rec));
    return ref;
  }

  // Waits for a first delivery, then for the rest of the burst.
  static std::vector<FileEvent> settled(const Recorder& rec) {
    // The 300ms wait after the first event lets the rest of the same action arrive, so an extra
    // unexpected event still fails the comparison.
    eventually([&] { return !rec.events().empty(); }, 3000ms);
    std::this_thread::sleep_for(300ms);
    return rec.events();
  }
};

// Builds an expected event; dest stays empty except for moves.
FileEvent ev(EventKind kind, std::string src, std::string dest = {}, bool is_dir = false) {
  return FileEvent{kind, is_dir, std::move(src), std::move(dest)};
}

TEST_F(ObserverTest, DeliversContentEventsOnFilesAndDirectories) {
  // These files exist before the observer starts, so their creation is never reported, and the
  // rows below can modify, delete or rename them.
  write_file(at("old.yaml"), "a: 1\n");
  write_file(at("gone.yaml"), "a: 1\n");
  write_file(at("out.yaml"), "a: 1\n");
  write_file(at("tmp"), "a: 1\n");
  write_file(outside_ + "/in.yaml", "a: 1\n");

  struct Row {
    const char* name;
    std::function<void()> act;
    std::vector<FileEvent> expected;
  };
  // Rows run in order against one observer and depend on earlier rows: the read row opens
  // users.yaml made by the rename row, and the last row writes into sub.yaml made by the mkdir
  // row.
  const std::vector<Row> rows = {
      {"content written (truncate and write once)",
       [&] { write_file(at("old.yaml"), "b: 2\n"); },
       {ev(EventKind::Modified, at("old.yaml"))}},
      {"attributes changed",
       [&] { ::chmod(at("old.yaml").c_str(), 0600); },
       {ev(EventKind::Modified, at("old.yaml"))}},
      {"created empty",
       [&] { ::close(::open(at("new.yml").c_str(), O_CREAT | O_WRONLY, 0644)); },
       {ev(EventKind::Created, at("new.yml"))}},
      {"deleted",
       [&] { ::unlink(at("gone.yaml").c_str()); },
       {ev(EventKind::Deleted, at("gone.yaml"))}},
      {"renamed inside: one move, from the old name",
       [&] { std::rename(at("tmp").c_str(), at("users.yaml").c_str()); },
       {ev(EventKind::Moved, at("tmp"), at("users.yaml"))}},
      {"moved out: a deletion",
       [&] { std::rename(at("out.yaml").c_str(), (outside_ + "/out.yaml").c_str()); },
       {ev(EventKind::Deleted, at("out.yaml"))}},
      {"moved in: a creation",
       [&] { std::rename((outside_ + "/in.yaml").c_str(), at("in.yaml").c_str()); },
       {ev(EventKind::Created, at("in.yaml"))}},
      {"a subdirectory made",
       [&] { ::mkdir(at("sub.yaml").c_str(), 0755); },
       {ev(EventKind::Created, at("sub.yaml"), {}, true)}},
      {"a file read: nothing",
       [&] {
         char c;
         const int fd = ::open(at("users.yaml").c_str(), O_RDONLY);
         [[maybe_unused]] ssize_t n = ::read(fd, &c, 1);
         ::close(fd);
       },
       {}},
      {"outside the directory: nothing", [&] { write_file(outside_ + "/x.yaml", "a"); }, {}},
      {"below a subdirectory: nothing", [&] { write_file(at("sub.yaml/deep.yaml"), "a"); }, {}},
  };

  Observer obs;
  Recorder& rec = watch(obs, dir_);
  obs.start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared before each action, so only that action's events are compared.
    rec.clear();
    row.act();
    // With nothing expected there is no first event to wait for, so a fixed wait is followed by a
    // check that nothing arrived.
    if (row.expected.empty()) {
      std::this_thread::sleep_for(300ms);
      EXPECT_THAT(rec.events(), IsEmpty());
    } else {
      EXPECT_THAT(settled(rec), ElementsAreArray(row.expected));
    }
  }
}

// A burst is delivered once when no pause in it reaches QUIET and it lasts
// less than MAX_HOLD. On a busy machine the writer itself can be kept
// waiting that long mid-burst, and each such pause rightly ends a delivery,
// so the writer times its writes and each pause it saw allows one more
// Modified. On a quiet machine there is none: one Created, one Modified.
TEST_F(ObserverTest, ABurstOfWritesIsDeliveredOnceAfterItSettles) {
  using Clock = std::chrono::steady_clock;
  Observer obs;
  Recorder& rec = watch(obs, dir_);
  obs.start();
  const std::string users = at("users.yaml");
  std::vector<std::pair<Clock::time_point, Clock::time_point>> writes;  // before, after
  for (int i = 0; i < 200; ++i) {
    const auto before = Clock::now();
    write_file(users, "n: " + std::to_string(i) + "\n");
    writes.emplace_back(before, Clock::now());
  }
  // Each full MAX_HOLD in the burst's total span may end one delivery; for example, a span of 2.5
  // times MAX_HOLD starts pauses at 2.
  long pauses = (writes.back().second - writes.front().first) / Observer::MAX_HOLD;
  for (size_t i = 1; i < writes.size(); ++i) {
    // Measuring from the previous write's start to this write's end takes the widest possible gap,
    // so the bound errs toward allowing more Modified events.
    if (writes[i].second - writes[i - 1].first >= Observer::QUIET) ++pauses;
  }
  // Events arrive in order: once the marker written after the burst is
  // delivered, so is the whole burst.
  const std::string marker = at("marker.yaml");
  write_file(marker, "m: 1\n");
  ASSERT_TRUE(eventually([&] {
    for (const FileEvent& e : rec.events()) {
      if (e.src_path == marker) return true;
    }
    return false;
  }));
  std::vector<FileEvent> burst;
  for (const FileEvent& e : rec.events()) {
    if (e.src_path == users) burst.push_back(e);
  }
  ASSERT_FALSE(burst.empty());
  // users.yaml did not exist, so its first event must be Created.
  EXPECT_EQ(burst.front(), ev(EventKind::Created, users));
  const long modified = std::count(burst.begin(), burst.end(), ev(EventKind::Modified, users));
  EXPECT_EQ(static_cast<size_t>(modified), burst.size() - 1) << "only Modified after Created";
  EXPECT_GE(modified, 1);
  // One Modified for the burst itself, plus at most one per pause the writer measured.
  EXPECT_LE(modified, 1 + pauses) << "pauses in the burst: " << pauses;
}

// A rename from one watched directory into another must reach both handlers as the same single
// Moved event with full old and new paths, not as a deletion in one and a creation in the other.
TEST_F(ObserverTest, AMoveBetweenTwoWatchedDirectoriesReachesBothHandlers) {
  write_file(at("x.yaml"), "a: 1\n");
  Observer obs;
  Recorder& a = watch(obs, dir_);
  Recorder& b = watch(obs, outside_);
  obs.start();
  std::rename(at("x.yaml").c_str(), (outside_ + "/x.yaml").c_str());
  const FileEvent moved = ev(EventKind::Moved, at("x.yaml"), outside_ + "/x.yaml");
  EXPECT_THAT(settled(a), ElementsAre(moved));
  EXPECT_THAT(settled(b), ElementsAre(moved));
}

TEST_F(ObserverTest, ADirectoryMissingAtFirstIsWatchedOnceItExists) {
  // later is never made before schedule, so watching a path that does not exist yet must be
  // accepted.
  const std::string later = tmp_.sub("later");
  Observer obs;
  Recorder& rec = watch(obs, later);
  obs.start();
  std::this_thread::sleep_for(200ms);
  // While the directory is missing, no rescan is reported.
  EXPECT_EQ(rec.rescans(), 0);

  ASSERT_EQ(::mkdir(later.c_str(), 0755), 0);
  // Files written before the watch exists are only found by a rescan.
  ASSERT_TRUE(eventually([&] { return rec.rescans() == 1; }, 3000ms));
  write_file(later + "/a.yaml", "a: 1\n");
  // write_file on a new name gives a Created, then a Modified for the content.
  EXPECT_THAT(settled(rec), ElementsAre(ev(EventKind::Created, later + "/a.yaml"),
                                        ev(EventKind::Modified, later + "/a.yaml")));
}

TEST_F(ObserverTest, ADirectoryRemovedOrReplacedIsWatchedAgainAtItsPath) {
  Observer obs;
  Recorder& rec = watch(obs, dir_);
  obs.start();

  // Removed, then made again.
  ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  // A rescan is reported when the directory comes back at its path; the count reaches 2 after the
  // replacement below.
  ASSERT_TRUE(eventually([&] { return rec.rescans() == 1; }, 3000ms));
  write_file(at("a.yaml"), "a: 1\n");
  EXPECT_THAT(settled(rec), ElementsAre(ev(EventKind::Created, at("a.yaml")),
                                        ev(EventKind::Modified, at("a.yaml"))));

  // Renamed away and replaced: the old directory's events no longer count.
  rec.clear();
  const std::string aside = tmp_.sub("aside");
  ASSERT_EQ(std::rename(dir_.c_str(), aside.c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] { return rec.rescans() == 2; }, 3000ms));
  // aside is the old directory under a new name; writing into it must produce nothing, so only
  // b.yaml is expected.
  write_file(aside + "/old.yaml", "a: 1\n");
  write_file(at("b.yaml"), "b: 1\n");
  EXPECT_THAT(settled(rec), ElementsAre(ev(EventKind::Created, at("b.yaml")),
                                        ev(EventKind::Modified, at("b.yaml"))));
}

TEST_F(ObserverTest, APathThatIsAFileIsNoErrorAndAnUnreachableOneIs) {
  write_file(tmp_.sub("plain"), "x");
  Observer obs;
  // A plain file and a path whose parent is missing are both accepted by schedule without
  // throwing.
  EXPECT_NO_THROW(watch(obs, tmp_.sub("plain")));
  EXPECT_NO_THROW(watch(obs, tmp_.sub("missing/deeper")));
  // A name longer than the system allows is a failure of its own kind.
  EXPECT_THROW(watch(obs, tmp_.sub(std::string(300, 'n'))), std::runtime_error);
}

TEST_F(ObserverTest, StopIsPromptIdempotentAndWaitsForAHandlerAtWork) {
  class Slow final : public EventHandler {
   public:
    void on_any_event(const FileEvent&) override {
      started = true;
      std::this_thread::sleep_for(500ms);
      finished = true;
    }
    // Atomic because the handler sets these on the observer's thread while the test thread reads
    // them.
    std::atomic<bool> started{false}, finished{false};
  };
  {
    // Unless stop() wakes it, the idle thread sleeps until its first
    // recheck, RECHECK after the start: stopping before then is prompt,
    // however long a busy machine takes to run the thread at all.
    Observer idle;
    watch(idle, dir_);
    const auto t0 = std::chrono::steady_clock::now();
    idle.start();
    idle.stop();
    // A second stop must return at once without error.
    idle.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Observer::RECHECK);
  }
  Observer obs;
  auto slow = std::make_unique<Slow>();
  Slow& s = *slow;
  obs.schedule(dir_, std::move(slow));
  obs.start();
  write_file(at("a.yaml"), "a: 1\n");
  // Waits until the handler is inside its 500ms sleep. finished being true right after stop shows
  // that stop waited for the handler to return.
  ASSERT_TRUE(eventually([&] { return s.started.load(); }, 3000ms));
  obs.stop();
  EXPECT_TRUE(s.finished);
}

TEST(ObserverThreads, RunUnderTheirNameWithTheProcessSignalsBlocked) {
  TempDir tmp("qorin-watcher-test");
  Observer obs;
  obs.start();
  const auto named = [] {
    std::vector<testing::ThreadInfo> out;
    for (const testing::ThreadInfo& t : testing::threads()) {
      // Keeps only the watcher's own thread, identified by its name.
      if (t.name == "qorin-inotify") out.push_back(t);
    }
    return out;
  };
  // Exactly one such thread must exist after start.
  ASSERT_TRUE(eventually([&] { return named().size() == 1; }));
  // Signal n is bit n-1 of the mask; for example, SIGINT (2) is bit 1. The check requires all
  // three bits to be set.
  const uint64_t wanted = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  EXPECT_EQ(named()[0].blocked & wanted, wanted);
  obs.stop();
  // After stop, the named thread must be gone.
  EXPECT_TRUE(named().empty());
}

}  // namespace
}  // namespace qorin::watcher::detail
