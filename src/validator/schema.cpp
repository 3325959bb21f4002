// validate_alias_definition: the keys every alias has, the order of all
// checks, and the final check of parameter references.

#include <memory>
#include <set>
#include <string>

#include "common/log.h"
#include "common/regex.h"
#include "common/text.h"
#include "validator/refs.h"
#include "validator/schema_checks.h"
#include "validator/validator.h"
#include "validator/validator_internal.h"

namespace qorin::validator {
namespace {

using detail::Errors;

// given is true for any present non-null value; set defers to Value::is_set, which the
// mandatory-field checks use, while timeout uses given so that a written false or 0 is still
// judged.
bool given(const Value* v) { return v && !v->is_null(); }
bool set(const Value* v) { return v && v->is_set(); }

// Only a text value can match, and the comparison is exact and case-sensitive, unlike the image
// policies, which lower-case before comparing.
bool is_mode_value(const Value& mode) {
  if (!mode.is_text()) return false;
  for (std::string_view m : MODE_VALUES) {
    if (mode.as_text() == m) return true;
  }
  return false;
}

// Parameter names as requests and templates use them: text keys only (a key
// written as an unquoted number or boolean is a different key).
std::set<std::string> defined_params(const Mapping& alias) {
  std::set<std::string> names;
  const Value* params = alias.find("parameters");
  // With parameters absent or not a mapping nothing is defined, so check_references also reports
  // every placeholder in the alias as undefined.
  if (!params || !params->is_map()) return names;
  for (const auto& entry : params->as_map()) {
    if (entry.first.is_text()) names.insert(entry.first.as_text());
  }
  return names;
}

void check_name_type_mode(const Mapping& alias, Errors& errors) {
  if (!alias.is_set("name")) errors.emplace_back("missing mandatory field 'name'");

  const Value* type = alias.find("type");
  if (!set(type)) {
    errors.emplace_back("missing mandatory field 'type'");
  } else if (!(type->is_text() &&
               (type->as_text() == "process" || type->as_text() == "container"))) {
    // The exact, case-sensitive words are required; a text 'Process' or a non-text value lands
    // here and is shown quoted.
    errors.push_back("type must be 'process' or 'container', got " + quoted(*type));
  }

  const Value* mode = alias.find("mode");
  if (!set(mode)) {
    errors.emplace_back("missing mandatory field 'mode'");
  } else if (!is_mode_value(*mode)) {
    errors.push_back("mode must be one of " + detail::sorted_members(MODE_VALUES) + ", got " +
                     quoted(*mode));
  }
}

// The validator must compile; a default must be allowed (optional parameter)
// and must itself pass the validator, so that filling it in can never make a
// request fail.
void check_parameter(const std::string& name, const Mapping& definition, Errors& errors) {
  const std::string prefix = "parameter '" + name + "'";
  const Value* validator = definition.find("validator");
  // has_validator follows set, so a validator that is not set counts as no validator and the
  // parameter is treated as optional.
  const bool has_validator = set(validator);
  std::shared_ptr<const Regex> pattern;
  if (has_validator) {
    if (!validator->is_text()) {
      errors.push_back(prefix + " has invalid regex: expected a string, got " + quoted(*validator));
    } else {
      try {
        pattern = Regex::compile(validator->as_text());
      } catch (const RegexError& e) {
        // A failed compile leaves pattern null, so the default is later not matched against it;
        // only this error is reported for the regex.
        errors.push_back(prefix + " has invalid regex: " + e.what());
      }
    }
  }

  const Value* def = definition.find("default");
  // Presence is what counts: a default written as null still goes on to the checks below.
  if (!def) return;
  // A non-text validator is counted as mandatory, so such a parameter with a default gets this
  // error besides the 'expected a string' one; for a text validator _is_required decides.
  const bool mandatory = has_validator && (!validator->is_text() || _is_required(*validator));
  if (mandatory) {
    errors.push_back(prefix +
                     " has 'default' but is mandatory (validator does not accept empty "
                     "string)");
    return;
  }
  if (!pattern) return;
  bool matches = false;
  try {
    // The default is matched in its _stringify form against the whole pattern, not a substring: a
    // validator '[a-z]+' refuses a default whose text is 'ab1'.
    matches = pattern->full_match(_stringify(*def)).has_value();
  } catch (const RegexLimitError&) {
    // A default that exhausts the match limits would fail every request
    // that relies on it: treat it as not matching.
  }
  if (!matches) {
    errors.push_back(prefix + " has 'default' value " + quoted(*def) +
                     " that does not match its own validator " + quoted(*validator));
  }
}

void check_parameters(const Mapping& alias, Errors& errors) {
  const Value* params = alias.find("parameters");
  if (!set(params)) return;
  if (!params->is_map()) {
    errors.push_back("parameters must be a mapping, got " + quoted(*params));
    return;
  }
  for (const auto& [key, definition] : params->as_map()) {
    const std::string name = text_form(key);
    // Each definition is judged alone; one that is not a mapping gets a single error and no
    // validator or default checks.
    if (const Mapping* def = definition.map_if()) {
      check_parameter(name, *def, errors);
    } else {
      errors.push_back("parameter '" + name + "' must be a mapping");
    }
  }
}

void check_environment(const Mapping& alias, Errors& errors) {
  const Value* env = alias.find("environment");
  if (!set(env)) return;
  if (!env->is_map()) {
    errors.push_back("environment must be a mapping, got " + quoted(*env));
    return;
  }
  for (const auto& [key, value] : env->as_map()) {
    const std::string name = text_form(key);
    // The key Value itself is scanned, so a non-text key is scanned in its text form; a name such
    // as '{name}_DIR' is refused.
    if (!extract_param_refs(key).empty()) {
      errors.push_back("environment variable name '" + name +
                       "' must be a fixed string (no parameter placeholders)");
    }
    if (value.is_map()) {
      errors.push_back("environment variable '" + name +
                       "' value must be a plain scalar (e.g. MY_VAR: \"value\"), not a mapping");
    }
  }
}

// `source` of an output definition: set, and text.
void check_output_source(const Mapping& entry, const std::string& where, Errors& errors) {
  const Value* source = entry.find("source");
  if (!set(source)) {
    errors.push_back(where + " missing 'source'");
  } else if (!source->is_text()) {
    errors.push_back(where + ".source must be a string, got " + quoted(*source));
  }
}

void check_output(const Mapping& alias, Errors& errors) {
  const Value* output = alias.find("output");
  if (!set(output)) {
    errors.emplace_back("missing mandatory field 'output'");
    return;
  }
  const Value* single = output->find("single_value");
  const Value* multiple = output->find("multiple_values");
  // Presence is tested with find, so 'single_value: null' counts as defining it and then fails the
  // mapping check below.
  if (single && multiple) {
    errors.emplace_back("output cannot define both 'single_value' and 'multiple_values'");
  } else if (!single && !multiple) {
    errors.emplace_back("output must define either 'single_value' or 'multiple_values'");
  } else if (single) {
    const Mapping* sv = single->map_if();
    if (!sv) {
      errors.emplace_back("output.single_value must be a mapping");
      return;
    }
    check_output_source(*sv, "output.single_value", errors);
    if (!sv->is_set("content-type")) {
      errors.emplace_back("output.single_value missing 'content-type'");
    }
  } else {
    if (!multiple->is_list()) {
      errors.emplace_back("output.multiple_values must be a list");
      return;
    }
    const List& entries = multiple->as_list();
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string where = "output.multiple_values[" + std::to_string(i) + "]";
      const Mapping* entry = entries[i].map_if();
      if (!entry) {
        errors.push_back(where + " must be a mapping");
        continue;
      }
      if (!entry->is_set("parameter_name")) errors.push_back(where + " missing 'parameter_name'");
      check_output_source(*entry, where, errors);
    }
  }
}

// A max_timeout of 0 means no limit, as it does for the run itself: treating
// it as a limit would refuse every alias that sets a timeout.
void check_timeout(const Mapping& alias, std::optional<int64_t> max_timeout, Errors& errors) {
  const Value* timeout = alias.find("timeout");
  // given, not set: false and 0 are judged rather than ignored, so both are refused below.
  if (!given(timeout)) return;
  std::optional<Integer> seconds;
  // A boolean counts as 1 or 0: 'timeout: true' passes the positivity test as one second,
  // 'timeout: false' fails it as zero.
  if (timeout->is_bool()) seconds = Integer(timeout->as_bool() ? 1 : 0);
  if (timeout->is_int()) seconds = timeout->as_int();
  // Text such as '30' and fractional numbers leave seconds empty and are refused like zero or
  // negatives.
  if (!seconds || !(Integer(0) < *seconds)) {
    errors.push_back("timeout must be a positive integer, got " + quoted(*timeout));
    return;
  }
  // With max_timeout 60, a timeout of 120 is refused and 60 passes; with nullopt or 0 any positive
  // value passes.
  if (max_timeout && *max_timeout != 0 && Integer(*max_timeout) < *seconds) {
    errors.push_back("timeout " + text_form(*timeout) + " exceeds MaxTimeout " +
                     std::to_string(*max_timeout));
  }
}

void check_references(const Value& alias_config, const std::set<std::string>& defined,
                      Errors& errors) {
  // At most one error per field, in the order _placeholder_fields gives; extract_param_refs may
  // over-report, so a word inside a quoted text can also be flagged.
  for (const PlaceholderField& field : _placeholder_fields(alias_config)) {
    std::vector<std::string> undefined;
    for (const std::string& ref : extract_param_refs(Value(field.text))) {
      if (!defined.count(ref)) undefined.push_back(ref);
    }
    if (!undefined.empty()) {
      errors.push_back("'" + field.label + "' references undefined parameters: " +
                       sorted_list_form(std::move(undefined)));
    }
  }
}

// A parameter without a validator accepts any text, and placed in the command
// outside shell_quote() that text is shell syntax. The alias stays loadable
// (the author may want exactly that), but the operator should know.
void warn_unquoted_parameters(const Mapping& alias) {
  const Value* type = alias.find("type");
  const Value* command = alias.find("command");
  const Value* params = alias.find("parameters");
  // Only process aliases with a command and a parameters mapping are looked at; the command need
  // not be text, as unquoted_command_params takes any Value.
  if (!type || !type->is_text() || type->as_text() != "process" || !command || !params ||
      !params->is_map()) {
    return;
  }
  std::set<std::string> unvalidated;
  for (const auto& [key, definition] : params->as_map()) {
    const Mapping* def = definition.map_if();
    // A mapping definition without a set validator counts as unvalidated; a validator that is set
    // but not text, or that failed to compile, still counts as having one.
    if (key.is_text() && def && !def->is_set("validator")) unvalidated.insert(key.as_text());
  }
  if (unvalidated.empty()) return;
  const Value* name = alias.find("name");
  const std::string alias_name = name ? text_form(*name) : text_form(Value());
  // Warnings never add to errors; one is logged per unquoted unvalidated parameter, in order of
  // first appearance in the command.
  for (const std::string& param : unquoted_command_params(*command, unvalidated)) {
    log::warning(
        "Alias {}: parameter {} has no validator and is placed in the command outside "
        "shell_quote(); its value reaches the shell as written",
        quoted(alias_name), quoted(param));
  }
}

}  // namespace

