// Whether the retry thread shared its time fairly, judged from its tries
// alone (as its try observer reports them), never from how it chose them.
//
// The parties are the clients, and within each client its aliases. A party
// has one due from when a leftover of it falls due until that leftover's try
// starts. Parties take turns: a turn lasts until the party has had a quantum
// of try time (its last try may go past it by up to a try's bound), and the
// next goes to the party that has had the least. Take any stretch of time in
// which a party P had one due throughout: another party Q (a client beside a
// client, an alias beside an alias of the same client) may have had more try
// time in it than P had, but never more than two turns' worth: one for where
// the two stood when the stretch began, one for the turn that Q may take
// before P's. Tries count in the stretch in which they start. Taken in tries
// rather than time, a party whose tries are a thousand times longer than P's
// gets a thousand times P's time; a party that banks the time while it had
// none due takes it all at once later: both fail this.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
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

// The longest try among `records`: what no try is longer than.
inline Clock::duration longest_try(const std::vector<scratch::detail::TryRecord>& records) {
  Clock::duration longest{};
  for (const auto& r : records) longest = std::max(longest, r.end - r.start);
  return longest;
}

namespace fair_shares_detail {

// One party's tries by start, with the try time of those before each.
struct Tries {
  std::vector<Clock::time_point> starts;  // sorted
  std::vector<Clock::duration> before;    // before[i]: the try time of tries 0..i-1
  // The try time of its tries that start before `t`.
  Clock::duration had_before(Clock::time_point t) const {
    const size_t n =
        static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), t) - starts.begin());
    return before[n];
  }
};

// One level of parties: `party_of` names each record's party; records with
// an empty name are not at this level.
template <class PartyOf>
void check_level(const std::vector<scratch::detail::TryRecord>& records, PartyOf party_of,
                 Clock::duration allowed, const std::string& level,
                 std::vector<std::string>& unfair) {
  std::map<std::string, std::vector<const scratch::detail::TryRecord*>> by_party;
  for (const auto& r : records) {
    const std::string party = party_of(r);
    if (!party.empty()) by_party[party].push_back(&r);
  }
  if (by_party.size() < 2) return;
  std::map<std::string, Tries> tries;
  for (auto& [name, theirs] : by_party) {
    std::sort(theirs.begin(), theirs.end(), [](auto* a, auto* b) { return a->start < b->start; });
    Tries& t = tries[name];
    t.before.push_back({});
    for (const auto* r : theirs) {
      t.starts.push_back(r->start);
      t.before.push_back(t.before.back() + (r->end - r->start));
    }
  }
  for (const auto& [party, own] : by_party) {
    // The stretches in which it had one due throughout: its leftovers'
    // waits, merged where they meet.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> waits;
    for (const auto* r : own) waits.emplace_back(std::min(r->due, r->start), r->start);
    std::sort(waits.begin(), waits.end());
    std::vector<std::pair<Clock::time_point, Clock::time_point>> stretches;
    for (const auto& w : waits) {
      if (!stretches.empty() && w.first <= stretches.back().second) {
        stretches.back().second = std::max(stretches.back().second, w.second);
      } else {
        stretches.push_back(w);
      }
    }
    const Tries& mine = tries.at(party);
    for (const auto& [from, to] : stretches) {
      // The moments that matter: where the stretch begins and ends, and
      // where a try starts in it.
      std::set<Clock::time_point> marks = {from, to};
      for (const auto& [name, theirs] : tries) {
        const auto first = std::lower_bound(theirs.starts.begin(), theirs.starts.end(), from);
        for (auto it = first; it != theirs.starts.end() && *it <= to; ++it) marks.insert(*it);
      }
      for (const auto& [name, theirs] : tries) {
        if (name == party) continue;
        // The most that they had beyond what it had from one mark to a later
        // one: their lead at the later mark less the lowest before it.
        std::optional<Clock::duration> lowest;
        for (const Clock::time_point at : marks) {
          const Clock::duration lead = theirs.had_before(at) - mine.had_before(at);
          if (lowest && lead - *lowest > allowed) {
            unfair.push_back(level + " " + name + " had " +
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

// Every unfair stretch found (see the top), one text each; `bound` is what no
// try is longer than, `quantum` the try time of a turn.
inline std::vector<std::string> unfair_shares(
    const std::vector<scratch::detail::TryRecord>& records, Clock::duration bound,
    Clock::duration quantum) {
  std::vector<std::string> unfair;
  const Clock::duration allowed = 2 * (quantum + bound);
  fair_shares_detail::check_level(
      records, [](const scratch::detail::TryRecord& r) { return "'" + r.owner.client + "'"; },
      allowed, "client", unfair);
  std::set<std::string> clients;
  for (const auto& r : records) clients.insert(r.owner.client);
  for (const std::string& client : clients) {
    fair_shares_detail::check_level(
        records,
        [&client](const scratch::detail::TryRecord& r) {
          return r.owner.client == client ? "'" + client + "'/" + r.owner.alias : std::string();
        },
        allowed, "alias", unfair);
  }
  return unfair;
}

}  // namespace qorin::test_support
