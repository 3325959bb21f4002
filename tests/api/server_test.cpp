// The server on loopback: the wire format, connection handling and its
// limits, the real execution engine, start-up failures and shutdown.
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <future>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server_fixture.h"
#include "support/waiting.h"

namespace qorin::api::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST_F(ServerTest, StatusLineCarriesTheMappedReasonPhrase) {
  serve();
  struct Row {
    const char* alias;
    int64_t code;
    const char* status_line;
    const char* content_type;
  } rows[] = {
      {"echo", 0, "HTTP/1.1 200 OK", "Content-Type: text/plain\r\n"},
      {"echo", 3, "HTTP/1.1 422 Command exited with code 3", "Content-Type: text/plain\r\n"},
      {"mapped", 4, "HTTP/1.1 200 All fine", "Content-Type: text/plain\r\n"},
      {"mapped", 6, "HTTP/1.1 503 Busynow", "Content-Type: text/plain\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status_line);
    engine_.result = process_finished(row.code, "full output\n");
    const std::string answer = exchange(alias_request(row.alias));
    EXPECT_EQ(status_line(answer), row.status_line);
    EXPECT_THAT(answer, HasSubstr(row.content_type));
    EXPECT_EQ(body_of(answer), "full output\n");
  }
}

TEST_F(ServerTest, NoContentStatusSendsNoBodyOnAKeptAliveConnection) {
  serve();
  engine_.result = process_finished(7, "output that must not be sent\n");
  const std::string request = "POST /v1/mapped HTTP/1.1\r\nHost: t\r\nX-API-Key: alice-key\r\n\r\n";
  const std::string closing =
      "GET /internal/health/check HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  const std::string answer = exchange(request + closing);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 204 Command exited with code 7\r\n"));
  EXPECT_THAT(answer, Not(HasSubstr("must not be sent")));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nHTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, ConnectionThreadsLeaveTheServiceSignalsToTheMainThread) {
  serve();
  std::promise<sigset_t> seen;
  engine_.during = [&] {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    seen.set_value(mask);
  };
  engine_.result = process_finished(0);
  exchange(alias_request("echo"));
  const sigset_t mask = seen.get_future().get();
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    EXPECT_EQ(sigismember(&mask, sig), 1) << "signal " << sig;
  }
}

TEST_F(ServerTest, BodiesArriveAsParameters) {
  serve();
  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nabc\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"name\"; filename=\"x\"\r\n\r\nfile\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nlater\r\n--B--\r\n";
  struct Row {
    const char* name;
    std::string headers;
    std::string body;
    const char* status_line;
    const char* answer_body;  // checked when not null
    const char* params;       // what the engine got; null when it did not run
  } rows[] = {
      {"no body", "", "", "HTTP/1.1 200 OK", nullptr, "{}"},
      {"JSON with a charset", "Content-Type: application/json; charset=utf-8\r\n",
       R"({"name":"abc"})", "HTTP/1.1 200 OK", nullptr, R"({"name":"abc"})"},
      {"empty JSON", "Content-Type: application/json\r\n", "", "HTTP/1.1 400 Bad Request",
       "Invalid JSON", nullptr},
      {"JSON list", "Content-Type: application/json\r\n", "[]", "HTTP/1.1 400 Bad Request",
       "Request body must be a JSON object", nullptr},
      {"JSON type in capitals", "Content-Type: APPLICATION/JSON\r\n", "{}",
       "HTTP/1.1 400 Bad Request", "Unsupported content type", nullptr},
      {"text with a body", "Content-Type: text/plain\r\n", "hi", "HTTP/1.1 400 Bad Request",
       "Unsupported content type", nullptr},
      {"text, length 0", "Content-Type: text/plain\r\nContent-Length: 0\r\n", "", "HTTP/1.1 200 OK",
       nullptr, "{}"},
      {"repeated form field", "Content-Type: application/x-www-form-urlencoded\r\n",
       "name=abc&name=def", "HTTP/1.1 200 OK", nullptr, R"({"name":"abc"})"},
      {"multipart with a file part", "Content-Type: multipart/form-data; boundary=B\r\n", multipart,
       "HTTP/1.1 200 OK", nullptr, R"({"name":"abc"})"},
      {"chunked body of no known type is not read", "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 OK", nullptr, "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t calls_before = engine_.calls().size();
    const std::string answer = exchange(alias_request("echo", row.headers, row.body));
    EXPECT_EQ(status_line(answer), row.status_line);
    if (row.answer_body) {
      EXPECT_EQ(body_of(answer), row.answer_body);
    }
    const auto calls = engine_.calls();
    if (row.params) {
      ASSERT_EQ(calls.size(), calls_before + 1);
      EXPECT_EQ(calls.back().params_json, row.params);
    } else {
      EXPECT_EQ(calls.size(), calls_before);
    }
  }
}

TEST_F(ServerTest, KeptAliveConnectionServesRequestsInTurn) {
  serve();
  // The first body is of no type the endpoint reads; it must still be
  // consumed so the next request starts at the right byte.
  const std::string first =
      "POST /v1/echo HTTP/1.1\r\nHost: t\r\nX-API-Key: alice-key\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const std::string second =
      "GET /internal/health/check HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  const std::string answer = exchange(first + second);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nout\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\"configuration\""));
}

