// Internals of the validator module shared by its .cpp files and its tests:
// the parameter rules that both the request check and the schema check apply,
// and the exit-code map's names and default text. Not part of the module's
// contract; the placeholder scan and the schema's steps have their own
// private headers (refs.h, schema_checks.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.h"
#include "validator/validator.h"

namespace qorin::validator {

// The parameter definitions' requirement rule: `validator_pattern` is the
// `validator` value of one definition (null when absent). Unset (null, false,
// 0, empty text) means optional; otherwise the parameter is mandatory unless
// the pattern fully matches the empty text. A pattern the regex engine
// refuses (or a value that is not text) counts as mandatory.
bool _is_required(const Value& validator_pattern);

// The text a `default` becomes: booleans "true"/"false" in lower case, texts
// unchanged, anything else its text form (null gives "None").
std::string _stringify(const Value& value);

// "zero", "wildcard", "exact", "range", "from", "to".
std::string_view exit_code_map_kind_name(ExitCodeMapKind kind);

// "Command exited with code <returncode>" ("-9" for a negative code).
std::string exit_status_default_text(int64_t returncode);

}  // namespace qorin::validator
