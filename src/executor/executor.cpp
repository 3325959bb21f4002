// Dispatch: the one entry of the execution engine.
#include "executor/executor.h"

#include <algorithm>
#include <memory>

#include "common/text.h"
#include "config/config.h"
#include "executor/executor_internal.h"
#include "validator/validator.h"

namespace qorin::executor {

const std::string* ExecutionResult::file_output(std::string_view source) const {
  auto it = std::find_if(file_outputs.begin(), file_outputs.end(),
                         [&](const auto& entry) { return entry.first == source; });
  return it == file_outputs.end() ? nullptr : &it->second;
}

namespace {

ExecutionResult dispatch(std::string_view alias_name, const Mapping* parameters) {
  // Held for the whole run: a reload may publish a new table meanwhile, and
  // this run keeps the definition it started with.
  const std::shared_ptr<const Value> alias = config::config().get_alias(alias_name);
  ExecutionResult result;
  if (!alias) {
    result.error = "Alias " + quoted(alias_name) + " not found";
    return result;
  }

  // The caller's mapping is only read; defaults go into a copy.
  const Mapping params = validator::apply_defaults(parameters ? *parameters : Mapping(), *alias);
  std::vector<std::string> errors = validator::validate_parameters(params, *alias);
  if (!errors.empty()) {
    std::string joined;
    for (const std::string& e : errors) {
      if (!joined.empty()) joined += ", ";
      joined += e;
    }
    result.validation_error = true;
    result.errors = std::move(errors);
    result.error = "Parameter validation failed: " + joined;
    return result;
  }

  const Value* type = alias->find("type");
  const std::string* type_text = type ? type->text_if() : nullptr;
  if (type_text && *type_text == "process") return _execute_process(*alias, params);
  if (type_text && *type_text == "container") return _execute_container(*alias, params);
  result.error = "Unknown alias type: " + quoted(type ? *type : Value());
  return result;
}

}  // namespace

ExecutionResult Executor::execute_alias(std::string_view alias_name, const Mapping* parameters) {
  try {
    return dispatch(alias_name, parameters);
  } catch (const std::exception& e) {
    // What the steps before the run throw is the caller's internal error,
    // but a shortage there (no descriptor for the run directory) is the
    // same passing state as one during the run. Whatever the run had made
    // is gone by now: its run directory and process went with its frame.
    const std::optional<Shortage> shortage = _shortage_of(e);
    if (!shortage) throw;
    ExecutionResult result;
    result.shortage = shortage;
    result.error = e.what();
    return result;
  }
}

Executor& executor() {
  static Executor* const instance = new Executor();  // never destroyed
  return *instance;
}

}  // namespace qorin::executor
