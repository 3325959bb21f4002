// Whether a run needs a run directory, ExternalDir or "auto".
#include <string_view>
#include <vector>

#include "scratch/scratch.h"

namespace qorin::scratch {
namespace {

bool has_type(const Value& alias_config, std::string_view type) {
  const Value* t = alias_config.find("type");
  return t != nullptr && t->is_text() && t->as_text() == type;
}

// The mapping entries of `volumes`; anything else counts as no volume.
std::vector<const Mapping*> volume_mappings(const Value& alias_config) {
  std::vector<const Mapping*> out;
  const Value* volumes = alias_config.as_map().find("volumes");
  const List* list = volumes != nullptr ? volumes->list_if() : nullptr;
  if (list == nullptr) return out;
  for (const Value& v : *list) {
    if (const Mapping* m = v.map_if()) out.push_back(m);
  }
  return out;
}

// A source is special only as text beginning with "%"; empty text is no
// source at all, so only set sources reach here.
bool is_file_source(const Value& source) {
  const std::string* text = source.text_if();
  return text == nullptr || text->front() != '%';
}

void collect_source(const Mapping& holder, std::vector<const Value*>& sources) {
  const Value* source = holder.find("source");
  if (source != nullptr && source->is_set()) sources.push_back(source);
}

// True when some output source is a file source. Collected in the order
// single_value, then multiple_values; entries that are not mappings are
// skipped.
bool _has_file_output_sources(const Value& alias_config) {
  const Mapping* alias = alias_config.map_if();
  if (alias == nullptr) return false;
  const Value* output = alias->find("output");
  const Mapping* out = output != nullptr ? output->map_if() : nullptr;
  if (out == nullptr) return false;

  std::vector<const Value*> sources;
  if (const Value* single = out->find("single_value")) {
    if (const Mapping* m = single->map_if()) collect_source(*m, sources);
  }
  if (const Value* multiple = out->find("multiple_values")) {
    if (const List* list = multiple->list_if()) {
      for (const Value& entry : *list) {
        if (const Mapping* m = entry.map_if()) collect_source(*m, sources);
      }
    }
  }
  for (const Value* s : sources) {
    if (is_file_source(*s)) return true;
  }
  return false;
}

}  // namespace

bool needs_external_dir(const Value& alias_config) {
  if (!has_type(alias_config, "container")) return false;
  for (const Mapping* volume : volume_mappings(alias_config)) {
    const Value* source = volume->find("source");
    if (source == nullptr || source->is_null()) return true;
    const std::string* text = source->text_if();
    if (text == nullptr || text->empty() || text->front() != '/') return true;
  }
  return false;
}

bool needs_auto_dir(const Value& alias_config) {
  if (!has_type(alias_config, "container")) return false;
  for (const Mapping* volume : volume_mappings(alias_config)) {
    const Value* source = volume->find("source");
    if (source == nullptr || source->is_null()) return true;
  }
  return false;
}

bool needs_run_dir(const Value& alias_config) {
  if (has_type(alias_config, "process")) {
    const Value* files = alias_config.as_map().find("files");
    if (files != nullptr && files->is_set()) return true;
    return _has_file_output_sources(alias_config);
  }
  if (has_type(alias_config, "container")) {
    return needs_external_dir(alias_config) || _has_file_output_sources(alias_config);
  }
  return false;
}

}  // namespace qorin::scratch
