/*
 * Runs a command through popen, reads all of its standard output and turns pclose's wait status
 * into ShellResult's exit code.
 */
#include "support/shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace qorin::test_support {

ShellResult run_shell(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    result.output = "popen failed";
    return result;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  // A command ended by a signal, or a failing pclose, leaves status at its default of -1.
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace qorin::test_support
