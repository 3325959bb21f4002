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
// position; merge keys "<<" are honoured (merged keys come first; explicit
// keys win over them and, of a list of mappings, the earlier one wins).
// Aliases are resolved by copying. The standard tags !!str, !!int, !!float,
// !!bool, !!null, !!map, !!seq and the non-specific "!" are honoured, and
// those a safe loader constructs are read as the closest Value: !!timestamp
// as its text (a valid date or date and time), !!set as a mapping of its
// members to null, !!omap as a list of one-pair mappings, !!binary as its
// decoded bytes (which need not be UTF-8).
// Errors: more than one document, undefined or recursive aliases, any other
// tag, a list or mapping as a key, text that is not UTF-8, nesting deeper
// than 512 levels (aliased copies count at the depth they are copied to),
// anchors and aliases that expand beyond 16 MiB, and a base 2/8/16/60
// integer of more than 4096 digits (shorter ones are exact at any size, as
// are decimal ones).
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
// "mapping values are not allowed in this context (line 3, column 7)", with
// 1-based line and column) is meant to follow "invalid YAML: " in the
// callers' messages.
ParseResult parse_yaml(std::string_view text);

}  // namespace qorin
