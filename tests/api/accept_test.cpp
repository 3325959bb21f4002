// The accept loop and shutdown against clients that never let up: signals
// between rounds of accepts, shutdown under a stream of connections, idle
// kept-alive connections at shutdown, the connection threads' ends before
// the exit, the connection cap below the limit of open files, accepts that
// fail for want of descriptors and connections that cannot be handed on
// once accepted.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server_fixture.h"
#include "support/processes.h"
#include "support/waiting.h"

namespace qorin::api::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::open_descriptors;

using Stream = test_support::LoadClients;

// Health checks, on a kept-alive connection or one of their own.
std::string health_check(Stream::Kind kind) {
  return kind == Stream::Kind::KeptAlive
             ? "GET /internal/health/check HTTP/1.1\r\nHost: t\r\n\r\n"
             : "GET /internal/health/check HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
}

// Starts `api` serving on a thread of its own; returns once the port
// takes connections, or fails the test when start fails or the port takes
// none within 60 s.
std::thread serve_in_background(API& api, int port) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread serving([&api, ended] {
    try {
      api.start();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "start failed: " << e.what();
    }
    *ended = true;
  });
  const bool up = eventually(
      [&] {
        const int fd = connect_to(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0 || *ended;
      },
      60s);
  if (!up || *ended) ADD_FAILURE() << "the server did not start";
  return serving;
}

// A signal that arrives while the loop accepts is acted on after one round
// of accepts, not once the backlog is empty: 500 connections wait in the
// backlog, and the signal comes as the loop turns to them.
TEST_F(ServerTest, SignalWorkRunsBetweenRoundsOfAccepts) {
  constexpr int WAITING = 500;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const uint64_t one = 1;
  std::promise<void> hold_released;
  std::shared_future<void> released = hold_released.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> holding{false};
  std::atomic<size_t> open_at_signal{0};
  std::promise<size_t> accepted_since_signal;
  api_.set_signal_work(wake, [&] {
    switch (++runs) {
      case 2:  // the test queues connections meanwhile
        holding = true;
        released.wait();
        break;
      case 3:  // a signal arrives just as the loop turns to the backlog
        open_at_signal = open_descriptors();
        EXPECT_EQ(::write(wake, &one, sizeof one), 8);
        break;
      case 4:
        accepted_since_signal.set_value(open_descriptors() - open_at_signal);
        break;
      default:
        break;
    }
    return false;  // one signal per wake
  });
  serve();
  // Answered: the loop has taken every connection so far (the start-up
  // probe's among them) and waits with nothing pending.
  EXPECT_THAT(exchange(alias_request("echo")), StartsWith("HTTP/1.1 200 OK"));
  ASSERT_EQ(::write(wake, &one, sizeof one), 8);
  ASSERT_TRUE(eventually([&] { return holding.load(); }, 60s));
  std::vector<int> clients;
  for (int i = 0; i < WAITING; ++i) {
    const int fd = connect_to(port_);
    if (fd >= 0) clients.push_back(fd);
  }
  EXPECT_EQ(clients.size(), static_cast<size_t>(WAITING));
  // Both ready at the loop's next look: the signal first, then the backlog.
  ASSERT_EQ(::write(wake, &one, sizeof one), 8);
  hold_released.set_value();
  auto accepted = accepted_since_signal.get_future();
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  // One round's worth at most, not the whole backlog.
  EXPECT_LE(accepted.get(), 64u);
  for (int fd : clients) ::close(fd);
  stop();
  ::close(wake);
}

