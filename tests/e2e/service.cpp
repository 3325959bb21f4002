/*
 * Helpers for the end-to-end tests: they start the service as a child process with a generated
 * configuration in a per-test folder, talk HTTP/1.1 to it over loopback, hold runs at a FIFO gate,
 * and stage the built program so it can run under another account or with a private /var/log.
 * Fixture writes qorin.conf when built; auth_file, alias_file and config_lines then add to that
 * folder before start_serving spawns the service through start, which puts any wrapper that run_as
 * set in front of the program. Process owns the child: until wait has recorded an exit status,
 * signal reaches the pid and the destructor kills and reaps it; once a status is recorded, both
 * leave the pid alone.
 */
#include "e2e/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/files.h"

namespace qorin::e2e {

// The file is truncated first; a failed open leaves the stream failed, so it throws too.
void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// lstat does not follow a final symlink, so a dangling link still counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// getline drops each newline, so text ending in "\n" gives no trailing empty line, and empty text
// gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads a leading UTC stamp of the form YYYY-MM-DDTHH:MM:SS.mmmZ as seconds with milliseconds as
// the fraction; a line where any of the seven fields fails to parse gives 0.
double line_time(const std::string& line) {
  struct tm parts {};
  int ms = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms) != 7) {
    return 0;
  }
  // struct tm counts years from 1900 and months from 0, so a month field of 3 becomes 2; timegm
  // reads the fields as UTC, not local time.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<double>(::timegm(&parts)) + ms / 1000.0;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back; closing the
// socket frees it again, so another program can still take it, which start_serving allows for.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("free_port: ") + std::strerror(errno));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// On a refused connection or a reply that is not a complete HTTP head, the default response comes
// back, which start_serving reads as status 0, no answer yet.
HttpResponse http_request(int port, std::string_view method, std::string_view target,
                          const std::vector<std::string>& headers, std::string_view body) {
  HttpResponse response;
  const int fd = connect_loopback(port);
  if (fd < 0) return response;
  // A run answers when it ends: a sanitizer build on a busy machine has
  // taken more than 10 s for one of 200 MiB. The wait ends with the answer.
  timeval answer_limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &answer_limit, sizeof answer_limit);
  // Connection: close makes the service end the connection after its reply, so the read loop below
  // stops at end of stream instead of parsing Content-Length.
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  test_support::send_all(fd, request);
  std::string raw;
  char buffer[4096];
  // The loop also stops on the 60 s receive timeout or an error; whatever arrived by then is
  // parsed.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, n);
  ::close(fd);

  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
  const size_t line_end = raw.find("\r\n");
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || line_end == std::string::npos ||
      head_end == std::string::npos) {
    return response;
  }
  const std::string status_line = raw.substr(0, line_end);
  const size_t first_blank = status_line.find(' ');
  // The status is the three characters after the first space and the reason starts two past them:
  // in "HTTP/1.1 200 OK" the space is at 8, the status at 9 to 11 and the reason at 13.
  response.status = std::stoi(status_line.substr(first_blank + 1, 3));
  if (status_line.size() > first_blank + 5) response.reason = status_line.substr(first_blank + 5);
  response.body = raw.substr(head_end + 4);
  // The head keeps the status line and the CRLF after the last header, so every header sits
  // between two CRLFs and a search such as "\r\nRetry-After: 1\r\n" finds it.
  response.head = raw.substr(0, head_end + 2);
  return response;
}

// The child's environment is exactly `env`, nothing inherited; argv and envp point into argv_text
// and env_text, which must outlive posix_spawn.
Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& cwd,
                 std::string out_path, std::string err_path)
    : out_path_(std::move(out_path)), err_path_(std::move(err_path)) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null; standard output and error go to files truncated at each start.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child changes to `cwd` before exec, so relative paths in the arguments resolve from there.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The test program may block signals on its threads; the service must
  // start with none blocked and the default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
}

// A child whose status was never recorded is killed and reaped, so no service outlives its test or
// lingers as a zombie.
Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

void Process::signal(int signum) const {
  // Once reaped the pid may belong to another process, so no signal is sent.
  if (!status_) ::kill(pid_, signum);
}

