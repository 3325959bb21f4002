// Run directories whose removal left them in place, tried again on a thread
// of their own.
//
// Most are left for want of a descriptor while many runs hold theirs, and go
// at the next try; some are held by what the run left running (a job still
// writing into a folder it made read-only) and go once that job ends; some
// are too big for one removal's bounds and go over several tries; a few
// never go (an entry the service may not remove), and a few are refilled by
// a job for as long as it runs. None of them is any other request's
// business: no answer waits for them. The retry thread starts with the
// first directory left and tries each within the bounds of one removal. A
// try that removed something earns another; a try that removed nothing
// pushes the next one back by a doubling delay, and after a bounded number
// of those the directory is given up, as is one whose tries have lasted
// what an hour of them would last were it the only one. After every try the
// thread rests LEFTOVER_REST_FACTOR times as long as the try took, so
// retries take a small share of one core however much there is to remove.
// The thread ends once none is left to try, or when the service stops (or
// the process exits).
//
// Fair shares. What one client's runs leave can be anything: thousands of
// directories that no try removes, a tree whose every try takes the whole
// bound, a folder that a job refills for ever. No rule about which leftover
// deserves its place more can tell those from another client's ordinary
// one, so none decides between clients. Each directory belongs to the
// client that made the request, and within the client's share to the
// alias; the clients share the room and the thread's time as a fair queue
// shares a link, and the aliases of one client share its part the same way:
// - Room: one bound on all of them, against running out of memory only.
//   When one more must be kept and there is no room, the client that holds
//   the most gives one up: its most tried, the oldest on a tie. A client that
//   holds no more than its share (the bound divided by the clients that hold
//   some) never loses one for room, whatever other clients' runs leave.
// - Time: counted in time, not in tries, since a try of a deep tree costs
//   the thread a thousand times what a try of an ordinary folder does. Each
//   client (each alias) has an account of the try time it has had, and
//   after every try the next goes to the client with one due whose account
//   is the lowest (the first after the one chosen last on a tie), within
//   it to its alias with one due whose account is the lowest in the same
//   way, and of that alias's to the one due first. There are no turns: a
//   try of 2 s puts its client 2 s ahead, and the others catch up before
//   it goes again, whether their tries take 1.99 s or a millisecond. One
//   that newly has one due starts where the lowest stood when the last try
//   was chosen (its account is raised to that): it waited for that try or
//   its rest, so the one that had it goes again only once the newcomer has
//   had as much, and it banks no more than that one try while it had none
//   due. One that holds none for a while keeps its account while that is
//   above where a newcomer starts, so none sheds what it had by having none
//   due, or none at all, for a moment. So the lowest account of those with
//   one due never goes down, one with one due stands above it by no more
//   than its own last try, and another goes only while no higher than it.
//   While a leftover waits, from the start of the try under way (or
//   resting) when it fell due, each other client (each other alias of its
//   client) has at most one of its tries beyond what the leftover's own had
//   meanwhile and that own last try: one whose client's and alias's tries
//   are short waits for its own and at most one try (and its rest) of each
//   other, the one under way included, however long or many theirs are.
// - Shutdown: the last tries share the one bound the same way, every client
//   an equal part, within it every alias, within that every directory. A
//   part ends by its place on a grid of equal parts laid out when the
//   sharing began, and by an equal part of what is left when it begins:
//   what one does not use is handed on to all those after it, and what a
//   try runs past its end comes out of the next part alone. Every one first
//   gets a try bounded in steps of the walk (work, which a busy machine
//   cannot stretch), so what a short try removes goes then, however far a
//   hundred clients' slow trees run past their parts on a busy machine;
//   what is still there then shares what is left the same way. The last
//   tries end within the bound and what the very last try runs past it.
// So what one client's runs leave can cost only that client.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/signal_mask.h"
#include "common/text.h"
#include "common/thread_join.h"
#include "scratch/scratch.h"
#include "scratch/scratch_internal.h"

namespace qorin::scratch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view CROWDED_OUT =
    "left in place: too many others of the same client wait to be tried again";
constexpr std::string_view AT_SHUTDOWN = "left in place at shutdown";

// The steps of the walk of each leftover's first try at shutdown (see
// last_tries): an ordinary run directory of a few dozen entries goes
// within them, in well under a millisecond of work; a deep tree's try
// stops there and waits for its part of what is left.
constexpr size_t SHORT_TRY_STEPS = 64;

struct Leftover {
  std::string path;
  std::string run;       // who left it: "run <ID> of alias 'x'"
  uint64_t id = 0;       // in the order of keeping, from 1: the oldest has the lowest
  int tries = 1;         // removals made, the first one included
  int failed_tries = 0;  // later tries that removed nothing
  // How long its tries would have lasted so far were it the only one
  // waiting: its first delay, then each try and what followed it alone (the
  // longer of its delay and the thread's rest). Its tries end once this
  // reaches the schedule's longest_trying, so what other clients leave
  // changes when it goes, never whether.
  Clock::duration alone{};
  Clock::time_point due;  // no try before this
  bool gone = false;      // at the last tries: a try removed it
};

