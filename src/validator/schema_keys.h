// Internal to the validator module: the fixed keys of every mapping that the
// alias schema defines, one list per kind of mapping. This is the schema's
// one list of the keys it knows: the unknown-key scan reads it, and so does
// the exit-code map's check of its values. A key added to the schema is
// added here, or every alias that writes it is warned about.
#pragma once

#include <span>
#include <string_view>

#include "common/value.h"

namespace qorin::validator::detail {

// An alias definition, of either type: a process alias's container keys and
// a container alias's process keys are known (the checks ignore them).
// `user` is read only by the runner; `_exit_code_map` is replaced at load.
inline constexpr std::string_view ALIAS_KEYS[] = {
    "name",        "type",           "mode",         "parameters",
    "environment", "output",         "timeout",      "preserveStreams",
    "exitCodeMap", "_exit_code_map", "user",         "command",
    "files",       "image",          "refreshImage", "prefetchImage",
    "volumes"};
// One entry of `parameters`.
inline constexpr std::string_view PARAMETER_KEYS[] = {"validator", "default"};
// `output`, its `single_value` and each entry of its `multiple_values`.
inline constexpr std::string_view OUTPUT_KEYS[] = {"single_value", "multiple_values"};
inline constexpr std::string_view SINGLE_VALUE_KEYS[] = {"source", "content-type"};
inline constexpr std::string_view MULTIPLE_VALUES_ENTRY_KEYS[] = {"parameter_name", "source"};
// One entry of `files` (process aliases).
inline constexpr std::string_view FILE_KEYS[] = {"location", "content"};
// One entry of `volumes` (container aliases).
inline constexpr std::string_view VOLUME_KEYS[] = {"source", "location", "content",
                                                   "mode",   "preserve", "preservePrefix"};
// One entry of `preserveStreams`.
inline constexpr std::string_view STREAM_ENTRY_KEYS[] = {"stream", "filename", "flatten"};
// One value of the map form of `exitCodeMap`; no other key is allowed there.
inline constexpr std::string_view EXIT_CODE_MAP_VALUE_KEYS[] = {"status", "text"};

// Whether `key` is one of `known`. Keys keep their YAML type: only a text
// key can be known, as only text keys are ever looked up.
bool is_known_key(std::span<const std::string_view> known, const Value& key);

}  // namespace qorin::validator::detail
