// Fatal start-up checks: each error logged and printed behind "ERROR: ",
// status 1, and nothing started (no PID file, no fork). The PID file and its
// lock: a running service's kept from a second start and from other
// accounts, a killed one's taken over; and what --daemon reports about the
// start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "common/fd.h"
#include "e2e/service.h"
#include "e2e/tls_files.h"
#include "support/processes.h"

namespace qorin::e2e {
namespace {

const std::string_view CONTAINER_ALIAS_YAML = R"(
boxed:
  type: container
  mode: inline
  image: busybox:latest
  command: "echo boxed"
  output:
    single_value:
      source: '%stdOut'
      content-type: text/plain
)";

struct FatalCase {
  const char* name;
  std::function<void(const Fixture&)> prepare;
  std::vector<std::string> args;
  // Every line that standard error must hold, in order, without "ERROR: ".
  std::function<std::vector<std::string>(const Fixture&)> errors;
};

// Writes a certificate and key pair: the certificate's own key unless
// `other_key`, with the given validity window.
void write_tls(const Fixture& f, bool other_key, long not_after) {
  auto key = tls_testing::ec_key();
  write_file(f.path("cert.pem"), tls_testing::cert_pem(key.get(), -7200, not_after));
  auto other = tls_testing::ec_key();
  write_file(f.path("key.pem"), tls_testing::key_pem(other_key ? other.get() : key.get()));
}

TEST(Startup, FatalChecksEndTheStartWithTheirMessages) {
  const FatalCase cases[] = {
      {"no authentication",
       [](const Fixture& f) { f.alias_file("hello.yaml", HELLO_ALIAS_YAML); },
       {},
       [](const Fixture&) {
         return std::vector<std::string>{
             "No authentication configured: no users and no JWT public keys found in auth.d. "
             "At least one form of authentication is required."};
       }},
      {"authentication file errors",
       [](const Fixture& f) {
         f.auth_file("users.yaml", "- username: bob\n");
         f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
       },
       {},
       [](const Fixture&) {
         return std::vector<std::string>{
             "users.yaml: user 'bob' has no allowed aliases",
             "users.yaml: user 'bob' has no api_keys and no JWT public key is configured"};
       }},
      {"no alias",
       [](const Fixture& f) {
         f.auth_file("users.yaml", USERS_YAML);
         f.alias_file("empty.yaml", "{}\n");
       },
       {"--alias-dir", "./alias.d"},
       [](const Fixture&) {
         return std::vector<std::string>{
             "No aliases configured in ./alias.d. At least one alias is required."};
       }},
      {"container alias in a container without an engine",
       [](const Fixture& f) {
         f.auth_file("users.yaml", USERS_YAML);
         f.alias_file("boxed.yaml", CONTAINER_ALIAS_YAML);
       },
       {"--container", "1", "--external-dir", "/srv/qorin"},
       [](const Fixture&) {
         return std::vector<std::string>{
             "Qorin is running in a container and at least one alias has type 'container', but "
             "the Docker socket is not reachable. Mount the Docker socket (e.g. -v "
             "/var/run/docker.sock:/var/run/docker.sock)."};
       }},
      {"certificate and key missing",
       [](const Fixture& f) {
         f.auth_file("users.yaml", USERS_YAML);
         f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
       },
       {"--ssl-enabled", "true", "--ssl-cert", "cert.pem", "--ssl-key", "key.pem"},
       [](const Fixture&) {
         return std::vector<std::string>{
             "Cannot load SSL certificate cert.pem: [Errno 2] No such file or directory: "
             "'cert.pem'",
             "Cannot load SSL private key key.pem: [Errno 2] No such file or directory: "
             "'key.pem'"};
       }},
      {"expired certificate with another pair's key",
       [](const Fixture& f) {
         f.auth_file("users.yaml", USERS_YAML);
         f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
         auto key = tls_testing::ec_key();
         write_file(f.path("cert.pem"), tls_testing::cert_pem_ending_at(key.get(), 1704067199));
         write_file(f.path("key.pem"), tls_testing::key_pem(tls_testing::ec_key().get()));
       },
       {"--ssl-enabled", "1", "--ssl-cert", "cert.pem", "--ssl-key", "key.pem"},
       [](const Fixture&) {
         return std::vector<std::string>{
             "SSL certificate cert.pem has expired (expiry: 2023-12-31 23:59:59 UTC)",
             "SSL certificate cert.pem and private key key.pem do not match"};
       }},
      {"key of another pair",
       [](const Fixture& f) {
         f.auth_file("users.yaml", USERS_YAML);
         f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
         write_tls(f, /*other_key=*/true, 86400);
       },
       {"--ssl-enabled", "true", "--ssl-cert", "cert.pem", "--ssl-key", "key.pem"},
       [](const Fixture&) {
         return std::vector<std::string>{
             "SSL certificate cert.pem and private key key.pem do not match"};
       }},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.prepare(f);
    auto p = f.start(c.args);
    ASSERT_EQ(p->wait(), 1);
    std::vector<std::string> expected;
    for (const std::string& text : c.errors(f)) expected.push_back("ERROR: " + text);
    EXPECT_EQ(lines(p->err()), expected);
    const std::string log = f.app_log();
    for (const std::string& text : c.errors(f)) {
      EXPECT_NE(log.find(" ERROR qorin " + text), std::string::npos) << log;
    }
    EXPECT_FALSE(exists(f.pid_file()));
    EXPECT_FALSE(exists(f.pid_file() + ".lock"));  // taken at start, removed at the exit
    EXPECT_EQ(log.find("Listening on"), std::string::npos);
  }
}

TEST(Startup, ABadAliasFileStopsTheStartAlthoughOthersLoaded) {
  Fixture f;
  f.auth_file("users.yaml", USERS_YAML);
  f.alias_file("a-good.yaml", HELLO_ALIAS_YAML);
  f.alias_file("b-bad.yaml", "broken:\n  type: process\n");
  auto p = f.start();
  ASSERT_EQ(p->wait(), 1);
  const std::vector<std::string> err = lines(p->err());
  ASSERT_FALSE(err.empty());
  for (const std::string& line : err) {
    EXPECT_EQ(line.rfind("ERROR: b-bad.yaml", 0), 0u) << line;
  }
  EXPECT_FALSE(exists(f.pid_file()));
}

TEST(Startup, ChecksRunBeforeTheDaemonForks) {
  // The failure still reaches the terminal's standard error, with status 1
  // from the process that was started.
  Fixture f;
  f.auth_file("users.yaml", USERS_YAML);
  f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
  auto p = f.start(
      {"--daemon", "--ssl-enabled", "true", "--ssl-cert", "cert.pem", "--ssl-key", "cert.pem"});
  ASSERT_EQ(p->wait(), 1);
  EXPECT_NE(p->err().find("ERROR: Cannot load SSL certificate cert.pem"), std::string::npos);
  EXPECT_FALSE(exists(f.pid_file()));
  EXPECT_FALSE(exists(f.pid_file() + ".lock"));
}

TEST(Startup, OnlyJwtKeysAreEnoughAndDisabledTlsIgnoresItsFiles) {
  Fixture f;
  f.auth_file(
      "keys.yaml", "- public_key: |\n" + [] {
        // The public half of a fresh key, indented as a block scalar.
        auto key = tls_testing::ec_key();
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key.get());
        std::string text = tls_testing::bio_text(bio), out;
        for (const std::string& line : lines(text)) out += "    " + line + "\n";
        return out;
      }());
  f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
  auto p = f.start_serving({"--ssl-cert", "/nonexistent/cert.pem"});
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->err(), "");
}

