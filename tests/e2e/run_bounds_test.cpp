// Runs that must not take the service down: output past its bounds, a
// command that removes its own run directory, a folder deeper than the
// service has descriptors, and orphans left behind while the service is
// PID 1; and runs that see the limits the service was started with.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"
#include "support/processes.h"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view KEY_HEADER = "X-API-Key: alice-key-0123456789";

const std::string_view BOUNDS_USERS = R"(
- username: alice
  api_keys: [alice-key-0123456789]
  aliases: [stream, sparse, sparse_folder, self_removing, deep, orphans, held, descriptors]
)";

// Each alias is what an administrator could write and a client call.
const std::string_view BOUNDS_ALIASES = R"(
sparse:
  type: process
  mode: inline
  command: 'truncate -s 1G %sharedDir/big.bin'
  output: {single_value: {source: big.bin, content-type: text/plain}}
sparse_folder:
  type: process
  mode: inline
  command: 'truncate -s 1G %sharedDir/out/big.bin'
  output: {single_value: {source: out/, content-type: text/plain}}
self_removing:
  type: process
  mode: inline
  command: 'rm -rf %sharedDir; printf hi'
  files: [{location: in.txt, content: x}]
  output: {single_value: {source: '%stdOut', content-type: text/plain}}
deep:
  type: process
  mode: inline
  command: 'p=$(printf "x/%.0s" $(seq 300)) && mkdir -p %sharedDir/d/$p && echo bottom > %sharedDir/d/$p/bottom.txt'
  output: {single_value: {source: d/, content-type: text/plain}}
orphans:
  type: process
  mode: inline
  command: '(sleep 1 &); echo started'
  output: {single_value: {source: '%stdOut', content-type: text/plain}}
descriptors:
  type: process
  mode: inline
  command: 'ulimit -Sn'
  output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";

// "stream": far more output than a run may give. Its shell would go on to
// write `dir`/stream.finished once the pipe broke, so that file shows whether
// the bound stopped the whole run or only stopped reading it.
std::string stream_alias(const std::string& dir) {
  return "stream:\n"
         "  type: process\n"
         "  mode: inline\n"
         "  command: 'head -c 200M /dev/zero | tr \"\\0\" a; touch " +
         dir +
         "/stream.finished'\n"
         "  output: {single_value: {source: '%stdOut', content-type: text/plain}}\n";
}

// "held": its shell ends at once, but a job in a session of its own keeps the
// shell's streams open until the file `release` appears in `dir`; the shell
// writes its pid (as its PID namespace sees it) to `dir`/held.pid first.
std::string held_alias(const std::string& dir) {
  return "held:\n"
         "  type: process\n"
         "  mode: inline\n"
         "  timeout: 120\n"
         "  command: 'echo $$ >" +
         dir + "/held.pid; setsid sh -c \"while [ ! -e " + dir +
         "/release ]; do sleep 0.05; done\" & echo held'\n"
         "  output: {single_value: {source: '%stdOut', content-type: text/plain}}\n";
}

HttpResponse call(int port, std::string_view alias) {
  return http_request(port, "POST", "/v1/" + std::string(alias),
                      {std::string(KEY_HEADER), "Content-Type: application/json"}, "{}");
}

using test_support::entries_in;

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

class RunBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.auth_file("users.yaml", BOUNDS_USERS);
    f_.alias_file("bounds.yaml", BOUNDS_ALIASES);
    f_.alias_file("stream.yaml", stream_alias(f_.dir()));
  }
  Fixture f_;
};