// One party to a fair share of the retry thread's time: a client, or an
// alias within one.
struct Account {
  // The try time it has had, on the scale that its sharing keeps (see
  // choose).
  Clock::duration had{};
  bool had_one_due = false;  // when the last try was chosen
};

// Where a set of parties (the clients; the aliases of one client) stands
// in sharing the thread's time.
struct Sharing {
  // The account of the one chosen last as it was then, before that try was
  // charged to it: the lowest of those that had one due.
  Clock::duration floor{};
  std::string last;  // the party chosen last
  // The accounts of parties that hold none any more, while above the
  // floor: one that holds some again takes its account up again, so none
  // sheds what it had by holding none for a moment (a client whose every
  // folder goes at its first try would otherwise start afresh after each,
  // and have a try for every one of another's). Those the floor has passed
  // are forgotten: one of them would start from the floor anyway.
  std::map<std::string, Clock::duration, std::less<>> departed;
};

// Keeps the account `had` of `name`, which holds none any more, while it
// matters: above the floor, and while fewer than `most` are kept. Never
// throws: one not kept (out of memory, or past `most`) only starts from
// the floor when it comes back, shedding at most its last try.
void remember(Sharing& sharing, const std::string& name, Clock::duration had,
              size_t most) noexcept {
  if (had <= sharing.floor || sharing.departed.size() >= most) return;
  try {
    sharing.departed.insert_or_assign(name, had);
  } catch (const std::exception&) {
    // Ignored on purpose: see above.
  }
}

// The account `name` had when it last held some, as `remember` kept it
// (zero when it did not), which it takes up again: forgotten here.
Clock::duration take_up(Sharing& sharing, std::string_view name) noexcept {
  const auto it = sharing.departed.find(name);
  if (it == sharing.departed.end()) return {};
  const Clock::duration had = it->second;
  sharing.departed.erase(it);
  return had;
}

// An alias's leftovers within its client's share; never empty.
struct Alias {
  std::vector<Leftover> leftovers;
  Account account;
};

// A client's leftovers by alias; never empty.
struct Client {
  std::map<std::string, Alias, std::less<>> aliases;
  size_t held = 0;  // leftovers of all its aliases
  Account account;
  Sharing alias_sharing;
};

using Clients = std::map<std::string, Client, std::less<>>;

// Of one client's, which is given up first to make room: the most tried,
// failed or gaining (what fails every try has had its share, and what a job
// refills is tried most of all), then the one kept first.
bool given_up_before(const Leftover& a, const Leftover& b) {
  return a.tries != b.tries ? a.tries > b.tries : a.id < b.id;
}

// Of one alias's, which is tried first: the one due first, then the one
// kept first.
bool due_before(const Leftover& a, const Leftover& b) {
  return a.due != b.due ? a.due < b.due : a.id < b.id;
}

// Of one alias's at the last tries, which is tried first: the least tried
// (most were left a moment ago for want of a descriptor, and go in a
// moment), then the one kept first; what they do not use is handed on to
// those that take longer.
bool last_tried_before(const Leftover& a, const Leftover& b) {
  return a.tries != b.tries ? a.tries < b.tries : a.id < b.id;
}

bool has_one_due(const Alias& alias, Clock::time_point now) {
  return std::any_of(alias.leftovers.begin(), alias.leftovers.end(),
                     [now](const Leftover& leftover) { return leftover.due <= now; });
}

bool has_one_due(const Client& client, Clock::time_point now) {
  return std::any_of(client.aliases.begin(), client.aliases.end(),
                     [now](const auto& alias) { return has_one_due(alias.second, now); });
}

// Of `parties` (a map of name to a party with an `account`), the one whose
// try is next by `now`, or end when none has one due: the one with one due
// whose account is the lowest, the first after the one chosen last on a
// tie. Those that newly have one due are first raised to `sharing.floor`:
// where the lowest of those being served stood when the last try was
// chosen. One that came while that try or its rest was under way waited
// for it, so the one that had it goes again only once the newcomer has had
// as much; and one that had none due keeps no more than that try's worth.
// So the lowest account of those with one due never goes down, and one
// with one due stands above it by no more than its own last try: it went at
// the lowest, and has gone up by that try since.
template <class Parties>
typename Parties::iterator choose(Parties& parties, Sharing& sharing, Clock::time_point now) {
  for (auto& [name, party] : parties) {
    Account& account = party.account;
    const bool due = has_one_due(party, now);
    if (due && !account.had_one_due) account.had = std::max(account.had, sharing.floor);
    account.had_one_due = due;
  }
  auto chosen = parties.end();
  auto it = parties.upper_bound(sharing.last);
  for (size_t seen = 0; seen < parties.size(); ++seen, ++it) {
    if (it == parties.end()) it = parties.begin();
    const Account& account = it->second.account;
    if (account.had_one_due &&
        (chosen == parties.end() || account.had < chosen->second.account.had)) {
      chosen = it;
    }
  }
  if (chosen == parties.end()) return chosen;
  try {
    sharing.last = chosen->first;
  } catch (const std::exception&) {
    // Out of memory the next choice's ties start from the party before:
    // only the order on a tie changes, never anybody's account.
  }
  sharing.floor = chosen->second.account.had;
  std::erase_if(sharing.departed, [&sharing](const auto& d) { return d.second <= sharing.floor; });
  return chosen;
}