// Refused requests that keep coming never hold the shutdown's wait for the
// requests let in before it: it ends as soon as they have, far within its
// time, with no warning.
TEST_F(ServerTest, ShutdownUnderAStreamOfClientsEndsWhenItsRequestsHave) {
  struct Row {
    const char* name;
    Stream::Kind kind;
  };
  for (const Row& row : {Row{"kept alive", Stream::Kind::KeptAlive},
                         Row{"connection per request", Stream::Kind::ConnectionPerRequest}}) {
    SCOPED_TRACE(row.name);
    capture_.clear();
    API api;
    std::thread serving = serve_in_background(api, port_);
    Stream stream(port_, 64, row.kind, health_check(row.kind));
    EXPECT_TRUE(eventually([&] { return stream.answers() >= 1000; }, 60s));
    const auto t0 = std::chrono::steady_clock::now();
    api.graceful_shutdown(20);
    const auto took = std::chrono::steady_clock::now() - t0;
    serving.join();
    stream.stop();
    EXPECT_LT(took, 10s);
    EXPECT_THAT(capture_.messages(log::Level::Warning), IsEmpty());
  }
}

// A request that outlives the shutdown's time is cut short with the
// warning, and the shutdown still ends on time while new connections keep
// coming.
TEST_F(ServerTest, ShutdownEndsOnTimeWithItsWarningUnderAStreamOfConnections) {
  HeldRuns held(engine_);
  serve();
  auto slow = std::async(std::launch::async, [&] { return exchange(alias_request("echo")); });
  held.wait_for(1);
  Stream stream(port_, 64, Stream::Kind::ConnectionPerRequest,
                health_check(Stream::Kind::ConnectionPerRequest));
  EXPECT_TRUE(eventually([&] { return stream.answers() >= 1000; }, 60s));
  const auto t0 = std::chrono::steady_clock::now();
  api_.graceful_shutdown(1);
  serving_.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  stream.stop();
  held.release();
  slow.wait();
  EXPECT_LT(took, 8s);
  EXPECT_THAT(capture_.messages(log::Level::Warning),
              Contains("Shutdown timeout (1s) with 1 requests still active"));
}

