// The smallest valid process alias, shared by the validator's tests: rows
// append keys to it, and a repeated key replaces the base's value.
#pragma once

#include <string_view>

namespace qorin::validator::test {

inline constexpr std::string_view PROCESS = R"(
name: a
type: process
mode: inline
command: echo hi
output:
  single_value:
    source: '%stdOut'
    content-type: text/plain
)";

}  // namespace qorin::validator::test
