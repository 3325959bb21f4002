// The container runner. Until it is built, a container alias fails its run
// with a clear message instead of reaching the engine.
//
// Its engine client belongs here too: one client for the process, created at
// the first container run that succeeds in creating it and kept from then
// on (a function-local static beside this runner serves, as the Executor is
// itself one per process).
#include "executor/executor_internal.h"

namespace qorin::executor {

ExecutionResult _execute_container(const Value& /*alias_cfg*/, const Mapping& /*params*/) {
  ExecutionResult result;
  result.error = "container runs are not available";
  return result;
}

}  // namespace qorin::executor