TEST_F(ServerTest, BodyOverTheLimitIs413AndAudited) {
  serve();
  // Part of the body already sent: the answer still reaches the client.
  const std::string answer = exchange(
      alias_request("echo", "Content-Type: application/json\r\nContent-Length: 16777217\r\n",
                    std::string(100 * 1024, ' ')));
  EXPECT_THAT(status_line(answer), StartsWith("HTTP/1.1 413 "));
  const auto lines = Logs::get().audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "413");
  EXPECT_EQ(lines[0]["src"], "127.0.0.1");
  EXPECT_THAT(engine_.calls(), IsEmpty());
}

TEST_F(ServerTest, BrokenRequestGets400) {
  serve();
  EXPECT_THAT(status_line(exchange("NOT HTTP AT ALL\r\n\r\n")), StartsWith("HTTP/1.1 400"));
}

TEST_F(ServerTest, SilentClientIsDisconnectedWhileOthersAreServed) {
  api_.core().limits.head_timeout = 500ms;
  serve();
  const int silent = connect_to(port_);
  ASSERT_GE(silent, 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(status_line(exchange(alias_request("echo"))), "HTTP/1.1 200 OK");
  EXPECT_TRUE(closed_within(silent, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  ::close(silent);
}

TEST_F(ServerTest, StalledBodyAndIdleConnectionAreClosed) {
  api_.core().limits.head_timeout = 500ms;
  api_.core().limits.body_stall_timeout = 500ms;
  serve();

  const int stalled = connect_to(port_);
  send_all(
      stalled,
      alias_request("echo", "Content-Type: application/json\r\nContent-Length: 10\r\n", "{\"a"));
  EXPECT_TRUE(closed_within(stalled, 5s));
  ::close(stalled);

  const int idle = connect_to(port_);
  send_all(idle, "GET /internal/health/check HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  const std::string answer = read_until_close(idle, 5000ms);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  ::close(idle);
  EXPECT_THAT(engine_.calls(), IsEmpty());
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
  api_.core().limits.max_connections = 2;
  serve();
  std::this_thread::sleep_for(100ms);  // the start-up probe's connection has ended
  const int a = connect_to(port_), b = connect_to(port_);
  const int c = connect_to(port_);
  send_all(c, alias_request("echo"));
  pollfd p{c, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered while two connections held the slots";
  ::close(a);
  EXPECT_THAT(read_until_close(c, 5000ms), StartsWith("HTTP/1.1 200 OK"));
  ::close(b);
  ::close(c);
}

TEST_F(ServerTest, ThousandsOfIdleConnectionsDoNotStopARequest) {
  api_.core().limits.head_timeout = 1s;
  serve();
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = connect_to(port_);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 2000u);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(exchange(alias_request("echo")), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  for (int fd : idle) ::close(fd);
}

TEST_F(ServerTest, RealEngineRunsAProcessAlias) {
  site_.users("- username: alice\n  api_keys: [alice-key]\n  aliases: [hello, fails]\n");
  site_.aliases(
      "hello:\n  type: process\n  mode: inline\n  command: printf 'hello %s' {name}\n"
      "  parameters:\n    name:\n      validator: '[a-z]+'\n"
      "  output:\n    single_value:\n      source: '%stdOut'\n      content-type: text/plain\n"
      "fails:\n  type: process\n  mode: inline\n  command: 'printf partial; exit 3'\n"
      "  output:\n    multiple_values:\n      - {parameter_name: out, source: '%stdOut'}\n"
      "      - {parameter_name: code, source: '%exitCode'}\n");
  api_.core().execute_alias = API().core().execute_alias;  // the engine, not the stub
  serve();

  std::string answer = exchange(
      alias_request("hello", "Content-Type: application/json\r\n", R"({"name": "world"})"));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(answer), "hello world");

  answer = exchange(alias_request("fails"));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 422 Command exited with code 3");
  EXPECT_THAT(answer, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_EQ(body_of(answer), R"({"out":"partial","code":"3"})");

  const auto lines = Logs::get().audit();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["exitcode"], "3");
  EXPECT_NE(lines[1]["pid"], "-");
  EXPECT_EQ(lines[1]["code"], "execution_failed");
}

// ---- Start and shutdown ----

TEST_F(ServerTest, ListeningLineThenServing) {
  site_.configure({{"ListenAddress", ""}, {"ListenPort", std::to_string(port_)}});
  serve();
  EXPECT_THAT(capture_.messages(log::Level::Info),
              Contains("Listening on 0.0.0.0:" + std::to_string(port_) + ", SSL disabled"));
}

// The entry point learns from it that the port is bound (a daemon's starter
// waits for that): it runs once, after the listening line, while the port
// already takes connections.
TEST_F(ServerTest, OnListeningRunsOnceThePortIsBound) {
  std::atomic<int> calls{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> line_first{false};
  serving_ = std::thread([&] {
    api_.start([&] {
      line_first = !capture_.messages(log::Level::Info).empty();
      const int fd = connect_to(port_);  // waits in the backlog until accepted
      connected = fd >= 0;
      if (fd >= 0) ::close(fd);
      ++calls;
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(line_first);
}

// The listening line comes before the bind, so a start that cannot bind
// still says where it meant to listen; only `on_listening` tells that the
// port is bound.
TEST_F(ServerTest, BusyPortLogsTheListeningLineThenFailsStart) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  bool told_listening = false;
  try {
    api_.start([&] { told_listening = true; });
    ADD_FAILURE() << "start served on a busy port";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[Errno 98] Address already in use");
  }
  EXPECT_THAT(capture_.messages(log::Level::Info),
              ElementsAre("Listening on 127.0.0.1:" + std::to_string(port_) + ", SSL disabled"));
  EXPECT_FALSE(told_listening);
  ::close(holder);
}

TEST_F(ServerTest, PortOutsideTheTcpRangeFailsStart) {
  // The resolver would take 65536 as port 0 (any free port) and 70000 as
  // 4464: the service must not listen anywhere but where its line says.
  for (const char* port : {"65536", "70000", "-1"}) {
    SCOPED_TRACE(port);
    capture_.clear();
    site_.configure({{"ListenAddress", "127.0.0.1"}, {"ListenPort", port}});
    API server;
    auto outcome = std::async(std::launch::async, [&]() -> std::string {
      try {
        server.start();
        return "served";
      } catch (const std::runtime_error& e) {
        return e.what();
      }
    });
    if (outcome.wait_for(60s) != std::future_status::ready) server.graceful_shutdown(0);
    EXPECT_EQ(outcome.get(), "Port " + std::string(port) + " is outside the range 1 to 65535");
    EXPECT_THAT(capture_.messages(log::Level::Info),
                ElementsAre("Listening on 127.0.0.1:" + std::string(port) + ", SSL disabled"));
  }
}

TEST_F(ServerTest, IdleShutdownStopsAtOnce) {
  serve();
  const auto t0 = std::chrono::steady_clock::now();
  api_.graceful_shutdown();
  serving_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(start_returned_);
  EXPECT_THAT(capture_.messages(log::Level::Warning), IsEmpty());
  EXPECT_LT(connect_to(port_), 0);
}

TEST_F(ServerTest, ShutdownAwaitsARunningRequestAndRefusesNewOnes) {
  HeldRuns held(engine_);
  serve();
  auto slow = std::async(std::launch::async, [&] { return exchange(alias_request("echo")); });
  held.wait_for(1);

  std::thread shutdown([&] { api_.graceful_shutdown(30); });
  while (!api_.core().shutdown_flag.is_set()) std::this_thread::sleep_for(1ms);
  for (const char* request : {"GET /nowhere HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                              "GET /internal/health/check HTTP/1.1\r\nHost: t\r\n\r\n"}) {
    const std::string refused = exchange(request);
    EXPECT_THAT(status_line(refused), StartsWith("HTTP/1.1 503 "));
    EXPECT_EQ(body_of(refused), "Service is shutting down");
  }
  EXPECT_FALSE(start_returned_);

  held.release();
  EXPECT_EQ(status_line(slow.get()), "HTTP/1.1 200 OK");
  shutdown.join();
  serving_.join();
  EXPECT_TRUE(start_returned_);
  EXPECT_THAT(capture_.messages(log::Level::Warning), IsEmpty());
}

// With no request left running, an answer that its client does not read
// holds the shutdown only for the answer wait, and the warning says so in
// its own words: the wait for requests did not run out.
TEST_F(ServerTest, UnreadAnswerIsCutOffAfterTheAnswerWait) {
  api_.core().limits.answer_wait = 300ms;
  engine_.result = process_finished(0, std::string(16'000'000, 'x'));
  serve();
  // A receive window far too small for the answer, which the client never
  // reads.
  const int fd = test_support::connect_loopback(port_, 4096);
  ASSERT_GE(fd, 0);
  send_all(fd, alias_request("echo"));
  // The request has ended; its answer is being written.
  EXPECT_TRUE(test_support::eventually(
      [&] {
        return engine_.calls().size() == 1 && api_.core().active_count() == 0 &&
               api_.core().answers.count() == 1;
      },
      60s));

  const auto t0 = std::chrono::steady_clock::now();
  api_.graceful_shutdown(30);
  serving_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_THAT(capture_.messages(log::Level::Warning),
              ElementsAre("1 answers still being written were cut off after the answer wait "
                          "(0.3s)"));
  ::close(fd);  // ends the write
}

TEST_F(ServerTest, ShutdownBeforeStartEndsStartAtOnce) {
  api_.graceful_shutdown(1);
  const auto t0 = std::chrono::steady_clock::now();
  api_.start();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_LT(connect_to(port_), 0);
}

TEST_F(ServerTest, SignalWorkRunsOnTheServingThread) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mu;
  std::vector<std::thread::id> ran_on;
  api_.set_signal_work(wake, [&] {
    std::lock_guard lock(mu);
    ran_on.push_back(std::this_thread::get_id());
    return false;  // one signal per wake
  });
  serve();
  auto runs = [&] {
    std::lock_guard lock(mu);
    return ran_on.size();
  };
  EXPECT_EQ(runs(), 1u);  // once when the loop starts
  const uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), 8);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (runs() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(runs(), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran_on[0], serving_thread_);
    EXPECT_EQ(ran_on[1], serving_thread_);
  }
  // Still serving after the work, and the descriptor was drained (no spin).
  EXPECT_THAT(exchange(alias_request("echo")), StartsWith("HTTP/1.1 200 OK"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs(), 2u);
  stop();
  ::close(wake);
}

TEST_F(ServerTest, SignalWorkCanStartTheShutdown) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread shutdown;
  std::atomic<int> runs{0};
  api_.set_signal_work(wake, [&] {
    // The first run (at loop start) has no signal; the second starts the
    // shutdown thread, as SIGTERM does.
    if (++runs == 2) shutdown = std::thread([&] { api_.graceful_shutdown(); });
    return false;
  });
  serve();
  const uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), 8);
  serving_.join();
  EXPECT_TRUE(start_returned_);
  shutdown.join();
  ::close(wake);
}

// Where no thread can start for the shutdown, the signal work carries it out
// on the serving thread itself: the running request is still awaited and
// answered, and the loop ends once the work has returned.
TEST_F(ServerTest, SignalWorkCanCarryOutTheShutdownItself) {
  HeldRuns held(engine_);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<int> runs{0};
  std::atomic<bool> shutdown_returned{false};
  api_.set_signal_work(wake, [&] {
    // The first run (at loop start) has no signal; the second is SIGTERM's.
    if (++runs != 2) return false;
    api_.graceful_shutdown(30);
    shutdown_returned = true;
    return false;
  });
  serve();
  auto slow = std::async(std::launch::async, [&] { return exchange(alias_request("echo")); });
  held.wait_for(1);
  const uint64_t one = 1;
  EXPECT_EQ(::write(wake, &one, sizeof one), 8);
  while (!api_.core().shutdown_flag.is_set()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(start_returned_);

  held.release();
  EXPECT_EQ(status_line(slow.get()), "HTTP/1.1 200 OK");
  serving_.join();
  EXPECT_TRUE(shutdown_returned);
  EXPECT_TRUE(start_returned_);
  ::close(wake);
}

// A further shutdown that the signal work carries out while another is under
// way waits no longer than the first one: its own bound of an hour would hold
// the exit. The loop stops once the first one's 2 s have passed, with the
// request still held (released only once start has returned, or once it is
// clear that start waits on), and not before: the first one's wait is not
// cut short either.
TEST_F(ServerTest, SignalWorkShutdownWaitsNoLongerThanTheOneUnderWay) {
  constexpr auto FIRST_TIMEOUT = 2s;
  HeldRuns held(engine_);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<int> runs{0};
  std::thread first;
  std::chrono::steady_clock::time_point first_began;
  std::atomic<std::chrono::steady_clock::duration> carried_out_after{};
  api_.set_signal_work(wake, [&] {
    // The first run (at loop start) has no signal; the second is the further
    // SIGTERM's, which finds the first shutdown under way on its thread.
    if (++runs != 2) return false;
    first_began = std::chrono::steady_clock::now();
    first = std::thread([&] { api_.graceful_shutdown(FIRST_TIMEOUT.count()); });
    while (!api_.core().shutdown_flag.is_set()) std::this_thread::sleep_for(1ms);
    api_.graceful_shutdown(3600);
    carried_out_after = std::chrono::steady_clock::now() - first_began;
    return false;
  });
  serve();
  auto slow = std::async(std::launch::async, [&] { return exchange(alias_request("echo")); });
  held.wait_for(1);
  const uint64_t one = 1;
  EXPECT_EQ(::write(wake, &one, sizeof one), 8);

  // Far above the first one's 2 s; on the fault the wait is an hour.
  const bool returned = test_support::eventually([&] { return start_returned_.load(); }, 120s);
  held.release();
  serving_.join();
  if (first.joinable()) first.join();
  slow.get();
  EXPECT_TRUE(returned) << "start waited on past the first shutdown's bound";
  EXPECT_GE(carried_out_after.load(), FIRST_TIMEOUT);
  EXPECT_TRUE(start_returned_);
  ::close(wake);
}

// The wait for the accept loop's end has the shutdown's bound too: a loop
// held in its signal work (a reload pulling images, say) holds a shutdown
// on another thread no longer than its time, nor is that wait cut short
// before it. The loop is held until the shutdown has returned, or until it
// is clear that the shutdown waits on.
TEST_F(ServerTest, ShutdownStopsWaitingForAHeldLoopAtItsBound) {
  constexpr double TIMEOUT = 0.5;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<int> runs{0};
  std::atomic<bool> held{false};
  std::atomic<bool> gate{false};
  api_.set_signal_work(wake, [&] {
    // The first run (at loop start) has no signal; the second holds the loop.
    if (++runs != 2) return false;
    held = true;
    while (!gate.load()) gate.wait(false);
    return false;
  });
  serve();
  const uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), 8);
  ASSERT_TRUE(test_support::eventually([&] { return held.load(); }, 60s));

  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> returned{false};
  std::chrono::steady_clock::time_point returned_at;
  std::thread shutdown([&] {
    api_.graceful_shutdown(TIMEOUT);
    returned_at = std::chrono::steady_clock::now();
    returned = true;
  });
  // Far beyond the bound; on the fault the shutdown waits for the gate.
  const bool in_time = test_support::eventually([&] { return returned.load(); }, 60s);
  gate = true;
  gate.notify_all();
  shutdown.join();
  serving_.join();
  EXPECT_TRUE(in_time) << "the shutdown waited for the held loop past its bound";
  EXPECT_GE(returned_at - began, std::chrono::duration<double>(TIMEOUT))
      << "the shutdown stopped waiting for the loop before its bound";
  // Beside it, at most the answer wait's line, should the machine hold up
  // the end of the start's probe connection.
  EXPECT_THAT(capture_.messages(log::Level::Warning),
              Contains("Shutdown timeout (0.5s): the accept loop has not ended; not waiting "
                       "for it"));
  EXPECT_TRUE(start_returned_);
  ::close(wake);
}

// A request that outlives the shutdown's bound leaves the steps after it
// only a grace: what ends at once is still waited for then, and not named
// as hung. The accept loop, waiting for connections, ends as soon as it is
// told to; the request's thread, let go once the shutdown has returned,
// ends as soon as its answer is written.
TEST_F(ServerTest, PastItsBoundTheShutdownStillWaitsForWhatEndsAtOnce) {
  HeldRuns held(engine_);
  serve();
  auto slow = std::async(std::launch::async, [&] { return exchange(alias_request("echo")); });
  held.wait_for(1);
  api_.graceful_shutdown(0.2);
  serving_.join();
  EXPECT_THAT(capture_.messages(log::Level::Warning),
              ElementsAre("Shutdown timeout (0.2s) with 1 requests still active"));

  held.release();
  EXPECT_EQ(status_line(slow.get()), "HTTP/1.1 200 OK");
  api_.prepare_exit();
  EXPECT_THAT(capture_.messages(log::Level::Warning),
              ElementsAre("Shutdown timeout (0.2s) with 1 requests still active"));
}

}  // namespace
}  // namespace qorin::api::testing