// Gives each of `count` parties in turn a part of the time until
// `deadline`, as `now` tells it: `serve(i, until)` for the i-th, with the
// end of its part. The i-th part ends by two marks, whichever comes first:
// - its place on a grid of equal parts laid out when the sharing begins
//   (the (i+1)-th n-th of the time), so that what a try runs past its end
//   (it looks at the clock only between steps, and a busy machine may keep
//   it from looking) comes out of the next part alone, and only that much:
//   measured from when each begins, every overrun would be paid again by
//   all those after it, and a hundred of them would leave the last nothing;
// - an equal part of the time left when it begins, so that what one does
//   not use is handed on to all those after it.
template <class Now, class Serve>
void in_equal_parts(size_t count, Clock::time_point deadline, Now now, Serve serve) {
  const Clock::time_point start = now();
  const Clock::duration total = std::max(deadline - start, Clock::duration::zero());
  const auto n = static_cast<Clock::rep>(count);
  for (size_t i = 0; i < count; ++i) {
    const auto place = static_cast<Clock::rep>(i);
    const Clock::time_point on_the_grid = start + total * (place + 1) / n;
    const Clock::time_point from = now();
    const Clock::duration left = std::max(deadline - from, Clock::duration::zero());
    serve(i, std::min(on_the_grid, from + left / (n - place)));
  }
}

// Calls `one(leftover, end)` for every leftover of `clients` in turn, with
// the end of its part of the time until `deadline` (see in_equal_parts):
// every client an equal part, within it every alias, within that every
// leftover, the least tried first.
template <class Now, class One>
void in_shares(Clients& clients, Clock::time_point deadline, Now now, One one) {
  auto client = clients.begin();
  in_equal_parts(clients.size(), deadline, now, [&](size_t, Clock::time_point client_end) {
    auto& aliases = (client++)->second.aliases;
    auto alias = aliases.begin();
    in_equal_parts(aliases.size(), client_end, now, [&](size_t, Clock::time_point alias_end) {
      std::vector<Leftover>& theirs = (alias++)->second.leftovers;
      std::sort(theirs.begin(), theirs.end(), last_tried_before);
      in_equal_parts(theirs.size(), alias_end, now,
                     [&](size_t i, Clock::time_point end) { one(theirs[i], end); });
    });
  });
}

// Takes the leftovers marked gone out of `clients`, and the aliases and
// clients left without one. Allocates nothing.
void drop_gone(Clients& clients) noexcept {
  for (auto client = clients.begin(); client != clients.end();) {
    auto& aliases = client->second.aliases;
    for (auto alias = aliases.begin(); alias != aliases.end();) {
      std::erase_if(alias->second.leftovers, [](const Leftover& l) { return l.gone; });
      alias = alias->second.leftovers.empty() ? aliases.erase(alias) : std::next(alias);
    }
    client = aliases.empty() ? clients.erase(client) : std::next(client);
  }
}

// The WARNING for a run directory left for good. Never throws: a line that
// cannot be made for want of memory is dropped.
void log_left_behind(std::string_view path, std::string_view run, std::string_view why) noexcept {
  try {
    log::warning("Run directory {} could not be removed (left by {}); {}", quoted(path), run, why);
  } catch (const std::exception&) {
    // Ignored on purpose: the removal was best effort, and so is its line.
  }
}

// Internally locked: every member function may be called from any thread.
class Leftovers {
 public:
  void keep(std::string_view path, std::string_view run, std::string_view client,
            std::string_view alias) noexcept;
  // Stops retrying; the wait for the retry thread ends by `deadline` when
  // one is given (see stop_leftover_retries).
  void stop(std::optional<Clock::time_point> deadline = std::nullopt) noexcept;
  std::vector<std::string> waiting();
  int failed_tries(std::string_view path);
  int tries(std::string_view path);
  size_t retries_made() {
    std::lock_guard lock(mu_);
    return retries_made_;
  }
  void reset();
  void set_schedule(const detail::RetrySchedule& schedule) {
    std::lock_guard lock(mu_);
    schedule_ = schedule;
  }
  void set_world(std::shared_ptr<detail::RetryWorld> world) {
    std::lock_guard lock(mu_);
    world_ = std::move(world);
  }
  void set_observer(std::function<void(const detail::TryRecord&)> observer) {
    std::lock_guard lock(mu_);
    observer_ = std::move(observer);
  }

