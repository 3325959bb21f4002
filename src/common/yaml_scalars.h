// Private to the YAML reader of common: the YAML 1.1 resolution of scalars
// (yaml_scalars.cpp), which the libyaml event reader (yaml.cpp) calls for
// every plain scalar and for the scalar tags. Not part of the contract:
// callers use common/yaml.h. Every function is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.h"

namespace qorin::yaml_detail {

// Result of typing a scalar as a number: not that kind, a value, or an error
// (a well-formed literal we refuse to convert).
struct Typed {
  enum class State { NoMatch, Matched, Failed } state = State::NoMatch;
  Value value;
  std::string error;
  static Typed no_match() { return {}; }
  static Typed matched(Value v) { return {State::Matched, std::move(v), {}}; }
  static Typed failed(std::string e) { return {State::Failed, {}, std::move(e)}; }
};

// The implicit type of a plain scalar: null, a boolean, an integer, a float,
// or else the text itself. Failed for an integer literal too long to convert.
Typed resolve_plain(std::string_view s);

// The YAML 1.1 booleans (yes/no/on/off/true/false in three letter cases),
// else nullopt.
std::optional<bool> match_bool(std::string_view s);
// The implicit integer forms; NoMatch for anything else, Failed for a base
// 2/8/16/60 literal beyond the exact-conversion limit.
Typed match_int(std::string_view s);
// The implicit float forms (a "." is required; .inf, .nan); never Failed.
Typed match_float(std::string_view s);

// A decimal float for !!float beyond the implicit forms ("1e3", "1").
std::optional<double> loose_float(std::string_view s);
// Whether `s` is a valid !!timestamp (a real date, optionally with a time).
bool valid_timestamp(std::string_view s);
// The bytes of a !!binary (base 64, white space ignored), or nullopt.
std::optional<std::string> decode_base64(std::string_view s);

}  // namespace qorin::yaml_detail
