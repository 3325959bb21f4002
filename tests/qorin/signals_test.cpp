// The order in which the noted signals' work runs on the main thread: one
// signal's at a time, a SIGTERM's or SIGINT's before that of any SIGHUP
// still pending, whenever the SIGHUP came, and a SIGHUP's only while the
// serve loop runs. So a stream of reloads holds the exit up by at most the
// one under way. The loop cases run the real server on loopback, with the
// signals noted straight into a PendingSignals of the test's own and
// actions that stand for the reload and the shutdown's start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server_fixture.h"
#include "qorin/qorin_internal.h"
#include "support/waiting.h"

namespace qorin::entry {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The numbers take() gives until none is pending.
std::vector<int> taken(PendingSignals& pending) {
  std::vector<int> order;
  while (const int signum = pending.take()) order.push_back(signum);
  return order;
}

TEST(PendingSignals, TerminationGoesBeforeEveryPendingReload) {
  struct Row {
    const char* name;
    std::vector<int> noted;
    std::vector<int> taken;
  };
  std::vector<int> hundred_reloads_then_term(100, SIGHUP);
  hundred_reloads_then_term.push_back(SIGTERM);
  std::vector<int> term_then_hundred_reloads(1, SIGTERM);
  term_then_hundred_reloads.insert(term_then_hundred_reloads.end(), 100, SIGHUP);
  const Row rows[] = {
      {"reloads before and after a SIGTERM",
       {SIGHUP, SIGHUP, SIGTERM, SIGHUP},
       {SIGTERM, SIGHUP, SIGHUP, SIGHUP}},
      {"a SIGINT before a pending reload", {SIGHUP, SIGINT}, {SIGINT, SIGHUP}},
      {"a SIGTERM and a SIGINT, each acted on",
       {SIGINT, SIGHUP, SIGTERM},
       {SIGTERM, SIGINT, SIGHUP}},
      {"two SIGTERMs, each acted on", {SIGTERM, SIGTERM}, {SIGTERM, SIGTERM}},
      {"a hundred reloads, then a SIGTERM", hundred_reloads_then_term, term_then_hundred_reloads},
      {"a reload alone", {SIGHUP}, {SIGHUP}},
      {"a signal it does not handle", {SIGUSR1}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PendingSignals pending;
    for (const int signum : row.noted) pending.note(signum);
    EXPECT_THAT(taken(pending), ElementsAreArray(row.taken));
  }
}

// What the actions did, in order: "reload" or "term".
class Journal {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(what));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  size_t size() const { return entries().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class SignalWork : public api::testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake_, 0);
    api_.set_signal_work(wake_, [this] { return run_next_signal_work(pending_, actions_); });
  }
  void TearDown() override {
    ServerTest::TearDown();
    if (shutdown_.joinable()) shutdown_.join();
    ::close(wake_);
  }

  // Notes `signum` as the handler does, and wakes the loop.
  void signal(int signum) {
    pending_.note(signum);
    const uint64_t one = 1;
    ASSERT_EQ(::write(wake_, &one, sizeof one), 8);
  }

  int wake_ = -1;
  PendingSignals pending_;
  SignalActions actions_;
  Journal journal_;
  std::thread shutdown_;
};

// SIGHUPs noted during a reload, before and after a SIGTERM: the SIGTERM is
// acted on once the reload under way has ended, and the SIGHUPs after it,
// for as long as the loop runs (a held request keeps the shutdown waiting,
// and the loop with it). A SIGHUP noted while the shutdown waits still
// reloads; once the loop has stopped, none does.
TEST_F(SignalWork, TermGoesBeforeTheReloadsStillPending) {
  api::testing::HeldRuns held(engine_);
  actions_.reload = [this] {
    journal_.add("reload");
    // The first reload runs while these arrive.
    if (journal_.size() == 1) {
      for (const int signum : {SIGHUP, SIGHUP, SIGTERM, SIGHUP}) signal(signum);
    }
  };
  actions_.terminate = [this](int) {
    journal_.add("term");
    shutdown_ = std::thread([this] { api_.graceful_shutdown(30); });
  };
  serve();
  auto slow =
      std::async(std::launch::async, [&] { return exchange(api::testing::alias_request("echo")); });
  held.wait_for(1);

  signal(SIGHUP);
  ASSERT_TRUE(test_support::eventually([&] { return journal_.size() == 5; }, 60s));
  EXPECT_THAT(journal_.entries(), ElementsAre("reload", "term", "reload", "reload", "reload"));
  ASSERT_TRUE(test_support::eventually([&] { return api_.core().shutdown_flag.is_set(); }, 60s));
  signal(SIGHUP);  // while the shutdown waits for the request
  ASSERT_TRUE(test_support::eventually([&] { return journal_.size() == 6; }, 60s));

  held.release();
  slow.get();
  serving_.join();
  signal(SIGHUP);  // the loop has stopped
  EXPECT_THAT(journal_.entries(),
              ElementsAre("reload", "term", "reload", "reload", "reload", "reload"));
}

// Where the shutdown is carried out on the loop's own thread (no thread
// could start for it), the loop is stopped when the SIGTERM's work returns:
// the SIGHUPs still pending then have no effect, whenever they came.
TEST_F(SignalWork, ReloadsPendingWhenTheLoopStopsHaveNoEffect) {
  actions_.reload = [this] {
    journal_.add("reload");
    if (journal_.size() == 1) {
      for (const int signum : {SIGHUP, SIGTERM, SIGHUP}) signal(signum);
    }
  };
  actions_.terminate = [this](int) {
    journal_.add("term");
    api_.graceful_shutdown(30);
  };
  serve();
  signal(SIGHUP);
  serving_.join();
  EXPECT_THAT(journal_.entries(), ElementsAre("reload", "term"));
}

}  // namespace
}  // namespace qorin::entry