// An idle kept-alive connection has no answer in flight, whatever answered
// its last request: the shutdown does not wait for it.
TEST_F(ServerTest, IdleKeptAliveConnectionDoesNotHoldTheShutdown) {
  struct Row {
    const char* name;
    const char* request;
    const char* status_line;
  };
  const Row rows[] = {
      {"health check", "GET /internal/health/check HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK"},
      {"refused caller", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"no route", "GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"run", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nX-API-Key: alice-key\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    API api;
    api.core().execute_alias = engine_.function();
    // Long enough that waiting for it cannot pass for a quick shutdown.
    api.core().limits.answer_wait = 20s;
    std::thread serving = serve_in_background(api, port_);
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_all(fd, row.request);
    std::string pending;
    ASSERT_TRUE(read_answer(fd, pending));
    const auto t0 = std::chrono::steady_clock::now();
    api.graceful_shutdown(30);
    serving.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ::close(fd);
  }
}

// Connection threads started through a test's hook, and those that have
// torn down their thread-local state, the last thing a thread does.
struct ThreadCounts {
  std::atomic<int> started{0};
  std::atomic<int> torn_down{0};
};

// Marks a thread's teardown. Set before the connection thread's own
// thread-local state comes to be, so it is torn down after all of it.
struct TeardownMark {
  std::shared_ptr<ThreadCounts> counts;
  ~TeardownMark() {
    if (counts) ++counts->torn_down;
  }
};
thread_local TeardownMark t_mark;

struct CountedStart {
  void* (*function)(void*);
  void* arg;
  std::shared_ptr<ThreadCounts> counts;
};

void* counted_thread(void* p) {
  void* (*function)(void*) = nullptr;
  void* arg = nullptr;
  {
    std::unique_ptr<CountedStart> start(static_cast<CountedStart*>(p));
    function = start->function;
    arg = start->arg;
    t_mark.counts = std::move(start->counts);
  }
  return function(arg);
}

// Starts `api`'s connection threads through pthread_create, counted in the
// returned counts (shared with the threads: a thread that outlives the test
// still counts into live memory).
std::shared_ptr<ThreadCounts> count_connection_threads(API& api) {
  auto counts = std::make_shared<ThreadCounts>();
  api.core().create_thread = [counts](pthread_t* thread, void* (*function)(void*), void* arg) {
    auto start = std::make_unique<CountedStart>(CountedStart{function, arg, counts});
    const int rc = ::pthread_create(thread, nullptr, counted_thread, start.get());
    if (rc == 0) {
      (void)start.release();  // the thread's now
      ++counts->started;
    }
    return rc;
  };
  return counts;
}

// Whether the server's side of `fd` has closed within `timeout`: what it
// still sends is read and dropped until end of stream (or a reset).
bool ended_within(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

// Whatever its connection was doing, every connection thread has ended,
// its thread-local state torn down, once prepare_exit has returned: a thread
// still alive at the exit holds that state, where a leak checker may not
// see it. A connection left open is closed.
TEST_F(ServerTest, EveryConnectionThreadHasEndedWhenPrepareExitReturns) {
  const std::string health = "GET /internal/health/check HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Row {
    const char* name;
    std::string sent;       // before the shutdown
    bool read_answer;       // the answer is read before the shutdown
    bool closed_by_client;  // the client closes first: its thread parks or ends
    size_t answer_size;     // of the run's output; the client never reads one this large
  };
  const Row rows[] = {
      {"idle kept-alive connection", health, true, false, 0},
      {"head half sent", "GET /internal/health/check HTTP/1.1\r\nHo", false, false, 0},
      {"silent since connecting", "", false, false, 0},
      {"closed by the client", health, true, true, 0},
      {"answer not read", alias_request("echo"), false, false, 16'000'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    API api;
    api.core().execute_alias = engine_.function();
    engine_.result = process_finished(0, std::string(row.answer_size, 'x'));
    // No connection ends by a deadline of its own within the test, and
    // the shutdown does not wait for an answer still being written.
    api.core().limits.head_timeout = std::chrono::hours(1);
    api.core().limits.write_timeout = std::chrono::hours(1);
    api.core().limits.answer_wait = 0ms;
    const std::shared_ptr<ThreadCounts> counts = count_connection_threads(api);
    auto accepted = std::make_shared<std::atomic<int>>(0);
    api.core().accept_hook = [accepted] { ++*accepted; };
    std::thread serving = serve_in_background(api, port_);
    const size_t runs_before = engine_.calls().size();
    // A receive window far too small for the large answer.
    const int fd = test_support::connect_loopback(port_, 4096);
    ASSERT_GE(fd, 0);
    send_all(fd, row.sent);
    // Accepted after the start's probe, so it is on a thread before the
    // loop can see the stop, rather than refused from the backlog.
    ASSERT_TRUE(eventually([&] { return *accepted >= 2; }, 60s));
    if (row.read_answer) {
      std::string answer;
      ASSERT_TRUE(read_answer(fd, answer));
    }
    if (row.answer_size > 0) {
      // Let in before the shutdown, so its answer is being written.
      ASSERT_TRUE(eventually([&] { return engine_.calls().size() > runs_before; }, 60s));
      ASSERT_TRUE(eventually([&] { return api.core().all_done(); }, 60s));
    }
    if (row.closed_by_client) ::close(fd);
    api.graceful_shutdown(60);
    serving.join();
    api.prepare_exit();
    EXPECT_EQ(counts->torn_down, counts->started);
    if (!row.closed_by_client) {
      EXPECT_TRUE(ended_within(fd, 60s));
      ::close(fd);
    }
  }
}

// The soft limit of open files of this process, set for one test.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Connections served at once leave descriptors for runs and logs: at most
// the soft limit of open files less 256 (half the limit when that is less),
// and never more than 1024. A lower cap is logged with its figures.
TEST_F(ServerTest, ConnectionCapLeavesDescriptorsForRunsAndLogs) {
  struct Row {
    rlim_t soft;
    const char* warning;  // null: none
  };
  const Row rows[] = {
      {1024,
       "Serving at most 768 connections at once (of 1024 configured): the limit of open files is "
       "1024, and 256 descriptors stay free for runs, log files and the container engine client; "
       "a limit of 1280 would serve them all"},
      {300,
       "Serving at most 150 connections at once (of 1024 configured): the limit of open files is "
       "300, and 150 descriptors stay free for runs, log files and the container engine client; a "
       "limit of 1280 would serve them all"},
      {1280, nullptr},
  };
  if (open_descriptors() > 100) GTEST_SKIP() << "this process holds too many descriptors";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.soft);
    capture_.clear();
    API api;
    {
      DescriptorLimit limit(row.soft);
      if (!limit.ok()) GTEST_SKIP() << "cannot set the limit of open files";
      // The cap is set and logged before the port takes connections.
      std::thread serving = serve_in_background(api, port_);
      api.graceful_shutdown(1);
      serving.join();
    }
    if (row.warning) {
      EXPECT_THAT(capture_.messages(log::Level::Warning), Contains(row.warning));
    } else {
      EXPECT_THAT(capture_.messages(log::Level::Warning), IsEmpty());
    }
  }
}

