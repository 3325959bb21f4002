// Alias validation: the alias-definition schema check, request parameters
// and their defaults, and the exit-code map.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/value.h"

namespace qorin::validator {

// ---- Request parameters, exit-code map, exit status -----------------------
//
// Request parameters: a client sends named values; the alias's `parameters`
// mapping says which names exist, which are mandatory (a `validator` that
// does not accept the empty text) and what an omitted one becomes.
//
//   Mapping params = apply_defaults(request, alias);
//   std::vector<std::string> errors = validate_parameters(params, alias);
//
// Exit-code map: `exitCodeMap` of an alias is parsed once at load into a
// ParsedExitCodeMap; after every finished run, resolve_exit_status turns the
// exit code into the response's HTTP status and reason text.
//
// Storage in the alias definition: definitions are Values, so the parsed map
// is stored under "_exit_code_map" in its Value encoding
// (exit_code_map_to_value); the request path reads that encoding in place
// through the resolve_exit_status(const Value&, ...) overload, which neither
// re-validates nor compiles anything.
//
//   std::vector<std::string> errors;
//   ParsedExitCodeMap parsed = parse_exit_code_map(raw, alias_name, errors);
//   alias.as_map().set("_exit_code_map", exit_code_map_to_value(parsed));
//   ...
//   ExitStatus st = resolve_exit_status(*alias.as_map().find("_exit_code_map"), rc);
//
// Thread contract: every function here is pure apart from the overlap
// warnings that parse_exit_code_map logs; all may run on any number of
// threads at once on shared, read-only definitions.

// A new mapping: `parameters` (request order kept) completed with the
// `default` of every definition of `alias_config` whose name is missing or
// holds exactly the empty text; added entries follow the existing ones in
// definition order. `parameters` is not changed. Never throws for bad shapes:
// a missing or non-mapping `parameters` key means no definitions.
[[nodiscard]] Mapping apply_defaults(const Mapping& parameters, const Value& alias_config);

// The problems of one request, empty when it is acceptable: first
// "Missing required parameter: <name>" in definition order, then
// "Unexpected parameter: <name>" in request order, then
// "Parameter '<name>' failed validation against <quoted pattern>" in request
// order. A value is matched in its text form; a match that hits the regex
// engine's limits counts as failed. A pattern the engine refuses is skipped.
[[nodiscard]] std::vector<std::string> validate_parameters(const Mapping& parameters,
                                                           const Value& alias_config);

// Which key form an exit-code map entry came from.
enum class ExitCodeMapKind { Zero, Wildcard, Exact, Range, From, To };

// One accepted key of the map form. A zero entry covers lo = hi = 0; every
// other entry 1 <= lo <= hi <= 255.
struct ExitCodeMapEntry {
  ExitCodeMapKind kind = ExitCodeMapKind::Exact;
  int lo = 0;
  int hi = 0;
  int status = 0;                   // valid HTTP status: 2xx, 4xx or 5xx
  std::optional<std::string> text;  // reason text as written (may be empty); none when not given
  std::string raw_key;              // the key's text form, leading zeros and final line feed kept

  friend bool operator==(const ExitCodeMapEntry&, const ExitCodeMapEntry&) = default;
};

// The checked form of one exitCodeMap value (or of the shorthand).
struct ExitCodeMapValue {
  int status = 0;
  std::optional<std::string> text;

  friend bool operator==(const ExitCodeMapValue&, const ExitCodeMapValue&) = default;
};

// The parsed `exitCodeMap`: none (no map, or an invalid shorthand), a
// shorthand status for every non-zero exit code, or the ordered entries of
// the map form (possibly empty).
struct ParsedExitCodeMap {
  enum class Form { None, Shorthand, Map };

  Form form = Form::None;
  int shorthand_status = 0;               // meaningful for Form::Shorthand only
  std::vector<ExitCodeMapEntry> entries;  // meaningful for Form::Map only

