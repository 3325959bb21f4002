// The installed tree: this build installed (cmake --install --strip, as
// `make install` does) into a temporary DESTDIR, the installed program
// started with its installed configuration and no container engine, and
// the installed service files checked by the tools that read them. Nothing
// outside the temporary folders is touched: the configuration's fixed paths
// (/var/log/qorin, /run/qorin.pid, /tmp/qorin) are moved there on the
// command line and in a copy of the rotation file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "e2e/service.h"

namespace qorin::e2e {
namespace {

constexpr std::string_view PREFIX = "/usr/local";

// The path of a system program, or "" when it is not installed.
std::string system_program(std::string_view name) {
  for (std::string_view dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string path = std::string(dir) + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Ran {
  int status;
  std::string output;  // standard output and error
};
Ran run(const Fixture& f, const std::string& program, const std::vector<std::string>& args,
        std::map<std::string, std::string> env = {}) {
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  Process p(program, args, env, f.dir(), f.path("ran.out"), f.path("ran.err"));
  const std::optional<int> status = p.wait(120s);
  return {status.value_or(-1), p.out() + p.err()};
}

// One install for every test here: it copies and strips the whole build.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new Fixture();
    const Ran install =
        run(*fixture_, QORIN_CMAKE,
            {"--install", QORIN_BUILD_DIR, "--prefix", std::string(PREFIX), "--strip"},
            {{"DESTDIR", dest()}});
    install_output_ = new std::string(install.output);
    install_status_ = install.status;
  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete install_output_;
  }
  void SetUp() override { ASSERT_EQ(install_status_, 0) << *install_output_; }

  static const Fixture& f() { return *fixture_; }
  static std::string dest() { return fixture_->path("dest"); }
  static std::string prefix() { return dest() + std::string(PREFIX); }
  static std::string conf() { return dest() + "/etc/qorin"; }

  // The installed program with the installed configuration, its fixed
  // paths moved into the fixture. No --container: where this machine looks
  // like a container, the start-up check for a reachable engine applies.
  std::unique_ptr<Process> start_installed() const {
    for (int attempt = 0;; ++attempt) {
      auto p = std::make_unique<Process>(
          prefix() + "/bin/qorin",
          std::vector<std::string>{
              "--config", conf() + "/qorin.conf", "--auth-dir", conf() + "/auth.d", "--alias-dir",
              conf() + "/alias.d", "--log-dir", f().path("log"), "--pid-file", f().pid_file(),
              "--shared-dir", f().path("shared") + "/", "--listen-port", std::to_string(port_)},
          f().environment(), f().dir(), f().path("out"), f().path("err"));
      const bool up = eventually([&] {
        return http_request(port_, "GET", "/internal/health/check").status != 0 ||
               p->wait(0ms).has_value();
      });
      // Another program may take the port first (tests run in parallel).
      const bool port_taken = up && p->wait(0ms).has_value() &&
                              p->err().find("Address already in use") != std::string::npos;
      if (port_taken && attempt < 3) {
        port_ = free_port();
        continue;
      }
      return p;
    }
  }

  // The API key drawn at install time for the user "demo".
  static std::string api_key() {
    std::smatch m;
    const std::string users = read_file(conf() + "/auth.d/example-users.yaml");
    return std::regex_search(users, m, std::regex("\n    - ([0-9a-f]{48})\n")) ? m[1].str()
                                                                               : std::string();
  }

  HttpResponse greet(std::string_view body) const {
    return http_request(port_, "POST", "/v1/greet",
                        {"Content-Type: application/json", "X-API-Key: " + api_key()}, body);
  }

  mutable int port_ = free_port();

 private:
  static inline Fixture* fixture_ = nullptr;
  static inline std::string* install_output_ = nullptr;
  static inline int install_status_ = -1;
};

TEST_F(Installed, HoldsTheProgramItsLibrariesConfigurationAndServiceFiles) {
  const std::vector<std::string> files = {
      prefix() + "/bin/qorin",
      prefix() + "/lib/qorin/libqorin_qorin.so",
      prefix() + "/lib/systemd/system/qorin.service",
      prefix() + "/share/doc/qorin/examples/qorin.logrotate",
      prefix() + "/share/doc/qorin/examples/alias.d/containers.yaml",
      prefix() + "/share/doc/qorin/examples/mint-token",
      conf() + "/qorin.conf",
      conf() + "/alias.d/examples.yaml",
  };
  for (const std::string& path : files) EXPECT_TRUE(exists(path)) << path;
  // The container example is not loaded: the service must start without an
  // engine.
  EXPECT_FALSE(exists(conf() + "/alias.d/containers.yaml"));
  struct stat st {};
  ASSERT_EQ(::stat((conf() + "/auth.d/example-users.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(api_key().size(), 48u);
  // The unit names the program under the prefix of the install. A second
  // install, under another prefix, keeps the configuration, the drawn key
  // included.
  const std::string unit = "/lib/systemd/system/qorin.service";
  EXPECT_NE(read_file(prefix() + unit)
                .find("\nExecStart=/usr/local/bin/qorin --config /etc/qorin/qorin.conf\n"),
            std::string::npos);
  const std::string key = api_key();
  const Ran again = run(f(), QORIN_CMAKE, {"--install", QORIN_BUILD_DIR, "--prefix", "/opt/qorin"},
                        {{"DESTDIR", dest()}});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_NE(read_file(dest() + "/opt/qorin" + unit)
                .find("\nExecStart=/opt/qorin/bin/qorin --config /etc/qorin/qorin.conf\n"),
            std::string::npos);
  EXPECT_EQ(api_key(), key);
}

TEST_F(Installed, ServiceStartsWithItsConfigurationWithoutAContainerEngine) {
  std::unique_ptr<Process> p = start_installed();
  ASSERT_EQ(http_request(port_, "GET", "/internal/health/check").status, 200) << p->err();
  HttpResponse r = greet(R"({"name": "Ada"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Hello, Ada!\n");
  EXPECT_EQ(greet(R"({"name": "12345 and anything else"})").status, 400);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << p->err();
  EXPECT_EQ(read_file(f().path("log/app.log")).find("unknown key"), std::string::npos);
}

TEST_F(Installed, SystemdAcceptsTheUnit) {
  const std::string analyze = system_program("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  // The unit names the program by its final path: check a copy that names
  // the one under DESTDIR. Its manual pages are checked once installed.
  const std::string unit =
      replace_all(read_file(prefix() + "/lib/systemd/system/qorin.service"),
                  "ExecStart=/usr/local/bin/qorin ", "ExecStart=" + prefix() + "/bin/qorin ");
  write_file(f().path("qorin.service"), unit);
  const std::string man_dir = prefix() + "/share/man";
  const bool man_pages =
      exists(man_dir + "/man8/qorin.8") && exists(man_dir + "/man5/qorin.conf.5");
  const Ran verify =
      run(f(), analyze, {"verify", man_pages ? "--man=yes" : "--man=no", f().path("qorin.service")},
          {{"MANPATH", man_dir}});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
}

TEST_F(Installed, LogrotateRotatesTheLogsAndTheServiceReopensThem) {
  const std::string logrotate = system_program("logrotate");
  if (logrotate.empty()) GTEST_SKIP() << "logrotate is not installed (package logrotate)";
  const std::string installed = prefix() + "/share/doc/qorin/examples/qorin.logrotate";
  const Ran debug = run(f(), logrotate, {"-d", "-s", f().path("logrotate-d.state"), installed});
  EXPECT_EQ(debug.status, 0) << debug.output;

  // The same file with the fixture's log folder and PID file, rotated for
  // real while the installed service runs.
  std::string rules = read_file(installed);
  rules = replace_all(rules, "/var/log/qorin/", f().path("log") + "/");
  rules = replace_all(rules, "/run/qorin.pid", f().pid_file());
  write_file(f().path("logrotate.conf"), rules);
  std::unique_ptr<Process> p = start_installed();
  ASSERT_EQ(greet(R"({"name": "Before"})").status, 200) << p->err();
  const Ran rotate =
      run(f(), logrotate, {"-f", "-s", f().path("logrotate.state"), f().path("logrotate.conf")});
  ASSERT_EQ(rotate.status, 0) << rotate.output;
  EXPECT_NE(read_file(f().path("log/audit.log.1")).find("alias=greet"), std::string::npos);
  // The rotation's SIGHUP reopens the logs: from then on requests land in
  // the new files.
  EXPECT_TRUE(eventually([&] {
    return read_file(f().path("log/app.log.1")).find("SIGHUP received") != std::string::npos;
  })) << read_file(f().path("log/app.log.1"));
  EXPECT_TRUE(eventually([&] {
    return greet(R"({"name": "After"})").status == 200 &&
           read_file(f().path("log/audit.log")).find("alias=greet") != std::string::npos;
  })) << read_file(f().path("log/audit.log.1"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << p->err();
}

}  // namespace
}  // namespace qorin::e2e
