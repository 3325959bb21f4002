// Request parameters: defaults and the three-pass check of one request.

#include <memory>
#include <string>
#include <vector>

#include "common/regex.h"
#include "common/text.h"
#include "validator/validator.h"
#include "validator/validator_internal.h"

namespace qorin::validator {
namespace {

// The alias's parameter definitions; nullptr when it defines none. A
// `parameters` value that is not a mapping is read as no definitions rather
// than failing a request: the schema check refuses such aliases at load.
const Mapping* parameter_definitions(const Value& alias_config) {
  const Value* params = alias_config.find("parameters");
  return params == nullptr ? nullptr : params->map_if();
}

// The compiled pattern of a set `validator`, or nullptr when the value is not
// text or the engine refuses it.
std::shared_ptr<const Regex> compile_pattern(const Value& pattern) {
  const std::string* text = pattern.text_if();
  if (text == nullptr) return nullptr;
  try {
    return Regex::compile(*text);
  } catch (const RegexError&) {
    return nullptr;  // refused pattern: callers decide what that means
  }
}

// A limit hit is a value that failed validation, never a hang or an error.
bool full_matches(const Regex& re, std::string_view subject) {
  try {
    return re.full_match(subject).has_value();
  } catch (const RegexLimitError&) {
    return false;
  }
}

}  // namespace

bool _is_required(const Value& validator_pattern) {
  if (!validator_pattern.is_set()) return false;
  const auto re = compile_pattern(validator_pattern);
  if (re == nullptr) return true;
  return !full_matches(*re, "");
}

std::string _stringify(const Value& value) {
  if (value.is_bool()) return value.as_bool() ? "true" : "false";
  if (const std::string* text = value.text_if()) return *text;
  return text_form(value);
}

Mapping apply_defaults(const Mapping& parameters, const Value& alias_config) {
  Mapping result = parameters;
  const Mapping* definitions = parameter_definitions(alias_config);
  if (definitions == nullptr) return result;
  for (const auto& [name, definition] : *definitions) {
    const Value* default_value = definition.find("default");
    if (default_value == nullptr) continue;
    // Only a missing entry or exactly the empty text is filled: null, false,
    // 0 and blanks are values the client chose to send.
    Value* current = result.find(name);
    if (current == nullptr) {
      result.set(name, _stringify(*default_value));
    } else if (const std::string* text = current->text_if(); text != nullptr && text->empty()) {
      *current = _stringify(*default_value);
    }
  }
  return result;
}

std::vector<std::string> validate_parameters(const Mapping& parameters, const Value& alias_config) {
  std::vector<std::string> errors;
  const Mapping* definitions = parameter_definitions(alias_config);
  static const Mapping NO_DEFINITIONS;
  const Mapping& defs = definitions != nullptr ? *definitions : NO_DEFINITIONS;

  // Pass 1: missing, in definition order. An entry of any value (the empty
  // text included) is present; its value is judged in pass 3.
  for (const auto& [name, definition] : defs) {
    const Value* pattern = definition.find("validator");
    if (pattern == nullptr || !_is_required(*pattern)) continue;
    if (parameters.find(name) == nullptr) {
      errors.push_back("Missing required parameter: " + text_form(name));
    }
  }

  // Pass 2: unexpected, in request order.
  for (const auto& [name, value] : parameters) {
    if (defs.find(name) == nullptr) errors.push_back("Unexpected parameter: " + text_form(name));
  }

  // Pass 3: values against their patterns, in request order.
  for (const auto& [name, value] : parameters) {
    const Value* definition = defs.find(name);
    if (definition == nullptr) continue;
    const Mapping* def = definition->map_if();
    if (def == nullptr) continue;
    const Value* pattern = def->find("validator");
    if (pattern == nullptr || !pattern->is_set()) continue;
    const auto re = compile_pattern(*pattern);
    if (re == nullptr) continue;  // refused at load by the schema check
    const std::string* text = value.text_if();
    const bool ok =
        text != nullptr ? full_matches(*re, *text) : full_matches(*re, text_form(value));
    if (!ok) {
      errors.push_back("Parameter '" + text_form(name) + "' failed validation against " +
                       quoted(pattern->as_text()));
    }
  }
  return errors;
}

}  // namespace qorin::validator