 private:
  // Where one leftover is.
  struct Place {
    Clients::iterator client;
    std::map<std::string, Alias, std::less<>>::iterator alias;
    size_t index;
  };

  void serve();
  static void* serve_on_thread(void* self) {
    static_cast<Leftovers*>(self)->serve();
    return nullptr;
  }
  // Starts the retry thread unless it runs. Caller holds mu_.
  void start_thread();
  // Adds `newcomer` of `client` and `alias`, making room when there is none
  // (see the comment at the top). Returns the one given up, `newcomer`
  // itself when its client has no other to give up. Caller holds mu_.
  std::optional<Leftover> add(std::string_view client, std::string_view alias, Leftover newcomer);
  // Adds `leftover` where it belongs; should memory run out, nothing has
  // changed: no client or alias is ever left without a leftover, as every
  // reader takes an entry for one that holds some. Caller holds mu_.
  void add_to(std::string_view client, std::string_view alias, Leftover leftover);
  // The leftover to try next by `now` (see the comment at the top), or none
  // when none is due. Caller holds mu_.
  std::optional<Place> next_to_try(Clock::time_point now);
  // When the first of all falls due; caller holds mu_, and some wait.
  Clock::time_point first_due() const;
  // Tries the leftover at `place`, chosen at `now`, once more; keeps it, or
  // takes it out when it went or is given up. Called and returns with `lock`
  // held; lets go of it for the try.
  void try_again(Place place, Clock::time_point now, std::unique_lock<std::mutex>& lock);
  // Takes the leftover at `place` out, and its alias's and client's entries
  // when that was their last. Caller holds mu_.
  Leftover take_out(Place place) noexcept;
  // Takes out the one being tried, if any. Caller holds mu_.
  std::optional<Leftover> take_out_trying() noexcept;
  // Gives every leftover its last try, all of them within `time` (at most
  // REMOVAL_TIME) in equal parts (see the comment at the top), and names
  // what stays. No lock held: `clients` are no longer anybody else's.
  void last_tries(Clients& clients, const std::shared_ptr<detail::RetryWorld>& world,
                  Clock::duration time) noexcept;
  // The one waiting or being tried whose path is `path`, or null. Caller
  // holds mu_.
  const Leftover* find(std::string_view path) const;
  // The delay before the next try of a directory whose later tries failed
  // `failures` times. Caller holds mu_.
  Clock::duration delay_after(int failures) const;
  // The time of `world`, or the steady clock's.
  static Clock::time_point now_in(const std::shared_ptr<detail::RetryWorld>& world) {
    return world ? world->now() : Clock::now();
  }
  // One try of `path` by `deadline` in `world`, or in the service's: at most
  // `steps` steps of the walk, and ended at once by `stop` when given.
  static detail::TryOutcome try_in(const std::shared_ptr<detail::RetryWorld>& world,
                                   const std::string& path, Clock::time_point deadline,
                                   size_t steps, const std::atomic<bool>* stop) noexcept;

  // Nothing is const after construction: the schedule changes in tests.
  std::mutex mu_;
  std::condition_variable wake_;  // signalled when a directory is kept and when retrying stops

  detail::RetrySchedule schedule_ = detail::default_retry_schedule();  // guarded by mu_
  std::shared_ptr<detail::RetryWorld> world_;  // guarded by mu_; null for the service's
  // Guarded by mu_; the one being tried stays in its place meanwhile, so it
  // counts for its client, and only the retry thread takes it out.
  Clients clients_;
  Sharing client_sharing_;  // guarded by mu_
  size_t count_ = 0;        // guarded by mu_; all leftovers, the one being tried included
  uint64_t trying_ = 0;     // guarded by mu_; the id of the one being tried, 0 for none
  bool stopped_ = false;    // guarded by mu_; no thread and no retries any more
  // Set with stopped_; read by the try under way, without the lock, at every
  // step of its walk, so that the try ends at once. Relaxed: it only cuts a
  // try short, and the join that follows orders everything else.
  std::atomic<bool> stopping_{false};
  bool idle_ = false;  // guarded by mu_; the thread has ended for want of work
  // Guarded by mu_; no try starts before this, the rest after the last one.
  Clock::time_point rest_until_;
  // Guarded by mu_; when the thread, waiting, wakes up on its own; the
  // earliest time there is while it is awake (or not there).
  Clock::time_point sleeping_until_ = Clock::time_point::min();
  // Guarded by mu_; the retry thread, joinable, while there is one to join:
  // moved out under it to be joined outside it. A pthread rather than a
  // std::thread: its join may give up at the shutdown's deadline, and
  // std::thread has no timed join, nor a way to mark a thread joined behind
  // its back.
  std::optional<pthread_t> thread_;
  pid_t thread_owner_ = 0;   // guarded by mu_; the process the thread runs in
  bool exit_hook_ = false;   // guarded by mu_; stop() is registered with atexit
  uint64_t kept_ = 0;        // guarded by mu_; directories kept so far
  size_t retries_made_ = 0;  // guarded by mu_
  // Guarded by mu_; called after each try (tests), on a copy taken under it.
  std::function<void(const detail::TryRecord&)> observer_;
};