// ShdPnd is a hex mask with bit signum-1 per signal: SIGTERM (15) is bit 14, 0x4000.
bool Process::signal_pending(int signum) const {
  // A signal sent to the process waits in its shared set until a thread
  // that does not block it takes it.
  const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
  const size_t at = status.find("ShdPnd:");
  if (at == std::string::npos) return false;
  const uint64_t mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return (mask >> (signum - 1)) & 1u;
}

// Polls waitpid with WNOHANG until the timeout, so wait(0ms) checks without blocking; the recorded
// status is returned by later calls without another waitpid.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  int status = 0;
  const bool ended = eventually(
      [&] {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        return r == pid_;
      },
      timeout);
  if (!ended) return std::nullopt;
  // A normal exit gives its code; a death by signal gives -1000 minus the signal, so SIGKILL (9)
  // gives -1009.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
  return status_;
}

// Opening the FIFO read-write does not block for a peer, and while the gate holds it open, written
// newlines stay buffered even when no run is reading yet.
RunGate::RunGate(std::string path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make the FIFO " + path_ + ": " + std::strerror(errno));
  }
  // Close-on-exec: the service must not hold the gate open as well.
  fd_ = Fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd_.valid()) throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
}

// Writes one newline per run in a single write; a short or failed write throws.
void RunGate::release(size_t runs) const {
  const std::string text(runs, '\n');
  if (::write(fd_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to " + path_ + ": " + std::strerror(errno));
  }
}

// The program's path is fixed at compile time by QORIN_PROGRAM.
std::string qorin_program() { return QORIN_PROGRAM; }

namespace {

// An existing folder is accepted, and chmod then sets 0755 whether it was made now or before.
void make_open_folder(const std::string& path) {
  // An explicit mode: the test's umask may close what it makes.
  if ((::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) || ::chmod(path.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
  }
}

// Puts the file `from` at `to`, which every account may read and run.
void stage_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) {
    throw std::runtime_error("cannot read " + from.string() + ": " + std::strerror(errno));
  }
  constexpr mode_t OTHERS_READ_RUN = S_IROTH | S_IXOTH;
  // A hard link is used only when others may already read and run the source; otherwise, or when
  // linking fails, the file is copied over any existing one and opened to 0755.
  if ((st.st_mode & OTHERS_READ_RUN) == OTHERS_READ_RUN && ::link(from.c_str(), to.c_str()) == 0) {
    return;
  }
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(to.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot copy " + from.string() + " to " + to.string() + ": " +
                             (ec ? ec.message() : std::strerror(errno)));
  }
}

}  // namespace

