// YAML reader: one document of plain data (mappings, lists, scalars) into a
// Value, with YAML 1.1 typing of plain scalars:
//   booleans  yes/no/on/off/true/false in lower, Capitalised and UPPER case
//             (y and n stay text);
//   null      ~, null, Null, NULL and an empty scalar;
//   integers  with "_" separators, 0x, 0b, leading-0 octal, base 60 (1:30);
//   floats    need a "." (1.0e+3 is a float, 1e3 is text), .inf, -.inf, .nan;
//   dates and everything else stay text.
// Quoted and block scalars are always text. Mapping keys keep their type and
// written order; a repeated key keeps the last value at the first key's
// position; merge keys "<<" are honoured. More than one document, anchors
// that are not defined and unknown tags are errors.
//
// Thread-safe; no state.
#pragma once

#include <string>
#include <string_view>

#include "common/value.h"

namespace qorin {

// The result of reading outside text into a Value: `error` is empty on
// success; otherwise `value` is null and `error` is one line describing the
// fault with its position.
struct [[nodiscard]] ParseResult {
  Value value;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Reads YAML text. An empty document gives null. The error text (e.g.
// "mapping values are not allowed here (line 3, column 7)") is meant to follow
// "invalid YAML: " in the callers' messages.
ParseResult parse_yaml(std::string_view text);

}  // namespace qorin
