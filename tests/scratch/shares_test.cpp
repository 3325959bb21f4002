// How run directories left in place share the retry thread's time between
// the clients whose runs left them, and a client's part between its
// aliases: tried in a world of the test's own, where a try takes as long as
// the test says (a deep tree's the whole bound of a removal, an ordinary
// folder's a millisecond) and time moves only as the tries and the thread's
// waits move it. So hours of tries take a moment, and come out the same on
// a machine busy with other work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fair_shares.h"
#include "scratch/scratch.h"
#include "scratch/scratch_internal.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace qorin::scratch {
namespace {

using namespace std::chrono_literals;
using test_support::Clock;
using test_support::seconds;

// How the tries of one leftover go.
struct Kind {
  Clock::duration length;  // of each try, cut short at its deadline
  int to_go = 0;           // the try that removes it, from 1 (when not cut short); 0: none
  bool gains = true;       // whether the tries before that remove something
  Clock::duration removable_after{};  // no try removes it before this long after it was left
  // How far a try cut short at its deadline runs past it, as a walk of the
  // real world does between its looks at the clock on a busy machine. (A
  // try that its steps cut short has no deadline to run past.)
  Clock::duration overrun{};
  // The steps of the walk of a whole try (see remove_tree): a try bounded
  // in fewer does that share of its work, in that share of its length.
  size_t steps = 8;
};

// The steps of the walk of a deep tree's try: a million entries.
constexpr size_t DEEP = 1'000'000;

// A folder that goes at its first try once it can: a millisecond's try.
Kind quick(Clock::duration removable_after = 0s) { return {1ms, 1, false, removable_after}; }
// A deep tree: every try takes the whole bound, removes something, and the
// `tries`-th removes the rest (none ever does for 0).
Kind deep(int tries = 0) { return {REMOVAL_TIME, tries, true, 0s, 0s, DEEP}; }
// What no try removes.
Kind stuck() { return {1ms, 0, false, 0s}; }
// What a job refills: every try gains, none removes it.
Kind refilled(Clock::duration length) { return {length, 0, true, 0s, 0s, DEEP}; }
// A read-only folder of many files: every try walks it for the whole bound
// and removes nothing, and one cut short runs `overrun` past its deadline.
Kind slow(Clock::duration overrun) { return {REMOVAL_TIME, 0, false, 0s, overrun, DEEP}; }

// The retry thread's world for these tests: nothing is on disk, and the
// clock stands still until `run`.
class VirtualWorld : public detail::RetryWorld {
 public:
  static constexpr Clock::time_point START{std::chrono::hours(1000)};

  struct Try {
    std::string path;
    Clock::time_point start;
    Clock::time_point end;
    detail::TryOutcome outcome;
  };

  Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  detail::TryOutcome try_once(const std::string& path, Clock::time_point deadline,
                              size_t steps) override {
    std::vector<Arrival> arrived;
    detail::TryOutcome outcome{0, false};
    {
      std::lock_guard lock(mu_);
      Leftover& leftover = leftovers_.at(path);
      const Kind& kind = leftover.kind;
      const Clock::time_point start = now_;
      const Clock::duration left = std::max(deadline - start, Clock::duration::zero());
      const bool all_steps = steps >= kind.steps;
      const Clock::duration work = all_steps ? kind.length
                                             : kind.length * static_cast<Clock::rep>(steps) /
                                                   static_cast<Clock::rep>(kind.steps);
      const bool cut_at_deadline = left < work;
      const bool whole = all_steps && !cut_at_deadline;
      Clock::duration length = std::min(work, left);
      if (cut_at_deadline && length > Clock::duration::zero()) length += kind.overrun;
      now_ += length;
      if (length > Clock::duration::zero()) {
        const bool removable = start >= leftover.kept + leftover.kind.removable_after;
        ++leftover.tries;
        if (leftover.kind.to_go > 0 && leftover.tries >= leftover.kind.to_go && whole &&
            removable) {
          outcome = {1, true};
        } else {
          outcome = {leftover.kind.gains ? size_t{1} : size_t{0}, false};
        }
      }
      tries_.push_back({path, start, now_, outcome});
      arrived = arrivals_until(now_);
    }
    keep(arrived);
    return outcome;
  }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  Clock::time_point until) override {
    if (!running_) {
      // The test is still leaving what it starts with; a stop wakes it.
      wake.wait_for(lock, 10ms);
      return;
    }
    std::vector<Arrival> arrived;
    {
      std::lock_guard own(mu_);
      if (!arrivals_.empty()) until = std::min(until, arrivals_.begin()->first);
      now_ = std::max(now_, until);
      arrived = arrivals_until(now_);
    }
    if (arrived.empty()) return;
    lock.unlock();
    keep(arrived);
    lock.lock();
  }

