// The installed tree: this build installed (cmake --install --strip, as
// `make install` does) into a temporary DESTDIR, the installed program
// started with its installed configuration and no container engine, and
// the installed service files checked by the tools that read them. Nothing
// outside the temporary folders is touched: the configuration folder is
// given to the install (QORIN_CONFIG_DIR), and the configuration's fixed
// paths (/var/log/qorin, /run/qorin.pid, /tmp/qorin) are moved there on the
// command line and in a copy of the rotation file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "e2e/service.h"

namespace qorin::e2e {
namespace {

constexpr std::string_view PREFIX = "/usr/local";
// Where the installs here put the configuration, under DESTDIR.
constexpr std::string_view CONFIG_DIR = "/config/qorin";
// What an install says when the configuration folder is there already.
constexpr std::string_view KEPT = "-- Kept: ";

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

// One file-system step of an install, as strace prints it: a folder made, a
// mode set, a file created or opened for writing, a rename.
struct FileStep {
  enum Kind { made_dir, set_mode, opened_for_writing, renamed } kind;
  std::string path;
  mode_t mode = 0;  // as asked for; the umask applies to made_dir and created files
  bool created = false;
  std::string to;  // renamed
};

// The steps that succeeded, from `strace -f -e trace=%file` output.
std::vector<FileStep> file_steps(const std::string& trace) {
  static const std::regex line(
      R"re((mkdir|mkdirat|chmod|fchmodat|open|openat|creat|rename|renameat|renameat2)\()re"
      R"re((?:AT_FDCWD, )?"([^"]*)"(?:, (?:AT_FDCWD, )?"([^"]*)")?(?:, ([A-Z_|]+))?)re"
      R"re((?:, (0[0-7]*))?.*\) = (\d+))re");
  std::vector<FileStep> steps;
  std::istringstream in(trace);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    const std::string call = m[1];
    const mode_t mode = m[5].matched ? std::stoul(m[5].str(), nullptr, 8) & 07777 : 0;
    if (call.starts_with("mkdir")) {
      steps.push_back({FileStep::made_dir, m[2], mode, false, ""});
    } else if (call.ends_with("chmod") || call == "fchmodat") {
      steps.push_back({FileStep::set_mode, m[2], mode, false, ""});
    } else if (call.starts_with("rename")) {
      steps.push_back({FileStep::renamed, m[2], 0, false, m[3]});
    } else {
      const std::string flags = m[4];
      const bool creates = call == "creat" || flags.find("O_CREAT") != std::string::npos;
      if (creates || flags.find("O_WRONLY") != std::string::npos ||
          flags.find("O_RDWR") != std::string::npos) {
        steps.push_back({FileStep::opened_for_writing, m[2], mode, creates, ""});
      }
    }
  }
  return steps;
}

// Replays `steps` and answers the first one after which another account
// could open `file` for reading (every folder on its path that the install
// made searchable by group or others, and the file readable by them), from
// the moment the file exists: an account that opens it then keeps reading
// it after any later chmod, key and all. Empty when there is none. Folders
// the install did not make count as open.
std::string first_exposure(const std::vector<FileStep>& steps, std::string file, mode_t umask) {
  std::map<std::string, mode_t> modes;
  bool exists = false;
  for (const FileStep& step : steps) {
    switch (step.kind) {
      case FileStep::made_dir:
        modes[step.path] = step.mode & ~umask;
        break;
      case FileStep::set_mode:
        modes[step.path] = step.mode;
        break;
      case FileStep::opened_for_writing:
        if (step.path == file && step.created && !exists) modes[file] = step.mode & ~umask;
        exists = exists || step.path == file;
        break;
      case FileStep::renamed: {
        // What lies under the old name now lies under the new one.
        std::map<std::string, mode_t> moved;
        for (const auto& [path, mode] : modes) {
          const bool under = path == step.path || path.starts_with(step.path + "/");
          moved[under ? step.to + path.substr(step.path.size()) : path] = mode;
        }
        modes = std::move(moved);
        if (file == step.path || file.starts_with(step.path + "/")) {
          file = step.to + file.substr(step.path.size());
        }
        break;
      }
    }
    if (!exists) continue;
    bool open = (modes.count(file) == 0 || (modes[file] & 044) != 0);
    for (size_t at = file.rfind('/'); open && at != 0 && at != std::string::npos;
         at = file.rfind('/', at - 1)) {
      const auto folder = modes.find(file.substr(0, at));
      open = folder == modes.end() || (folder->second & 011) != 0;
    }
    if (open) return step.path;
  }
  return "";
}

// The order of an install's steps, not their timing, decides whether the
// drawn key can be read by another account: a table of orders replayed.
TEST(InstallOrder, TheKeyIsNeverInAFileAnotherAccountCanOpen) {
  const std::string draft = "/etc/qorin.installing";
  const std::string users = draft + "/auth.d/example-users.yaml";
  using K = FileStep::Kind;
  const FileStep make_draft{K::made_dir, draft, 0777, false, ""};
  const FileStep make_auth{K::made_dir, draft + "/auth.d", 0777, false, ""};
  const FileStep write_users{K::opened_for_writing, users, 0666, true, ""};
  const FileStep close_users{K::set_mode, users, 0600, false, ""};
  const FileStep close_draft{K::set_mode, draft, 0700, false, ""};
  const FileStep open_draft{K::set_mode, draft, 0755, false, ""};
  const FileStep rename_draft{K::renamed, draft, 0, false, "/etc/qorin"};
  const struct {
    std::string name;
    std::vector<FileStep> steps;
    std::string exposed_at;
  } cases[] = {
      {"written, then closed", {make_draft, make_auth, write_users, close_users}, users},
      {"in a draft closed first",
       {make_draft, close_draft, make_auth, write_users, close_users, open_draft, rename_draft},
       ""},
      {"draft opened before the file is closed",
       {make_draft, close_draft, make_auth, write_users, open_draft, close_users},
       draft},
      {"created closed",
       {make_draft, make_auth, {K::opened_for_writing, users, 0600, true, ""}},
       ""},
      {"draft closed too late", {make_draft, make_auth, write_users, close_draft}, users},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_exposure(c.steps, users, 022), c.exposed_at) << c.name;
  }
}

// The mode a path under an install's DESTDIR must have: programs and
// scripts are executable, the users file (its drawn key) is root's alone,
// every other file (the shared libraries too) is readable by all and every
// folder searchable by all, none writable by any account but root.
mode_t expected_mode(const std::string& path, bool folder) {
  if (folder) return 0755;
  const std::string prefix(PREFIX);
  if (path == prefix + "/bin/qorin" || path == prefix + "/share/doc/qorin/examples/mint-token") {
    return 0755;
  }
  if (path == std::string(CONFIG_DIR) + "/auth.d/example-users.yaml") return 0600;
  return 0644;
}

// Every path under `dest` (itself included) whose mode or type is not what
// the install must give it, one line each; empty when every one is right.
std::string wrong_modes(const std::string& dest) {
  namespace fs = std::filesystem;
  std::ostringstream wrong;
  const auto check = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      wrong << path << ": cannot stat\n";
      return;
    }
    const std::string relative = path.substr(dest.size());
    const bool folder = S_ISDIR(st.st_mode);
    if (!folder && !S_ISREG(st.st_mode)) {
      wrong << relative << ": neither a folder nor a plain file\n";
      return;
    }
    const mode_t mode = st.st_mode & 07777;
    const mode_t expected = expected_mode(relative, folder);
    if (mode != expected) {
      wrong << (relative.empty() ? "DESTDIR" : relative) << ": " << std::oct << mode << ", not "
            << expected << std::dec << "\n";
    }
  };
  check(dest);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dest)) {
    check(entry.path().string());
  }
  return wrong.str();
}

