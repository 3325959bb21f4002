// A load driver for the running service: a fixed number of requests spread
// over keep-alive connections, each on its own thread, mixing real runs of
// an alias with requests that must be refused, and every answer checked in
// full against what that request must get.
//
//   Load load({.port = port, .requests = 20000, .connections = 64});
//   load.start();
//   while (load.running()) sample(load.completed());
//   LoadReport report = load.join();
//
// The service it talks to holds the fixture that fixture_users() and
// fixture_aliases() describe.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorin::soak {

// What one request is, and so what its answer and audit line must be.
enum class Kind {
  Run,               // the "files" alias with valid parameters: 200 and its outputs
  NoKey,             // no credentials: 401
  WrongKey,          // an unknown API key: 401
  NotPermitted,      // an alias outside the user's list: 403
  NotFound,          // an alias the user may run but nobody defined: 404
  BadJson,           // a body that is not JSON: 400 "Invalid JSON"
  FailingValidator,  // a parameter its validator refuses: 400 with "errors"
  TooLarge,          // a declared body over the 16 MiB cap: 413, connection closed
};
inline constexpr Kind ALL_KINDS[] = {
    Kind::Run,      Kind::NoKey,   Kind::WrongKey,         Kind::NotPermitted,
    Kind::NotFound, Kind::BadJson, Kind::FailingValidator, Kind::TooLarge};
std::string_view kind_name(Kind kind);

// The kind of request number `index` in a load: mostly runs, a refusal of
// each sort every 50 requests, a body over the cap every 500 (each of those
// costs a new connection).
Kind kind_of(long index);

// The audit line fields that request kind must produce, as they appear in
// the line: "status=200 code=success user=soak alias=files". The 413 answer
// is written before the request reaches a handler, so its code is not part
// of the contract and is left out.
std::string audit_key(Kind kind);
// The same key taken from one audit line (fields in the order above, the
// code left out for 413); empty when the line lacks one of them.
std::string audit_key_of_line(std::string_view line);

// The auth file and alias file the driver expects the service to hold.
std::string fixture_users();
std::string fixture_aliases();

struct LoadOptions {
  int port = 0;
  long requests = 0;
  int connections = 1;
  // Requests are numbered from here, so a second load goes on with the mix
  // where the first stopped.
  long first_index = 0;
  // Kinds are taken by request number (kind_of) unless `sequence` is given,
  // which then repeats in its order.
  std::vector<Kind> sequence;
  // How long one answer may take before the request counts as lost.
  std::chrono::seconds answer_limit{30};
};

struct LoadReport {
  long sent = 0;
  long answered = 0;  // a complete HTTP answer came back
  long right = 0;     // ... and it was the answer that request must get
  long lost = 0;      // no answer: connection refused, reset, closed or timed out
  long connections_opened = 0;
  double seconds = 0;
  std::map<Kind, long> by_kind;                // requests sent, by kind
  std::map<std::string, long> audit_expected;  // audit_key -> count
  std::vector<std::string> faults;             // the first few wrong or lost answers, described
  std::vector<double> latencies_ms;            // of every answered request
};

// The latency below which `p` percent of the answered requests came back,
// in milliseconds (0 when nothing was answered).
double latency_percentile(const LoadReport& report, double p);

// Runs one load on its own threads.
class Load {
 public:
  explicit Load(LoadOptions options);
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void start();
  // Requests answered or lost so far.
  long completed() const { return completed_.load(std::memory_order_relaxed); }
  // False once every request is done, or once the load was given up: an
  // answer that did not come within the limit stops every connection from
  // sending more, so a service that hangs ends the load in one limit's time.
  bool running() const { return !abandoned_ && completed() < options_.requests; }
  // Waits for every connection thread and sums up what they saw.
  LoadReport join();

 private:
  void connection_loop(LoadReport& r);

  const LoadOptions options_;
  std::atomic<long> next_{0};
  std::atomic<long> completed_{0};
  std::atomic<bool> abandoned_{false};
  std::vector<LoadReport> tallies_;
  std::vector<std::thread> threads_;
  std::chrono::steady_clock::time_point started_;
};

// Sends each kind of request once, in order, on one connection: the start
// of the service's lazily made state, before its idle figures are taken.
LoadReport warm_up(int port);

// Adds the counts, latencies and seconds of `more` to `into`.
void add_counts(LoadReport& into, const LoadReport& more);

}  // namespace qorin::soak