TEST(Startup, ContainerModeLineAndExternalDirWarning) {
  struct Case {
    const char* container;
    const char* mode_line;
    bool warning;
  };
  for (const Case& c : {Case{"0", "Running on host (configured)", false},
                        Case{"1", "Running on container (configured)", true},
                        Case{"TRUE", "Running on container (configured)", true},
                        Case{" 1", "Running on host (configured)", false}}) {
    SCOPED_TRACE(c.container);
    Fixture f;
    f.auth_file("users.yaml", USERS_YAML);
    f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
    auto p = f.start_serving({"--container", c.container});
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait(), 0);
    const std::string log = f.app_log();
    EXPECT_NE(log.find(" INFO qorin " + std::string(c.mode_line) + "\n"), std::string::npos);
    const std::string warning =
        " WARNING qorin Qorin is running in a container but ExternalDir is not set; this is fine "
        "as long as no alias mounts a SharedDir-relative volume in a sibling container\n";
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warning) << log;
    // The warning is for the log only.
    EXPECT_EQ(p->err(), "");
  }
}

TEST(Startup, MissingDefaultConfigWarnsOnceAndInTheLog) {
  if (exists("/etc/qorin/qorin.conf")) GTEST_SKIP() << "this machine has /etc/qorin/qorin.conf";
  Fixture f;
  f.auth_file("users.yaml", USERS_YAML);
  f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
  const std::vector<std::string> args = {
      "--auth-dir",       "auth.d",      "--alias-dir",    "alias.d",
      "--log-dir",        f.path("log"), "--app-log",      "app.log info plain",
      "--audit-log",      "audit.log",   "--shared-dir",   f.path("shared"),
      "--listen-address", "127.0.0.1",   "--listen-port",  std::to_string(f.port()),
      "--pid-file",       f.pid_file(),  "--container",    "0",
      "--auth-reload",    "0",           "--alias-reload", "0"};
  Process p(qorin_program(), args, f.environment(), f.dir(), f.path("out"), f.path("err"));
  ASSERT_TRUE(eventually([&] { return http_request(f.port(), "GET", "/x").status != 0; }));
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0);
  const std::string text =
      "Config file not found: /etc/qorin/qorin.conf. Starting with default "
      "settings.";
  EXPECT_EQ(p.err(), "WARNING: " + text + "\n");
  EXPECT_NE(f.app_log().find(" WARNING qorin " + text + "\n"), std::string::npos);
}

