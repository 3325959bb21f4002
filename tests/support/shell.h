// Running a shell command from a test and reading what it printed.
//
//   const ShellResult r = run_shell("openssl version 2>&1");
//   if (r.status != 0) GTEST_SKIP() << "no openssl: " << r.output;
#pragma once

#include <string>

namespace qorin::test_support {

struct ShellResult {
  // The command's exit status; -1 when it did not exit normally or could
  // not be started.
  int status = -1;
  // Everything it wrote on standard output, as it is (the command redirects
  // whatever else it wants to see there).
  std::string output;
};

// Runs `command` through /bin/sh and waits for it.
ShellResult run_shell(const std::string& command);

}  // namespace qorin::test_support