// An install makes every folder and file with its own mode, whatever the
// umask it runs under: a lax one must not leave the aliases, the libraries
// or the unit writable by other accounts, nor a strict one leave the
// program and its files unreadable to the accounts that run it.
TEST(InstallModes, EveryFolderAndFileGetsItsModeWhateverTheUmask) {
  const Fixture f;
  for (const char* umask : {"000", "002", "022", "077"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    const std::string dest = f.path(std::string("dest-") + umask);
    const Ran install =
        run(f, "/bin/sh",
            {"-c", std::string("umask ") + umask + R"( && exec "$0" "$@")", QORIN_CMAKE,
             "--install", QORIN_BUILD_DIR, "--prefix", std::string(PREFIX), "--strip"},
            {{"DESTDIR", dest}, {"QORIN_CONFIG_DIR", std::string(CONFIG_DIR)}});
    ASSERT_EQ(install.status, 0) << install.output;
    ASSERT_TRUE(exists(dest + std::string(CONFIG_DIR) + "/auth.d/example-users.yaml"));
    EXPECT_EQ(wrong_modes(dest), "");
  }
}

// One install for every test here: it copies and strips the whole build.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new Fixture();
    const Ran install = install_into(std::string(PREFIX), std::string(CONFIG_DIR), Strip::Yes);
    install_output_ = new std::string(install.output);
    install_status_ = install.status;
  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete install_output_;
  }
  void SetUp() override { ASSERT_EQ(install_status_, 0) << *install_output_; }

  enum class Strip { No, Yes };
  // Installs this build under DESTDIR dest() with `prefix` and the
  // configuration folder `config_dir`.
  static Ran install_into(const std::string& prefix, const std::string& config_dir,
                          Strip strip = Strip::No) {
    std::vector<std::string> args = {"--install", QORIN_BUILD_DIR, "--prefix", prefix};
    if (strip == Strip::Yes) args.push_back("--strip");
    return run(*fixture_, QORIN_CMAKE, args,
               {{"DESTDIR", dest()}, {"QORIN_CONFIG_DIR", config_dir}});
  }

  static const Fixture& f() { return *fixture_; }
  static std::string dest() { return fixture_->path("dest"); }
  static std::string prefix() { return dest() + std::string(PREFIX); }
  static std::string conf() { return dest() + std::string(CONFIG_DIR); }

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
  static std::string api_key(const std::string& config = conf()) {
    std::smatch m;
    const std::string users = read_file(config + "/auth.d/example-users.yaml");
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
  EXPECT_FALSE(exists(dest() + "/etc")) << "the configuration went to /etc, not where it was told";
  // The container example is not loaded: the service must start without an
  // engine.
  EXPECT_FALSE(exists(conf() + "/alias.d/containers.yaml"));
  struct stat st {};
  ASSERT_EQ(::stat((conf() + "/auth.d/example-users.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(api_key().size(), 48u);
}

// The unit and the manual pages name the paths of the install they came
// with: the program and the guide under its prefix, the configuration in
// its folder. A second install, under another prefix, keeps the
// configuration, the drawn key included, and says so.
TEST_F(Installed, ServiceFilesNameThePathsOfTheirInstall) {
  const std::string unit = "/lib/systemd/system/qorin.service";
  const std::string config = std::string(CONFIG_DIR) + "/qorin.conf";
  EXPECT_NE(
      read_file(prefix() + unit).find("\nExecStart=/usr/local/bin/qorin --config " + config + "\n"),
      std::string::npos);
  const std::string key = api_key();
  const Ran again = install_into("/opt/qorin", std::string(CONFIG_DIR));
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find(std::string(KEPT) + conf() + " exists"), std::string::npos)
      << again.output;
  EXPECT_NE(read_file(dest() + "/opt/qorin" + unit)
                .find("\nExecStart=/opt/qorin/bin/qorin --config " + config + "\n"),
            std::string::npos);
  EXPECT_EQ(api_key(), key);

  for (const char* page : {"/share/man/man8/qorin.8", "/share/man/man5/qorin.conf.5"}) {
    SCOPED_TRACE(page);
    const std::string usr_local = read_file(prefix() + page);
    EXPECT_NE(usr_local.find("/usr/local/share/doc/qorin/configuration.md"), std::string::npos);
    const std::string opt = read_file(dest() + "/opt/qorin" + page);
    EXPECT_NE(opt.find("/opt/qorin/share/doc/qorin/configuration.md"), std::string::npos) << opt;
    EXPECT_EQ(opt.find("/usr/local/"), std::string::npos) << opt;
  }
}

// Only the first install writes the example configuration. Later ones leave
// the folder as the administrator left it: a removed example user does not
// come back with a new working key, a removed example alias does not come
// back to clash with the administrator's own, and an edited file stays
// edited.
TEST_F(Installed, ALaterInstallLeavesTheConfigurationAsTheAdministratorLeftIt) {
  const std::string config_dir = "/config/edited";
  const std::string config = dest() + config_dir;
  const Ran first = install_into("/opt/qorin", config_dir);
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(first.output.find(KEPT), std::string::npos) << first.output;
  ASSERT_EQ(api_key(config).size(), 48u);
  ASSERT_TRUE(exists(config + "/alias.d/examples.yaml"));
  ASSERT_EQ(::unlink((config + "/auth.d/example-users.yaml").c_str()), 0);
  ASSERT_EQ(::unlink((config + "/alias.d/examples.yaml").c_str()), 0);
  write_file(config + "/qorin.conf", "ListenPort 9090\n");

  const Ran second = install_into("/opt/qorin", config_dir);
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find(std::string(KEPT) + config + " exists"), std::string::npos)
      << second.output;
  EXPECT_FALSE(exists(config + "/auth.d/example-users.yaml"));
  EXPECT_FALSE(exists(config + "/alias.d/examples.yaml"));
  EXPECT_EQ(read_file(config + "/qorin.conf"), "ListenPort 9090\n");
  EXPECT_FALSE(exists(config + ".installing"));
}

// The install itself, traced: the drawn key is never in a file or folder
// that another account could open, not even for a moment.
TEST_F(Installed, TheDrawnKeyIsNeverOpenToOtherAccounts) {
  const std::string strace = system_program("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (package strace)";
  const std::string config_dir = "/config/traced";
  const std::string trace = f().path("install.trace");
  const Ran traced = run(f(), strace,
                         {"-f", "-qq", "-o", trace, "-e", "trace=%file", QORIN_CMAKE, "--install",
                          QORIN_BUILD_DIR, "--prefix", "/opt/traced"},
                         {{"DESTDIR", dest()}, {"QORIN_CONFIG_DIR", config_dir}});
  if (traced.status != 0 && traced.output.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here: " << traced.output;
  }
  ASSERT_EQ(traced.status, 0) << traced.output;
  const std::string users = dest() + config_dir + ".installing/auth.d/example-users.yaml";
  const std::vector<FileStep> steps = file_steps(read_file(trace));
  ASSERT_TRUE(std::any_of(
      steps.begin(), steps.end(),
      [&](const FileStep& s) { return s.kind == FileStep::opened_for_writing && s.path == users; }))
      << "the trace shows no write of " << users;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(first_exposure(steps, users, mask), "");
  struct stat st {};
  ASSERT_EQ(::stat((dest() + config_dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the installed folder is closed to the service's readers";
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
  const std::string log = read_file(f().path("log/app.log"));
  EXPECT_EQ(log.find("Unknown key"), std::string::npos) << log;
  EXPECT_EQ(log.find("%sharedDir"), std::string::npos) << log;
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