TEST(Startup, PidFileThatCannotBeWrittenEndsTheStart) {
  struct Row {
    const char* pid_file;
    std::string reason;
  };
  // A folder that is missing fails as the lock beside the PID file is taken,
  // before the first log line; an empty path where the file is written.
  const Row rows[] = {
      {"missing-dir/qorin.pid",
       "[Errno 2] No such file or directory: 'missing-dir/qorin.pid.lock'"},
      {"", "[Errno 2] No such file or directory"},
  };
  for (const Row& row : rows) {
    const std::string pid_file = row.pid_file;
    SCOPED_TRACE(pid_file);
    Fixture f;
    f.auth_file("users.yaml", USERS_YAML);
    f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
    auto p = f.start({"--pid-file", pid_file});
    ASSERT_EQ(p->wait(), 1);
    EXPECT_EQ(p->err(), "ERROR: cannot write PID file " + pid_file + ": " + row.reason + "\n");
    EXPECT_EQ(f.app_log().find("Listening on"), std::string::npos);
  }
}

TEST(Startup, PidFileIsNotWrittenThroughALink) {
  Fixture f;
  f.auth_file("users.yaml", USERS_YAML);
  f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
  write_file(f.path("precious"), "keep me");
  ASSERT_EQ(::symlink(f.path("precious").c_str(), f.pid_file().c_str()), 0);
  auto p = f.start();
  ASSERT_EQ(p->wait(), 1);
  EXPECT_NE(p->err().find("ERROR: cannot write PID file " + f.pid_file() + ": "),
            std::string::npos);
  EXPECT_EQ(read_file(f.path("precious")), "keep me");
}

