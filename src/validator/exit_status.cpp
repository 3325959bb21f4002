// Exit status resolution, and the Value encoding under which a parsed
// exit-code map travels inside an alias definition.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "validator/validator.h"
#include "validator/validator_internal.h"

namespace qorin::validator {
namespace {

// kind_from_name and exit_code_map_kind_name convert between kind and name by position, so this
// order must match the enum's numeric order: "range" at index 3 stands for the kind whose value is
// 3.
constexpr std::array<std::string_view, 6> KIND_NAMES = {"zero",  "wildcard", "exact",
                                                        "range", "from",     "to"};

// The comparison is exact and case-sensitive. An unknown name gives nullopt, and
// exit_code_map_from_value then drops that entry.
std::optional<ExitCodeMapKind> kind_from_name(std::string_view name) {
  for (size_t i = 0; i < KIND_NAMES.size(); ++i) {
    if (KIND_NAMES[i] == name) return static_cast<ExitCodeMapKind>(i);
  }
  return std::nullopt;
}

// Yields a number only for an integer Value whose as_int64 gives one; a missing key, a float such
// as 3.0, or text gives nullopt.
std::optional<int64_t> int_of(const Value* v) {
  if (v == nullptr || !v->is_int()) return std::nullopt;
  return v->as_int().as_int64();
}

// What resolution needs of one entry, borrowed from either representation.
struct EntryView {
  // Set only for the "zero" kind. resolve_map uses it so that zero entries answer exit code 0 and
  // every other entry answers only non-zero codes.
  bool zero;
  int64_t lo;
  int64_t hi;
  int status;
  // Borrowed from the entry or stored Value, so it is valid only while that source lives;
  // resolve_map copies it into the result before returning.
  const std::string* text;  // nullptr when the entry has none
};

EntryView view_of(const ExitCodeMapEntry& e) {
  return {e.kind == ExitCodeMapKind::Zero, e.lo, e.hi, e.status, e.text ? &*e.text : nullptr};
}

// nullopt for an entry this module did not write (skipped, never fatal).
std::optional<EntryView> view_of(const Value& stored) {
  const Mapping* m = stored.map_if();
  if (m == nullptr) return std::nullopt;
  const Value* kind = m->find("kind");
  const auto lo = int_of(m->find("lo"));
  const auto hi = int_of(m->find("hi"));
  const auto status = int_of(m->find("status"));
  // An entry is usable only with text "kind" and integer "lo", "hi" and "status". A missing or
  // non-text "text" becomes nullptr rather than a refusal.
  if (kind == nullptr || !kind->is_text() || !lo || !hi || !status) return std::nullopt;
  const Value* text = m->find("text");
  return EntryView{kind->as_text() == "zero", *lo, *hi, static_cast<int>(*status),
                   text != nullptr ? text->text_if() : nullptr};
}

ExitStatus with_text(int status, const std::string* text, int64_t returncode) {
  // A missing or empty text falls back to the default: status 404 with text "" for exit code 3
  // gives {404, "Command exited with code 3"}.
  if (text == nullptr || text->empty()) return {status, exit_status_default_text(returncode)};
  return {status, *text};
}

// The map form: the first covering entry in written order decides; zero
// entries answer only exit code 0 and nothing else does.
template <class Entries>
ExitStatus resolve_map(const Entries& entries, int64_t returncode) {
  for (const auto& entry : entries) {
    const std::optional<EntryView> v = view_of(entry);
    // With entries "0"→201 then "*"→500, exit code 7 skips the zero entry and the wildcard's
    // 1..255 covers it, giving 500. Exit code 0 skips the wildcard and takes 201.
    if (!v || v->zero != (returncode == 0)) continue;
    // For exit code 0 the range is not checked, since a zero entry exists only to match it.
    if (returncode == 0 || (v->lo <= returncode && returncode <= v->hi)) {
      return with_text(v->status, v->text, returncode);
    }
  }
  // When nothing covers the code, 0 gives 200 with no text, and any other code, negative ones
  // included, gives 422 with the default text.
  if (returncode == 0) return {200, std::nullopt};
  return {422, exit_status_default_text(returncode)};
}

ExitStatus resolve_unmapped(std::optional<int> shorthand_status, int64_t returncode) {
  // A shorthand never applies to exit code 0.
  if (returncode == 0) return {200, std::nullopt};
  // With no shorthand, the status is 422.
  return {shorthand_status.value_or(422), exit_status_default_text(returncode)};
}

}  // namespace

std::string_view exit_code_map_kind_name(ExitCodeMapKind kind) {
  return KIND_NAMES[static_cast<size_t>(kind)];
}

Value exit_code_map_to_value(const ParsedExitCodeMap& parsed) {
  switch (parsed.form) {
    case ParsedExitCodeMap::Form::None:
      return Value();
    case ParsedExitCodeMap::Form::Shorthand:
      return Value(parsed.shorthand_status);
    case ParsedExitCodeMap::Form::Map:
      break;
  }
  // Map form becomes a list of mappings in entry order, which exit_code_map_from_value and
  // resolve_exit_status(const Value&) read back. None becomes a null Value and Shorthand a bare
  // integer.
  List entries;
  entries.reserve(parsed.entries.size());
  for (const ExitCodeMapEntry& e : parsed.entries) {
    entries.emplace_back(Mapping{
        {"kind", Value(exit_code_map_kind_name(e.kind))},
        {"lo", e.lo},
        {"hi", e.hi},
        {"status", e.status},
        {"text", e.text ? Value(*e.text) : Value()},
        {"raw_key", e.raw_key},
    });
  }
  return Value(std::move(entries));
}

ParsedExitCodeMap exit_code_map_from_value(const Value& stored) {
  if (stored.is_int()) {
    const auto status = stored.as_int().as_int64();
    return status ? ParsedExitCodeMap::shorthand(static_cast<int>(*status))
                  : ParsedExitCodeMap::none();
  }
  const List* list = stored.list_if();
  if (list == nullptr) return ParsedExitCodeMap::none();
  std::vector<ExitCodeMapEntry> entries;
  entries.reserve(list->size());
  for (const Value& item : *list) {
    const auto v = view_of(item);
    if (!v) continue;
    // view_of has already required "kind" to exist as text, so this lookup finds it.
    const auto kind = kind_from_name(item.as_map().find("kind")->as_text());
    const Value* raw_key = item.as_map().find("raw_key");
    // Entries with an unknown kind name or a non-text raw_key are left out; the rest keep their
    // order.
    if (!kind || raw_key == nullptr || !raw_key->is_text()) continue;
    entries.push_back(ExitCodeMapEntry{
        *kind, static_cast<int>(v->lo), static_cast<int>(v->hi), v->status,
        v->text ? std::optional<std::string>(*v->text) : std::nullopt, raw_key->as_text()});
  }
  return ParsedExitCodeMap::map(std::move(entries));
}

std::string exit_status_default_text(int64_t returncode) {
  return "Command exited with code " + std::to_string(returncode);
}

ExitStatus resolve_exit_status(const ParsedExitCodeMap& exit_code_map, int64_t returncode) {
  switch (exit_code_map.form) {
    case ParsedExitCodeMap::Form::None:
      return resolve_unmapped(std::nullopt, returncode);
    case ParsedExitCodeMap::Form::Shorthand:
      return resolve_unmapped(exit_code_map.shorthand_status, returncode);
    case ParsedExitCodeMap::Form::Map:
      break;
  }
  return resolve_map(exit_code_map.entries, returncode);
}

ExitStatus resolve_exit_status(const Value& stored_exit_code_map, int64_t returncode) {
  // Resolves straight from the stored encoding, with the same first-match rules as the parsed
  // form. List items that view_of cannot read are skipped.
  if (const List* entries = stored_exit_code_map.list_if())
    return resolve_map(*entries, returncode);
  if (stored_exit_code_map.is_int()) {
    const auto status = stored_exit_code_map.as_int().as_int64();
    // An integer that as_int64 cannot give falls through to the unmapped defaults.
    if (status) return resolve_unmapped(static_cast<int>(*status), returncode);
  }
  return resolve_unmapped(std::nullopt, returncode);
}

}  // namespace qorin::validator
