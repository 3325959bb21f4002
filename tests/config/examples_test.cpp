// The aliases that Qorin ships (examples/alias.d) and those that its
// documentation shows load without a warning about an unknown key: an
// example that draws the warning teaches a key that does nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "common/text.h"
#include "common/yaml.h"
#include "config/config.h"
#include "support.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qorin::config {
namespace {

using test_support::TempDir;
using ::testing::IsEmpty;

// Loads the alias files of `dir` and returns the unknown-key warnings.
std::vector<std::string> unknown_key_warnings_of(const std::string& dir, const TempDir& tmp) {
  testing::EnvGuard env;
  Config cfg;
  CliOverrides overrides = {{"AliasDir", dir}, {"Container", "false"}};
  cfg.load(tmp.sub("absent.conf"), &overrides);
  log::CaptureLog capture;
  static_cast<void>(cfg.load_aliases());  // only its warnings matter here
  std::vector<std::string> out;
  for (const std::string& m : capture.messages(log::Level::Warning)) {
    if (m.rfind("unknown key ", 0) == 0) out.push_back(m);
  }
  return out;
}

TEST(ShippedAliases, ExamplesUseOnlyKeysTheSchemaKnows) {
  TempDir tmp("qorin-config-examples");
  EXPECT_THAT(unknown_key_warnings_of(std::string(QORIN_SOURCE_DIR) + "/examples/alias.d", tmp),
              IsEmpty());
}

// The ```yaml blocks of a Markdown text, in order.
std::vector<std::string> yaml_blocks(const std::string& markdown) {
  std::vector<std::string> blocks;
  std::istringstream in(markdown);
  std::string line;
  std::optional<std::string> block;
  while (std::getline(in, line)) {
    if (!block && (line == "```yaml" || line == "```yml")) {
      block.emplace();
    } else if (block && line.rfind("```", 0) == 0) {
      blocks.push_back(std::move(*block));
      block.reset();
    } else if (block) {
      *block += line + "\n";
    }
  }
  return blocks;
}

// A block is an alias file when every entry is a mapping with a `type`;
// fragments (one key's value, a settings excerpt) are not loaded.
bool is_alias_file(const std::string& text) {
  ParseResult doc = parse_yaml(text);
  if (!doc.ok() || !doc.value.is_map() || doc.value.as_map().empty()) return false;
  for (const auto& [name, definition] : doc.value.as_map()) {
    if (!definition.find("type")) return false;
  }
  return true;
}

TEST(ShippedAliases, DocumentationExamplesUseOnlyKeysTheSchemaKnows) {
  const std::string doc = std::string(QORIN_SOURCE_DIR) + "/docs/configuration.md";
  struct stat st {};
  if (::stat(doc.c_str(), &st) != 0) GTEST_SKIP() << doc << " is not there";
  TempDir tmp("qorin-config-doc-examples");
  int number = 0;
  for (const std::string& block : yaml_blocks(test_support::read_file(doc))) {
    if (!is_alias_file(block)) continue;
    // Each block loads on its own: blocks may reuse an alias name. The
    // warnings name the block by its number among the alias files.
    const std::string dir = tmp.sub("block-" + std::to_string(++number));
    test_support::write_file(dir + "/block-" + std::to_string(number) + ".yaml", block);
    EXPECT_THAT(unknown_key_warnings_of(dir, tmp), IsEmpty()) << block;
  }
}

}  // namespace
}  // namespace qorin::config