TEST(Startup, BusyPortEndsWithStatusOneAndRemovesThePidFile) {
  Fixture f;
  f.auth_file("users.yaml", USERS_YAML);
  f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
  auto first = f.start_serving();
  auto second_pid = f.path("second.pid");
  Process second(
      qorin_program(),
      [&] {
        auto args = f.arguments({"--pid-file", second_pid, "--app-log", "second.log info plain"});
        return args;
      }(),
      f.environment(), f.dir(), f.path("out2"), f.path("err2"));
  ASSERT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("ERROR: "), std::string::npos);
  EXPECT_NE(second.err().find("Address already in use"), std::string::npos) << second.err();
  // The listening line comes before the bind: it says where the start
  // meant to listen.
  const std::string log = read_file(f.path("log/second.log"));
  EXPECT_NE(log.find("Listening on 127.0.0.1:" + std::to_string(f.port())), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Qorin shutdown complete"), std::string::npos);
  EXPECT_FALSE(exists(second_pid));
  // The first service is untouched.
  EXPECT_TRUE(exists(f.pid_file()));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

// A service of the fixture, started in the foreground or detached.
struct Service {
  std::unique_ptr<Process> process;  // with --daemon, the command that was started, ended
  pid_t pid = 0;                     // the serving process
};

Service start_service(const Fixture& f, bool daemon) {
  Service s;
  if (!daemon) {
    s.process = f.start_serving();
    s.pid = s.process->pid();
    return s;
  }
  s.process = f.start({"--daemon"});
  if (s.process->wait() == 0) s.pid = std::stoi(read_file(f.pid_file()));
  return s;
}

// SIGTERM, then the end of an orderly exit: status 0, or for a daemon (not
// our child) its exit hooks' work, the PID file and its lock file gone.
void stop_service(const Fixture& f, Service& s, bool daemon) {
  if (!daemon) {
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0);
    return;
  }
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  EXPECT_TRUE(
      eventually([&] { return !exists(f.pid_file()) && !exists(f.pid_file() + ".lock"); }, 60s));
  if (!eventually([&] { return ::kill(s.pid, 0) != 0; })) ::kill(s.pid, SIGKILL);
}

// A second start with the PID file of a running service refuses, in the
// foreground as with --daemon, before it writes a line to the running
// service's log or reaches for an engine: status 1 and the reason on
// standard error, naming the serving process as the kernel reports it,
// while the first service keeps serving and keeps its files.
TEST(Startup, SecondStartOnTheSamePidFileIsRefusedBeforeItTouchesAnything) {
  struct Row {
    const char* name;
    bool first_detached;
    std::vector<std::string> second_extra;
  };
  const Row rows[] = {
      {"both in the foreground", false, {}},
      {"the second with --daemon", false, {"--daemon"}},
      {"the first detached", true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.auth_file("users.yaml", USERS_YAML);
    f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
    Service first = start_service(f, row.first_detached);
    ASSERT_GT(first.pid, 0) << first.process->err();
    const std::string first_pid = std::to_string(first.pid);
    ASSERT_EQ(read_file(f.pid_file()), first_pid);
    const std::string log_before = f.app_log();

    // The engine the second start would ask: it runs in a container with a
    // container alias, so it would check the engine and pull the image.
    // Connections wait in the listen backlog, where they can be counted.
    const std::string engine = f.path("no-docker.sock");  // the fixture's DOCKER_HOST
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", engine.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    ASSERT_EQ(::mkdir(f.path("boxed.d").c_str(), 0755), 0);
    write_file(f.path("boxed.d/boxed.yaml"), CONTAINER_ALIAS_YAML);
    std::vector<std::string> extra = {"--alias-dir", f.path("boxed.d"), "--container",
                                      "1",           "--external-dir",  "/srv/qorin"};
    extra.insert(extra.end(), row.second_extra.begin(), row.second_extra.end());

    Process second(qorin_program(), f.arguments(extra), f.environment(), f.dir(), f.path("out2"),
                   f.path("err2"));
    ASSERT_EQ(second.wait(), 1);
    EXPECT_EQ(second.err(), "ERROR: cannot write PID file " + f.pid_file() + ": its lock file " +
                                f.pid_file() + ".lock is held by process " + first_pid + "\n");
    EXPECT_EQ(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC), -1)
        << "the refused start reached for the engine";
    EXPECT_EQ(f.app_log(), log_before);
    EXPECT_EQ(read_file(f.pid_file()), first_pid);
    EXPECT_TRUE(exists(f.pid_file() + ".lock"));
    EXPECT_EQ(http_request(f.port(), "GET", "/internal/health/check").status, 200);

    stop_service(f, first, row.first_detached);
    EXPECT_FALSE(exists(f.pid_file()));
    EXPECT_FALSE(exists(f.pid_file() + ".lock"));
  }
}

