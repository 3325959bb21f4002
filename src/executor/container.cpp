// The container runner. Until it is built, a container alias fails its run
// with a clear message instead of reaching the engine.
#include "executor/executor_internal.h"

namespace qorin::executor {

ExecutionResult _execute_container(const Value& /*alias_cfg*/, const Mapping& /*params*/) {
  ExecutionResult result;
  result.error = "container runs are not available";
  return result;
}

}  // namespace qorin::executor