  // Leaves a folder of `client` and `alias` whose tries go as `kind` says:
  // now, or `after` from START once the clock has come there. Returns its
  // path.
  std::string leave(const std::string& client, const std::string& alias, const std::string& name,
                    Kind kind, std::optional<Clock::duration> after = std::nullopt) {
    const std::string path = "/virtual/" + client + "/" + alias + "/" + name;
    Arrival arrival{path, client, alias, kind};
    if (after) {
      std::lock_guard lock(mu_);
      arrivals_.emplace(START + *after, std::move(arrival));
      return path;
    }
    keep({std::move(arrival)});
    return path;
  }

  // Lets the clock move.
  void run() { running_ = true; }

  // Waits until every leftover went or was given up, and none is still to
  // come: once time moves, that takes the thread a moment however many
  // hours it stands for (five minutes of the machine's at most, against a
  // hang).
  bool finished() {
    return test_support::eventually(
        [this] {
          if (!detail::waiting_leftovers().empty()) return false;
          // The thread has ended for want of work while some are still to
          // come: their time is now.
          std::vector<Arrival> arrived;
          {
            std::lock_guard lock(mu_);
            if (arrivals_.empty()) return true;
            now_ = std::max(now_, arrivals_.begin()->first);
            arrived = arrivals_until(now_);
          }
          keep(arrived);
          return false;
        },
        5min);
  }

  std::vector<Try> tries() const {
    std::lock_guard lock(mu_);
    return tries_;
  }
  // When `path` was left.
  Clock::time_point kept(const std::string& path) const {
    std::lock_guard lock(mu_);
    return leftovers_.at(path).kept;
  }

 private:
  struct Arrival {
    std::string path;
    std::string client;
    std::string alias;
    Kind kind;
  };
  struct Leftover {
    Kind kind;
    Clock::time_point kept;
    int tries = 0;
  };

  // Takes the arrivals due by `t` out of the queue; caller holds mu_.
  std::vector<Arrival> arrivals_until(Clock::time_point t) {
    std::vector<Arrival> arrived;
    while (!arrivals_.empty() && arrivals_.begin()->first <= t) {
      arrived.push_back(std::move(arrivals_.begin()->second));
      arrivals_.erase(arrivals_.begin());
    }
    return arrived;
  }

  // Keeps `arrived` as the removal after their runs left them: with none of
  // the module's locks held.
  void keep(const std::vector<Arrival>& arrived) {
    for (const Arrival& a : arrived) {
      {
        std::lock_guard lock(mu_);
        leftovers_[a.path] = {a.kind, now_};
      }
      detail::keep_for_later(a.path, "run " + a.path.substr(a.path.rfind('/') + 1), a.client,
                             a.alias);
    }
  }

  mutable std::mutex mu_;
  Clock::time_point now_ = START;                       // guarded by mu_
  std::map<std::string, Leftover> leftovers_;           // guarded by mu_
  std::multimap<Clock::time_point, Arrival> arrivals_;  // guarded by mu_
  std::vector<Try> tries_;                              // guarded by mu_
  std::atomic<bool> running_{false};
};

// The retry thread's tries, as its observer reports them.
class Records {
 public:
  Records() : state_(std::make_shared<State>()) {
    detail::set_try_observer([state = state_](const detail::TryRecord& record) {
      std::lock_guard lock(state->mu);
      state->records.push_back(record);
    });
  }
  std::vector<detail::TryRecord> get() const {
    std::lock_guard lock(state_->mu);
    return state_->records;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<detail::TryRecord> records;
  };
  std::shared_ptr<State> state_;
};

// The paths that the WARNINGs `lines` name, each with why.
std::map<std::string, std::string> named_in(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> named;
  for (const std::string& line : lines) {
    const size_t start = line.find('\'') + 1;
    const size_t end = line.find("' could not");
    named[line.substr(start, end - start)] = line.substr(line.find("); ") + 3);
  }
  return named;
}