// Never destroyed: request threads that outlive the shutdown's wait may still
// leave a directory while the process exits.
Leftovers& leftovers() {
  static Leftovers* const instance = new Leftovers();
  return *instance;
}

Clock::duration Leftovers::delay_after(int failures) const {
  auto delay = std::chrono::duration_cast<Clock::duration>(schedule_.first_delay);
  const auto longest = std::chrono::duration_cast<Clock::duration>(schedule_.longest_delay);
  for (int i = 0; i < failures && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

detail::TryOutcome Leftovers::try_in(const std::shared_ptr<detail::RetryWorld>& world,
                                     const std::string& path, Clock::time_point deadline,
                                     size_t steps, const std::atomic<bool>* stop) noexcept {
  if (world) return world->try_once(path, deadline, steps);
  const size_t removed = Clock::now() < deadline ? remove_tree(path, deadline, steps, stop) : 0;
  return {removed, !still_there(path)};
}

void Leftovers::keep(std::string_view path, std::string_view run, std::string_view client,
                     std::string_view alias) noexcept {
  // Out of memory, the newcomer is given up as for want of room.
  std::string_view refusal = CROWDED_OUT;
  try {
    std::unique_lock lock(mu_);
    if (stopped_) {
      refusal = AT_SHUTDOWN;
    } else {
      const Clock::time_point now = now_in(world_);
      const Clock::duration first_delay = delay_after(0);
      Leftover newcomer{std::string(path), std::string(run), ++kept_, 1, 0,
                        first_delay,       now + first_delay};
      // The thread need not wake for one it could not try before it would
      // wake anyway (due later, or while it rests): a flood of leftovers
      // then costs it nothing, not even during a long rest.
      const bool sooner = std::max(newcomer.due, rest_until_) < sleeping_until_;
      std::optional<Leftover> given_up = add(client, alias, std::move(newcomer));
      start_thread();
      lock.unlock();
      if (sooner) wake_.notify_one();
      if (given_up) log_left_behind(given_up->path, given_up->run, CROWDED_OUT);
      return;
    }
  } catch (const std::exception&) {
    // Out of memory: never taken.
  }
  log_left_behind(path, run, refusal);
}

void Leftovers::add_to(std::string_view client, std::string_view alias, Leftover leftover) {
  auto own = clients_.find(client);
  if (own == clients_.end()) {
    Client theirs;
    theirs.aliases[std::string(alias)].leftovers.push_back(std::move(leftover));
    theirs.held = 1;
    const auto added = clients_.emplace(std::string(client), std::move(theirs)).first;
    added->second.account.had = take_up(client_sharing_, client);
    return;
  }
  auto& aliases = own->second.aliases;
  if (const auto it = aliases.find(alias); it != aliases.end()) {
    it->second.leftovers.push_back(std::move(leftover));
  } else {
    Alias fresh;
    fresh.leftovers.push_back(std::move(leftover));
    const auto added = aliases.emplace(std::string(alias), std::move(fresh)).first;
    added->second.account.had = take_up(own->second.alias_sharing, alias);
  }
  ++own->second.held;
}

std::optional<Leftover> Leftovers::add(std::string_view client, std::string_view alias,
                                       Leftover newcomer) {
  if (count_ < schedule_.capacity) {
    add_to(client, alias, std::move(newcomer));
    ++count_;
    return std::nullopt;
  }
  // The client that holds the most, the newcomer counted with its own; its
  // own on a tie, so that the newcomer's client pays wherever it can.
  const auto own = clients_.find(client);
  auto most = own;
  size_t most_held = (own != clients_.end() ? own->second.held : 0) + 1;
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->second.held > most_held) {
      most = it;
      most_held = it->second.held;
    }
  }
  // Its most tried, never the one being tried: that one is the retry
  // thread's until its try ends.
  std::optional<Place> victim;
  if (most != clients_.end()) {
    for (auto a = most->second.aliases.begin(); a != most->second.aliases.end(); ++a) {
      const std::vector<Leftover>& theirs = a->second.leftovers;
      for (size_t i = 0; i < theirs.size(); ++i) {
        if (theirs[i].id == trying_) continue;
        if (!victim || given_up_before(theirs[i], victim->alias->second.leftovers[victim->index])) {
          victim = Place{most, a, i};
        }
      }
    }
  }
  if (most == own &&
      (!victim || given_up_before(newcomer, victim->alias->second.leftovers[victim->index]))) {
    return newcomer;
  }
  // Holding more than the newcomer's client, with the newcomer, means
  // holding two at least, so one of them is not being tried. The newcomer
  // goes in first: should that fail for want of memory, nothing has moved.
  // Map entries and indexes stay where they were as it goes in, so the
  // victim's place still holds.
  add_to(client, alias, std::move(newcomer));
  ++count_;
  return take_out(*victim);
}

