#include "validator/refs.h"

#include <algorithm>
#include <optional>

#include "common/regex.h"
#include "common/text.h"
#include "common/unicode.h"

namespace qorin::validator {
namespace {

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

bool is_identifier(std::string_view s) {
  if (s.empty() || !is_ident_start(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), is_ident_char);
}

std::string text_of(const Value& v) { return v.is_text() ? v.as_text() : text_form(v); }

// Block contents as the reference scan sees them: "{", at least one
// character that is not "}", then "}". The content may hold "{", so "{{a}"
// yields "{a".
std::vector<std::string_view> scan_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] != '}') {
      size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        blocks.push_back(text.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
    }
    ++i;
  }
  return blocks;
}

// Block contents as the renderer finds them: no brace at all inside, so in
// "{a{b}" only "b" is a block.
std::vector<std::string_view> render_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  size_t i = 0;
  while ((i = text.find('{', i)) != std::string_view::npos) {
    size_t end = text.find_first_of("{}", i + 1);
    if (end == std::string_view::npos) break;
    if (text[end] == '}' && end > i + 1) {
      blocks.push_back(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      i = end;  // a "{" (restart there) or "{}" (no block)
    }
  }
  return blocks;
}

// Whether a built-in function name that is not called counts as a word.
// The reference scan passes over such names; the renderer, though, reads an
// argument such as the `trim` in wrap(trim, 'x') as the parameter of that
// name, so the shell-quoting warning must count it.
enum class BuiltinNames { Skip, Count };

// Identifier-shaped words of a trimmed block content: those not followed by
// "(" (a called function's name) and, unless `builtins` says Count, not a
// built-in name. Digits in front of a word are not part of it ("1e3" gives
// "e3").
template <class Out>
void counted_words(std::string_view content, BuiltinNames builtins, Out&& out) {
  size_t pos = 0;
  while (pos < content.size()) {
    if (!is_ident_start(content[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos + 1;
    while (end < content.size() && is_ident_char(content[end])) ++end;
    std::string_view word = content.substr(pos, end - pos);
    std::string_view rest = trim_left(content.substr(end));
    const bool called = !rest.empty() && rest.front() == '(';
    const bool skipped = builtins == BuiltinNames::Skip && is_builtin_function(word);
    if (!called && !skipped) out(word);
    pos = end;
  }
}

// What a rendered block places into the command line.
enum class Placement {
  Name,         // a lone identifier: the parameter's value as is
  Quoted,       // a shell_quote(...) call: nothing unquoted
  BuiltinCall,  // another built-in call: its argument words, transformed
  Nothing,      // anything else renders as empty text
};

// Uses the renderer's call form: a name, optional white space, "(", at least
// one character, ")" as the last character.
Placement classify_render_block(std::string_view content) {
  if (is_identifier(content)) return Placement::Name;
  static const auto call_re =
      Regex::compile(R"(^([a-zA-Z_][a-zA-Z0-9_]*)\s*\((.+)\)$)", RegexFlags::DotAll);
  std::optional<RegexMatch> m;
  try {
    m = call_re->match(content);
  } catch (const RegexLimitError&) {
    // The renderer fails on such a block; counting its words errs on the
    // side of a warning.
    return Placement::BuiltinCall;
  }
  if (!m) return Placement::Nothing;
  std::string_view name = *m->group(content, 1);
  if (name == "shell_quote") return Placement::Quoted;
  return is_builtin_function(name) ? Placement::BuiltinCall : Placement::Nothing;
}

std::string index_label(std::string_view prefix, size_t i, std::string_view suffix) {
  return std::string(prefix) + "[" + std::to_string(i) + "]" + std::string(suffix);
}

bool is_type(const Value& alias, std::string_view type) {
  const Value* t = alias.find("type");
  return t && t->is_text() && t->as_text() == type;
}

// A source that the reference check scans: set text that is not a special
// ("%...") source.
const std::string* scannable_source(const Value& entry) {
  const Value* source = entry.find("source");
  if (!source || !source->is_text() || source->as_text().empty()) return nullptr;
  if (source->as_text().front() == '%') return nullptr;
  return &source->as_text();
}

// `key` of every mapping entry of the list under `list_key`, when set.
void add_list_contents(const Value& alias, std::string_view list_key,
                       std::vector<PlaceholderField>& fields) {
  const Value* list = alias.find(list_key);
  if (!list || !list->is_list()) return;
  const List& items = list->as_list();
  for (size_t i = 0; i < items.size(); ++i) {
    const Value* content = items[i].find("content");
    if (content && content->is_set()) {
      fields.push_back({index_label(list_key, i, ".content"), text_form(*content)});
    }
  }
}

}  // namespace

bool is_builtin_function(std::string_view name) {
  return std::find(BUILTIN_FUNCTIONS.begin(), BUILTIN_FUNCTIONS.end(), name) !=
         BUILTIN_FUNCTIONS.end();
}

std::set<std::string> extract_param_refs(const Value& value) {
  std::set<std::string> refs;
  if (!value.is_set()) return refs;
  const std::string text = text_of(value);
  for (std::string_view block : scan_blocks(text)) {
    std::string_view content = trim(block);
    if (is_identifier(content)) {
      refs.emplace(content);
      continue;
    }
    counted_words(content, BuiltinNames::Skip, [&](std::string_view w) { refs.emplace(w); });
  }
  return refs;
}

std::vector<PlaceholderField> _placeholder_fields(const Value& alias) {
  std::vector<PlaceholderField> fields;
  const bool process = is_type(alias, "process");
  const bool container = is_type(alias, "container");

  if (process) {
    const Value* command = alias.find("command");
    if (command && command->is_set()) fields.push_back({"command", text_form(*command)});
    add_list_contents(alias, "files", fields);
  }

  if (const Value* env = alias.find("environment"); env && env->is_map()) {
    for (const auto& [name, value] : env->as_map()) {
      if (value.is_map()) continue;
      fields.push_back({"environment." + text_form(name), text_form(value)});
    }
  }

  if (container) add_list_contents(alias, "volumes", fields);

  const Value* output = alias.find("output");
  if (output && output->is_map()) {
    if (const Value* single = output->find("single_value")) {
      if (const std::string* source = scannable_source(*single)) {
        fields.push_back({"output.single_value.source", *source});
      }
    }
    if (const Value* multiple = output->find("multiple_values"); multiple && multiple->is_list()) {
      const List& items = multiple->as_list();
      for (size_t i = 0; i < items.size(); ++i) {
        if (const std::string* source = scannable_source(items[i])) {
          fields.push_back({index_label("output.multiple_values", i, ".source"), *source});
        }
      }
    }
  }
  return fields;
}

std::vector<std::string> unquoted_command_params(const Value& command,
                                                 const std::set<std::string>& defined) {
  std::vector<std::string> placed;
  auto note = [&](std::string_view name) {
    if (!defined.count(std::string(name))) return;
    if (std::find(placed.begin(), placed.end(), name) == placed.end()) placed.emplace_back(name);
  };
  if (!command.is_set()) return placed;
  const std::string text = text_of(command);
  for (std::string_view block : render_blocks(text)) {
    std::string_view content = trim(block);
    switch (classify_render_block(content)) {
      case Placement::Name:
        note(content);
        break;
      case Placement::BuiltinCall:
        counted_words(content, BuiltinNames::Count, note);
        break;
      case Placement::Quoted:
      case Placement::Nothing:
        break;
    }
  }
  return placed;
}

}  // namespace qorin::validator