  static ParsedExitCodeMap none() { return {}; }
  static ParsedExitCodeMap shorthand(int status) { return {Form::Shorthand, status, {}}; }
  static ParsedExitCodeMap map(std::vector<ExitCodeMapEntry> entries) {
    return {Form::Map, 0, std::move(entries)};
  }
  bool is_none() const { return form == Form::None; }
  bool is_shorthand() const { return form == Form::Shorthand; }
  bool is_map() const { return form == Form::Map; }

  friend bool operator==(const ParsedExitCodeMap&, const ParsedExitCodeMap&) = default;
};

// Parses an alias's `exitCodeMap` value (null when the alias has none).
// Appends one error text per problem to `errors` (never removes any) and
// keeps going; logs a WARNING for each map entry that an earlier entry
// shadows, naming the alias by `alias_name`'s text form. Never throws.
[[nodiscard]] ParsedExitCodeMap parse_exit_code_map(const Value& raw, const Value& alias_name,
                                                    std::vector<std::string>& errors);

// The stored encoding under "_exit_code_map": null for none, the status
// integer for a shorthand, and for the map form a list of mappings with the
// keys "kind" (text), "lo", "hi", "status" (integers), "text" (text or null)
// and "raw_key" (text). exit_code_map_from_value reads it back; anything it
// does not recognise reads as none (entries it cannot read are skipped).
[[nodiscard]] Value exit_code_map_to_value(const ParsedExitCodeMap& parsed);
[[nodiscard]] ParsedExitCodeMap exit_code_map_from_value(const Value& stored);

// The response status of a finished run.
struct ExitStatus {
  int status = 200;
  std::optional<std::string> text;  // none only with 200 for an unmapped exit code 0

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Chooses the HTTP status and reason text for a run's exit code: without a
// map 0 gives 200 (no text) and anything else 422 with the default text; a
// shorthand answers every non-zero code; in the map form the first covering
// entry in order wins (zero entries only for 0), an entry without text or
// with empty text uses the default text, and an uncovered code gives 422.
// The Value overload reads the stored encoding (null when the alias has
// none) in place. Never throws.
[[nodiscard]] ExitStatus resolve_exit_status(const ParsedExitCodeMap& exit_code_map,
                                             int64_t returncode);
[[nodiscard]] ExitStatus resolve_exit_status(const Value& stored_exit_code_map, int64_t returncode);

// ---- Alias definition schema ------------------------------------------------
//
// validate_alias_definition checks one alias definition, as read from an
// alias file and with `name` set by the loader, and returns every problem as
// an error text, in the order the checks found them; an empty list means the
// alias is valid. Templates are examined unrendered. Keys the schema does not
// name are neither reported nor removed (unknown_keys below lists them);
// `user` is never examined.
//
//   Value alias = ...;                       // a Mapping
//   alias.as_map().set("name", "greet");
//   auto errors = validate_alias_definition(alias, max_timeout);
//   // alias now holds "_exit_code_map" (see above), whether or not errors
//
// Definitions stay Values; the shapes the schema admits are, by key
// (set/given/present as in Mapping):
//
// AliasDefinition (a Mapping):
//   name             text, set                  the alias's key in its file
//   type             "process" | "container"    exact, letter case counts
//   mode             a member of MODE_VALUES    exact
//   parameters       Mapping name -> ParameterDefinition (optional)
//   environment      Mapping variable -> plain value (not a mapping);
//                    variable names hold no parameter placeholders
//   output           OutputDefinition, set
//   timeout          positive integer seconds (true counts as 1), optional;
//                    at most max_timeout
//   preserveStreams  true | false | null | list of StreamPreserveEntry
//                    ({stream: "stdout"|"stderr", filename: literal name
//                    without "/" or "\", flatten: bool}); each stream once
//   exitCodeMap      see parse_exit_code_map
//   _exit_code_map   written by validate_alias_definition
//   process only:    command (template, set); files: list of
//                    AliasFileDefinition; no refreshImage / prefetchImage
//   container only:  image (set, no placeholders); refreshImage /
//                    prefetchImage (a member of puller's value sets after
//                    lower-casing the text form); volumes: list of
//                    VolumeDefinition; command optional
//
// ParameterDefinition: Mapping {validator: regex text matched in full,
//   default: any value}. A default is allowed only on an optional
//   parameter (see Request parameters above) and must match its own
//   validator.
// AliasFileDefinition: Mapping {location: relative path template, set;
//   content: template}.
// VolumeDefinition: Mapping {source: text (absent: a file made for the run;
//   "/..." a host path, bound read-only; ".../" a folder; else a run-directory
//   file), location: path in the container, ends with "/" exactly when the
//   source does; content: template, only for a file or absent source;
//   mode: "ro" when the source is absolute; preserve: a member of
//   preserve's PRESERVE_VALUES after lower-casing (only none/false on
//   absolute sources);
//   preservePrefix: literal, no "/" or "\", only while preserve is on}.
// OutputDefinition: Mapping with exactly one of
//   single_value: SingleValueOutput {source: text, set; content-type: set}
//   multiple_values: list of MultipleValuesEntry {parameter_name: set;
//     source: text, set}
//   A source beginning with "%" is a special source (%stdOut, %stdErr,
//   %exitCode); any other is a run-directory path, "/"-terminated for a
//   folder.

// The allowed values of `mode`.
inline constexpr std::string_view MODE_VALUES[] = {"inline"};

// Checks `alias_config` (normally a Mapping) and returns its error texts.
// Side effect: stores the parsed `exitCodeMap` under "_exit_code_map"
// (exit_code_map_to_value; null when the alias has none), replacing any value
// there, on every call. Logs WARNINGs for shadowed exit-code map entries and,
// for a process alias, for each parameter without a validator that the
// command places outside shell_quote(...): such a value reaches the shell as
// written. The alias still validates.
// `max_timeout`: the MaxTimeout setting; nullopt or 0 means no limit.
// A value that is not a Mapping gives one error and is left unchanged.
// Never throws for any content (only std::bad_alloc).
// Thread-safe: reentrant; touches only `alias_config`.
[[nodiscard]] std::vector<std::string> validate_alias_definition(
    Value& alias_config, std::optional<int64_t> max_timeout = std::nullopt);

// ---- Keys the schema does not know ------------------------------------------
//
// validate_alias_definition passes over keys it does not name, so a misspelt
// key (`validatr:` for `validator:`) silently drops the check it was meant to
// set. unknown_keys finds such keys for the loader to warn about; it changes
// nothing and decides nothing about the alias.
//
//   for (const UnknownKey& k : unknown_keys(alias)) log::warning(...);
//
// It looks at every mapping of fixed keys that the schema defines: the
// definition itself, each parameter definition, `output`, its `single_value`
// and the entries of its `multiple_values`, the entries of `files`,
// `volumes` and `preserveStreams`, and the values of `exitCodeMap`. Keys
// that are the author's own names (parameters, environment variables, exit
// codes) are never unknown. A value of the wrong shape is not walked: the
// schema check reports it.

struct UnknownKey {
  std::string key;                        // the key's text form
  std::optional<std::string> suggestion;  // the nearest known key of the same mapping, when near

  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};

// The unknown keys of `alias_config` in the order written, outer mappings
// before the ones they hold; empty for a value that is not a Mapping.
// A suggestion is given when a known key is at most two edits away (insert,
// delete, replace or swap two neighbours, letter case aside) and fewer than
// half its own length. Never throws (only std::bad_alloc).
// Thread-safe: reads `alias_config` only.
[[nodiscard]] std::vector<UnknownKey> unknown_keys(const Value& alias_config);

}  // namespace qorin::validator
