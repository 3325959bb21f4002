// What a hostile or broken engine can send, and cancellations that land at
// any moment: the client stays within its limits of time and memory.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/fake_engine.h"
#include "engine/test_support.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace qorin::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Clock;
using testing::DeadSocket;
using testing::failure_of;
using testing::FakeEngine;
using ::testing::HasSubstr;
using testing::seconds_since;
using ::testing::StartsWith;

// Peak resident memory of the process so far, in MiB.
double peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

const std::string CHUNKED_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

TEST(DockerClientLimits, AnswersBeyondTheirBoundsFailFast) {
  const std::string mib(1 << 20, 'a');
  struct Row {
    const char* name;
    const char* path;  // what the engine answers for this row
    FakeEngine::Reply reply;
    const char* message;  // a part of the failure's text
  };
  const Row rows[] = {
      {"JSON answer with a huge length", "/huge-length",
       FakeEngine::endless("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", mib,
                           seconds(60)),
       "answer larger than"},
      {"JSON answer in endless chunks", "/endless-chunks",
       FakeEngine::endless(CHUNKED_HEAD, chunk(mib), seconds(60)), "answer larger than"},
      {"endless chunk extension", "/chunk-extension",
       FakeEngine::endless(CHUNKED_HEAD + "1;", std::string(1 << 16, 'x'), seconds(60)),
       "too long"},
      {"pull line without a line feed", "/no-line-feed",
       FakeEngine::endless(CHUNKED_HEAD, chunk(mib), seconds(60)), "progress line longer than"},
      {"error answer with a huge body", "/huge-error",
       FakeEngine::endless("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n", chunk(mib),
                           seconds(60)),
       "answer larger than"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeEngine engine([&row](const FakeEngine::Request&) { return row.reply; });
    auto client = engine.client(seconds(20));
    const std::string path = row.path;
    const auto start = Clock::now();
    const std::string failure = failure_of([&] {
      if (path == "/no-line-feed" || path == "/chunk-extension") {
        client->image_pull("x", {.timeout = seconds(20)});
      } else {
        client->image_inspect("x");
      }
    });
    EXPECT_THAT(failure, HasSubstr(row.message));
    // Long before the 20 s limit of the call and the minute the engine
    // sends for: the answer's own bound stopped it, with room for a busy
    // machine (it takes well under a second here).
    EXPECT_LT(seconds_since(start), 15.0);
  }
  // Each row stopped within a few MiB of its limit.
  EXPECT_LT(peak_rss_mib(), 512.0);
}

// An engine too busy to take the connection (its listen backlog full) makes
// the call wait within its limit and be cancellable, not fail at once with
// "not connected": a local socket's connect then says "try again" rather
// than "in progress".
TEST(DockerClientLimits, AFullListenBacklogIsWaitedFor) {
  test_support::TempDir dir("qorin-engine-backlog");
  const std::string path = dir.path() + "/engine.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Fill the backlog: connects that nobody accepts, until one would wait.
  std::vector<int> waiting;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  auto client =
      DockerClient::create({.host = "unix://" + path, .request_timeout = milliseconds(500)});

  // Not taken within its limit: a time-out, after the limit.
  const auto start = Clock::now();
  EXPECT_THAT(failure_of([&] { client->ping(); }), StartsWith("Timed out after 0.5s"));
  EXPECT_GE(seconds_since(start), 0.5);

  // Cancelled while it waits.
  auto cancel = std::make_shared<Cancellation>();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel->cancel();
  });
  EXPECT_EQ(failure_of([&] { client->container_wait("abc", {.cancel = cancel}); }),
            "Docker Engine call cancelled");
  canceller.join();

  for (int fd : waiting) ::close(fd);
  ::close(listener);
}

