// Whether the retry thread shared its time fairly, judged from its tries
// alone (as its try observer reports them), never from how it chose them.
//
// The parties are the clients, and within each client its aliases. A party
// has one due from when a leftover of it falls due until that leftover's try
// starts. After every try the next goes to the party with one due that has
// had the least try time; one that newly has one due starts where the
// lowest stood when the last try was chosen, and one that held none for a
// while comes back with what it had. So the lowest of those with one due
// never goes down, a party with one due stands above it by no more than its
// own last try (it went at the lowest), and another goes only while no
// higher than that party. Take any stretch of time in which a party P had
// one due throughout: another party Q (a client beside a client, an alias
// beside an alias of the same client) may have had more try time in it than
// P had, but never more than P's longest try and Q's longest try together.
// When Q first goes in the stretch it is the lowest, and P stands above it
// by at most P's last try; from then on Q goes only while no higher than P,
// so it passes P by at most the one try it takes while level. Tries count
// in the stretch in which they start.
//
// The same holds for a leftover's wait counted from the start of the try
// under way when it fell due (or of the try whose rest was): a newcomer
// starts where the one having that try stood before it, so that one goes
// again only once the newcomer has had as much. However long or many the
// others' tries are, each other party has at most one of its own beyond
// what the leftover's party had meanwhile, the one under way included, and
// the lead its own party may have had (one try of a millisecond for a
// client whose tries are short).
//
// Taken in tries rather than time, a party whose tries are a thousand times
// longer than P's gets a thousand times P's time; a party that banks the
// time while it had none due takes it all at once later; a party whose turn
// lasts for a fixed time of tries gets two of its 1.9 s tries, or two
// thousand of its millisecond ones, while P waits: all fail this.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scratch/scratch_internal.h"