// The paths the WARNINGs name, once each of `expected` is among them. The
// retry thread names one it gives up after a try just after it stops
// waiting, so the line may come a moment after `finished`.
std::map<std::string, std::string> named_once(const log::CaptureLog& capture,
                                              const std::vector<std::string>& expected) {
  std::map<std::string, std::string> named;
  (void)test_support::eventually(
      [&] {
        named = named_in(capture.messages(log::Level::Warning));
        return std::all_of(expected.begin(), expected.end(),
                           [&](const std::string& path) { return named.count(path) > 0; });
      },
      60s);
  return named;
}

class Shares : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_leftovers();
    world_ = std::make_shared<VirtualWorld>();
    detail::set_retry_world(world_);
  }
  void TearDown() override { detail::reset_leftovers(); }

  std::shared_ptr<VirtualWorld> world_;
};

// Whose leftovers were left, and which of them must go soon: each, once due
// for the try that removes it, waiting for at most one try of each other
// client and alias (their longest), the one under way when it fell due
// included, beyond what its own had meanwhile and the millisecond its own
// may have stood ahead (see overlong_waits).
struct Leaving {
  std::vector<std::string> quick;
  // Two clients whose shares must stay level while both have one due, all
  // of theirs left at once: the try time each has had never differs by more
  // than one bound.
  std::optional<std::pair<std::string, std::string>> level;
};

