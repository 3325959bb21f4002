// The TLS check, the container-engine checks, the PID file and the
// pre-start error line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/tls_files.h"
#include "qorin/qorin_internal.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace qorin::entry {
namespace {

using test_support::TempDir;

using test_support::read_file;
using test_support::write_file;

class ValidateSsl : public ::testing::Test {
 protected:
  std::string cert() const { return tmp_.sub("cert.pem"); }
  std::string key() const { return tmp_.sub("key.pem"); }
  std::string missing(const std::string& path) const {
    return "[Errno 2] No such file or directory: '" + path + "'";
  }
  TempDir tmp_{"qorin-ssl-test"};
  tls_testing::Key own_ = tls_testing::ec_key();
  tls_testing::Key other_ = tls_testing::ec_key();
};

TEST_F(ValidateSsl, ReportsEachProblemInOrder) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::function<std::vector<std::string>()> expected;
  };
  const std::string c = cert(), k = key();
  const Case cases[] = {
      {"valid pair",
       [&] {
         write_file(c, tls_testing::cert_pem(own_.get()));
         write_file(k, tls_testing::key_pem(own_.get()));
       },
       [] { return std::vector<std::string>{}; }},
      {"not yet valid with its own key",
       [&] {
         write_file(c, tls_testing::cert_pem(own_.get(), 86400, 2 * 86400));
         write_file(k, tls_testing::key_pem(own_.get()));
       },
       [] { return std::vector<std::string>{}; }},
      {"certificate missing", [&] { write_file(k, tls_testing::key_pem(own_.get())); },
       [&] {
         return std::vector<std::string>{"Cannot load SSL certificate " + c + ": " + missing(c)};
       }},
      {"both missing", [] {},
       [&] {
         return std::vector<std::string>{"Cannot load SSL certificate " + c + ": " + missing(c),
                                         "Cannot load SSL private key " + k + ": " + missing(k)};
       }},
      {"expired with its own key",
       [&] {
         write_file(c, tls_testing::cert_pem_ending_at(own_.get(), 1704067199));
         write_file(k, tls_testing::key_pem(own_.get()));
       },
       [&] {
         return std::vector<std::string>{"SSL certificate " + c +
                                         " has expired (expiry: 2023-12-31 23:59:59 UTC)"};
       }},
      {"expired with another pair's key",
       [&] {
         write_file(c, tls_testing::cert_pem_ending_at(own_.get(), 1704067199));
         write_file(k, tls_testing::key_pem(other_.get()));
       },
       [&] {
         return std::vector<std::string>{
             "SSL certificate " + c + " has expired (expiry: 2023-12-31 23:59:59 UTC)",
             "SSL certificate " + c + " and private key " + k + " do not match"};
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::unlink(c.c_str());
    ::unlink(k.c_str());
    tc.write();
    EXPECT_EQ(_validate_ssl(c, k), tc.expected());
  }
}

TEST_F(ValidateSsl, UnusableKeyFilesGiveTheKeyLoadTextAndTheExpiryStillRuns) {
  // A certificate where the key belongs, and a key behind a passphrase
  // (which must fail, not prompt on a terminal).
  const std::string expired = tls_testing::cert_pem_ending_at(own_.get(), 1704067199);
  for (const std::string& key_text :
       {expired, tls_testing::key_pem(own_.get(), "passphrase"), std::string("garbage")}) {
    write_file(cert(), expired);
    write_file(key(), key_text);
    const std::vector<std::string> errors = _validate_ssl(cert(), key());
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Cannot load SSL private key " + key() + ": ", 0), 0u) << errors[0];
    EXPECT_GT(errors[0].size(), ("Cannot load SSL private key " + key() + ": ").size());
    EXPECT_EQ(errors[1].rfind("SSL certificate " + cert() + " has expired", 0), 0u);
  }
}

TEST_F(ValidateSsl, CertificateThatIsNotPemGivesOnlyItsLoadText) {
  write_file(cert(), tls_testing::key_pem(own_.get()));
  write_file(key(), tls_testing::key_pem(own_.get()));
  const std::vector<std::string> errors = _validate_ssl(cert(), key());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Cannot load SSL certificate " + cert() + ": ", 0), 0u);

  // A directory is no certificate either.
  const std::vector<std::string> dir_errors = _validate_ssl(tmp_.path(), key());
  ASSERT_EQ(dir_errors.size(), 1u);
  EXPECT_EQ(dir_errors[0], "Cannot load SSL certificate " + tmp_.path() +
                               ": [Errno 21] Is a directory: '" + tmp_.path() + "'");
}

Value text(const char* t) { return Value(std::string(t)); }

std::shared_ptr<const Value> alias_of_type(const char* type) {
  Mapping m;
  m.set(text("type"), text(type));
  m.set(text("image"), text("busybox:latest"));
  return std::make_shared<const Value>(Value(std::move(m)));
}

TEST(ContainerChecks, SocketRequirementOnlyInAContainerWithAContainerAlias) {
  TempDir tmp("qorin-docker-test");
  // An engine address where nothing answers.
  ::setenv("DOCKER_HOST", ("unix://" + tmp.sub("none.sock")).c_str(), 1);
  const AliasList process_only = {alias_of_type("process")};
  const AliasList with_container = {alias_of_type("process"), alias_of_type("container")};
  EXPECT_FALSE(_docker_socket_available());
  EXPECT_TRUE(_validate_docker_socket(text("0"), with_container).empty());
  EXPECT_TRUE(_validate_docker_socket(text("1"), process_only).empty());
  EXPECT_EQ(_validate_docker_socket(text("True"), with_container),
            std::vector<std::string>{
                "Qorin is running in a container and at least one alias has type 'container', "
                "but the Docker socket is not reachable. Mount the Docker socket (e.g. -v "
                "/var/run/docker.sock:/var/run/docker.sock)."});
  // No image needs a start-up pull with the policies at "no": no engine
  // contact, no error.
  EXPECT_TRUE(_run_startup_puller(with_container, text("no"), text("no")).empty());
  const std::vector<std::string> pull_errors =
      _run_startup_puller(with_container, text("no"), text("on-start"));
  ASSERT_EQ(pull_errors.size(), 1u);
  EXPECT_NE(pull_errors[0].find("busybox:latest"), std::string::npos) << pull_errors[0];
  EXPECT_TRUE(_run_startup_puller(process_only, text("no"), text("on-start")).empty());
  ::unsetenv("DOCKER_HOST");
}

TEST(ContainerChecks, ModeLineAndExternalDirWarning) {
  EXPECT_EQ(_container_mode_description(text("0")), "Running on host (configured)");
  EXPECT_EQ(_container_mode_description(text("1")), "Running on container (configured)");
  EXPECT_EQ(_container_mode_description(text("")), "Running on host (configured)");
  EXPECT_FALSE(_external_dir_startup_warning(text("1"), text("/srv/qorin")).has_value());
  EXPECT_FALSE(_external_dir_startup_warning(text("false"), text("")).has_value());
  EXPECT_TRUE(_external_dir_startup_warning(text("1"), text("")).has_value());
  EXPECT_TRUE(_external_dir_startup_warning(text("1"), Value()).has_value());
}

// Whether a descriptor of its own could lock `path` now.
bool lockable(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// The ID of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A file that no process holds is stale, whatever it holds: it is taken
// over, holds exactly our digits afterwards and stays locked while the
// descriptor is open.
TEST(PidFile, StaleFileIsTakenOverAndLocked) {
  struct Row {
    const char* name;
    std::string content;
  };
  const Row rows[] = {
      {"longer older content", "12345678901234567890\n"},
      {"a process that has ended", std::to_string(ended_pid())},
      {"our own ID, from before a restart", std::to_string(::getpid())},
      {"a running process that is no service", std::to_string(::getppid())},
      {"empty", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp("qorin-pid-test");
    const std::string path = tmp.sub("qorin.pid");
    write_file(path, row.content);
    PidFileResult written = write_pid_file(path);
    ASSERT_EQ(written.error, std::nullopt);
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));
    EXPECT_FALSE(lockable(path));
    written.file.reset();
    EXPECT_TRUE(lockable(path));
  }
  TempDir tmp("qorin-pid-test");
  PidFileResult fresh = write_pid_file(tmp.sub("new.pid"));
  ASSERT_EQ(fresh.error, std::nullopt);
  EXPECT_EQ(read_file(tmp.sub("new.pid")), std::to_string(::getpid()));
}

// A file that another process holds locked is left exactly as it is.
TEST(PidFile, FileHeldByAnotherProcessIsLeftAlone) {
  TempDir tmp("qorin-pid-test");
  const std::string path = tmp.sub("qorin.pid");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // Holds the file as a running service does, until killed.
    PidFileResult held = write_pid_file(path);
    const char mark = held.error ? 'n' : 'y';
    (void)!::write(ready[1], &mark, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char mark = 0;
  ASSERT_EQ(::read(ready[0], &mark, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(mark, 'y');

  PidFileResult second = write_pid_file(path);
  EXPECT_EQ(second.error, "cannot write PID file " + path + ": process " + std::to_string(holder) +
                              " is running");
  EXPECT_FALSE(second.file.valid());
  EXPECT_EQ(read_file(path), std::to_string(holder));

  // Killed without removing its file: the lock went with it.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  PidFileResult after = write_pid_file(path);
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));
}

// What the refusal says depends on what the locked file holds: a running
// process, or nothing that runs yet (its holder has not written it).
TEST(PidFile, RefusalNamesTheRunningHolder) {
  struct Row {
    const char* name;
    std::string content;
    std::string reason;
  };
  const Row rows[] = {
      {"a running process", std::to_string(::getppid()),
       "process " + std::to_string(::getppid()) + " is running"},
      {"empty", "", "it is locked by another process"},
      {"a process that has ended", std::to_string(ended_pid()), "it is locked by another process"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp("qorin-pid-test");
    const std::string path = tmp.sub("qorin.pid");
    write_file(path, row.content);
    Fd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(write_pid_file(path).error, "cannot write PID file " + path + ": " + row.reason);
    EXPECT_EQ(read_file(path), row.content);
  }
}

// Starts racing for one path: exactly one gets the file.
TEST(PidFile, RacingStartsLetExactlyOneWin) {
  constexpr int STARTS = 8;
  for (int round = 0; round < 20; ++round) {
    TempDir tmp("qorin-pid-test");
    const std::string path = tmp.sub("qorin.pid");
    std::vector<PidFileResult> results(STARTS);
    std::vector<std::thread> starts;
    for (int i = 0; i < STARTS; ++i) {
      starts.emplace_back([&, i] { results[i] = write_pid_file(path); });
    }
    for (auto& t : starts) t.join();
    int winners = 0;
    for (const PidFileResult& r : results) {
      if (!r.error) {
        ++winners;
        continue;
      }
      EXPECT_TRUE(*r.error == "cannot write PID file " + path + ": process " +
                                  std::to_string(::getpid()) + " is running" ||
                  *r.error == "cannot write PID file " + path + ": it is locked by another process")
          << *r.error;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));
  }
}

TEST(PidFile, LinkIsRefusedAndADeviceIsWrittenUnlocked) {
  TempDir tmp("qorin-pid-test");
  write_file(tmp.sub("precious"), "keep me");
  const std::string link = tmp.sub("link.pid");
  ASSERT_EQ(::symlink(tmp.sub("precious").c_str(), link.c_str()), 0);
  EXPECT_EQ(write_pid_file(link).error,
            "cannot write PID file " + link + ": [Errno 40] Too many levels of symbolic links");
  EXPECT_EQ(read_file(tmp.sub("precious")), "keep me");

  // /dev/null stands for no PID file: any number of services may use it.
  PidFileResult one = write_pid_file("/dev/null");
  PidFileResult two = write_pid_file("/dev/null");
  EXPECT_EQ(one.error, std::nullopt);
  EXPECT_EQ(two.error, std::nullopt);
}

TEST(PidFile, RemovedOnlyWhileItHoldsOurPid) {
  TempDir tmp("qorin-pid-test");
  const std::string path = tmp.sub("qorin.pid");
  write_file(path, "1");
  _remove_pid(path);
  EXPECT_EQ(read_file(path), "1");

  // A link to our own PID file is not followed either.
  PidFileResult written = write_pid_file(path);
  ASSERT_EQ(written.error, std::nullopt);
  const std::string link = tmp.sub("link.pid");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  _remove_pid(link);
  EXPECT_EQ(::access(link.c_str(), F_OK), 0);

  _remove_pid(path);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  _remove_pid(path);  // already gone: silent
}

TEST(PreStartLine, CreatesFoldersAndAppendsOneLine) {
  // The service's file; the program-level tests see the line land there.
  EXPECT_EQ(PRESTART_LOG, "/var/log/qorin/app.log");
  TempDir tmp("qorin-prestart-test");
  const std::string path = tmp.sub("a/b/app.log");
  append_pre_init_error(path, "first");
  append_pre_init_error(path, "second");
  const std::regex two_lines(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,000 ERROR qorin first\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,000 ERROR qorin second\n");
  EXPECT_TRUE(std::regex_match(read_file(path), two_lines)) << read_file(path);

  // A folder that cannot be made: nothing written, nothing thrown.
  write_file(tmp.sub("file"), "");
  append_pre_init_error(tmp.sub("file/sub/app.log"), "lost");
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("file/sub")));
}

}  // namespace
}  // namespace qorin::entry