// An accept that fails for want of descriptors leaves the listening socket
// alone for a moment and is logged once, not at every try; once descriptors
// are free again the waiting connections are served.
TEST_F(ServerTest, AcceptOutOfDescriptorsPausesAndLogsOnce) {
  serve();
  constexpr int CLIENTS = 20;
  std::vector<int> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));  // before the limit
  }
  const auto errors = [&] {
    size_t n = 0;
    for (const std::string& m : capture_.messages(log::Level::Error)) {
      if (m.starts_with("Cannot accept a connection: [Errno 24] Too many open files")) ++n;
    }
    return n;
  };
  {
    // Room for one more descriptor, which the first accept may take.
    DescriptorLimit limit(open_descriptors() + 1);
    if (!limit.ok()) GTEST_SKIP() << "cannot set the limit of open files";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : clients) {
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ASSERT_TRUE(eventually([&] { return errors() > 0; }, 60s));
    ASSERT_EQ(errors(), 1u);
    // Ten failing accepts, a pause apart, give one line.
    EXPECT_TRUE(eventually([&] { return api_.core().accept_failures() >= 10; }, 60s));
  }
  EXPECT_EQ(errors(), 1u);
  for (const std::string& m : capture_.messages(log::Level::Error)) {
    EXPECT_THAT(m, HasSubstr("new connections wait 100 ms at a time, and this line repeats at "
                             "most once a minute"));
  }
  for (int fd : clients) {
    send_all(fd, "GET /internal/health/check HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  }
  for (int fd : clients) {
    EXPECT_THAT(read_until_close(fd, 10s), StartsWith("HTTP/1.1 200 OK"));
    ::close(fd);
  }
}

// A connection that cannot be handed on once accepted (the step throws here
// as running out of memory would) is closed and its slot given back: no
// descriptor is left behind, and the loop goes on serving, also under a cap
// of two connections that leaked slots would fill at once.
TEST_F(ServerTest, ConnectionThatCannotBeHandedOnIsClosedAndItsSlotFreed) {
  constexpr size_t FAILING = 5;
  std::atomic<bool> failing{false};
  api_.core().limits.max_connections = 2;
  api_.core().accept_hook = [&] {
    if (failing) throw std::bad_alloc();
  };
  serve();
  // Every connection so far (the start-up probe's among them) was accepted
  // before this one, and handed on.
  ASSERT_THAT(exchange(alias_request("echo")), StartsWith("HTTP/1.1 200 OK"));
  const size_t baseline = open_descriptors();

  failing = true;
  std::vector<int> clients;
  for (size_t i = 0; i < FAILING; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  for (int fd : clients) EXPECT_TRUE(closed_within(fd, 60s)) << "not closed by the server";
  // Counted just after the close.
  EXPECT_TRUE(eventually([&] { return api_.core().accept_failures() >= FAILING; }, 60s));
  EXPECT_EQ(api_.core().accept_failures(), FAILING);
  failing = false;
  for (int fd : clients) ::close(fd);

  EXPECT_THAT(exchange(alias_request("echo")), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= baseline; }, 60s))
      << open_descriptors() << " descriptors open, " << baseline << " before";
  std::vector<std::string> lines;
  for (const std::string& m : capture_.messages(log::Level::Error)) {
    if (m.starts_with("Cannot accept a connection: ")) lines.push_back(m);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("Cannot accept a connection: [Errno 12] Cannot allocate memory; "
                                   "new connections wait 100 ms at a time"));
}