// A leftover whose alias's tries are short waits for at most one try of
// each other client and each other alias of its client beyond what its own
// had, however long theirs are (2 s, or just under, which no fixed time of
// tries may count twice), however many (a millisecond each, which no fixed
// time of tries may count by the thousand), and however many of its own
// fall due with it; and a client holds one share, however many aliases it
// has.
TEST_F(Shares, AQuickLeftoverWaitsForAtMostOneTryOfEachOther) {
  struct Row {
    std::string name;
    std::function<Leaving(VirtualWorld&)> leave;
  };
  const auto six_beside = [](int deep_aliases) {
    return [deep_aliases](VirtualWorld& world) {
      for (int i = 0; i < deep_aliases; ++i) {
        world.leave("bob", "deep-" + std::to_string(i), "tree", deep());
      }
      Leaving leaving;
      for (int i = 0; i < 6; ++i) {
        leaving.quick.push_back(
            world.leave("alice", "tidy", "quick-" + std::to_string(i), quick(1s), 60s));
      }
      return leaving;
    };
  };
  const auto many_beside_a_gaining_tree = [](const char* tree_client) {
    return [tree_client](VirtualWorld& world) {
      world.leave(tree_client, "build", "tree", refilled(REMOVAL_TIME));
      Leaving leaving;
      for (int i = 0; i < 200; ++i) {
        leaving.quick.push_back(
            world.leave("alice", "tidy", "quick-" + std::to_string(i), quick(200ms), 45s));
      }
      return leaving;
    };
  };
  // Twenty quick ones of alice's alias 'tidy', one every 2 s from 45 s on
  // (so that some come early and some late in others' tries and rests),
  // beside what `others` leaves from the start for `client` (bob, or
  // alice's alias 'build').
  const auto twenty_beside = [](const char* client,
                                std::function<void(VirtualWorld&, const char*)> others) {
    return [client, others](VirtualWorld& world) {
      others(world, client);
      Leaving leaving;
      for (int i = 0; i < 20; ++i) {
        leaving.quick.push_back(world.leave("alice", "tidy", "quick-" + std::to_string(i), quick(),
                                            45s + std::chrono::seconds(2 * i)));
      }
      return leaving;
    };
  };
  std::vector<Row> rows = {
      {"six quick ones beside another client's deep tree", six_beside(1)},
      {"six quick ones beside another client's deep trees on three aliases", six_beside(3)},
      {"200 quick ones beside a gaining tree of another alias of the same client",
       many_beside_a_gaining_tree("alice")},
      {"200 quick ones beside another client's gaining tree", many_beside_a_gaining_tree("bob")},
      {"twenty quick ones beside another client's deep tree and folders no try removes",
       [](VirtualWorld& world) {
         world.leave("bob", "chain", "tree", deep());
         for (int i = 0; i < 100; ++i) {
           world.leave("bob", "stuck", "stuck-" + std::to_string(i), stuck());
         }
         Leaving leaving;
         for (int i = 0; i < 20; ++i) {
           leaving.quick.push_back(
               world.leave("alice", "tidy", "quick-" + std::to_string(i), quick(2s), 30s));
         }
         return leaving;
       }},
      {"a client of three aliases holds one share",
       [](VirtualWorld& world) {
         for (const char* alias : {"a", "b", "c"}) world.leave("alice", alias, "tree", deep());
         world.leave("bob", "build", "tree", deep());
         return Leaving{{}, std::pair<std::string, std::string>("alice", "bob")};
       }},
      {"a client whose every folder goes at its one try holds one share",
       [](VirtualWorld& world) {
         // One every 20 s, each going at its one try of 2 s: alice holds
         // none from one's try until the next comes, and must not come back
         // with its account wiped clean, ahead of bob again.
         for (int i = 0; i < 60; ++i) {
           world.leave("alice", "build", "tree-" + std::to_string(i), deep(1),
                       10s + std::chrono::seconds(20 * i));
         }
         world.leave("bob", "build", "tree", deep());
         return Leaving{{}, std::pair<std::string, std::string>("alice", "bob")};
       }},
  };
  for (const char* client : {"bob", "alice"}) {
    const std::string whose =
        client == std::string("bob") ? "another client's" : "another alias of the same client's";
    for (const std::chrono::milliseconds length : {1500ms, 1900ms, 1990ms}) {
      rows.push_back({"twenty quick ones beside " + whose + " tries of " +
                          std::to_string(length.count()) + " ms",
                      twenty_beside(client, [length](VirtualWorld& world, const char* owner) {
                        world.leave(owner, "build", "tree", refilled(length));
                      })});
    }
    rows.push_back({"twenty quick ones beside " + whose + " 2000 folders no try removes",
                    twenty_beside(client, [](VirtualWorld& world, const char* owner) {
                      for (int i = 0; i < 2000; ++i) {
                        world.leave(owner, "build", "stuck-" + std::to_string(i), stuck());
                      }
                    })});
    rows.push_back({"twenty quick ones beside " + whose + " 128 folders that every try gains on",
                    twenty_beside(client, [](VirtualWorld& world, const char* owner) {
                      // Each goes at its 100th try, some two minutes on.
                      for (int i = 0; i < 128; ++i) {
                        world.leave(owner, "build", "big-" + std::to_string(i), {1ms, 100});
                      }
                    })});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    log::CaptureLog capture;
    Records records;
    const Leaving leaving = row.leave(*world_);
    world_->run();
    ASSERT_TRUE(world_->finished());
    const std::vector<detail::TryRecord> tried = records.get();
    const std::map<std::string, std::string> given_up =
        named_in(capture.messages(log::Level::Warning));
    for (const std::string& path : leaving.quick) {
      EXPECT_EQ(given_up.count(path), 0u) << path << ": " << given_up.at(path);
      EXPECT_TRUE(std::any_of(tried.begin(), tried.end(), [&](const auto& r) {
        return r.path == path && r.gone;
      })) << path;
    }
    const std::set<std::string> quick(leaving.quick.begin(), leaving.quick.end());
    EXPECT_THAT(
        test_support::overlong_waits(
            tried, [&](const detail::TryRecord& r) { return r.gone && quick.count(r.path); }),
        ::testing::IsEmpty());
    if (leaving.level) {
      // From the start, when both have one due, until the first has none
      // left.
      const auto& [first, second] = *leaving.level;
      size_t until = tried.size();
      for (const std::string& client : {first, second}) {
        size_t last = 0;
        for (size_t i = 0; i < tried.size(); ++i) {
          if (tried[i].owner.client == client) last = i;
        }
        until = std::min(until, last + 1);
      }
      Clock::duration had_first{}, had_second{};
      for (size_t i = 0; i < until; ++i) {
        (tried[i].owner.client == first ? had_first : had_second) += tried[i].end - tried[i].start;
        const Clock::duration apart =
            had_first > had_second ? had_first - had_second : had_second - had_first;
        ASSERT_LE(apart, REMOVAL_TIME) << "after try " << i << ": " << seconds(had_first)
                                       << " s against " << seconds(had_second) << " s";
      }
    }
    EXPECT_THAT(test_support::unfair_shares(tried), ::testing::IsEmpty());
    TearDown();
  }
}