TEST_F(RunBounds, OutputPastItsBoundFailsFastWithoutGrowingTheService) {
  auto p = f_.start_serving();
  struct Row {
    const char* alias;
    const char* error;
  };
  const Row rows[] = {
      {"stream", "Process standard output is larger than the limit of 16777216 bytes"},
      {"sparse", "Output files and folders of the run are larger than the limit of 67108864 bytes"},
      {"sparse_folder",
       "Output files and folders of the run are larger than the limit of 67108864 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.alias);
    const long before = test_support::status_kib(p->pid(), "VmRSS");
    const HttpResponse r = call(f_.port(), row.alias);
    EXPECT_EQ(r.status, 500) << r.body;
    const long peak = test_support::status_kib(p->pid(), "VmHWM");
    EXPECT_LT(peak - before, 120 * 1024) << "grew from " << before << " KiB to " << peak << " KiB";
    EXPECT_EQ(entries_in(f_.path("shared")), 0u);
    EXPECT_NE(f_.app_log().find(row.error), std::string::npos) << f_.app_log();
  }
  // The answer came after the shell's end, and the shell never got past its
  // pipe: the bound stopped the run, however long the machine took.
  EXPECT_FALSE(fs::exists(f_.path("stream.finished")));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(RunBounds, ACommandThatRemovesItsRunDirectoryStillAnswers) {
  auto p = f_.start_serving();
  const HttpResponse r = call(f_.port(), "self_removing");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "hi");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(RunBounds, AFolderDeeperThanTheDescriptorLimitIsArchivedWhole) {
  f_.run_through({"/usr/bin/prlimit", "--nofile=256:256", "--"});
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  auto p = f_.start_serving();
  const HttpResponse r = call(f_.port(), "deep");
  ASSERT_EQ(r.status, 200) << r.body << f_.app_log();
  std::string name;
  for (int i = 0; i < 300; ++i) name += "x/";
  name += "bottom.txt";
  // Entry names stand uncompressed in the archive's central directory.
  EXPECT_NE(base64_decode(r.body).find(name), std::string::npos);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

// Zombie children of `parent`, but `except`.
size_t zombies_of(pid_t parent, pid_t except = -1) {
  size_t n = 0;
  for (const test_support::ProcessEntry& p : test_support::children_of(parent)) {
    n += p.state == 'Z' && p.pid != except;
  }
  return n;
}

// Children of `parent` that still run, but `except`.
size_t running_children_of(pid_t parent, pid_t except = -1) {
  size_t n = 0;
  for (const test_support::ProcessEntry& p : test_support::children_of(parent)) {
    n += p.state != 'Z' && p.pid != except;
  }
  return n;
}

// The raw answer to a call of `alias`, waited for up to two minutes: longer
// than the ten seconds of http_request, as a held run lasts as long as its
// test needs.
std::string slow_call(int port, std::string_view alias) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "POST /v1/" + std::string(alias) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              std::string(KEY_HEADER) + "\r\nContent-Length: 0\r\n\r\n";
  std::string raw;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, n);
  }
  ::close(fd);
  return raw;
}