TEST(DockerClientLimits, DeadlinesHoldWhileBytesTrickleIn) {
  FakeEngine engine([](const FakeEngine::Request& r) {
    if (r.target.find("/images/create") != std::string::npos) {
      return FakeEngine::endless(CHUNKED_HEAD, chunk("{\"status\":\"Downloading\"}\n"), seconds(60),
                                 milliseconds(10));
    }
    if (r.target.find("/wait") != std::string::npos) {
      return FakeEngine::endless(CHUNKED_HEAD, chunk(" "), seconds(60), milliseconds(20));
    }
    return FakeEngine::endless("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "a",
                               seconds(60), milliseconds(20));
  });
  auto client = engine.client(milliseconds(300));
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
    double limit;
  };
  const Row rows[] = {
      {"pull whose progress never ends", [&] { client->image_pull("x", {.timeout = seconds(1)}); },
       "Timed out after 1s", 1.0},
      {"wait that keeps sending blanks",
       [&] { client->container_wait("abc", {.timeout = milliseconds(500)}); },
       "Timed out after 0.5s", 0.5},
      {"inspect sent a byte at a time", [&] { client->container_inspect("abc"); },
       "Timed out after 0.3s", 0.3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The engine sends every 10 or 20 ms, but a busy machine can keep it
    // from sending for the 0.3 s that the client waits for a byte: then the
    // call rightly ends on that silence, and is made again (five times at
    // most; a client whose bytes did not renew that wait always ends so).
    auto start = Clock::now();
    std::string failure = failure_of(row.call);
    for (int again = 0; again < 4 && failure.rfind("Timed out after 0.3s", 0) == 0 &&
                        std::string_view(row.message) != "Timed out after 0.3s";
         ++again) {
      start = Clock::now();
      failure = failure_of(row.call);
    }
    EXPECT_THAT(failure, StartsWith(row.message));
    EXPECT_GE(seconds_since(start), row.limit);
    // A limit that each trickled byte renewed would hold the call for the
    // minute the engine sends; 10 s past the limit leaves a busy machine
    // room and still tells.
    EXPECT_LT(seconds_since(start), row.limit + 10);
  }
}