// setpriv sets real and effective user and group to the same id and drops supplementary groups;
// the command to run follows "--".
std::vector<std::string> as_account(uid_t account) {
  const std::string id = std::to_string(account);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// Libraries come from the lib folder beside the program's bin folder: /x/bin/prog takes /x/lib.
// Entries that are, or link to, regular files are staged; the staged program is returned as
// folder/bin/prog.
std::string stage_program(const std::string& program, const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path built(program);
  const fs::path libraries = built.parent_path().parent_path() / "lib";
  make_open_folder(folder);
  make_open_folder(folder + "/bin");
  make_open_folder(folder + "/lib");
  std::error_code ec;
  for (auto it = fs::directory_iterator(libraries, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) {
      stage_file(it->path(), fs::path(folder) / "lib" / it->path().filename());
    }
  }
  if (ec) throw std::runtime_error("cannot list " + libraries.string() + ": " + ec.message());
  const std::string staged = folder + "/bin/" + built.filename().string();
  stage_file(built, staged);
  return staged;
}

namespace {

// The command that runs a program in a private mount namespace with `folder`
// bound over /var/log: the program and its arguments follow. Without
// privileges the namespace comes with a user namespace in which the caller
// is root. The bind mount must work before the program runs at all, and the
// namespace's mounts are private, so nothing of it reaches the machine.
std::vector<std::string> private_var_log_command(const std::string& folder) {
  // The sh script gets `folder` as $0 and the program with its arguments as "$@"; exec makes the
  // program replace the shell once the bind mount works.
  std::vector<std::string> command = {"/usr/bin/unshare"};
  if (::geteuid() != 0) command.push_back("--map-root-user");
  for (const char* word : {"--mount", "--propagation", "private", "/bin/sh", "-c",
                           "mount --bind \"$0\" /var/log && exec \"$@\""}) {
    command.push_back(word);
  }
  command.push_back(folder);
  return command;
}

std::unique_ptr<Process> run_over_var_log(const std::string& folder,
                                          const std::vector<std::string>& program_and_args,
                                          const std::map<std::string, std::string>& env,
                                          const std::string& cwd, const std::string& out,
                                          const std::string& err) {
  std::vector<std::string> command = private_var_log_command(folder);
  command.insert(command.end(), program_and_args.begin(), program_and_args.end());
  // Process takes the program apart from its arguments, so the first word is split off.
  const std::string program = command.front();
  command.erase(command.begin());
  return std::make_unique<Process>(program, command, env, cwd, out, err);
}

}  // namespace

std::optional<std::string> private_var_log_unavailable() {
  // Probed once per test process: the static keeps the first answer, nullopt when the private
  // /var/log works.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (!exists("/usr/bin/unshare")) return "no /usr/bin/unshare";
    if (!exists("/var/log")) return "no /var/log to stand in for";
    // The probe writes through /var/log and must find the file in its own
    // folder, which proves the bind mount took effect.
    test_support::TempDir tmp("qorin-e2e-probe");
    ::mkdir(tmp.sub("var-log").c_str(), 0755);
    auto p = run_over_var_log(tmp.sub("var-log"), {"/bin/sh", "-c", ": > /var/log/probe"},
                              {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, tmp.path(),
                              tmp.sub("out"), tmp.sub("err"));
    const std::optional<int> status = p->wait();
    if (status == 0 && exists(tmp.sub("var-log/probe"))) return std::nullopt;
    // A wait that ended without a status is reported as "timeout".
    return "no private mount namespace with a bind mount over /var/log (unshare exit " +
           (status ? std::to_string(*status) : std::string("timeout")) + "): " + p->err();
  }();
  return reason;
}

const std::string_view USERS_YAML = R"(
- username: alice
  api_keys: [alice-key-0123456789]
  aliases: [hello]
)";

const std::string_view HELLO_ALIAS_YAML = R"(
hello:
  type: process
  mode: inline
  command: "echo hello {name}"
  parameters:
    name:
      validator: '^[a-z]*$'
  output:
    single_value:
      source: '%stdOut'
      content-type: text/plain
)";

// Folders that already exist are kept, since mkdir failures are ignored.
Fixture::Fixture() : port_(free_port()) {
  for (const char* sub : {"auth.d", "alias.d", "log"}) ::mkdir(path(sub).c_str(), 0755);
  write_file(path("qorin.conf"),
             "# written by the end-to-end tests\n"
             "AuthDir auth.d\n"
             "AliasDir alias.d\n"
             "LogDir " +
                 path("log") +
                 "\n"
                 "AppLog app.log info plain\n"
                 "AuditLog audit.log\n"
                 "SharedDir " +
                 path("shared") + "\n");
}

void Fixture::auth_file(std::string_view name, std::string_view yaml) const {
  write_file(path("auth.d/" + std::string(name)), yaml);
}

void Fixture::alias_file(std::string_view name, std::string_view yaml) const {
  write_file(path("alias.d/" + std::string(name)), yaml);
}

// The text is appended as given, so the caller supplies its own newlines.
void Fixture::config_lines(std::string_view text) const {
  write_file(path("qorin.conf"), read_file(path("qorin.conf")) + std::string(text));
}