// A service killed outright: its PID file and the lock file beside it stay.
void kill_outright(const Fixture& f) {
  auto killed = f.start_serving();
  killed->signal(SIGKILL);
  ASSERT_EQ(killed->wait(), -1000 - SIGKILL);
  ASSERT_TRUE(exists(f.pid_file()));
  ASSERT_TRUE(exists(f.pid_file() + ".lock"));
}

// The next start serves, writes its own ID and removes both files at its
// normal end.
void expect_next_start_serves(const Fixture& f) {
  auto next = f.start_serving();
  ASSERT_FALSE(next->wait(0ms).has_value()) << next->err();
  EXPECT_EQ(read_file(f.pid_file()), std::to_string(next->pid()));
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(), 0);
  EXPECT_EQ(next->err(), "");
  EXPECT_FALSE(exists(f.pid_file()));
  EXPECT_FALSE(exists(f.pid_file() + ".lock"));
}

// What another account takes, as the account "nobody" from a child process,
// and holds until the returned process is killed: an flock and a read
// record lock on the PID file, each on a descriptor of its own; and what
// opening the lock file gave it. Its report: "flock=<0|errno>
// rdlock=<0|errno> open-lock=<0|errno>".
struct OtherAccount {
  pid_t pid = -1;
  std::string report;
  ~OtherAccount() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

void hold_as_nobody(OtherAccount& other, const std::string& pid_file) {
  const std::string lock_file = pid_file + ".lock";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  other.pid = ::fork();
  if (other.pid == 0) {
    if (!test_support::become_account(test_support::NOBODY, test_support::NOBODY)) ::_exit(1);
    const auto outcome = [](bool ok) { return ok ? 0 : errno; };
    const int flocked = ::open(pid_file.c_str(), O_RDONLY);
    const int flock_result = outcome(flocked >= 0 && ::flock(flocked, LOCK_EX | LOCK_NB) == 0);
    const int recorded = ::open(pid_file.c_str(), O_RDONLY);
    struct flock read_lock {};
    read_lock.l_type = F_RDLCK;
    read_lock.l_whence = SEEK_SET;
    const int rdlock_result = outcome(recorded >= 0 && ::fcntl(recorded, F_SETLK, &read_lock) == 0);
    const int opened = ::open(lock_file.c_str(), O_RDONLY);
    const int open_result = outcome(opened >= 0);
    char text[96];
    const int n = std::snprintf(text, sizeof text, "flock=%d rdlock=%d open-lock=%d", flock_result,
                                rdlock_result, open_result);
    (void)!::write(report[1], text, static_cast<size_t>(n));
    ::close(report[1]);
    for (;;) ::pause();
  }
  ::close(report[1]);
  char text[96];
  ssize_t n;
  while ((n = ::read(report[0], text, sizeof text)) > 0) {
    other.report.append(text, static_cast<size_t>(n));
  }
  ::close(report[0]);
}

// Nothing another account can do with the files of a service that was
// killed keeps the next start from serving: what it could lock, the PID
// file, locks nothing the service relies on, and the lock file it cannot
// open at all.
TEST(Startup, NoOtherAccountCanHoldBackTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  Fixture f;
  ASSERT_EQ(::chmod(f.dir().c_str(), 0755), 0);  // others may reach the PID file
  f.auth_file("users.yaml", USERS_YAML);
  f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
  kill_outright(f);
  if (HasFatalFailure()) return;
  struct stat pid_file {};
  ASSERT_EQ(::stat(f.pid_file().c_str(), &pid_file), 0);
  if ((pid_file.st_mode & S_IROTH) == 0) {
    GTEST_SKIP() << "under this umask the PID file is not readable by other accounts";
  }

  OtherAccount other;
  hold_as_nobody(other, f.pid_file());
  ASSERT_EQ(other.report, "flock=0 rdlock=0 open-lock=" + std::to_string(EACCES));
  expect_next_start_serves(f);
}

// What a service that ended without removing its files left behind is
// taken over by the next start: a PID file, whatever process ID it names
// (one that has ended, or one that went to another process since), and the
// lock file of a service killed outright, whose lock went with it.
TEST(Startup, FilesLeftBehindAreTakenOver) {
  Process ended("/bin/true", {}, {}, "/", "/dev/null", "/dev/null");
  ASSERT_EQ(ended.wait(), 0);
  const auto pid_file_with = [](std::string content) {
    return [content](const Fixture& f) { write_file(f.pid_file(), content); };
  };
  struct Row {
    const char* name;
    std::function<void(const Fixture&)> leave;
  };
  const Row rows[] = {
      {"process that has ended", pid_file_with(std::to_string(ended.pid()))},
      {"process that is not a service", pid_file_with(std::to_string(::getpid()))},
      {"no process ID", pid_file_with("not a number\n")},
      {"empty", pid_file_with("")},
      {"a service killed outright", kill_outright},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.auth_file("users.yaml", USERS_YAML);
    f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
    row.leave(f);
    if (HasFatalFailure()) return;
    expect_next_start_serves(f);
  }
}

// The process that --daemon starts ends only once the service listens, with
// status 0, or once it has failed, with status 1 and the reason.
TEST(Startup, DaemonReportsWhetherTheServiceListens) {
  Fixture f;
  f.auth_file("users.yaml", USERS_YAML);
  f.alias_file("hello.yaml", HELLO_ALIAS_YAML);
  {
    // The port taken: the detached service cannot bind it.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(f.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    auto p = f.start({"--daemon"});
    const std::optional<int> status = p->wait();
    ::close(holder);
    ASSERT_EQ(status, 1);
    EXPECT_EQ(p->err(), "ERROR: cannot start the server: [Errno 98] Address already in use\n");
    EXPECT_FALSE(exists(f.pid_file()));
    EXPECT_FALSE(exists(f.pid_file() + ".lock"));
    // Logged before the bind; only the bind tells the starter it listens.
    EXPECT_NE(f.app_log().find("Listening on 127.0.0.1:" + std::to_string(f.port())),
              std::string::npos)
        << f.app_log();
    ::unlink(f.path("log/app.log").c_str());  // the line below is the next start's
  }
  auto p = f.start({"--daemon"});
  ASSERT_EQ(p->wait(), 0) << p->err();
  EXPECT_EQ(p->err(), "");
  // Already listening when the started process ends: no waiting here.
  const int fd = connect_loopback(f.port());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  ASSERT_TRUE(exists(f.pid_file()));
  const pid_t daemon = std::stoi(read_file(f.pid_file()));
  EXPECT_NE(f.app_log().find("Listening on 127.0.0.1:" + std::to_string(f.port())),
            std::string::npos);
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return ::kill(daemon, 0) != 0; }));
  if (::kill(daemon, 0) == 0) ::kill(daemon, SIGKILL);  // not our child: never leave it
}

}  // namespace
}  // namespace qorin::e2e