TEST_F(RunBounds, AsPidOneOrphansAreReapedWhileARunKeepsItsShell) {
  // A private PID namespace makes the service PID 1, as in a container
  // started without an init.
  std::vector<std::string> unshare = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child",
                                      "--mount-proc"};
  if (::geteuid() != 0) unshare.insert(unshare.begin() + 1, {"--user", "--map-root-user"});
  std::string probe;
  for (const std::string& word : unshare) probe += word + " ";
  if (std::system((probe + "true >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "cannot make a private PID namespace here (" << probe << "failed)";
  }
  unshare.push_back("--");
  f_.run_through(unshare);
  f_.alias_file("held.yaml", held_alias(f_.dir()));
  auto p = f_.start_serving();
  std::vector<test_support::ProcessEntry> service;
  ASSERT_TRUE(
      eventually([&] { return (service = test_support::children_of(p->pid())).size() == 1; }));
  const pid_t qorin = service[0].pid;

  // A first run starts the reaper. Connections held open meanwhile keep the
  // threads of earlier requests busy, so the held run's shell belongs to a
  // thread younger than the reaper: the one a peek at every child finds
  // first.
  EXPECT_EQ(call(f_.port(), "orphans").status, 200);
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(connect_loopback(f_.port()));

  // The held run: its shell has ended, and stays unreaped until its streams
  // close.
  std::atomic<bool> held_answered{false};
  std::string held;
  std::thread held_call([&] {
    held = slow_call(f_.port(), "held");
    held_answered = true;
  });
  pid_t held_shell = -1;
  const bool held_ended = eventually([&] {
    const std::string ns_pid = read_file(f_.path("held.pid"));
    if (ns_pid.empty()) return false;
    for (const test_support::ProcessEntry& c : test_support::children_of(qorin)) {
      if (c.state == 'Z' && test_support::innermost_pid(c.pid) == std::stoi(ns_pid)) {
        held_shell = c.pid;
      }
    }
    return held_shell > 0;
  });
  for (int fd : idle) ::close(fd);

  if (held_ended) {
    std::vector<std::thread> calls;
    std::vector<HttpResponse> answers(10);
    for (size_t i = 0; i < answers.size(); ++i) {
      calls.emplace_back([&, i] { answers[i] = call(f_.port(), "orphans"); });
    }
    for (std::thread& t : calls) t.join();
    for (const HttpResponse& r : answers) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "started\n");
    }
    // Each run left a `sleep 1` behind, handed to PID 1 when its subshell
    // ended; once they have ended, none may stay a zombie, although the held
    // run still keeps its shell. The job holding that run sleeps in steps,
    // which are orphans too.
    const bool none_left = eventually(
        [&] { return zombies_of(qorin, held_shell) == 0 && running_children_of(qorin) <= 1; }, 10s);
    EXPECT_TRUE(none_left) << zombies_of(qorin, held_shell)
                           << " zombies besides the held run's shell";
    EXPECT_FALSE(held_answered);
  } else {
    ADD_FAILURE() << "the held run's shell never ended: " << f_.app_log();
  }

  // The held run still gets its own shell's exit.
  write_file(f_.path("release"), "");
  held_call.join();
  EXPECT_EQ(held.substr(0, 13), "HTTP/1.1 200 ") << held;
  EXPECT_EQ(held.substr(held.find("\r\n\r\n") + 4), "held\n") << held;
  // unshare passes no signal on: the service is told itself.
  ::kill(qorin, SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(RunBounds, ARunStartsWithTheDescriptorLimitTheServiceWasStartedWith) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024) GTEST_SKIP() << "the hard limit of open files is " << own.rlim_max;
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  const std::string hard =
      own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  // The service raises its own soft limit to the hard one at start.
  f_.run_through({"/usr/bin/prlimit", "--nofile=1024:" + hard, "--"});
  auto p = f_.start_serving();
  const HttpResponse r = call(f_.port(), "descriptors");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "1024\n");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

// ---- A run directory that a job of the run keeps filling ----------------

// "refill" leaves `r/` read-only around a writable `r/s`, and three jobs in
// sessions of their own (which outlive the kill of the run's group) adding
// files to `r/s` until the file `release` appears in `dir`; each job's ID
// goes into `dir`/jobs. "quick" is an unrelated run with a run directory.
std::string refill_aliases(const std::string& dir) {
  return "refill:\n"
         "  type: process\n"
         "  mode: inline\n"
         "  command: 'mkdir -p %sharedDir/r/s && chmod 0555 %sharedDir/r && for j in 1 2 3; do "
         "setsid sh -c \"i=0; while [ ! -e " +
         dir +
         "/release ]; do i=\\$((i+1)); : > %sharedDir/r/s/f$j-\\$i; done\" </dev/null "
         ">/dev/null 2>&1 & echo $! >> " +
         dir +
         "/jobs; done; while [ -z \"$(ls %sharedDir/r/s)\" ]; do sleep 0.05; done; echo started'\n"
         "  files: [{location: in.txt, content: x}]\n"
         "  output: {single_value: {source: '%stdOut', content-type: text/plain}}\n"
         "quick:\n"
         "  type: process\n"
         "  mode: inline\n"
         "  command: 'cat %sharedDir/in.txt'\n"
         "  files: [{location: in.txt, content: quick}]\n"
         "  output: {single_value: {source: '%stdOut', content-type: text/plain}}\n";
}

// The jobs "refill" started, stopped and killed when the test ends, however
// it ends.
class RefillJobs {
 public:
  explicit RefillJobs(std::string dir) : dir_(std::move(dir)) {}
  ~RefillJobs() {
    write_file(dir_ + "/release", "");
    for (pid_t pid : pids()) {
      ::kill(-pid, SIGKILL);  // each job leads a session and group of its own
    }
    // Gone before their folder is removed with the fixture.
    eventually([&] { return running() == 0; });
  }
  RefillJobs(const RefillJobs&) = delete;
  RefillJobs& operator=(const RefillJobs&) = delete;