std::vector<std::string> Fixture::arguments(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"--config",         path("qorin.conf"),
                                   "--listen-address", "127.0.0.1",
                                   "--listen-port",    std::to_string(port_),
                                   "--pid-file",       pid_file(),
                                   "--container",      "0",
                                   "--auth-reload",    "0",
                                   "--alias-reload",   "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Built from scratch rather than inherited: PATH, HOME and DOCKER_HOST, plus those of the listed
// variables that are set.
std::map<std::string, std::string> Fixture::environment() const {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", dir()},
      // An engine that never answers, should anything try to reach one.
      {"DOCKER_HOST", "unix://" + path("no-docker.sock")},
  };
  // The sanitizers' and the allocator's settings of the test run reach the
  // program too, so a run can compare them.
  for (const char* name :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "MALLOC_ARENA_MAX", "GLIBC_TUNABLES"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

std::unique_ptr<Process> Fixture::start(const std::vector<std::string>& extra,
                                        const std::map<std::string, std::string>& env) const {
  std::map<std::string, std::string> all = environment();
  // The caller's variables replace same-named defaults.
  for (const auto& [name, value] : env) all[name] = value;
  if (wrapper_.empty()) {
    return std::make_unique<Process>(program_, arguments(extra), all, dir(), path("stdout"),
                                     path("stderr"));
  }
  // The wrapper's first word is spawned and the rest precede the program: with
  // {"/usr/bin/prlimit", "--nofile=256:256", "--"} the command becomes prlimit --nofile=256:256 --
  // program --config ....
  std::vector<std::string> args(wrapper_.begin() + 1, wrapper_.end());
  args.push_back(program_);
  for (std::string& a : arguments(extra)) args.push_back(std::move(a));
  return std::make_unique<Process>(wrapper_.front(), args, all, dir(), path("stdout"),
                                   path("stderr"));
}

// Order matters: files are given to `account` before the program is staged, so the staged links
// keep root's ownership; lchown changes links themselves, not their targets.
void Fixture::run_as(uid_t account, const std::vector<std::string>& then) {
  const auto owned = [&](const std::string& path) {
    if (::lchown(path.c_str(), account, account) != 0) {
      throw std::runtime_error("cannot give " + path + " to uid " + std::to_string(account) + ": " +
                               std::strerror(errno));
    }
  };
  const std::string staged_at = path("program");
  for (auto it = std::filesystem::recursive_directory_iterator(dir());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // A copy staged before is left alone: its files may be links to the
    // build's own, which must stay root's.
    if (it->path() == staged_at) {
      it.disable_recursion_pending();
      continue;
    }
    owned(it->path());
  }
  owned(dir());
  // Staged after the files were given away: the staged ones may be links
  // to the build's own, which stay root's.
  program_ = stage_program(qorin_program(), staged_at);
  // Later starts run setpriv, then `then`, then the staged program.
  wrapper_ = as_account(account);
  wrapper_.insert(wrapper_.end(), then.begin(), then.end());
}

// Runs qorin_program() itself, not program_ or wrapper_, and writes its output to out and err
// rather than stdout and stderr.
std::unique_ptr<Process> Fixture::run_with_private_var_log(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const {
  ::mkdir(var_log().c_str(), 0755);
  std::map<std::string, std::string> all = environment();
  for (const auto& [name, value] : env) all[name] = value;
  std::vector<std::string> program_and_args = {qorin_program()};
  program_and_args.insert(program_and_args.end(), args.begin(), args.end());
  return run_over_var_log(var_log(), program_and_args, all, dir(), path("out"), path("err"));
}

// Up to four starts: when a process exits with "Address already in use", a new port is taken and
// arguments() passes it to the next one, whose predecessor is killed and reaped by its destructor;
// the fourth is returned however it ended.
std::unique_ptr<Process> Fixture::start_serving(
    const std::vector<std::string>& extra, const std::map<std::string, std::string>& env) const {
  // Another program may take the free port before the service binds it
  // (tests run in parallel): then try again on another one.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Process> p = start(extra, env);
    // A sanitizer build on a busy machine has taken over 10 s to start.
    const bool up = eventually(
        [&] {
          // A status of 0 means the health check could not connect yet; a process that already
          // exited also ends the wait.
          return http_request(port_, "GET", "/internal/health/check").status != 0 ||
                 p->wait(0ms).has_value();
        },
        60s);
    if (!up) throw std::runtime_error("the service did not start serving");
    const bool port_taken =
        p->wait(0ms).has_value() && p->err().find("Address already in use") != std::string::npos;
    if (!port_taken || attempt == 3) return p;
    port_ = free_port();
  }
}

}  // namespace qorin::e2e
