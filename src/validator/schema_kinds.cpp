// The type-specific and stream-preservation steps of the alias schema check.

#include <algorithm>
#include <string>

#include "common/text.h"
#include "common/unicode.h"
#include "preserve/preserve.h"
#include "puller/puller.h"
#include "validator/refs.h"
#include "validator/schema_checks.h"

namespace qorin::validator::detail {
namespace {

// Builds labels such as 'files[0]', the index form shared by the error texts of files, volumes and
// preserveStreams.
std::string at(std::string_view key, size_t i) {
  return std::string(key) + "[" + std::to_string(i) + "]";
}

bool given(const Value* v) { return v && !v->is_null(); }
bool set(const Value* v) { return v && v->is_set(); }

// An empty text neither starts nor ends with the character, so an empty location counts as
// relative and an empty source as a file.
bool starts_with(std::string_view s, char c) { return !s.empty() && s.front() == c; }
bool ends_with(std::string_view s, char c) { return !s.empty() && s.back() == c; }

// The image policies are container settings; a process alias that names one
// has most likely been given the wrong `type`.
void check_no_image_policies(const Mapping& alias, Errors& errors) {
  // Tested with present, rather than the set or given tests used for the other keys.
  if (alias.present("refreshImage")) {
    errors.emplace_back("'refreshImage' is only valid for container-type aliases");
  }
  if (alias.present("prefetchImage")) {
    errors.emplace_back("'prefetchImage' is only valid for container-type aliases");
  }
}

void check_files(const Mapping& alias, Errors& errors) {
  const Value* files = alias.find("files");
  std::optional<List> entries = walkable_entries(files);
  if (!entries) {
    // walkable_entries gives nullopt only for a set value, so files is non-null here; an unset
    // files key gives an empty list and no errors.
    errors.push_back("files must be a list, got " + quoted(*files));
    return;
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    const Value& entry = (*entries)[i];
    // A mapping or text files value arrives as its keys or characters, and each of those fails
    // here.
    if (!entry.is_map()) {
      errors.push_back(at("files", i) + " must be a mapping");
      continue;
    }
    const Value* location = entry.find("location");
    if (!set(location)) {
      errors.push_back(at("files", i) + " missing mandatory field 'location'");
    } else if (starts_with(text_form(*location), '/')) {
      errors.push_back(at("files", i) +
                       " 'location' must be a relative path, got absolute: " + quoted(*location));
    }
  }
}

void check_image_policy(const Mapping& alias, std::string_view key,
                        std::span<const std::string_view> values, Errors& errors) {
  const Value* policy = alias.find(key);
  // Membership is judged on the lower-cased text form, so a value differing from a member only in
  // ASCII letter case is accepted; an unset policy is not checked.
  if (!given(policy) || is_member_lowered(values, *policy)) return;
  errors.push_back(std::string(key) + " must be one of " + sorted_members(values) + ", got " +
                   quoted(*policy));
}

// Source, location, content and mode of one volume entry that has a text
// source.
void check_volume_binding(const Mapping& volume, const std::string& source, const std::string& at_i,
                          Errors& errors) {
  const bool is_absolute = starts_with(source, '/');
  const bool source_is_dir = ends_with(source, '/');
  const Value* location = volume.find("location");
  // A location that is absent or not text counts as not a directory.
  const bool location_is_dir =
      location && location->is_text() && ends_with(location->as_text(), '/');
  // Source 'data/' with location '/mnt/' passes; source 'data/' with location '/mnt' is refused,
  // as is 'data' with '/mnt/'.
  if (source_is_dir != location_is_dir) {
    errors.push_back(at_i +
                     ": 'location' and 'source' must both end with '/' (directory) or neither "
                     "(file)");
  }
  // Content is allowed only for a relative file source; for source '/etc/' the message names the
  // directory case, which is tested first.
  if (given(volume.find("content")) && (source_is_dir || is_absolute)) {
    errors.push_back(at_i + ": 'content' is not allowed when source is " +
                     (source_is_dir ? "a directory" : "an absolute path"));
  }
  const Value* mode = volume.find("mode");
  // An absent mode passes; a given one must be exactly 'ro', so 'RO' is refused.
  if (is_absolute && given(mode) && !(mode->is_text() && mode->as_text() == "ro")) {
    errors.push_back(at_i + ": absolute source requires mode 'ro', got " + quoted(*mode));
  }
}

// preserve and preservePrefix of one volume entry.
void check_volume_preservation(const Mapping& volume, bool is_absolute, const std::string& at_i,
                               Errors& errors) {
  // Starts true so that an unset preserve counts as disabled, which makes any preservePrefix an
  // error below.
  bool preserve_disabled = true;
  if (const Value* preserve = volume.find("preserve"); given(preserve)) {
    if (!is_member_lowered(preserve::PRESERVE_VALUES, *preserve)) {
      errors.push_back(at_i + ": 'preserve' must be one of " +
                       sorted_members(preserve::PRESERVE_VALUES) + ", got " + quoted(*preserve));
      // An unknown value was meant to turn preservation on; reporting the
      // prefix as not allowed as well would only add noise.
      preserve_disabled = false;
    } else {
      const std::string lowered = ascii_lower(text_form(*preserve));
      // Only these two words, after lowering, disable preservation; 'FALSE' lowers to 'false' and
      // disables it, while any other member enables it.
      preserve_disabled = lowered == "none" || lowered == "false";
      if (!preserve_disabled && is_absolute) {
        errors.push_back(at_i + ": 'preserve' is not applicable to an absolute-path source");
      }
    }
  }

  const Value* prefix = volume.find("preservePrefix");
  // The three prefix checks are independent, so one prefix can collect all three errors.
  if (!given(prefix)) return;
  if (preserve_disabled) {
    errors.push_back(at_i +
                     ": 'preservePrefix' is not allowed when 'preserve' is 'none'/'false' or "
                     "unset");
  }
  // The prefix Value is scanned as is, so a non-text prefix is scanned in its text form.
  if (!extract_param_refs(*prefix).empty()) {
    errors.push_back(at_i +
                     ": 'preservePrefix' must be a fixed literal string (no parameter "
                     "placeholders)");
  }
  if (contains_slash_or_backslash(text_form(*prefix))) {
    errors.push_back(at_i + ": 'preservePrefix' cannot contain '/' or '\\\\'");
  }
}

void check_volumes(const Mapping& alias, Errors& errors) {
  const Value* volumes = alias.find("volumes");
  std::optional<List> entries = walkable_entries(volumes);
  if (!entries) {
    errors.push_back("volumes must be a list, got " + quoted(*volumes));
    return;
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    const std::string at_i = at("volumes", i);
    const Mapping* volume = (*entries)[i].map_if();
    if (!volume) {
      errors.push_back(at_i + " must be a mapping");
      continue;
    }
    const Value* source = volume->find("source");
    if (given(source) && !source->is_text()) {
      errors.push_back(at_i + ": 'source' must be a string, got " + quoted(*source));
      // Clearing the pointer skips the binding checks, and the preservation checks then see a
      // non-absolute source.
      source = nullptr;  // the remaining checks treat it as not given
    }
    const bool has_source = given(source);
    // has_source implies a text source here, so as_text is only reached on text; the && on the
    // next call guards the same way.
    if (has_source) check_volume_binding(*volume, source->as_text(), at_i, errors);
    check_volume_preservation(*volume, has_source && starts_with(source->as_text(), '/'), at_i,
                              errors);
  }
}

void check_stream_entry(const Mapping& entry, const std::string& at_i,
                        std::vector<std::string>& seen_streams, Errors& errors) {
  const Value* stream = entry.find("stream");
  const bool known = stream && stream->is_text() &&
                     std::find(preserve::STREAM_NAMES.begin(), preserve::STREAM_NAMES.end(),
                               stream->as_text()) != preserve::STREAM_NAMES.end();
  // A missing stream is shown as an empty Value; an unknown or missing stream is not recorded, so
  // it cannot cause a duplicate error.
  if (!known) {
    errors.push_back(at_i + ": 'stream' must be one of " + sorted_members(preserve::STREAM_NAMES) +
                     ", got " + quoted(stream ? *stream : Value()));
  } else if (std::find(seen_streams.begin(), seen_streams.end(), stream->as_text()) !=
             seen_streams.end()) {
    // seen_streams spans the whole list, so each repeat of a stream gives one error, naming the
    // stream but not the index.
    errors.push_back("preserveStreams: duplicate stream " + quoted(*stream));
  } else {
    seen_streams.push_back(stream->as_text());
  }

  if (const Value* filename = entry.find("filename"); given(filename)) {
    const std::string name = text_form(*filename);
    // The text form is wrapped as text, so a numeric filename is scanned and checked like a
    // written string.
    if (!extract_param_refs(Value(name)).empty()) {
      errors.push_back(at_i +
                       ": 'filename' must be a fixed literal string (no parameter placeholders)");
    }
    if (contains_slash_or_backslash(name)) {
      errors.push_back(at_i + ": 'filename' cannot contain '/' or '\\\\'");
    }
  }

  // Only a real boolean passes; a text 'true' is refused.
  if (const Value* flatten = entry.find("flatten"); given(flatten) && !flatten->is_bool()) {
    errors.push_back(at_i + ": 'flatten' must be a boolean, got " + quoted(*flatten));
  }
}

}  // namespace

std::optional<List> walkable_entries(const Value* value) {
  // Not set gives an empty list, so callers walk nothing; a list is copied into the returned
  // value.
  if (!set(value)) return List{};
  if (value->is_list()) return value->as_list();
  if (value->is_map()) {
    List keys;
    for (const auto& entry : value->as_map()) keys.push_back(entry.first);
    return keys;
  }
  if (value->is_text()) {
    List chars;
    const std::string& text = value->as_text();
    size_t pos = 0;
    // Each step takes one code point, so 'ab' yields two one-character entries and a two-byte
    // character yields one entry of two bytes.
    while (pos < text.size()) {
      const size_t start = pos;
      (void)next_code_point(text, pos);  // an ill-formed byte run still counts as one entry
      chars.emplace_back(std::string_view(text).substr(start, pos - start));
    }
    return chars;
  }
  return std::nullopt;
}

bool is_member_lowered(std::span<const std::string_view> set, const Value& value) {
  // The value's text form is lowered, then compared exactly with each member as written.
  const std::string lowered = ascii_lower(text_form(value));
  return std::find(set.begin(), set.end(), lowered) != set.end();
}

std::string sorted_members(std::span<const std::string_view> set) {
  return sorted_list_form(std::vector<std::string>(set.begin(), set.end()));
}

bool contains_slash_or_backslash(std::string_view text) {
  return text.find_first_of("/\\") != std::string_view::npos;
}

void check_process(const Mapping& alias, Errors& errors) {
  // Command, then image policies, then files: this fixes the order of these errors.
  if (!alias.is_set("command")) {
    errors.emplace_back("process alias missing mandatory field 'command'");
  }
  check_no_image_policies(alias, errors);
  check_files(alias, errors);
}

void check_container(const Mapping& alias, Errors& errors) {
  // The image Value itself is scanned, so a non-text image is scanned in its text form.
  if (const Value* image = alias.find("image"); !set(image)) {
    errors.emplace_back("container alias missing mandatory field 'image'");
  } else if (!extract_param_refs(*image).empty()) {
    // The image is pulled at load and before runs; it must not depend on a
    // request.
    errors.emplace_back("'image' cannot reference parameters");
  }
  check_image_policy(alias, "refreshImage", puller::REFRESH_IMAGE_VALUES, errors);
  check_image_policy(alias, "prefetchImage", puller::PREFETCH_IMAGE_VALUES, errors);
  check_volumes(alias, errors);
}

void check_preserve_streams(const Mapping& alias, Errors& errors) {
  const Value* streams = alias.find("preserveStreams");
  // A null or boolean value, true or false, ends the check; any other non-list is one error and no
  // entry checks.
  if (!given(streams) || streams->is_bool()) return;
  if (!streams->is_list()) {
    errors.push_back("'preserveStreams' must be a boolean or a list of stream entries, got " +
                     quoted(*streams));
    return;
  }
  std::vector<std::string> seen_streams;
  const List& entries = streams->as_list();
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string at_i = at("preserveStreams", i);
    if (const Mapping* entry = entries[i].map_if()) {
      check_stream_entry(*entry, at_i, seen_streams, errors);
    } else {
      errors.push_back(at_i + " must be a mapping");
    }
  }
}

}  // namespace qorin::validator::detail
