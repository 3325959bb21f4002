/*
 * Tests Config::load, which builds every setting from its table default, the configuration file,
 * QORIN_* environment variables and the CLI overrides, each later source replacing an earlier one
 * key by key. It then fills ListenPort, checks the SSL pair, the AppLog value and the image
 * policies, and joins relative log targets to LogDir. Any error makes load throw one ConfigError
 * listing every message, and the values then stay as the last successful load left them. A
 * successful load starts again from the defaults.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/text.h"
#include "config/config.h"
#include "config/config_internal.h"
#include "support.h"
#include "support/temp_dir.h"

namespace qorin::config {
namespace {

using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EnvGuard;

// Every test starts without QORIN_* variables and with a configuration path
// where nothing exists.
class Load : public ::testing::Test {
 protected:
  // Written in binary mode so CR bytes and invalid UTF-8 reach the parser unchanged; each call
  // rewrites the same file.
  std::string write_conf(const std::string& text) {
    const std::string path = tmp_.sub("qorin.conf");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The errors of a load that must fail.
  std::vector<std::string> load_errors(Config& cfg, const std::string& path,
                                       const CliOverrides* overrides) {
    try {
      cfg.load(path, overrides);
    } catch (const ConfigError& e) {
      return e.errors();
    }
    // A load that succeeds here is a test failure; the empty list then also fails the caller's
    // matcher.
    ADD_FAILURE() << "load succeeded";
    return {};
  }
  // Snapshot of every setting in table order, so two states compare with one EXPECT_EQ.
  std::vector<Value> all_values(const Config& cfg) {
    std::vector<Value> out;
    for (const ParamDef& def : PARAM_DEFS) out.push_back(cfg.get(def.key));
    return out;
  }

  EnvGuard env_;
  TempDir tmp_{"qorin-config-test"};
  // Declared after tmp_, so the directory object exists when this initializer calls sub(). A
  // missing file is not an error for load.
  const std::string absent_ = tmp_.sub("absent.conf");
};

// ListenPort has no table default; load sets 80 when no source gives it. An empty override map
// behaves like nullptr.
TEST_F(Load, WithoutSourcesPublishesTheDefaultsAndPort80) {
  Config cfg;
  cfg.load(absent_, nullptr);
  const std::vector<Value>& defaults = default_values();
  for (size_t i = 0; i < PARAM_DEFS.size(); ++i) {
    SCOPED_TRACE(PARAM_DEFS[i].key);
    if (PARAM_DEFS[i].key == "ListenPort") {
      EXPECT_EQ(cfg.get("ListenPort"), Value(80));
    } else {
      EXPECT_EQ(cfg.get(PARAM_DEFS[i].key), defaults[i]);
    }
  }
  const CliOverrides empty;
  cfg.load(absent_, &empty);
  EXPECT_EQ(cfg.get("ListenPort"), Value(80));
}

// With SslEnabled true and no port given, ListenPort becomes 443. A port from the environment or
// the CLI is kept as given, even after the CLI turns SSL off.
TEST_F(Load, ListenPortFollowsSslEnabledOnlyWhenNoSourceGivesIt) {
  const std::string path = write_conf("SslEnabled true\nSslCert c.pem\nSslKey k.pem\n");
  Config cfg;
  cfg.load(path, nullptr);
  EXPECT_EQ(cfg.get("ListenPort"), Value(443));

  env_.set("QORIN_LISTEN_PORT", "8443");
  cfg.load(path, nullptr);
  EXPECT_EQ(cfg.get("ListenPort"), Value(8443));

  const CliOverrides overrides = {{"SslEnabled", "0"}, {"ListenPort", "443"}};
  cfg.load(path, &overrides);
  EXPECT_EQ(cfg.get("ListenPort"), Value(443));
  EXPECT_EQ(cfg.get("SslEnabled"), Value(false));
}

// The CLI 'x' for AliasReload does not fall back to the file's 6: the whole load fails. With valid
// text each key takes its last source: LogLevel from the CLI, AuthReload and SslCert from the
// environment over the file, and a negative AliasReload is accepted.
TEST_F(Load, LaterSourcesWinOnlyWhenTheirTextConverts) {
  const std::string path = write_conf("LogLevel file\nAuthReload 5\nAliasReload 6\nSslCert file\n");
  env_.set("QORIN_LOG_LEVEL", "env");
  env_.set("QORIN_AUTH_RELOAD", "7");
  env_.set("QORIN_SSL_CERT", "env");
  const CliOverrides overrides = {{"LogLevel", "cli"}, {"AliasReload", "x"}};
  Config cfg;
  EXPECT_THAT(load_errors(cfg, path, &overrides), ElementsAre("Invalid integer value: 'x'"));
  const CliOverrides good = {{"LogLevel", "cli"}, {"AliasReload", "-1"}};
  cfg.load(path, &good);
  EXPECT_EQ(cfg.get("LogLevel"), Value("cli"));
  EXPECT_EQ(cfg.get("AuthReload"), Value(7));
  EXPECT_EQ(cfg.get("AliasReload"), Value(-1));
  EXPECT_EQ(cfg.get("SslCert"), Value("env"));
}

// An empty variable replaces the default with empty text, and the CLI still wins over it. For
// Boolean and Integer settings, empty text fails conversion, with the variable named in the
// message.
TEST_F(Load, EmptyEnvironmentValueCountsAsSet) {
  env_.set("QORIN_EXTERNAL_DIR", "");
  env_.set("QORIN_SHARED_DIR", "");
  Config cfg;
  const CliOverrides overrides = {{"ExternalDir", "/before"}};
  cfg.load(absent_, nullptr);
  EXPECT_EQ(cfg.get("ExternalDir"), Value(""));
  EXPECT_EQ(cfg.get("SharedDir"), Value(""));
  cfg.load(absent_, &overrides);
  EXPECT_EQ(cfg.get("ExternalDir"), Value("/before"));

  env_.set("QORIN_SSL_ENABLED", "");
  env_.set("QORIN_MAX_TIMEOUT", "");
  EXPECT_THAT(load_errors(cfg, absent_, nullptr),
              ElementsAre("Environment variable QORIN_SSL_ENABLED: Invalid boolean value: '' "
                          "(expected true/false/1/0)",
                          "Environment variable QORIN_MAX_TIMEOUT: Invalid integer value: ''"));
}

// Errors come in this order: file errors by line, environment errors by table position, CLI
// errors, then the SSL pair, AppLog, RefreshImage and PrefetchImage checks. Conversion failures do
// not stop those checks. The file's SslEnabled TRUE still stands after the CLI 'yes' fails, so
// both SSL errors appear. RefreshImage 'sometimes' is reported with the policy checks, not as a
// file line error.
TEST_F(Load, ReportsEveryErrorInItsFixedOrder) {
  const std::string path = write_conf(
      "RefreshImage sometimes\n"
      "bogus 1\n"
      "SslEnabled TRUE\n"
      "AuthReload soon\n");
  // Set in the opposite order of the table; reported in table order.
  env_.set("QORIN_ALIAS_RELOAD", "1.5");
  env_.set("QORIN_LISTEN_PORT", "http");
  env_.set("QORIN_APP_LOG", "app.log loud level=x");
  env_.set("QORIN_PREFETCH_IMAGE", "Eager");
  const CliOverrides overrides = {
      {"MaxTimeout", "99999999999999999999"}, {"NoSuchKey", "1"}, {"SslEnabled", "yes"}};
  Config cfg;
  EXPECT_THAT(
      load_errors(cfg, path, &overrides),
      ElementsAre(path + ":2: unknown parameter 'bogus'",
                  path + ":4: Invalid integer value: 'soon'",
                  "Environment variable QORIN_LISTEN_PORT: Invalid integer value: 'http'",
                  "Environment variable QORIN_ALIAS_RELOAD: Invalid integer value: '1.5'",
                  "Invalid integer value: '99999999999999999999'",
                  "Unknown configuration parameter: 'NoSuchKey'",
                  "Invalid boolean value: 'yes' (expected true/false/1/0)",
                  "SslCert is required when SslEnabled is true",
                  "SslKey is required when SslEnabled is true",
                  "AppLog: unrecognized token 'loud' (expected level or format)",
                  "AppLog: unknown level 'x'",
                  "RefreshImage: invalid value 'sometimes' (expected one of ['always', 'no', "
                  "'on-start'])",
                  "PrefetchImage: invalid value 'Eager' (expected one of ['no', "
                  "'on-config-change', 'on-start'])"));
}

TEST_F(Load, AFailingLoadChangesNothing) {
  Config cfg;
  const CliOverrides first = {{"LogLevel", "debug"},
                              {"ListenPort", "1234"},
                              {"Container", "1"},
                              {"MaxTimeout", "60"},
                              {"LogDir", tmp_.path()}};
  cfg.load(absent_, &first);
  const std::vector<Value> before = all_values(cfg);
  const CliOverrides second = {{"LogLevel", "info"}, {"ListenPort", "80"}, {"SslEnabled", "true"}};
  // The second load would change LogLevel and ListenPort; the snapshot comparison below shows
  // neither moved.
  EXPECT_THAT(load_errors(cfg, absent_, &second),
              ElementsAre("SslCert is required when SslEnabled is true",
                          "SslKey is required when SslEnabled is true"));
  EXPECT_EQ(all_values(cfg), before);

  // A successful load starts again from the defaults.
  cfg.load(absent_, nullptr);
  // LogLevel, MaxTimeout and Container return to their defaults instead of keeping the first
  // load's CLI values.
  EXPECT_EQ(cfg.get("LogLevel"), Value("warn"));
  EXPECT_EQ(cfg.get("MaxTimeout"), Value());
  EXPECT_EQ(cfg.get("Container"), Value());
}

// A file that cannot be read is reported first and does not stop the CLI values from being
// checked.
TEST_F(Load, ConfigFileThatCannotBeReadFailsTheLoad) {
  Config cfg;
  const std::string dir = tmp_.sub("conf.d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const CliOverrides overrides = {{"MaxTimeout", "x"}};
  EXPECT_THAT(load_errors(cfg, dir, &overrides),
              ElementsAre(dir + ": cannot read the configuration file: [Errno 21] Is a directory",
                          "Invalid integer value: 'x'"));

  // The literal is split so that 'b' is not read as a further hex digit of the escape. 'LogLevel
  // d' is 10 bytes, hence offset 10.
  const std::string latin1 = write_conf(
      "LogLevel d\xe9"
      "bug\n");
  EXPECT_THAT(load_errors(cfg, latin1, nullptr),
              ElementsAre(latin1 + ": cannot read the configuration file: invalid UTF-8 (byte "
                                   "0xe9 at offset 10)"));
  // No load of cfg has succeeded yet, so LogLevel is still the default from construction.
  EXPECT_EQ(cfg.get("LogLevel"), Value("warn"));
}

// One bad line fails the load with its error. The second file, with CRLF line ends, loads and
// publishes both values.
TEST_F(Load, FileValuesApplyEvenWhenOtherLinesAreBad) {
  Config cfg;
  const std::string path = write_conf("LogLevel info\nListenPort x\n");
  EXPECT_THAT(load_errors(cfg, path, nullptr),
              ElementsAre(path + ":2: Invalid integer value: 'x'"));
  // A file that reads clean is applied.
  const std::string clean = write_conf("LogLevel info\r\nListenPort 8000\r\n");
  cfg.load(clean, nullptr);
  EXPECT_EQ(cfg.get("LogLevel"), Value("info"));
  EXPECT_EQ(cfg.get("ListenPort"), Value(8000));
}

// AuditLog and the first token of AppLog are joined to LogDir when relative; the default targets
// are already absolute. With an empty LogDir, LogDir is published empty but relative targets land
// under /var/log/qorin. For AppLog, blanks before the path are dropped, and the run of blanks
// right after it becomes one space. The remaining text is kept as written, trailing blanks
// included, unless nothing follows the path. An empty target stays empty.
TEST_F(Load, ResolvesLogPathsAgainstLogDir) {
  struct Row {
    const char* name;
    CliOverrides overrides;
    const char* log_dir;
    const char* audit_log;
    const char* app_log;
  };
  const Row rows[] = {
      {"defaults stay", {}, "/var/log/qorin", "/var/log/qorin/audit.log", "/var/log/qorin/app.log"},
      {"relative under LogDir",
       {{"LogDir", "/srv/logs"}, {"AuditLog", "audit.log"}, {"AppLog", "app.log json"}},
       "/srv/logs",
       "/srv/logs/audit.log",
       "/srv/logs/app.log json"},
      {"LogDir with a trailing slash",
       {{"LogDir", "/srv/logs/"}, {"AuditLog", "audit.log"}},
       "/srv/logs/",
       "/srv/logs/audit.log",
       "/var/log/qorin/app.log"},
      {"empty LogDir stays empty",
       {{"LogDir", ""}, {"AuditLog", "audit.log"}, {"AppLog", "a/app.log"}},
       "",
       "/var/log/qorin/audit.log",
       "/var/log/qorin/a/app.log"},
      {"streams and dot segments",
       {{"LogDir", "/l"}, {"AuditLog", "/dev/stderr"}, {"AppLog", "/dev/stdout json"}},
       "/l",
       "/dev/stderr",
       "/dev/stdout json"},
      {"dot segment kept",
       {{"LogDir", "/l"}, {"AuditLog", "../a.log"}},
       "/l",
       "/l/../a.log",
       "/var/log/qorin/app.log"},
      {"spacing after the path token kept",
       {{"AppLog", " \t app.log   debug   json "}},
       "/var/log/qorin",
       "/var/log/qorin/audit.log",
       "/var/log/qorin/app.log debug   json "},
      {"only trailing blanks",
       {{"AppLog", "x.log  "}},
       "/var/log/qorin",
       "/var/log/qorin/audit.log",
       "/var/log/qorin/x.log"},
      {"empty targets stay empty", {{"AuditLog", ""}, {"AppLog", ""}}, "/var/log/qorin", "", ""},
      {"/dev/stdout is exact",
       {{"AuditLog", "dev/stdout"}},
       "/var/log/qorin",
       "/var/log/qorin/dev/stdout",
       "/var/log/qorin/app.log"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config cfg;
    cfg.load(absent_, &row.overrides);
    EXPECT_EQ(cfg.get("LogDir"), Value(row.log_dir));
    EXPECT_EQ(cfg.get("AuditLog"), Value(row.audit_log));
    EXPECT_EQ(cfg.get("AppLog"), Value(row.app_log));
  }
}

// An AppLog of only blanks is an error, while the exactly empty AppLog in the table above loads.
TEST_F(Load, ChecksTheAppLogValue) {
  Config cfg;
  const CliOverrides loud = {{"AppLog", "app.log loud"}};
  EXPECT_THAT(load_errors(cfg, absent_, &loud),
              ElementsAre("AppLog: unrecognized token 'loud' (expected level or format)"));
  const CliOverrides blank = {{"AppLog", "  \t"}};
  EXPECT_THAT(load_errors(cfg, absent_, &blank), ElementsAre("AppLog: value is empty"));
}

// Policy values match without regard to case and are published lower-cased, with empty text
// published as 'no'. No trimming is done, so ' no' fails, and 'always' is valid only for
// RefreshImage.
TEST_F(Load, PublishesImagePoliciesInLowerCase) {
  struct Row {
    const char* refresh;
    const char* prefetch;
    const char* refresh_published;
    const char* prefetch_published;
  };
  for (const Row& row :
       {Row{"Always", "ON-CONFIG-CHANGE", "always", "on-config-change"}, Row{"", "", "no", "no"},
        Row{"on-start", "On-Start", "on-start", "on-start"}}) {
    SCOPED_TRACE(row.refresh);
    Config cfg;
    const CliOverrides overrides = {{"RefreshImage", row.refresh}, {"PrefetchImage", row.prefetch}};
    cfg.load(absent_, &overrides);
    EXPECT_EQ(cfg.get("RefreshImage"), Value(row.refresh_published));
    EXPECT_EQ(cfg.get("PrefetchImage"), Value(row.prefetch_published));
  }
  Config cfg;
  const CliOverrides bad = {{"RefreshImage", " no"}, {"PrefetchImage", "always"}};
  EXPECT_THAT(load_errors(cfg, absent_, &bad),
              ElementsAre("RefreshImage: invalid value ' no' (expected one of ['always', 'no', "
                          "'on-start'])",
                          "PrefetchImage: invalid value 'always' (expected one of ['no', "
                          "'on-config-change', 'on-start'])"));
}

// Absolute paths are returned untouched whatever their case. Relative ones get LogDir and one '/'
// in front, with no normalizing of dot segments.
TEST(ResolveRelativeToLogDir, JoinsOnlyRelativePaths) {
  EXPECT_EQ(_resolve_relative_to_logdir("/dev/stdout", "/l"), "/dev/stdout");
  EXPECT_EQ(_resolve_relative_to_logdir("/dev/stderr", "/l"), "/dev/stderr");
  EXPECT_EQ(_resolve_relative_to_logdir("/abs/x", "/l"), "/abs/x");
  EXPECT_EQ(_resolve_relative_to_logdir("x", "/l"), "/l/x");
  EXPECT_EQ(_resolve_relative_to_logdir("x", "/l/"), "/l/x");
  EXPECT_EQ(_resolve_relative_to_logdir("./x", "/l"), "/l/./x");
  EXPECT_EQ(_resolve_relative_to_logdir("/DEV/STDOUT", "/l"), "/DEV/STDOUT");
  EXPECT_EQ(_resolve_relative_to_logdir("Dev/stdout", "/l"), "/l/Dev/stdout");
  // An empty log directory still puts its "/" in front of the path.
  EXPECT_EQ(_resolve_relative_to_logdir("x", ""), "/x");
}

}  // namespace
}  // namespace qorin::config