std::vector<std::string> validate_alias_definition(Value& alias_config,
                                                   std::optional<int64_t> max_timeout) {
  Errors errors;
  if (!alias_config.is_map()) {
    errors.push_back("alias definition must be a mapping, got " + quoted(alias_config));
    return errors;
  }
  Mapping& alias = alias_config.as_map();
  // Taken before any check so that references are judged against the parameters as written,
  // whatever shape errors they carry.
  const std::set<std::string> defined = defined_params(alias);

  check_name_type_mode(alias, errors);
  check_parameters(alias, errors);
  // Type-specific checks run only for an exact text type; any other type already has its error and
  // gets none of them.
  if (const Value* type = alias.find("type"); type && type->is_text()) {
    if (type->as_text() == "container") detail::check_container(alias, errors);
    if (type->as_text() == "process") detail::check_process(alias, errors);
  }
  detail::check_preserve_streams(alias, errors);

  {
    const Value* raw = alias.find("exitCodeMap");
    const Value* name = alias.find("name");
    // Absent keys are passed as an empty Value; parse errors are appended here, between the stream
    // errors and the environment errors.
    ParsedExitCodeMap parsed =
        parse_exit_code_map(raw ? *raw : Value(), name ? *name : Value(), errors);
    // Stored on every call, errors or not, replacing whatever the file wrote
    // under this key: the request path trusts it without checking.
    alias.set("_exit_code_map", exit_code_map_to_value(parsed));
  }

  check_environment(alias, errors);
  check_output(alias, errors);
  check_timeout(alias, max_timeout, errors);
  // References are checked even when shape checks failed, since _placeholder_fields skips fields
  // of the wrong shape.
  check_references(alias_config, defined, errors);
  warn_unquoted_parameters(alias);
  return errors;
}

}  // namespace qorin::validator
