// Running the built `qorin` program in end-to-end tests: a fixture directory
// with its configuration, users and aliases, the program started with a clean
// environment and its standard streams captured, signals, the logs, and a
// small HTTP/1.1 client for loopback requests.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "support/files.h"
#include "support/http_clients.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace qorin::e2e {

using namespace std::chrono_literals;

using test_support::entries_in;
using test_support::read_file;
void write_file(const std::string& path, std::string_view text);
bool exists(const std::string& path);
// The lines of `text`, without their line ends.
std::vector<std::string> lines(const std::string& text);
// The time of an application-log line ("2026-12-15T08:06:05.123Z ..."), in
// seconds since the epoch; 0 when the line starts with none.
double line_time(const std::string& line);
using test_support::eventually;

// A loopback TCP port that nothing listens on right now.
int free_port();

using test_support::connect_loopback;

struct HttpResponse {
  int status = 0;  // 0: no answer
  std::string reason;
  std::string body;
  // The status line and the headers, each line ending in CR LF.
  std::string head;
};
// One request with "Connection: close"; headers as "Name: value" lines.
HttpResponse http_request(int port, std::string_view method, std::string_view target,
                          const std::vector<std::string>& headers = {}, std::string_view body = "");

// One run of the program: started by the constructor, killed (SIGKILL) by
// the destructor when still running.
class Process {
 public:
  // Runs `program` with `args` in `cwd`, with exactly `env` as environment;
  // standard output and error go to the files `out_path` and `err_path`.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& cwd,
          std::string out_path, std::string err_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signum) const;
  // Whether `signum`, sent to the process, is still waiting to be taken by
  // one of its threads (its handler has not run yet).
  bool signal_pending(int signum) const;
  // The exit status, or -1000 - signal number when a signal ended it, or
  // nullopt when it is still running after `timeout` (room for a sanitizer
  // build on a busy machine, which has taken over 20 s to end).
  std::optional<int> wait(std::chrono::milliseconds timeout = 60s);
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;  // set once reaped
  std::string out_path_;
  std::string err_path_;
};

// A FIFO that runs of a test's aliases wait at (wait_command() in their
// command) until the test lets them go on: a run waits for a line, and each
// release writes one a run. Held open here for reading and writing, so that
// opening it waits for nothing and lines written stay for runs that come to
// it later; once it closes, with the test whatever happened, the runs
// waiting for a line read an end of file and go on.
class RunGate {
 public:
  // Makes the FIFO at `path`; throws std::runtime_error when it cannot.
  explicit RunGate(std::string path);

  // The shell command with which a run waits.
  std::string wait_command() const { return "read line < " + path_; }
  // Lets `runs` more runs go on.
  void release(size_t runs = 1) const;

 private:
  std::string path_;
  Fd fd_;
};

// The absolute path of the built program.
std::string qorin_program();

// Puts the program at `program` and the libraries of its build (the folder
// lib/ beside its bin/, which its run path $ORIGIN/../lib names) into
// `folder` as bin/ and lib/, so that any account can run it there whatever
// the folders around the build allow: a checkout in root's home (0700) is
// closed to every other account. Files go in as hard links where the file
// system allows and others may read and run them, as copies (mode 0755)
// otherwise; the folders are made 0755. Returns the path of the program put
// there. Throws std::runtime_error when a step fails.
std::string stage_program(const std::string& program, const std::string& folder);

// The words that run the command written after them as the account
// `account`, with the group of the same number and no other groups
// (setpriv's). Only root can.
std::vector<std::string> as_account(uid_t account);

// Why programs cannot be run with a private /var/log here (see
// Fixture::run_with_private_var_log), or nullopt when they can.
std::optional<std::string> private_var_log_unavailable();

// A directory with everything one service run needs:
//   qorin.conf, auth.d/, alias.d/, log/ (app.log plain at INFO, audit.log),
//   shared/, qorin.pid, var-log/ (what /var/log is to a program run by
//   run_with_private_var_log).
// run() starts the program with --config and the loopback port, the PID file,
// --container 0 and no watcher reloads unless `args` say otherwise.
class Fixture {
 public:
  Fixture();

  const std::string& dir() const { return tmp_.path(); }
  std::string path(std::string_view name) const { return tmp_.sub(name); }
  int port() const { return port_; }
  std::string pid_file() const { return path("qorin.pid"); }
  std::string app_log() const { return read_file(path("log/app.log")); }
  std::string audit_log() const { return read_file(path("log/audit.log")); }

  void auth_file(std::string_view name, std::string_view yaml) const;
  void alias_file(std::string_view name, std::string_view yaml) const;
  // Adds "Key Value" lines to qorin.conf.
  void config_lines(std::string_view text) const;

  // The standard arguments followed by `extra`.
  std::vector<std::string> arguments(const std::vector<std::string>& extra = {}) const;
  std::map<std::string, std::string> environment() const;
  // Starts the program with arguments(extra) and environment() plus `env`.
  std::unique_ptr<Process> start(const std::vector<std::string>& extra = {},
                                 const std::map<std::string, std::string>& env = {}) const;
  // start(), then waits until the server answers on port().
  std::unique_ptr<Process> start_serving(const std::vector<std::string>& extra = {},
                                         const std::map<std::string, std::string>& env = {}) const;
  // Starts the program through `command` (such as {"/usr/bin/prlimit",
  // "--nofile=256"}): its words come first, then the program and its
  // arguments. Empty: the program itself.
  void run_through(std::vector<std::string> command) { wrapper_ = std::move(command); }
  // Starts the program as the account `account` (with the group of the same
  // number and no other groups) through setpriv, then through `then` when
  // given (such as {"/usr/bin/prlimit", "--nproc=12"}). The fixture's files
  // become the account's, and the program runs from a copy in the fixture
  // (program/, by stage_program), since the account may be unable to reach
  // the build. Only root can; call it once the fixture's files are written.
  // Throws std::runtime_error when a step fails.
  void run_as(uid_t account, const std::vector<std::string>& then = {});

  // What /var/log is to a program run by run_with_private_var_log.
  std::string var_log() const { return path("var-log"); }
  // Runs the program with exactly `args` and environment() plus `env`, its
  // standard streams in out and err, in a private mount namespace where
  // var_log() stands over /var/log: the lines it writes there by fixed path
  // land in the fixture, never in the machine's own log folder. Only where
  // private_var_log_unavailable() gives nothing.
  std::unique_ptr<Process> run_with_private_var_log(
      const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env = {}) const;

 private:
  test_support::TempDir tmp_{"qorin-e2e"};
  mutable int port_ = 0;  // start_serving moves to another port when this one is taken
  std::vector<std::string> wrapper_;
  std::string program_ = qorin_program();  // a copy of it after run_as
};

// The user "alice" with API key ALICE_KEY, allowed to run "hello".
inline constexpr std::string_view ALICE_KEY = "alice-key-0123456789";
extern const std::string_view USERS_YAML;
// "hello": a process alias that prints "hello <name>" (name: lower-case
// letters, optional).
extern const std::string_view HELLO_ALIAS_YAML;

}  // namespace qorin::e2e