// At shutdown every client, and within it every alias, gets its part of the
// one bound of the last tries: another client's deep trees cannot use it up,
// nor can what a hundred other clients' tries run past their parts.
TEST_F(Shares, TheLastTriesShareTheBoundBetweenClientsAndAliases) {
  // Leaves `count` quick ones of bob's alias 'tidy' that must go.
  const auto quick_ones = [](VirtualWorld& world, int count) {
    std::vector<std::string> go;
    for (int i = 0; i < count; ++i) {
      go.push_back(world.leave("bob", "tidy", std::to_string(i), quick()));
    }
    return go;
  };
  // Leaves a slow one for each of 100 other clients, whose last tries
  // overrun their parts by `overrun` to `overrun` + 5 ms (a part is some
  // 20 ms), and five quick ones of `client`'s alias 'tidy' that must go.
  const auto beside_a_hundred_slow = [](const std::string& client, Clock::duration overrun) {
    return [client, overrun](VirtualWorld& world) {
      for (int i = 0; i < 100; ++i) {
        const std::string other = "other-" + std::string(i < 10 ? "00" : "0") + std::to_string(i);
        world.leave(other, "build", "tree", slow(overrun + std::chrono::milliseconds(i % 6)));
      }
      std::vector<std::string> go;
      for (int i = 0; i < 5; ++i) {
        go.push_back(world.leave(client, "tidy", std::to_string(i), quick()));
      }
      return go;
    };
  };
  struct Row {
    const char* name;
    std::function<std::vector<std::string>(VirtualWorld&)> leave;  // those that must go
    size_t named;                                                  // the trees, each named
    Clock::duration overrun{};  // the most one try runs past its part
  } rows[] = {
      {"five beside another client's deep trees on two aliases",
       [&](VirtualWorld& world) {
         world.leave("alice", "one", "tree", deep());
         world.leave("alice", "two", "tree", deep());
         return quick_ones(world, 5);
       },
       2},
      {"ten beside another client's deep trees on two aliases",
       [&](VirtualWorld& world) {
         world.leave("alice", "one", "tree", deep());
         world.leave("alice", "two", "tree", deep());
         return quick_ones(world, 10);
       },
       2},
      {"five beside a deep tree of another alias of the same client",
       [&](VirtualWorld& world) {
         world.leave("bob", "build", "tree", deep());
         return quick_ones(world, 5);
       },
       1},
      {"five beside a deep tree of the same alias, left first",
       [&](VirtualWorld& world) {
         world.leave("bob", "tidy", "tree", deep());
         return quick_ones(world, 5);
       },
       1},
      // Clients go in the order of their names: what each slow one runs
      // past its part must not add up against those after it.
      {"five of the client served last, beside 100 slow ones that overrun",
       beside_a_hundred_slow("zz-a", 5ms), 100, 10ms},
      {"five of a client served halfway, beside 100 slow ones that overrun",
       beside_a_hundred_slow("other-050-a", 5ms), 100, 10ms},
      // Nearly a whole part, and past several, as a machine with a hundred
      // busy loops lets them run on.
      {"five of the client served last, beside 100 slow ones that overrun by nearly a part",
       beside_a_hundred_slow("zz-a", 15ms), 100, 20ms},
      {"five of the client served last, beside 100 slow ones that overrun by three parts",
       beside_a_hundred_slow("zz-a", 60ms), 100, 65ms},
      {"five of the client served first, beside 100 slow ones that overrun by three parts",
       beside_a_hundred_slow("a-first", 60ms), 100, 65ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    log::CaptureLog capture;
    const std::vector<std::string> go = row.leave(*world_);
    const Clock::time_point stopped = world_->now();
    stop_leftover_retries();
    EXPECT_LE(world_->now() - stopped, REMOVAL_TIME + row.overrun);
    const std::map<std::string, std::string> named =
        named_in(capture.messages(log::Level::Warning));
    for (const std::string& path : go) {
      EXPECT_EQ(named.count(path), 0u) << path << " was named at shutdown";
    }
    EXPECT_EQ(named.size(), row.named);
    for (const auto& [path, why] : named) {
      EXPECT_THAT(path, ::testing::EndsWith("/tree"));
      EXPECT_EQ(why, "left in place at shutdown");
    }
    TearDown();
  }
}

// The tries a leftover gets are counted in its own tries: what an hour of
// them would take were it the only one left. Whether a tree goes never
// depends on what other clients leave beside it, only on how many tries it
// needs.
TEST_F(Shares, WhetherATreeGoesDependsOnItsOwnTriesAlone) {
  // Alone, a deep tree is tried every 20 s (a try of 2 s, then the rest),
  // the first a second after it was left: its 181st try ends past the hour,
  // and a tree still there then is given up, after 182 removals, the first
  // one counted.
  struct Row {
    const char* name;
    int needs;
    int others;  // clients with deep trees of their own beside it
    bool goes;
  } rows[] = {
      {"needs 181 tries, alone", 181, 0, true},
      {"needs 181 tries, beside three other clients' deep trees", 181, 3, true},
      {"needs 182 tries, alone", 182, 0, false},
      {"needs 182 tries, beside three other clients' deep trees", 182, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    log::CaptureLog capture;
    const std::string tree = world_->leave("alice", "build", "tree", deep(row.needs));
    std::vector<std::string> given_up;  // the others' trees never go
    for (int i = 0; i < row.others; ++i) {
      given_up.push_back(world_->leave("other-" + std::to_string(i), "build", "tree", deep()));
    }
    if (!row.goes) given_up.push_back(tree);
    world_->run();
    ASSERT_TRUE(world_->finished());
    const std::map<std::string, std::string> named = named_once(capture, given_up);
    if (row.goes) {
      EXPECT_EQ(named.count(tree), 0u) << named.at(tree);
    } else {
      ASSERT_EQ(named.count(tree), 1u);
      EXPECT_EQ(named.at(tree), "left in place after 182 tries");
    }
    TearDown();
  }
}

// The property over random mixes of clients and aliases, with leftovers
// that go at once or after a while, deep trees that take many tries or never
// go, folders that no try removes and folders that a job refills, left at
// random times, with tries of any length up to the bound: no client or
// alias has more than its share of the thread's time while another has one
// due, nor more than one try beyond it while a leftover of another waits;
// the thread rests after every try; a leftover's fate does not depend on
// what the others are.
TEST_F(Shares, RandomMixesShareTheThreadsTimeFairly) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SetUp();
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    log::CaptureLog capture;
    Records records;
    std::vector<std::string> must_go;
    std::map<std::string, int> deep_needs;  // deep trees that go in the end, by the tries they need
    std::vector<std::string> given_up;      // what no try removes: given up in the end
    const int clients = 2 + pick(3);
    for (int c = 0; c < clients; ++c) {
      const std::string client = "client-" + std::to_string(c);
      const int aliases = 1 + pick(3);
      for (int a = 0; a < aliases; ++a) {
        const std::string alias = "alias-" + std::to_string(a);
        const int leftovers = 1 + pick(12);
        for (int i = 0; i < leftovers; ++i) {
          const std::string name = std::to_string(i);
          const Clock::duration at = std::chrono::seconds(pick(600));
          switch (pick(6)) {
            case 0:
              must_go.push_back(
                  world_->leave(client, alias, name, quick(std::chrono::seconds(pick(40))), at));
              break;
            case 1: {
              const int needs = 1 + pick(240);
              deep_needs[world_->leave(client, alias, name, deep(needs), at)] = needs;
              break;
            }
            case 2:
              given_up.push_back(world_->leave(client, alias, name, deep(), at));
              break;
            case 3:
              given_up.push_back(world_->leave(client, alias, name, stuck(), at));
              break;
            case 4:
              given_up.push_back(world_->leave(
                  client, alias, name, refilled(std::chrono::milliseconds(1 + pick(2000))), at));
              break;
            case 5:
              // A few tries of any length below a deep tree's.
              must_go.push_back(
                  world_->leave(client, alias, name,
                                {std::chrono::milliseconds(1 + pick(1999)), 1 + pick(5)}, at));
              break;
          }
        }
      }
    }
    world_->run();
    ASSERT_TRUE(world_->finished());
    const std::vector<detail::TryRecord> tried = records.get();
    EXPECT_THAT(test_support::unfair_shares(tried), ::testing::IsEmpty());
    EXPECT_THAT(test_support::overlong_waits(tried), ::testing::IsEmpty());
    for (size_t i = 1; i < tried.size(); ++i) {
      const auto& last = tried[i - 1];
      ASSERT_GE(tried[i].start - last.end, LEFTOVER_REST_FACTOR * (last.end - last.start))
          << "after try " << i;
    }
    for (const auto& [path, needs] : deep_needs) {
      if (needs > 181) given_up.push_back(path);
    }
    const std::map<std::string, std::string> named = named_once(capture, given_up);
    for (const std::string& path : given_up) EXPECT_EQ(named.count(path), 1u) << path;
    for (const std::string& path : must_go) EXPECT_EQ(named.count(path), 0u) << path;
    for (const auto& [path, needs] : deep_needs) {
      // Alone it would go by its 181st try (see above), and so it does here.
      EXPECT_EQ(named.count(path) == 0, needs <= 181) << path << " needs " << needs;
    }
    TearDown();
  }
}

}  // namespace
}  // namespace qorin::scratch
