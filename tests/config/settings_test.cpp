/*
 * Tests the settings table and the conversions behind it. It covers the defaults and environment
 * names of a fresh Config, the typed and dotted readers, refusal of unknown keys, and _coerce for
 * each SettingType. It also covers container detection, ConfigError and the process-wide config()
 * object. Defaults come from PARAM_DEFS with no load needed, and each conversion failure throws a
 * ConversionError whose text names the value in quoted() form.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/text.h"
#include "config/config.h"
#include "config/config_internal.h"
#include "support.h"

namespace qorin::config {
namespace {

using ::testing::ElementsAre;
using testing::EnvGuard;
using testing::error_of;

// Rows follow PARAM_DEFS order, and the kind is compared too, so text '30' would not pass for
// integer 30; Value() marks a setting with no default.
TEST(Settings, TableHoldsEveryDefaultAndEnvironmentName) {
  struct Row {
    const char* key;
    Value value;
    const char* env;
  };
  const Row rows[] = {
      {"PidFile", "/run/qorin.pid", "QORIN_PID_FILE"},
      {"AuthDir", "/etc/qorin/auth.d", "QORIN_AUTH_DIR"},
      {"AliasDir", "/etc/qorin/alias.d", "QORIN_ALIAS_DIR"},
      {"SharedDir", "/tmp/qorin/", "QORIN_SHARED_DIR"},
      {"ExternalDir", "", "QORIN_EXTERNAL_DIR"},
      {"ListenAddress", "0.0.0.0", "QORIN_LISTEN_ADDRESS"},
      {"ListenPort", Value(), "QORIN_LISTEN_PORT"},
      {"SslEnabled", false, "QORIN_SSL_ENABLED"},
      {"SslCert", "", "QORIN_SSL_CERT"},
      {"SslKey", "", "QORIN_SSL_KEY"},
      {"LogLevel", "warn", "QORIN_LOG_LEVEL"},
      {"LogDir", "/var/log/qorin", "QORIN_LOG_DIR"},
      {"AuditLog", "/var/log/qorin/audit.log", "QORIN_AUDIT_LOG"},
      {"AppLog", "/var/log/qorin/app.log", "QORIN_APP_LOG"},
      {"LogsApiKey", "", "QORIN_LOGS_API_KEY"},
      {"HealthApiKey", "", "QORIN_HEALTH_API_KEY"},
      {"AuthReload", 30, "QORIN_AUTH_RELOAD"},
      {"AliasReload", 30, "QORIN_ALIAS_RELOAD"},
      {"Container", Value(), "QORIN_CONTAINER"},
      {"MaxTimeout", Value(), "QORIN_MAX_TIMEOUT"},
      {"RefreshImage", "no", "QORIN_REFRESH_IMAGE"},
      {"PrefetchImage", "no", "QORIN_PREFETCH_IMAGE"},
  };
  // Stops before a row index runs past the end of PARAM_DEFS.
  ASSERT_EQ(std::size(rows), PARAM_DEFS.size());
  Config cfg;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.key);
    EXPECT_EQ(PARAM_DEFS[i].key, row.key);  // table order
    const Value got = cfg.get(row.key);
    EXPECT_EQ(got.kind(), row.value.kind());
    EXPECT_EQ(got, row.value);
    EXPECT_EQ(_key_to_env(row.key), row.env);
  }
}

// Every capital after the first gets an underscore before it, so an acronym is split letter by
// letter.
TEST(Settings, KeyToEnvGivesEveryCapitalItsOwnUnderscore) {
  EXPECT_EQ(_key_to_env("Container"), "QORIN_CONTAINER");
  EXPECT_EQ(_key_to_env("SSLKey"), "QORIN_S_S_L_KEY");
}

// An unset value reads as empty text and an integer as its decimal text. get_int gives nullopt
// both for unset settings and for text settings.
TEST(Settings, TypedReadersReadTheSameValues) {
  Config cfg;
  EXPECT_EQ(cfg.get_text("SharedDir"), "/tmp/qorin/");
  EXPECT_EQ(cfg.get_text("ListenPort"), "");
  EXPECT_EQ(cfg.get_text("AuthReload"), "30");
  EXPECT_EQ(cfg.get_int("AuthReload"), 30);
  EXPECT_EQ(cfg.get_int("MaxTimeout"), std::nullopt);
  EXPECT_EQ(cfg.get_int("SharedDir"), std::nullopt);
  EXPECT_FALSE(cfg.get_bool("SslEnabled"));
}

// Keys are case-sensitive; the empty key and one holding a quote are refused too, by get and
// get_text alike.
TEST(Settings, UnknownKeyIsRefusedWithItsQuotedForm) {
  Config cfg;
  for (const char* key : {"listenport", "it's", ""}) {
    SCOPED_TRACE(key);
    try {
      (void)cfg.get(key);
      ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(e.what(), "Unknown configuration key: " + quoted(key));
    }
    EXPECT_THROW((void)cfg.get_text(key), std::out_of_range);
  }
  EXPECT_EQ(error_of([&] { (void)cfg.get("listenport"); }),
            "Unknown configuration key: 'listenport'");
}

// Dotted names are matched case-sensitively and mapped onto table keys. The fallback is returned
// when the name is unknown or its setting is unset, and it defaults to an unset Value.
TEST(Settings, GetSettingMapsDottedPathsAndFallsBack) {
  EnvGuard env;
  Config cfg;
  EXPECT_EQ(cfg.get_setting("server.port", 8080), Value(8080));  // ListenPort still unset
  EXPECT_EQ(cfg.get_setting("Server.Port", "d"), Value("d"));
  EXPECT_EQ(cfg.get_setting("nope"), Value());
  EXPECT_EQ(cfg.get_setting("server.host"), Value("0.0.0.0"));
  EXPECT_EQ(cfg.get_setting("auth.reload_frequency"), Value(30));
  EXPECT_EQ(cfg.get_setting("execution.temp_file_directory"), Value("/tmp/qorin/"));
  const CliOverrides overrides = {{"ListenPort", "9000"}};
  cfg.load("/nonexistent/qorin-config-test.conf", &overrides);
  EXPECT_EQ(cfg.get_setting("server.port", 1), Value(9000));
}

// Only true and false in any case, 1 and 0 convert. Blanks around the text, other words and '01'
// are refused, and a bool Value passes through.
TEST(Coerce, ConvertsBooleans) {
  struct Row {
    const char* raw;
    bool value;
  };
  for (const Row& row : {Row{"TRUE", true}, Row{"true", true}, Row{"1", true}, Row{"False", false},
                         Row{"0", false}}) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(_coerce(Value(row.raw), SettingType::Boolean), Value(row.value));
  }
  EXPECT_EQ(_coerce(Value(true), SettingType::Boolean), Value(true));
  for (const char* raw : {"yes", "on", "01", " true", "true ", "", "tru\xc3\xa9"}) {
    SCOPED_TRACE(raw);
    try {
      (void)_coerce(Value(raw), SettingType::Boolean);
      ADD_FAILURE() << "accepted";
    } catch (const ConversionError& e) {
      EXPECT_EQ(e.what(), "Invalid boolean value: " + quoted(raw) + " (expected true/false/1/0)");
    }
  }
  EXPECT_EQ(error_of([] { (void)_coerce(Value("yes"), SettingType::Boolean); }),
            "Invalid boolean value: 'yes' (expected true/false/1/0)");
}

// Surrounding blanks, Unicode spaces included, are trimmed. One sign, leading zeros, single
// underscores between digits and decimal digits of other scripts are accepted, over the full int64
// range.
TEST(Coerce, ConvertsIntegers) {
  struct Row {
    const char* raw;
    int64_t value;
  };
  const Row rows[] = {
      {" 42 ", 42},
      {"+7", 7},
      {"1_000", 1000},
      {"-5", -5},
      {"007", 7},
      {"0", 0},
      {"\t-0\n", 0},
      {"\xc2\xa0"
       "12\xe3\x80\x80",
       12},                               // no-break space, ideographic space
      {"\xd9\xa3\xd9\xa4", 34},           // Arabic-Indic digits
      {"\xef\xbc\x91_\xef\xbc\x92", 12},  // full-width digits around "_"
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0_0_1", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    Value v = _coerce(Value(row.raw), SettingType::Integer);
    ASSERT_TRUE(v.is_int());
    EXPECT_EQ(v.as_int().as_int64(), row.value);
  }
  EXPECT_EQ(_coerce(Value(12), SettingType::Integer), Value(12));
}

// Refused: fractions, exponents, hex, doubled or edge underscores, empty or blank text, inner
// spaces, more than one sign, values one past the int64 range, invalid UTF-8, and digits that are
// not decimal.
TEST(Coerce, RefusesOtherIntegerForms) {
  const char* refused[] = {
      "42.0",
      "1__000",
      "_1",
      "1_",
      "",
      "   ",
      "1e3",
      "0x10",
      "ten",
      "- 5",
      "+-5",
      "--5",
      "+",
      "4 2",
      "9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999",
      "\xff"
      "1",
      "\xc2\xb2",  // superscript two is a digit but not a decimal digit
  };
  for (const char* raw : refused) {
    SCOPED_TRACE(raw);
    try {
      (void)_coerce(Value(raw), SettingType::Integer);
      ADD_FAILURE() << "accepted";
    } catch (const ConversionError& e) {
      EXPECT_EQ(e.what(), "Invalid integer value: " + quoted(raw));
    }
  }
  EXPECT_EQ(error_of([] { (void)_coerce(Value(""), SettingType::Integer); }),
            "Invalid integer value: ''");
}

// Text passes through untrimmed; a bool is rendered with a capital T and an integer as decimal
// text.
TEST(Coerce, KeepsTextAsWritten) {
  EXPECT_EQ(_coerce(Value(""), SettingType::Text), Value(""));
  EXPECT_EQ(_coerce(Value("  a b "), SettingType::Text), Value("  a b "));
  EXPECT_EQ(_coerce(Value(true), SettingType::Text), Value("True"));
  EXPECT_EQ(_coerce(Value(5), SettingType::Text), Value("5"));
}

// Any setting other than unset decides alone. Only a true Boolean, or text that converts to true,
// says yes; any other text, empty or not, says no without an error.
TEST(ContainerDetection, AnExplicitSettingDecidesAlone) {
  EnvGuard env;
  env.set("container", "podman");  // would say yes if anything were detected
  struct Row {
    Value setting;
    bool yes;
  };
  const Row rows[] = {{"", false},    {"TRUE", true}, {"true", true},   {"1", true},
                      {"yes", false}, {"0", false},   {"false", false}, {" true", false},
                      {true, true},   {false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(text_form(row.setting));
    EXPECT_EQ(_is_running_in_container(row.setting), row.yes);
  }
}

// An unset setting falls back to detection, and a container variable that is present but empty
// counts.
TEST(ContainerDetection, UnsetDetectsTheContainerVariableEvenEmpty) {
  EnvGuard env;
  env.set("container", "");
  EXPECT_TRUE(_is_running_in_container(Value()));
}

// The texts are copied at construction, so later changes to the vector do not show. what() joins
// them with newlines and is empty for none.
TEST(ConfigError, CopiesTheTextsAndJoinsThemWithNewlines) {
  std::vector<std::string> texts = {"first", "second"};
  ConfigError e(texts);
  texts.push_back("third");
  EXPECT_THAT(e.errors(), ElementsAre("first", "second"));
  EXPECT_STREQ(e.what(), "first\nsecond");
  EXPECT_STREQ(ConfigError({"only"}).what(), "only");
  EXPECT_STREQ(ConfigError({}).what(), "");
}

// Each call returns the same object; here it holds the table default, no aliases and a current
// health status.
TEST(ConfigInstance, IsOneProcessWideObjectWithDefaults) {
  Config& a = config();
  EXPECT_EQ(&a, &config());
  EXPECT_EQ(a.get("SharedDir"), Value("/tmp/qorin/"));
  EXPECT_TRUE(a.get_all_aliases().empty());
  EXPECT_TRUE(a.get_health_status().is_current);
}

}  // namespace
}  // namespace qorin::config