TEST(DockerClientLimits, LogsBeyondTheCallersLimitFailWithTheirOwnError) {
  const std::string exact = FakeEngine::log_frame(1, std::string(600, 'o')) +
                            FakeEngine::log_frame(2, std::string(5000, 'e')) +
                            FakeEngine::log_frame(1, std::string(400, 'o'));
  std::string tiny_frames;
  for (int i = 0; i < 1001; ++i) tiny_frames += FakeEngine::log_frame(1, "x");
  FakeEngine engine([&](const FakeEngine::Request& r) {
    if (r.target.find("/exact/") != std::string::npos) return FakeEngine::raw_body(exact);
    if (r.target.find("/tiny/") != std::string::npos) return FakeEngine::raw_body(tiny_frames);
    if (r.target.find("/tty/") != std::string::npos) {
      return FakeEngine::raw_body(std::string(1001, 't'));
    }
    return FakeEngine::endless(
        CHUNKED_HEAD, chunk(FakeEngine::log_frame(1, std::string(1 << 16, 'o'))), seconds(60));
  });
  auto client = engine.client();
  // The limit counts the kept stream's bytes only, not frame headers or the
  // other stream.
  EXPECT_EQ(client->container_logs("exact", LogStream::Stdout, 1000).size(), 1000u);
  EXPECT_THROW(client->container_logs("exact", LogStream::Stderr, 1000), LogLimitError);
  EXPECT_EQ(client->container_logs("exact", LogStream::Stderr, 5000).size(), 5000u);

  struct Row {
    const char* id;
    const char* message;
  };
  const Row rows[] = {
      {"tiny", "Container standard output is larger than the limit of 1000 bytes"},
      {"tty", "Container standard output is larger than the limit of 1000 bytes"},
      {"endless", "Container standard output is larger than the limit of 1000 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto start = Clock::now();
    try {
      client->container_logs(row.id, LogStream::Stdout, 1000);
      ADD_FAILURE() << "no error";
    } catch (const LogLimitError& e) {
      EXPECT_STREQ(e.what(), row.message);
      EXPECT_EQ(e.limit(), 1000u);
    }
    // Not after the minute the endless one is sent for.
    EXPECT_LT(seconds_since(start), 15.0);
  }
}

// Cancellations landing at every moment of a call, including after its
// connection is gone and before the call has returned, touch nothing freed
// (the sanitizer build tells) and never close a descriptor the call does not
// own.
TEST(DockerClientLimits, CancellationAtAnyMomentIsSafe) {
  FakeEngine engine([](const FakeEngine::Request&) {
    return FakeEngine::json(200, "OK", R"({"Id":"sha256:1"})");
  });
  auto client = engine.client();
  // A descriptor that must survive every cancellation.
  int guard_fds[2];
  ASSERT_EQ(::pipe2(guard_fds, O_CLOEXEC), 0);

  // How long a call takes here, so the cancellations spread over it: the
  // median of 50, since on a busy machine a few calls wait long for a
  // processor, and an average that counted them would stretch every one of
  // the 20,000 waits below by as much.
  std::vector<int64_t> took_us;
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    client->image_inspect("x");
    took_us.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  }
  std::nth_element(took_us.begin(), took_us.begin() + 25, took_us.end());
  const auto call_ns = std::max<int64_t>(1, took_us[25]) * 1000;

  // One canceller thread, handed each call's Cancellation, spins for a
  // random time below `longest_ns` and cancels: a thread per call and a
  // sleep would land the cancellations wherever the scheduler wakes them,
  // not all over the call. The spinning takes a processor of its own, so
  // with two of them the call and the engine share one and take longer than
  // they did above: the bound follows what the calls do, doubling while
  // nearly all are cancelled and halving while nearly none are.
  std::atomic<int64_t> longest_ns{call_ns * 3 / 2};
  std::atomic<Cancellation*> next{nullptr};
  std::atomic<bool> done{false};
  std::thread canceller([&next, &done, &longest_ns] {
    std::mt19937_64 random(20261214);
    for (;;) {
      next.wait(nullptr);
      Cancellation* cancel = next.load();
      if (done.load()) return;
      const auto delay = std::chrono::nanoseconds(
          static_cast<int64_t>(random() % static_cast<uint64_t>(longest_ns.load() + 1)));
      const auto until = Clock::now() + delay;
      while (Clock::now() < until) {
      }
      cancel->cancel();
      next.store(nullptr);
      next.notify_one();
    }
  });
  int cancelled = 0;
  int completed = 0;
  // 20,000 calls take a few seconds here. On a machine busy with other
  // work each of them also waits for the scheduler to wake this thread and
  // the canceller in turn, and they took up to 8 minutes: there the calls
  // stop after a minute, once at least 2,000 have run. Every call made is
  // checked the same way.
  constexpr int CALLS = 20'000;
  constexpr int MIN_CALLS = 2'000;
  constexpr int ROUND = 64;  // calls between two looks at the mix
  const auto give_up = Clock::now() + std::chrono::minutes(1);
  int calls = 0;
  int completed_in_round = 0;
  for (; calls < CALLS && (calls < MIN_CALLS || Clock::now() < give_up); ++calls) {
    auto cancel = std::make_shared<Cancellation>();
    next.store(cancel.get());
    next.notify_one();
    try {
      client->container_wait("abc", {.cancel = cancel});
      ++completed;
      ++completed_in_round;
    } catch (const DockerError& e) {
      EXPECT_STREQ(e.what(), "Docker Engine call cancelled");
      ++cancelled;
    }
    // The cancellation of this call lands before the next one starts.
    for (Cancellation* pending; (pending = next.load());) next.wait(pending);
    if ((calls + 1) % ROUND == 0) {
      if (completed_in_round < ROUND / 8) {
        longest_ns = std::min<int64_t>(1'000'000'000, longest_ns.load() * 2);
      } else if (completed_in_round > ROUND - ROUND / 8) {
        longest_ns = std::max<int64_t>(1'000, longest_ns.load() / 2);
      }
      completed_in_round = 0;
    }
  }
  Cancellation wake_up;  // ends the canceller's wait
  done = true;
  next.store(&wake_up);
  next.notify_one();
  canceller.join();
  EXPECT_EQ(cancelled + completed, calls);
  if (calls < CALLS) fmt::print(stderr, "made {} of {} calls within a minute\n", calls, CALLS);
  fmt::print(stderr, "{} calls cancelled, {} completed; cancellations last within {} us\n",
             cancelled, completed, longest_ns.load() / 1000);
  EXPECT_GT(cancelled, 0) << "cancellations within " << longest_ns.load() << " ns";
  EXPECT_GT(completed, 0) << "cancellations within " << longest_ns.load() << " ns";
  EXPECT_EQ(::fcntl(guard_fds[0], F_GETFD), FD_CLOEXEC) << "a cancellation closed a stranger";
  ::close(guard_fds[0]);
  ::close(guard_fds[1]);
}

// Name resolution that never answers: a private mount and network namespace
// in a child process, where /etc/resolv.conf names a loopback server that
// reads queries and answers none. Returns the child's exit status: 0 when
// the call failed as expected in time, 2 when the namespace could not be
// made, 1 otherwise.
int resolve_in_silent_namespace(const std::function<bool()>& check) {
  test_support::TempDir dir("qorin-engine-resolv");
  const std::string conf = dir.path() + "/resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(2);
    }
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr {};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (s < 0 || ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(2);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    // The bound socket takes the queries and never answers.
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST(DockerClientLimits, NameResolutionKeepsTheCallsDeadlineAndCancellation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const int by_deadline = resolve_in_silent_namespace([] {
    auto client = DockerClient::create(
        {.host = "tcp://engine.qorin-test.example:2375", .request_timeout = milliseconds(500)});
    const auto start = Clock::now();
    const std::string failure = failure_of([&] { client->ping(); });
    const double took = seconds_since(start);
    fmt::print(stderr, "resolve with a 0.5s limit: {:.2f}s: {}\n", took, failure);
    // The resolver's own wait for an answer is 5 s.
    return failure.rfind("Timed out after 0.5s", 0) == 0 && took < 4.0;
  });
  if (by_deadline == 2) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(by_deadline, 0);

  EXPECT_EQ(resolve_in_silent_namespace([] {
              auto client = DockerClient::create({.host = "tcp://engine.qorin-test.example:2375"});
              auto cancel = std::make_shared<Cancellation>();
              std::thread canceller([cancel] {
                std::this_thread::sleep_for(milliseconds(200));
                cancel->cancel();
              });
              const auto start = Clock::now();
              const std::string failure =
                  failure_of([&] { client->container_wait("abc", {.cancel = cancel}); });
              const double took = seconds_since(start);
              canceller.join();
              fmt::print(stderr, "resolve cancelled after 0.2s: {:.2f}s: {}\n", took, failure);
              return failure == "Docker Engine call cancelled" && took < 4.0;
            }),
            0);
}

// The client's own shortages, which are the service's: each failure
// carries the errno of the call that met it, and a thread that could not
// start says so, whatever the text reads.
TEST(DockerClientLimits, TheClientsOwnShortagesCarryTheirCall) {
  DeadSocket dead;
  auto refused = DockerClient::create({.host = dead.host()});
  if (auto why = test_support::scarce_descriptors_unavailable()) {
    fmt::print(stderr, "descriptors not made scarce: {}\n", *why);
  } else {
    int err = -1;
    std::string text;
    {
      test_support::ScarceDescriptors scarce(0);
      try {
        refused->ping();
      } catch (const DockerError& e) {
        err = e.system_errno();
        text = e.what();
      }
    }
    EXPECT_EQ(err, EMFILE) << text;
  }

  // The call is made where no thread can start. A name, not an address, is
  // resolved on a thread of its own.
  if (auto why = test_support::no_processes_unavailable()) GTEST_SKIP() << *why;
  const int status = test_support::in_child_without_processes([] {
    auto client = DockerClient::create({.host = "tcp://engine.qorin-test.invalid:2375"});
    try {
      client->ping();
    } catch (const DockerError& e) {
      const bool told = e.thread_not_started() && e.system_errno() == EAGAIN;
      if (!told) fmt::print(stderr, "ping gave: {} (errno {})\n", e.what(), e.system_errno());
      return told;
    }
    return false;
  });
  EXPECT_EQ(status, 0) << test_support::WITHOUT_PROCESSES_STATUSES;
}

}  // namespace
}  // namespace qorin::engine
