// Alias definitions written as YAML in the puller tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "common/value.h"
#include "common/yaml.h"

namespace qorin::puller::testing {

// A Value from YAML text; fails the test on a syntax error.
inline Value yaml(std::string_view text) {
  ParseResult parsed = parse_yaml(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error << "\n" << text;
  return parsed.value;
}

}  // namespace qorin::puller::testing
