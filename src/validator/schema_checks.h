// Internal to the validator module: the steps of validate_alias_definition
// that belong to one alias type or one optional key. Each appends its error
// texts to `errors` in check order and never throws for any content.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace qorin::validator::detail {

using Errors = std::vector<std::string>;

// Process aliases: command, no image policies, files.
void check_process(const Mapping& alias, Errors& errors);
// Container aliases: image, image policies, volumes.
void check_container(const Mapping& alias, Errors& errors);
// preserveStreams, for either type.
void check_preserve_streams(const Mapping& alias, Errors& errors);

// The entries of a list-valued key (`files`, `volumes`): nullopt when the
// value is set but cannot be walked (a non-zero number, true), so the caller
// reports it. Not set gives no entries; a list its items; a mapping its keys
// and a text its characters, each of which then fails the entry's
// must-be-a-mapping check.
std::optional<List> walkable_entries(const Value* value);

// Whether the text form of `value`, lower-cased, is a member of `set`. Only
// ASCII letters are lowered: every member is ASCII, and no non-ASCII letter lowers
// to an ASCII one that could complete a member.
bool is_member_lowered(std::span<const std::string_view> set, const Value& value);

// The members of a value set in sorted list form: ['a', 'b'].
std::string sorted_members(std::span<const std::string_view> set);

bool contains_slash_or_backslash(std::string_view text);

}  // namespace qorin::validator::detail
