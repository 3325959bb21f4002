/*
 * Checks _parse_app_log against a table of inputs; the function turns one AppLog value into a
 * path, an optional level, an optional format and a list of error texts. The first blank-separated
 * token is always the path, even when it reads like a level or a key=value pair. Later tokens are
 * bare words or level=/format= pairs. Errors accumulate rather than stopping the parse, and in
 * every conflict the value set first is kept.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"

namespace qorin::config {
namespace {

using ::testing::ElementsAreArray;

// One case: nullopt in level or format means the parse left it unset, and errors must match in
// number and in order.
struct Row {
  const char* value;
  std::optional<std::string> path;
  std::optional<std::string> level;
  std::optional<std::string> format;
  std::vector<std::string> errors;
};

// Shorthand so rows fit on a line; nullopt_t converts to any of the optional fields.
const std::nullopt_t none = std::nullopt;

TEST(AppLog, ParsesPathLevelAndFormat) {
  // Bare words and known values match without regard to case and come back lower-cased, but
  // parameter keys and echoed bad text keep their case. A rejected level= or format= counts as
  // unset, so a later valid one applies with no conflict error. After a valid one, even a bad
  // second value reports only the conflict.
  const Row rows[] = {
      {"", none, none, none, {"AppLog: value is empty"}},
      {" \t ", none, none, none, {"AppLog: value is empty"}},
      {"/var/log/qorin/app.log", "/var/log/qorin/app.log", none, none, {}},
      {"app.log DEBUG Json", "app.log", "debug", "json", {}},
      {"app.log json debug", "app.log", "debug", "json", {}},
      {"  App.Log\tlevel=INFO\nformat=PLAIN  ", "App.Log", "info", "plain", {}},
      {"app.log warn warning", "app.log", "warn", none, {"AppLog: duplicate level specification"}},
      {"app.log warning", "app.log", "warning", none, {}},
      {"app.log level=info debug",
       "app.log",
       "info",
       none,
       {"AppLog: bare 'debug' conflicts with explicit level= specification"}},
      {"app.log debug level=info",
       "app.log",
       "debug",
       none,
       {"AppLog: conflicting level specifications"}},
      {"app.log level=info level=debug",
       "app.log",
       "info",
       none,
       {"AppLog: conflicting level specifications"}},
      {"app.log level=verbose info", "app.log", "info", none, {"AppLog: unknown level 'verbose'"}},
      {"app.log level=Verbose", "app.log", none, none, {"AppLog: unknown level 'Verbose'"}},
      {"app.log level=", "app.log", none, none, {"AppLog: unknown level ''"}},
      {"app.log level=info=x", "app.log", none, none, {"AppLog: unknown level 'info=x'"}},
      {"app.log level=it's", "app.log", none, none, {"AppLog: unknown level \"it's\""}},
      {"app.log Level=info", "app.log", none, none, {"AppLog: unknown parameter key 'Level'"}},
      {"app.log =json", "app.log", none, none, {"AppLog: unknown parameter key ''"}},
      {"app.log xml",
       "app.log",
       none,
       none,
       {"AppLog: unrecognized token 'xml' (expected level or format)"}},
      {"app.log xml level=loud",
       "app.log",
       none,
       none,
       {"AppLog: unrecognized token 'xml' (expected level or format)",
        "AppLog: unknown level 'loud'"}},
      {"info", "info", none, none, {}},
      {"level=info json", "level=info", none, "json", {}},
      {"/dev/stdout json", "/dev/stdout", none, "json", {}},
      {"a JSON format=plain", "a", none, "json", {"AppLog: conflicting format specifications"}},
      {"a format=plain PLAIN",
       "a",
       none,
       "plain",
       {"AppLog: bare 'PLAIN' conflicts with explicit format= specification"}},
      {"a plain json", "a", none, "plain", {"AppLog: duplicate format specification"}},
      {"a format=xml format=json level=bad level=error",
       "a",
       "error",
       "json",
       {"AppLog: unknown format 'xml'", "AppLog: unknown level 'bad'"}},
      {"a level=debug level=x", "a", "debug", none, {"AppLog: conflicting level specifications"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const AppLogSpec spec = _parse_app_log(row.value);
    EXPECT_EQ(spec.path, row.path);
    EXPECT_EQ(spec.level, row.level);
    EXPECT_EQ(spec.format, row.format);
    EXPECT_THAT(spec.errors, ElementsAreArray(row.errors));
  }
}

}  // namespace
}  // namespace qorin::config