namespace qorin::test_support {

using Clock = std::chrono::steady_clock;

// Seconds, for messages.
inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

namespace fair_shares_detail {

using scratch::detail::TryRecord;

// One party's tries by start, with the try time of those before each.
struct Tries {
  std::vector<const TryRecord*> records;  // by start
  std::vector<Clock::duration> before;    // before[i]: the try time of tries 0..i-1
  Clock::duration longest{};
  // The try time of its tries that start before `t`.
  Clock::duration had_before(Clock::time_point t) const {
    const auto first =
        std::lower_bound(records.begin(), records.end(), t,
                         [](const TryRecord* r, Clock::time_point at) { return r->start < at; });
    return before[static_cast<size_t>(first - records.begin())];
  }
  // The try time of its tries that start in [from, to).
  Clock::duration had_in(Clock::time_point from, Clock::time_point to) const {
    return had_before(to) - had_before(from);
  }
};

// Parties that share time with each other: the clients, or the aliases of
// one client.
struct Level {
  std::string kind;  // "client" or "alias", for messages
  // The party of a try at this level, or empty when it is not at this level.
  std::function<std::string(const TryRecord&)> party_of;
  std::map<std::string, Tries> parties;
};

inline std::vector<Level> levels_of(const std::vector<TryRecord>& records) {
  std::vector<Level> levels;
  levels.push_back({"client", [](const TryRecord& r) { return "'" + r.owner.client + "'"; }, {}});
  std::set<std::string> clients;
  for (const auto& r : records) clients.insert(r.owner.client);
  for (const std::string& client : clients) {
    levels.push_back({"alias",
                      [client](const TryRecord& r) {
                        return r.owner.client == client ? "'" + client + "'/" + r.owner.alias
                                                        : std::string();
                      },
                      {}});
  }
  for (Level& level : levels) {
    for (const auto& r : records) {
      const std::string party = level.party_of(r);
      if (!party.empty()) level.parties[party].records.push_back(&r);
    }
    for (auto& [name, tries] : level.parties) {
      std::sort(tries.records.begin(), tries.records.end(),
                [](const TryRecord* a, const TryRecord* b) { return a->start < b->start; });
      tries.before.push_back({});
      for (const TryRecord* r : tries.records) {
        tries.before.push_back(tries.before.back() + (r->end - r->start));
        tries.longest = std::max(tries.longest, r->end - r->start);
      }
    }
  }
  return levels;
}

inline void check_level(const Level& level, std::vector<std::string>& unfair) {
  for (const auto& [party, mine] : level.parties) {
    // The stretches in which it had one due throughout: its leftovers'
    // waits, merged where they meet.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> waits;
    for (const TryRecord* r : mine.records)
      waits.emplace_back(std::min(r->due, r->start), r->start);
    std::sort(waits.begin(), waits.end());
    std::vector<std::pair<Clock::time_point, Clock::time_point>> stretches;
    for (const auto& w : waits) {
      if (!stretches.empty() && w.first <= stretches.back().second) {
        stretches.back().second = std::max(stretches.back().second, w.second);
      } else {
        stretches.push_back(w);
      }
    }
    for (const auto& [from, to] : stretches) {
      // The moments that matter: where the stretch begins and ends, and
      // where a try starts in it.
      std::set<Clock::time_point> marks = {from, to};
      for (const auto& [name, theirs] : level.parties) {
        auto it = std::lower_bound(
            theirs.records.begin(), theirs.records.end(), from,
            [](const TryRecord* r, Clock::time_point at) { return r->start < at; });
        for (; it != theirs.records.end() && (*it)->start <= to; ++it) marks.insert((*it)->start);
      }
      for (const auto& [name, theirs] : level.parties) {
        if (name == party) continue;
        const Clock::duration allowed = mine.longest + theirs.longest;
        // The most that they had beyond what it had from one mark to a later
        // one: their lead at the later mark less the lowest before it.
        std::optional<Clock::duration> lowest;
        for (const Clock::time_point at : marks) {
          const Clock::duration lead = theirs.had_before(at) - mine.had_before(at);
          if (lowest && lead - *lowest > allowed) {
            unfair.push_back(level.kind + " " + name + " had " +
                             std::to_string(seconds(lead - *lowest)) + " s more try time than " +
                             party + " while " + party + " had one due");
            break;
          }
          lowest = std::min(lowest.value_or(lead), lead);
        }
      }
    }
  }
}

}  // namespace fair_shares_detail

// Every unfair stretch found (see the top), one text each.
inline std::vector<std::string> unfair_shares(
    const std::vector<scratch::detail::TryRecord>& records) {
  std::vector<std::string> unfair;
  for (const auto& level : fair_shares_detail::levels_of(records)) {
    fair_shares_detail::check_level(level, unfair);
  }
  return unfair;
}

// Every wait of a try that `which` picks (all when empty) during which
// another client, or another alias of its client, had more try time beyond
// what its own had than the two parties' longest tries together (see the
// top), one text each. A wait counts from the start of the last try that
// started by the time the leftover fell due (the one under way then, or
// whose rest was).
inline std::vector<std::string> overlong_waits(
    const std::vector<scratch::detail::TryRecord>& records,
    const std::function<bool(const scratch::detail::TryRecord&)>& which = nullptr) {
  std::vector<std::string> overlong;
  const auto levels = fair_shares_detail::levels_of(records);
  std::vector<Clock::time_point> starts;
  for (const auto& r : records) starts.push_back(r.start);
  std::sort(starts.begin(), starts.end());
  for (const auto& r : records) {
    if (which && !which(r)) continue;
    const auto after = std::upper_bound(starts.begin(), starts.end(), r.due);
    const Clock::time_point from = after == starts.begin() ? r.due : *std::prev(after);
    for (const auto& level : levels) {
      const std::string party = level.party_of(r);
      if (party.empty()) continue;
      const auto& mine = level.parties.at(party);
      const Clock::duration own = mine.had_in(from, r.start);
      for (const auto& [name, theirs] : level.parties) {
        if (name == party) continue;
        const Clock::duration beyond = theirs.had_in(from, r.start) - own;
        if (beyond > mine.longest + theirs.longest) {
          overlong.push_back(r.path + " waited " + std::to_string(seconds(r.start - r.due)) +
                             " s while " + level.kind + " " + name + " had " +
                             std::to_string(seconds(beyond)) + " s of try time beyond " + party +
                             "'s (their longest tries " + std::to_string(seconds(theirs.longest)) +
                             " s and " + std::to_string(seconds(mine.longest)) + " s)");
        }
      }
    }
  }
  return overlong;
}

}  // namespace qorin::test_support