// The number and the seconds of a line's " (N failures in the last S s)";
// nullopt when it has none.
std::optional<std::pair<size_t, long>> failures_since(const std::string& line) {
  const size_t at = line.find(" failures in the last ");
  const size_t open = line.rfind('(', at);
  if (at == std::string::npos || open == std::string::npos) return std::nullopt;
  size_t count = 0;
  long seconds = 0;
  if (std::sscanf(line.c_str() + open, "(%zu failures in the last %ld s)", &count, &seconds) != 2) {
    return std::nullopt;
  }
  return std::pair{count, seconds};
}

// A connection thread that cannot start (every start fails here, as at a
// process limit) is handled as an accept failure is: its connection is
// closed and its slot freed, accepting pauses 100 ms, and one ERROR line
// stands for all the failures of a minute; the line after the minute (the
// clock moved on, not waited for) gives how many came since. A burst of
// connections makes two lines in all, not one per connection.
TEST_F(ServerTest, ConnectionThreadsThatCannotStartAreClosedAndLoggedOnceAMinute) {
  constexpr size_t BURST = 20;
  std::atomic<bool> failing{true};  // from the start, so no thread is parked for a connection
  std::atomic<int64_t> ahead_seconds{0};
  api_.core().limits.max_connections = 2;  // a slot left taken would soon stop the loop
  api_.core().create_thread = [&](pthread_t* thread, void* (*function)(void*), void* arg) {
    return failing ? EAGAIN : ::pthread_create(thread, nullptr, function, arg);
  };
  api_.core().clock = [&] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(ahead_seconds.load());
  };
  const auto lines = [&] {
    std::vector<std::string> found;
    for (const std::string& m : capture_.messages(log::Level::Error)) {
      if (m.starts_with("Cannot start a connection thread: ")) found.push_back(m);
    }
    return found;
  };
  serve();  // its probe's connection is the first to fail
  ASSERT_TRUE(eventually([&] { return !lines().empty(); }, 60s));

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> clients;
  for (size_t i = 0; i < BURST; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  for (int fd : clients) EXPECT_TRUE(closed_within(fd, 60s)) << "not closed by the server";
  // Each accept waited for the pause after the failure before it.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, (BURST - 1) * 100ms);
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(eventually([&] { return api_.core().accept_failures() >= BURST + 1; }, 60s));
  ASSERT_EQ(api_.core().accept_failures(), BURST + 1);
  EXPECT_EQ(lines()[0],
            "Cannot start a connection thread: [Errno 11] Resource temporarily unavailable; its "
            "connection is closed, new connections wait 100 ms at a time, and this line repeats "
            "at most once a minute");

  // A minute later the next failure is logged, with the count since.
  ahead_seconds = 61;
  const int late = connect_to(port_);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(closed_within(late, 60s));
  ::close(late);
  ASSERT_TRUE(eventually([&] { return lines().size() >= 2; }, 60s));
  ASSERT_EQ(lines().size(), 2u);
  const auto since = failures_since(lines()[1]);
  ASSERT_TRUE(since) << lines()[1];
  EXPECT_EQ(since->first, BURST + 1);  // the burst and this one
  EXPECT_GE(since->second, 61);
  EXPECT_THAT(lines()[1], StartsWith("Cannot start a connection thread: [Errno 11] Resource "
                                     "temporarily unavailable ("));
  EXPECT_THAT(capture_.messages(log::Level::Error), ::testing::SizeIs(2));

  // Threads start again: the loop serves as before.
  failing = false;
  EXPECT_THAT(exchange(alias_request("echo")), StartsWith("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace qorin::api::testing