void Leftovers::start_thread() {
  if (thread_ && !idle_) return;
  // A thread that found nothing left to try has ended, or is about to: it
  // let go of the lock for good when it said so.
  if (thread_) (void)join_until(*std::exchange(thread_, std::nullopt), std::nullopt);
  idle_ = false;
  thread_owner_ = ::getpid();
  pthread_t thread;
  int error = 0;
  {
    // The service's signals belong to its main thread.
    SignalsBlocked quiet;
    error = ::pthread_create(&thread, nullptr, serve_on_thread, this);
  }
  // Without a thread now, the directory waits for the next one left to
  // start it, or is named at shutdown.
  if (error == 0) thread_ = thread;
  if (!exit_hook_) {
    // For processes that never call stop_leftover_retries: the thread is
    // joined before the exit tears anything down.
    exit_hook_ = std::atexit([] { leftovers().stop(); }) == 0;
  }
}

void Leftovers::serve() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (count_ == 0) {
      // Nothing left to try: the thread ends, and the next directory left
      // starts another.
      idle_ = true;
      return;
    }
    const std::shared_ptr<detail::RetryWorld> world = world_;
    const Clock::time_point now = now_in(world);
    const std::optional<Place> next =
        rest_until_ <= now ? next_to_try(now) : std::optional<Place>();
    if (!next) {
      sleeping_until_ = std::max(rest_until_, first_due());
      if (world) {
        world->wait_until(lock, wake_, sleeping_until_);
      } else {
        wake_.wait_until(lock, sleeping_until_);
      }
      sleeping_until_ = Clock::time_point::min();
      continue;
    }
    try_again(*next, now, lock);
  }
}

std::optional<Leftovers::Place> Leftovers::next_to_try(Clock::time_point now) {
  const auto client = choose(clients_, client_sharing_, now);
  if (client == clients_.end()) return std::nullopt;
  const auto alias = choose(client->second.aliases, client->second.alias_sharing, now);
  const std::vector<Leftover>& theirs = alias->second.leftovers;
  const auto first = std::min_element(theirs.begin(), theirs.end(), due_before);
  return Place{client, alias, static_cast<size_t>(first - theirs.begin())};
}

Clock::time_point Leftovers::first_due() const {
  Clock::time_point first = Clock::time_point::max();
  for (const auto& [name, client] : clients_) {
    for (const auto& [alias_name, alias] : client.aliases) {
      for (const Leftover& leftover : alias.leftovers) first = std::min(first, leftover.due);
    }
  }
  return first;
}

void Leftovers::try_again(Place place, Clock::time_point now, std::unique_lock<std::mutex>& lock) {
  // Copies: the leftovers may move while the lock is let go.
  const Leftover& leftover = place.alias->second.leftovers[place.index];
  const detail::LeftoverOwner owner{place.client->first, place.alias->first};
  const std::string path = leftover.path;
  const uint64_t id = leftover.id;
  const Clock::time_point due = leftover.due;
  trying_ = id;
  ++retries_made_;
  const Clock::duration try_time = schedule_.try_time;
  const size_t try_steps = schedule_.try_steps;
  const auto observer = observer_;
  const std::shared_ptr<detail::RetryWorld> world = world_;
  lock.unlock();
  // From the moment it was chosen: what was due then is what had to wait.
  const Clock::time_point start = now;
  const detail::TryOutcome outcome = try_in(world, path, start + try_time, try_steps, &stopping_);
  const Clock::time_point end = now_in(world);
  if (observer) observer({path, owner, outcome.removed, outcome.gone, due, start, end});
  lock.lock();
  trying_ = 0;
  // A try that retrying stopped is no try: the last one follows.
  if (stopped_) return;
  const Clock::duration took = end - start;
  // Whatever the try found, the thread rests LEFTOVER_REST_FACTOR times as
  // long as it took before the next: that is what bounds the share of one
  // core the retries take, with tries of the full REMOVAL_TIME one after
  // another for a tree of millions of entries.
  const Clock::duration rest = took * LEFTOVER_REST_FACTOR;
  rest_until_ = end + rest;
  // Found again: others came and went meanwhile, though never this one nor
  // its client's and alias's entries; only a reset (tests) forgets it.
  place.client = clients_.find(owner.client);
  if (place.client == clients_.end()) return;
  place.alias = place.client->second.aliases.find(owner.alias);
  if (place.alias == place.client->second.aliases.end()) return;
  std::vector<Leftover>& theirs = place.alias->second.leftovers;
  const auto it =
      std::find_if(theirs.begin(), theirs.end(), [id](const Leftover& l) { return l.id == id; });
  if (it == theirs.end()) return;
  place.index = static_cast<size_t>(it - theirs.begin());
  // Charged to its client and alias: the try was chosen for them.
  place.client->second.account.had += took;
  place.alias->second.account.had += took;
  ++it->tries;
  it->alone += took;
  if (!outcome.gone) {
    const bool failed = outcome.removed == 0 && ++it->failed_tries >= schedule_.retries;
    if (!failed && it->alone < schedule_.longest_trying) {
      // One that gained is tried again after the shortest delay (and the
      // rest): there is more to remove, or what holds it on is going.
      const Clock::duration delay = delay_after(outcome.removed == 0 ? it->failed_tries : 0);
      it->due = end + delay;
      it->alone += std::max(delay, rest);
      return;
    }
  }
  const Leftover done = take_out(place);
  if (outcome.gone) return;
  lock.unlock();
  log_left_behind(done.path, done.run,
                  "left in place after " + std::to_string(done.tries) + " tries");
  lock.lock();
}

