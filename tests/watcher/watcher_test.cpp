#include "watcher/watcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "support.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "watcher/watcher_internal.h"

namespace qorin::watcher {
namespace {

using namespace std::chrono_literals;
using log::Level;
using test_support::TempDir;
using test_support::write_file;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::set_mtime;
using ::testing::StartsWith;
using testing::threads_named;

std::string user(const std::string& name) {
  return "- username: " + name + "\n  api_keys: [key-" + name + "]\n  aliases: [greet]\n";
}

std::string alias(const std::string& name) {
  return name +
         ": {type: process, mode: inline, command: 'echo hi', output: {single_value: {source: "
         "'%stdOut', content-type: text/plain}}}\n";
}

// The watcher reloads once a change has been quiet for a moment, and a busy
// machine can keep a test's writer waiting that long between any two steps.
// Where a test counts reloads, it changes a file in one step, so that no
// reload can see it half done.

// One write at the start of the file, which must be no shorter than the text
// it replaces: no truncating open leaves it empty meanwhile.
void overwrite(const std::string& path, const std::string& text) {
  ASSERT_GE(text.size(), std::filesystem::file_size(path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The text, stamped with its time, written beside `path` under a name that is
// not YAML and renamed onto it.
void replace_stamped(const std::string& path, const std::string& text, int64_t sec, int64_t nsec) {
  const std::string next = path + ".next";
  write_file(next, text);
  ASSERT_TRUE(set_mtime(next, sec, nsec));
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
}

class WatcherTest : public ::testing::Test {
 protected:
  TempDir tmp_{"qorin-watcher-test"};
  const std::string auth_dir_ = tmp_.sub("auth.d");
  const std::string alias_dir_ = tmp_.sub("alias.d");
  config::Config config_;
  auth::Auth auth_;
  log::CaptureLog log_;
  // Last, so that it stops (and joins its threads) before the rest goes.
  std::unique_ptr<ConfigWatcher> watcher_ = std::make_unique<ConfigWatcher>();

  void SetUp() override {
    ASSERT_EQ(::mkdir(auth_dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(alias_dir_.c_str(), 0755), 0);
    write_file(auth_dir_ + "/users.yaml", user("alice"));
    write_file(alias_dir_ + "/aliases.yaml", alias("greet"));
  }

  // Settings as the entry point would have them, tables loaded as at start-up.
  void configure(const std::string& auth_reload, const std::string& alias_reload) {
    const config::CliOverrides overrides = {{"AuthDir", auth_dir_},
                                            {"AliasDir", alias_dir_},
                                            {"AuthReload", auth_reload},
                                            {"AliasReload", alias_reload}};
    config_.load(tmp_.sub("none.conf"), &overrides);
    ASSERT_THAT(auth_.load_auth_config(auth_dir_), IsEmpty());
    ASSERT_THAT(config_.reload_aliases(), IsEmpty());
    config_.record_startup_success();
    log_.clear();
  }

  void start(const std::string& auth_reload, const std::string& alias_reload) {
    configure(auth_reload, alias_reload);
    watcher_->start(config_, auth_);
  }

  std::vector<std::string> usernames() const {
    std::vector<std::string> out;
    // Hold the snapshot: a range-for keeps only the table reference alive,
    // not the shared pointer it came from, and a reload may drop it meanwhile.
    const auto users = auth_.users();
    for (const auth::AuthUser& u : *users) out.push_back(u.username().as_text());
    return out;
  }
  bool has_users(std::vector<std::string> names) const { return usernames() == names; }

  int count(const std::string& line) const {
    const auto all = log_.messages();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  bool is_current() const { return config_.get_health_status().is_current; }
};

TEST_F(WatcherTest, BothIntervalsZeroStartNothing) {
  start("0", "0");
  EXPECT_THAT(log_.messages(),
              ElementsAre("Config auto-reload disabled (AuthReload=0, AliasReload=0)"));
  EXPECT_EQ(threads_named("qorin-config-wa"), 0);
  EXPECT_EQ(threads_named("qorin-inotify"), 0);
  write_file(auth_dir_ + "/users.yaml", user("bob"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(has_users({"alice"}));
  watcher_->stop();
  watcher_->stop();
  EXPECT_THAT(log_.messages(),
              ElementsAre("Config auto-reload disabled (AuthReload=0, AliasReload=0)"));
}

TEST_F(WatcherTest, StartLogsAndRunsNamedThreadsWithTheProcessSignalsBlocked) {
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &before);
  start("30", "30");
  EXPECT_THAT(log_.messages(),
              ElementsAre("OS file watcher started (inotify)",
                          "Config watcher started (AuthReload=30s, AliasReload=30s)"));
  // The caller's own mask is as it was.
  sigset_t after;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
  for (int sig : {SIGHUP, SIGINT, SIGTERM})
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig));

  const uint64_t wanted = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  ASSERT_TRUE(eventually([] { return threads_named("qorin-config-wa") == 1; }));
  for (const testing::ThreadInfo& t : testing::threads()) {
    if (t.name != "qorin-config-wa" && t.name != "qorin-inotify") continue;
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.blocked & wanted, wanted);
  }
  EXPECT_EQ(threads_named("qorin-inotify"), 1);

  watcher_.reset();  // nothing is left running
  EXPECT_EQ(threads_named("qorin-config-wa"), 0);
  EXPECT_EQ(threads_named("qorin-inotify"), 0);
}

// At the exit the stopped poll thread is joined, not left finished but
// unjoined; a watcher that never polled has nothing to wait for.
TEST_F(WatcherTest, TheStoppedPollThreadIsJoinedBeforeTheExit) {
  EXPECT_TRUE(watcher_->join_poll_thread(std::chrono::steady_clock::now()));
  start("30", "30");
  ASSERT_TRUE(eventually([] { return threads_named("qorin-config-wa") == 1; }));
  watcher_->stop();
  // Far beyond what a waiting thread takes to end.
  EXPECT_TRUE(watcher_->join_poll_thread(std::chrono::steady_clock::now() + 60s));
  // Joined: the kernel may list an ended thread a moment longer.
  EXPECT_TRUE(eventually([] { return threads_named("qorin-config-wa") == 0; }));
  EXPECT_TRUE(watcher_->join_poll_thread(std::chrono::steady_clock::now()));
}

TEST_F(WatcherTest, AnEditReloadsAtOnceThroughFileEvents) {
  start("30", "30");
  log_.clear();
  overwrite(auth_dir_ + "/users.yaml", user("carol"));  // as long as alice's
  // The table is published before the outcome is logged: wait for both.
  ASSERT_TRUE(eventually(
      [&] {
        return has_users({"carol"}) && count("Auth configuration reloaded successfully") == 1;
      },
      3000ms));
  EXPECT_THAT(log_.messages(Level::Info),
              ElementsAre("Auth file event: " + auth_dir_ + "/users.yaml",
                          "Auth configuration reloaded successfully"));

  // A new file appears with its text, made under another name and linked in.
  log_.clear();
  write_file(alias_dir_ + "/more.tmp", alias("second"));
  ASSERT_EQ(::link((alias_dir_ + "/more.tmp").c_str(), (alias_dir_ + "/more.yml").c_str()), 0);
  ASSERT_TRUE(eventually(
      [&] {
        return config_.get_alias("second") != nullptr &&
               count("Alias configuration reloaded successfully") == 1;
      },
      3000ms));
  EXPECT_THAT(log_.messages(Level::Info),
              ElementsAre("Alias file event: " + alias_dir_ + "/more.yml",
                          "Alias configuration reloaded successfully"));
  EXPECT_TRUE(is_current());
}

TEST_F(WatcherTest, PollingPicksUpAChangeNoFileEventShows) {
  // The file in the directory is a link; its target, elsewhere, changes, so
  // no event arrives from the watched directory and only the periodic check
  // sees it. Any interval of 1 or less checks every second.
  const std::string target = tmp_.sub("elsewhere/users.yaml");
  for (const std::string interval : {"1", "-5"}) {
    SCOPED_TRACE(interval);
    watcher_ = std::make_unique<ConfigWatcher>();
    std::filesystem::remove(auth_dir_ + "/users.yaml");
    write_file(target, user("alice"));
    ASSERT_EQ(::symlink(target.c_str(), (auth_dir_ + "/users.yaml").c_str()), 0);
    start(interval, "0");
    EXPECT_THAT(log_.messages(),
                Contains("Config watcher started (AuthReload=" + interval + "s, AliasReload=0s)"));

    replace_stamped(target, user("bob"), 1'600'000'000, 0);  // a time surely unlike the baseline's
    ASSERT_TRUE(eventually(
        [&] {
          return has_users({"bob"}) && count("Auth configuration reloaded successfully") == 1;
        },
        2500ms));
    EXPECT_THAT(
        log_.messages(Level::Info),
        ElementsAre("OS file watcher started (inotify)", StartsWith("Config watcher started"),
                    "Auth directory change detected (periodic check), reloading",
                    "Auth configuration reloaded successfully"));
  }
}

// Saving by renaming (sed -i, editors) is seen by its file event at once,
// long before a periodic check would come: the event counts when the move's
// source or its destination is a YAML name.
TEST_F(WatcherTest, AFileRenamedIntoOrOutOfAYamlNameReloadsAtOnce) {
  const std::string aliases = alias_dir_ + "/aliases.yaml";
  const std::string extra = alias_dir_ + "/extra.yaml";
  const auto command_of = [&](const std::string& name) {
    const auto definition = config_.get_alias(name);
    const Value* command = definition ? definition->find("command") : nullptr;
    return command != nullptr && command->is_text() ? command->as_text() : std::string();
  };
  const auto rename = [](const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
  };
  struct Row {
    const char* name;
    std::function<void()> edit;
    std::function<bool()> done;
    std::string reported;  // the path of the "Alias file event: " line
  };
  const Row rows[] = {
      {"sed -i, which renames its temporary file over the original",
       [&] {
         ASSERT_EQ(std::system(("sed -i 's/echo hi/echo two/' '" + aliases + "'").c_str()), 0);
       },
       [&] { return command_of("greet") == "echo two"; }, aliases},
      {"a temporary file renamed onto a YAML name",
       [&] {
         write_file(alias_dir_ + "/.aliases.tmp", alias("greet") + alias("second"));
         rename(alias_dir_ + "/.aliases.tmp", aliases);
       },
       [&] { return config_.get_alias("second") != nullptr; }, aliases},
      {"a YAML file renamed to a name that is not one", [&] { rename(extra, extra + ".off"); },
       [&] { return config_.get_alias("third") == nullptr; }, extra},
  };
  std::string skipped;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string_view(row.name).starts_with("sed") && ::access("/bin/sed", X_OK) != 0) {
      skipped = "no /bin/sed on this machine for the sed -i case";
      continue;
    }
    watcher_ = std::make_unique<ConfigWatcher>();
    std::filesystem::remove(extra + ".off");
    write_file(aliases, alias("greet"));
    write_file(extra, alias("third"));
    start("0", "300");
    ASSERT_TRUE(config_.get_alias("third") != nullptr);
    row.edit();
    ASSERT_TRUE(eventually(
        [&] { return row.done() && count("Alias configuration reloaded successfully") == 1; },
        10s));
    EXPECT_THAT(
        log_.messages(Level::Info),
        ElementsAre("OS file watcher started (inotify)", StartsWith("Config watcher started"),
                    "Alias file event: " + row.reported,
                    "Alias configuration reloaded successfully"));
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Which events a handler takes up, and by which path it reports them.
TEST(YamlPathOf, TakesEventsOnYamlNamesByTheirSourceOrAMovesDestination) {
  using detail::EventKind;
  using detail::FileEvent;
  struct Row {
    const char* name;
    FileEvent event;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"written", {EventKind::Modified, false, "/d/a.yaml", ""}, "/d/a.yaml"},
      {"created", {EventKind::Created, false, "/d/a.yml", ""}, "/d/a.yml"},
      {"deleted", {EventKind::Deleted, false, "/d/a.yaml", ""}, "/d/a.yaml"},
      {"another name written", {EventKind::Modified, false, "/d/a.txt", ""}, std::nullopt},
      {"moved onto a YAML name", {EventKind::Moved, false, "/d/sedX1", "/d/a.yaml"}, "/d/a.yaml"},
      {"moved off a YAML name", {EventKind::Moved, false, "/d/a.yaml", "/d/a.bak"}, "/d/a.yaml"},
      {"moved between YAML names", {EventKind::Moved, false, "/d/a.yaml", "/d/b.yml"}, "/d/a.yaml"},
      {"moved between other names",
       {EventKind::Moved, false, "/d/a.tmp", "/d/a.bak"},
       std::nullopt},
      {"a directory moved onto a YAML name",
       {EventKind::Moved, true, "/d/sub", "/d/sub.yaml"},
       std::nullopt},
      {"a directory with a YAML name", {EventKind::Created, true, "/d/sub.yaml", ""}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detail::yaml_path_of(row.event), row.expected);
  }
}

TEST_F(WatcherTest, EventsOnDirectoriesAndOtherNamesCompareNothing) {
  start("30", "30");
  log_.clear();
  // Each of these changes what a comparison would find, had one been made:
  // a subdirectory with a YAML name counts as an entry.
  ASSERT_EQ(::mkdir((auth_dir_ + "/sub.yaml").c_str(), 0755), 0);
  write_file(auth_dir_ + "/notes.txt", "n");
  std::this_thread::sleep_for(1000ms);
  EXPECT_THAT(log_.messages(), IsEmpty());
}

TEST_F(WatcherTest, AnIntervalOfZeroLeavesThatDirectoryAlone) {
  start("0", "30");
  EXPECT_THAT(log_.messages(), Contains("Config watcher started (AuthReload=0s, AliasReload=30s)"));
  write_file(auth_dir_ + "/users.yaml", user("bob"));
  write_file(alias_dir_ + "/aliases.yaml", alias("second"));
  ASSERT_TRUE(eventually([&] { return config_.get_alias("second") != nullptr; }, 3000ms));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(has_users({"alice"}));
  for (const std::string& line : log_.messages()) EXPECT_THAT(line, Not(StartsWith("Auth")));
}

TEST_F(WatcherTest, LoaderErrorsAreLoggedOneLineEachAndRecorded) {
  start("30", "30");
  write_file(auth_dir_ + "/users.yaml", "- username: bob\n");
  ASSERT_TRUE(eventually([&] { return !is_current(); }, 3000ms));
  EXPECT_THAT(log_.messages(Level::Error),
              ElementsAre("Auth reload error: users.yaml: user 'bob' has no allowed aliases",
                          "Auth reload error: users.yaml: user 'bob' has no api_keys and no JWT "
                          "public key is configured"));
  EXPECT_EQ(count("Auth configuration reloaded successfully"), 0);
  EXPECT_TRUE(has_users({"alice"}));  // the previous table stays

  // The watcher carries on: the next change is loaded and recorded.
  write_file(auth_dir_ + "/users.yaml", user("carol"));
  ASSERT_TRUE(eventually([&] { return has_users({"carol"}); }, 3000ms));
  EXPECT_TRUE(eventually([&] { return is_current(); }, 1000ms));
}

TEST_F(WatcherTest, ReloadActionsLogAndRecordEachOutcome) {
  // Before start the actions have nothing to reload with.
  watcher_->_reload_auth();
  watcher_->_reload_aliases();
  EXPECT_THAT(log_.messages(), IsEmpty());

  start("0", "0");  // hands over the instances and nothing else
  struct Row {
    const char* what;
    std::string file;
    std::string bad;
    std::string good;
    void (ConfigWatcher::*reload)();
    std::vector<std::string> errors;
  };
  const Row rows[] = {
      {"Auth",
       auth_dir_ + "/users.yaml",
       "- username: bob\n",
       user("dave"),
       &ConfigWatcher::_reload_auth,
       {"Auth reload error: users.yaml: user 'bob' has no allowed aliases",
        "Auth reload error: users.yaml: user 'bob' has no api_keys and no JWT public key is "
        "configured"}},
      {"Alias",
       alias_dir_ + "/aliases.yaml",
       "x: 1\ny: 2\n",
       alias("other"),
       &ConfigWatcher::_reload_aliases,
       {"Alias reload error: aliases.yaml: alias 'x' must be a mapping",
        "Alias reload error: aliases.yaml: alias 'y' must be a mapping"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    log_.clear();
    write_file(row.file, row.bad);
    (watcher_.get()->*row.reload)();
    EXPECT_THAT(log_.messages(), ElementsAre(row.errors[0], row.errors[1]));
    EXPECT_THAT(log_.messages(Level::Error), ElementsAre(row.errors[0], row.errors[1]));
    EXPECT_FALSE(is_current());

    log_.clear();
    write_file(row.file, row.good);
    (watcher_.get()->*row.reload)();
    EXPECT_THAT(log_.messages(Level::Info),
                ElementsAre(std::string(row.what) + " configuration reloaded successfully"));
    EXPECT_THAT(log_.messages(Level::Error), IsEmpty());
    EXPECT_TRUE(is_current());
  }
  EXPECT_TRUE(has_users({"dave"}));
  EXPECT_NE(config_.get_alias("other"), nullptr);
}

// A pause in the burst of QUIET or more (a busy machine can keep the writer
// waiting that long), or a burst longer than MAX_HOLD, rightly ends a
// delivery and may give one more reload, so the writer times its writes and
// each such cut allows one; on a quiet machine there is none. A cut can fall
// between a write's truncation and its content, so that reload reads an
// empty file and says so; the next write's events bring the final state.
TEST_F(WatcherTest, ABurstOfEditsGivesFewReloadsAndNeverLosesTheFinalState) {
  using Clock = std::chrono::steady_clock;
  start("30", "30");
  std::vector<std::pair<Clock::time_point, Clock::time_point>> writes;  // before, after
  for (int i = 0; i < 100; ++i) {
    const auto before = Clock::now();
    write_file(auth_dir_ + "/users.yaml", user("u" + std::to_string(i)));
    writes.emplace_back(before, Clock::now());
  }
  long pauses = (writes.back().second - writes.front().first) / detail::Observer::MAX_HOLD;
  for (size_t i = 1; i < writes.size(); ++i) {
    if (writes[i].second - writes[i - 1].first >= detail::Observer::QUIET) ++pauses;
  }
  ASSERT_TRUE(eventually([&] { return has_users({"u99"}); }, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(has_users({"u99"}));
  const std::vector<std::string> errors = log_.messages(Level::Error);
  EXPECT_LE(count("Auth configuration reloaded successfully") + static_cast<long>(errors.size()),
            5 + pauses)
      << "pauses in the burst: " << pauses;
  EXPECT_THAT(errors, Each(std::string("Auth reload error: users.yaml: expected a YAML list at "
                                       "top level")));
  const std::vector<std::string> all = log_.messages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "Auth configuration reloaded successfully");
}

TEST_F(WatcherTest, AChangeIsReloadedOnceWhicheverDetectorSeesItFirst) {
  start("1", "0");
  // An old, fixed time: the change itself is the only thing to notice.
  replace_stamped(auth_dir_ + "/users.yaml", user("bob"), 1'600'000'000, 7);
  ASSERT_TRUE(eventually([&] { return has_users({"bob"}); }, 3000ms));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count("Auth configuration reloaded successfully"), 1);
}

TEST_F(WatcherTest, AWriteStampedWithAnAlreadyRecordedTimeIsNotLost) {
  // On a file system whose clock ticks coarsely, a write just after a
  // comparison can carry the very time that comparison recorded. Stamp both
  // versions with one time that is still current when the baseline is taken.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t sec = now.tv_sec + (now.tv_nsec >= 700'000'000 ? 1 : 0);
  const int64_t nsec = (now.tv_nsec + 300'000'000) % 1'000'000'000;
  ASSERT_TRUE(set_mtime(auth_dir_ + "/users.yaml", sec, nsec));
  start("1", "0");

  write_file(auth_dir_ + "/users.yaml", user("bob"));
  ASSERT_TRUE(set_mtime(auth_dir_ + "/users.yaml", sec, nsec));
  EXPECT_TRUE(eventually([&] { return has_users({"bob"}); }, 3000ms));
}

TEST_F(WatcherTest, ADirectoryMissingAtStartOrRemovedLaterIsWatchedAgain) {
  configure("0", "30");
  std::filesystem::remove_all(alias_dir_);
  watcher_->start(config_, auth_);

  ASSERT_EQ(::mkdir(alias_dir_.c_str(), 0755), 0);
  write_file(alias_dir_ + "/new.yaml", alias("fresh"));
  ASSERT_TRUE(eventually([&] { return config_.get_alias("fresh") != nullptr; }, 4000ms));
  EXPECT_THAT(log_.messages(Level::Info), Contains(StartsWith("Alias file event: " + alias_dir_)));

  std::filesystem::remove_all(alias_dir_);
  ASSERT_TRUE(eventually([&] { return !is_current(); }, 3000ms));
  EXPECT_THAT(log_.messages(Level::Error),
              Contains("Alias reload error: AliasDir does not exist: " + alias_dir_));
  EXPECT_NE(config_.get_alias("fresh"), nullptr);  // the previous table stays

  ASSERT_EQ(::mkdir(alias_dir_.c_str(), 0755), 0);
  write_file(alias_dir_ + "/again.yaml", alias("again"));
  ASSERT_TRUE(eventually([&] { return config_.get_alias("again") != nullptr; }, 4000ms));
  // The health record is written just after the table is published.
  EXPECT_TRUE(eventually([&] { return is_current(); }, 1000ms));
}

TEST_F(WatcherTest, StopIsHarmlessAnywhereAndReturnsPromptly) {
  watcher_->stop();  // before start
  start("30", "30");
  log_.clear();
  // A stop that waited for the 30 s poll instead of waking it would take
  // that long; 10 s is room enough for a busy machine and still tells. (The
  // file observer's own promptness is checked in its test.)
  const auto t0 = std::chrono::steady_clock::now();
  watcher_->stop();
  watcher_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_THAT(log_.messages(), IsEmpty());

  // No more file events are handled.
  write_file(auth_dir_ + "/users.yaml", user("bob"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(has_users({"alice"}));

  const auto t1 = std::chrono::steady_clock::now();
  watcher_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 10s);
}

TEST_F(WatcherTest, AStartAfterStopStillDeliversFileEvents) {
  start("30", "30");
  watcher_->stop();
  watcher_->start(config_, auth_);
  write_file(auth_dir_ + "/users.yaml", user("bob"));
  EXPECT_TRUE(eventually([&] { return has_users({"bob"}); }, 3000ms));
}

}  // namespace
}  // namespace qorin::watcher
