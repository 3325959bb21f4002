/*
 * Parses YAML text for a test, recording a failed parse as a non-fatal test failure while still
 * returning the parser's value.
 */
#include "support/yaml.h"

#include <gtest/gtest.h>

#include "common/yaml.h"

namespace qorin::test_support {

Value yaml(std::string_view text) {
  ParseResult parsed = parse_yaml(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error << "\n" << text;
  return parsed.value;
}

}  // namespace qorin::test_support