Leftover Leftovers::take_out(Place place) noexcept {
  std::vector<Leftover>& theirs = place.alias->second.leftovers;
  Leftover taken = std::move(theirs[place.index]);
  if (place.index + 1 != theirs.size()) theirs[place.index] = std::move(theirs.back());
  theirs.pop_back();
  Client& client = place.client->second;
  if (theirs.empty()) {
    remember(client.alias_sharing, place.alias->first, place.alias->second.account.had,
             schedule_.capacity);
    client.aliases.erase(place.alias);
  }
  if (--client.held == 0) {
    remember(client_sharing_, place.client->first, client.account.had, schedule_.capacity);
    clients_.erase(place.client);
  }
  --count_;
  return taken;
}

std::optional<Leftover> Leftovers::take_out_trying() noexcept {
  if (trying_ == 0) return std::nullopt;
  for (auto client = clients_.begin(); client != clients_.end(); ++client) {
    for (auto alias = client->second.aliases.begin(); alias != client->second.aliases.end();
         ++alias) {
      const std::vector<Leftover>& theirs = alias->second.leftovers;
      for (size_t i = 0; i < theirs.size(); ++i) {
        if (theirs[i].id == trying_) return take_out({client, alias, i});
      }
    }
  }
  return std::nullopt;
}

void Leftovers::stop(std::optional<Clock::time_point> deadline) noexcept {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true, std::memory_order_relaxed);
  if (thread_ && thread_owner_ != ::getpid()) {
    // A fork child's copy of the set: its thread is not there, and its
    // directories are the parent's business.
    return;
  }
  const std::optional<pthread_t> thread = std::exchange(thread_, std::nullopt);
  lock.unlock();
  wake_.notify_all();
  // A try under way ends at its next step, unless a system call holds it or
  // the machine gives the thread no processor: the shutdown's deadline
  // bounds that wait. A thread that ends at once (resting, or cut short)
  // is joined even once that deadline has passed.
  const bool ended =
      !thread || join_until(*thread, deadline ? std::optional(with_end_grace(*deadline))
                                              : std::nullopt) != ETIMEDOUT;
  lock.lock();
  // The one it still tries stays its own: a last try of it could meet
  // whatever holds that try.
  std::optional<Leftover> still_tried;
  if (!ended) {
    // Left to the exit; still joinable, for a reset (tests) to join once
    // what held it lets go. Once it has the lock again it sees the stop,
    // and touches nothing more.
    thread_ = thread;
    still_tried = take_out_trying();
  }
  // From here they are nobody else's: a directory left now is named at
  // once, and nothing else changes the set.
  Clients clients = std::move(clients_);
  clients_.clear();
  count_ = 0;
  const std::shared_ptr<detail::RetryWorld> world = world_;
  lock.unlock();
  if (!ended) {
    try {
      log::warning(
          "Shutdown timeout: the retry thread of run directories left in place has not ended; not "
          "waiting for it");
    } catch (const std::exception&) {
      // Ignored on purpose: out of memory the exit goes on without the line.
    }
  }
  if (still_tried) log_left_behind(still_tried->path, still_tried->run, AT_SHUTDOWN);
  // The last tries have REMOVAL_TIME after the shutdown's deadline at
  // most: what the steps since took past it (a grace, a busy machine)
  // comes out of their time, so the exit keeps its bound.
  Clock::duration time = REMOVAL_TIME;
  if (deadline) {
    time = std::clamp<Clock::duration>(*deadline + REMOVAL_TIME - Clock::now(),
                                       Clock::duration::zero(), REMOVAL_TIME);
  }
  last_tries(clients, world, time);
}