  std::vector<pid_t> pids() const {
    std::vector<pid_t> ids;
    for (const std::string& line : lines(read_file(dir_ + "/jobs"))) {
      if (!line.empty()) ids.push_back(static_cast<pid_t>(std::stol(line)));
    }
    return ids;
  }
  size_t running() const {
    size_t n = 0;
    for (pid_t pid : pids()) n += test_support::live_members_of_group(pid) > 0;
    return n;
  }

 private:
  std::string dir_;
};

// The names in the folder `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The CPU time process `pid` has used, user and system.
std::chrono::milliseconds cpu_time(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return {};
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// How long one removal of a run directory may take (the scratch module's
// bound), and room for what a busy machine may add to an answer beyond it.
constexpr std::chrono::milliseconds REMOVAL_TIME{2000};
constexpr std::chrono::milliseconds BUSY_MACHINE{20000};

// The service runs as an ordinary account, which permissions bind. A run
// leaves jobs that keep filling a folder the service cannot remove: its
// answer still goes out within the removal's bounds, unrelated runs after it
// do not pay for what it left, and the folder is named, with the run, when
// the service stops.
TEST_F(RunBounds, JobsTheRunLeftWritingHoldUpNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the service as another account needs root";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  f_.auth_file(
      "users.yaml",
      "- username: alice\n  api_keys: [alice-key-0123456789]\n  aliases: [refill, quick]\n");
  f_.alias_file("bounds.yaml", refill_aliases(f_.dir()));
  f_.run_as(test_support::NOBODY);
  RefillJobs jobs(f_.dir());
  auto p = f_.start_serving();

  const auto cpu_before = cpu_time(p->pid());
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse r = call(f_.port(), "refill");
  const auto took = std::chrono::steady_clock::now() - start;
  const auto cpu = cpu_time(p->pid()) - cpu_before;
  ASSERT_EQ(r.status, 200) << r.body << f_.app_log();
  EXPECT_EQ(r.body, "started\n");
  // The answer came while every job still wrote: the removal's bounds ended
  // it, not the jobs. The service's processor time meanwhile is the
  // removal's thread, at most REMOVAL_TIME (a busy machine only lowers it),
  // the run's own steps, and at most one background try of what it left,
  // should one begin before the reading.
  EXPECT_EQ(jobs.running(), 3u);
  EXPECT_LT(took, REMOVAL_TIME + BUSY_MACHINE);
  EXPECT_LT(cpu, 2 * REMOVAL_TIME + 1s);

  const std::vector<std::string> left = names_in(f_.path("shared"));
  ASSERT_EQ(left.size(), 1u);
  const std::string run_id = left[0];
  std::vector<std::chrono::steady_clock::duration> quick_times;
  for (int i = 0; i < 5; ++i) {
    const auto quick_start = std::chrono::steady_clock::now();
    const HttpResponse q = call(f_.port(), "quick");
    quick_times.push_back(std::chrono::steady_clock::now() - quick_start);
    EXPECT_EQ(q.status, 200) << q.body;
    EXPECT_EQ(q.body, "quick");
  }
  // A removal that tried the folder left behind as well would spend its
  // whole bound there every time, since the jobs keep it from ever going;
  // the median leaves room for one call a busy machine held up.
  std::sort(quick_times.begin(), quick_times.end());
  EXPECT_LT(quick_times[quick_times.size() / 2], REMOVAL_TIME);
  EXPECT_EQ(names_in(f_.path("shared")), left);

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  const std::string line = " WARNING qorin Run directory '" + f_.path("shared/" + run_id) +
                           "' could not be removed (left by run " + run_id +
                           " of alias 'refill'); left in place at shutdown";
  size_t found = 0;
  for (const std::string& l : lines(f_.app_log())) {
    if (l.find("Run directory") == std::string::npos) continue;
    ++found;
    // Named at shutdown, by no request: the line carries no request's ID.
    EXPECT_TRUE(l.size() >= line.size() &&
                l.compare(l.size() - line.size(), line.size(), line) == 0)
        << l;
  }
  EXPECT_EQ(found, 1u) << f_.app_log();
}

}  // namespace
}  // namespace qorin::e2e