void Leftovers::last_tries(Clients& clients, const std::shared_ptr<detail::RetryWorld>& world,
                           Clock::duration time) noexcept {
  // Most were left for want of a descriptor a moment ago. One removal's
  // bound for all of them, in equal parts, so that one client's deep trees
  // cannot use up the time of all.
  const auto now = [&world] { return now_in(world); };
  const Clock::time_point deadline = now() + time;
  // First every one gets a short try, bounded in steps of the walk: work,
  // which a busy machine cannot stretch as it stretches time. What such a
  // try removes goes here, whatever the others hold, however long their
  // tries run past their parts; and since these tries end long before
  // their parts do, a part's end is far off by the time the last client's
  // comes.
  in_shares(clients, deadline, now, [&](Leftover& leftover, Clock::time_point end) {
    leftover.gone = try_in(world, leftover.path, end, SHORT_TRY_STEPS, nullptr).gone;
  });
  drop_gone(clients);
  // Then what is still there shares what is left.
  in_shares(clients, deadline, now, [&](Leftover& leftover, Clock::time_point end) {
    if (!try_in(world, leftover.path, end, UNBOUNDED_STEPS, nullptr).gone) {
      log_left_behind(leftover.path, leftover.run, AT_SHUTDOWN);
    }
  });
}

std::vector<std::string> Leftovers::waiting() {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const auto& [name, client] : clients_) {
    for (const auto& [alias_name, alias] : client.aliases) {
      for (const Leftover& leftover : alias.leftovers) paths.push_back(leftover.path);
    }
  }
  return paths;
}

const Leftover* Leftovers::find(std::string_view path) const {
  for (const auto& [name, client] : clients_) {
    for (const auto& [alias_name, alias] : client.aliases) {
      for (const Leftover& leftover : alias.leftovers) {
        if (leftover.path == path) return &leftover;
      }
    }
  }
  return nullptr;
}

int Leftovers::failed_tries(std::string_view path) {
  std::lock_guard lock(mu_);
  const Leftover* leftover = find(path);
  return leftover != nullptr ? leftover->failed_tries : 0;
}

int Leftovers::tries(std::string_view path) {
  std::lock_guard lock(mu_);
  const Leftover* leftover = find(path);
  return leftover != nullptr ? leftover->tries : 0;
}

void Leftovers::reset() {
  {
    std::lock_guard lock(mu_);
    clients_.clear();
    count_ = 0;
  }
  stop();  // no line: nothing waits, and a try under way finds its own gone
  std::unique_lock lock(mu_);
  if (thread_ && thread_owner_ == ::getpid()) {
    // Left running by a stop that gave up on it: it ends once what holds
    // its try lets go (the test's part), and must have ended before
    // retrying starts again, or it would go on beside the next thread.
    const pthread_t left = *std::exchange(thread_, std::nullopt);
    lock.unlock();
    (void)join_until(left, std::nullopt);
    lock.lock();
  }
  clients_.clear();
  count_ = 0;
  stopped_ = false;
  stopping_.store(false, std::memory_order_relaxed);
  schedule_ = detail::default_retry_schedule();
  world_ = nullptr;
  observer_ = nullptr;
  rest_until_ = {};
  client_sharing_ = {};
}

}  // namespace

void stop_leftover_retries(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept {
  leftovers().stop(deadline);
}

namespace detail {

RetrySchedule default_retry_schedule() {
  return {LEFTOVER_RETRIES, LEFTOVER_FIRST_DELAY,    LEFTOVER_LONGEST_DELAY, LEFTOVER_CAPACITY,
          REMOVAL_TIME,     LEFTOVER_LONGEST_TRYING, UNBOUNDED_STEPS};
}

void set_retry_schedule(const RetrySchedule& schedule) { leftovers().set_schedule(schedule); }

void set_retry_world(std::shared_ptr<RetryWorld> world) { leftovers().set_world(std::move(world)); }

void keep_for_later(std::string_view path, std::string_view run, std::string_view client,
                    std::string_view alias) noexcept {
  leftovers().keep(path, run, client, alias);
}

std::vector<std::string> waiting_leftovers() { return leftovers().waiting(); }

int failed_tries(std::string_view path) { return leftovers().failed_tries(path); }

int tries(std::string_view path) { return leftovers().tries(path); }

void set_try_observer(std::function<void(const TryRecord&)> observer) {
  leftovers().set_observer(std::move(observer));
}

size_t retries_made() { return leftovers().retries_made(); }

void reset_leftovers() { leftovers().reset(); }

}  // namespace detail
}  // namespace qorin::scratch
