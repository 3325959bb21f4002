// The volumes of a container run: what each entry of the alias's `volumes`
// becomes on disk (a file with rendered content, a folder, or nothing for an
// absolute host path), where the engine's host sees it, and which of them are
// copied into LogDir after the run.
#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/fd.h"
#include "common/text.h"
#include "common/uuid.h"
#include "executor/executor_internal.h"
#include "preserve/preserve.h"
#include "template/template.h"

namespace qorin::executor {

namespace {

// The folder in the run directory that holds the volume files without a
// source (created by the run directory's set-up when the alias has one).
constexpr std::string_view AUTO_DIR = "auto";

// A fresh random UUID v4 as 32 lower-case hexadecimal digits.
std::string random_name() {
  std::string name = new_uuid4();
  std::erase(name, '-');
  return name;
}

// The mode text of a folder or file volume: "rw" when absent, null or empty.
std::string mode_of(const Value* mode) {
  if (mode == nullptr || mode->is_null()) return "rw";
  std::string text = text_form(*mode);
  return text.empty() ? "rw" : text;
}

// `path` absolute (against the working folder) and normalised: "." and
// repeated or trailing "/" dropped, ".." taking away the component before it.
std::filesystem::path absolute_normal(std::string_view path) {
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path));
  p = p.lexically_normal();
  // "/a/b/" normalises to "/a/b/" (an empty last component); drop it.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The run directory exists whenever an alias has a volume that is not an
// absolute host path; without one there is nowhere to put such a volume.
std::string_view run_dir_or_fail(std::optional<std::string_view> run_dir) {
  if (!run_dir) throw std::runtime_error("A container volume needs a run directory");
  return *run_dir;
}

}  // namespace

void VolumeMap::set(std::string host_path, VolumeBind bind) {
  for (Entry& entry : entries_) {
    if (entry.first == host_path) {
      entry.second = std::move(bind);
      return;
    }
  }
  entries_.emplace_back(std::move(host_path), std::move(bind));
}

const VolumeBind* VolumeMap::find(std::string_view host_path) const {
  for (const Entry& entry : entries_) {
    if (entry.first == host_path) return &entry.second;
  }
  return nullptr;
}

void _write_volume_file(const std::string& local_path, const Value& content_template,
                        const Mapping& params) {
  _make_dirs(_parent_of(local_path));
  // Rendered without a run directory: "%sharedDir" stays as written.
  const std::string content = content_template.is_null()
                                  ? std::string()
                                  : text_form(tmpl::render(content_template, params));
  _write_file(local_path, content);
}

std::string _to_host_path(std::string_view local_path, std::string_view shared_dir,
                          std::string_view external_dir) {
  if (external_dir.empty()) return std::string(local_path);
  const std::filesystem::path relative =
      absolute_normal(local_path).lexically_relative(absolute_normal(shared_dir));
  std::string host(external_dir);
  if (relative.empty() || relative == ".") {
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    return host;
  }
  return path_join(host, relative.string());
}

Volumes _build_volumes(const Value& alias_cfg, const Mapping& params,
                       std::optional<std::string_view> run_dir, std::string_view shared_dir,
                       std::string_view external_dir) {
  Volumes out;
  const Value* volumes = alias_cfg.find("volumes");
  const List* entries = volumes ? volumes->list_if() : nullptr;
  if (entries == nullptr) return out;

  static const Value NO_CONTENT;
  for (const Value& entry : *entries) {
    const Value* location_value = entry.find("location");
    const std::string location =
        location_value && !location_value->is_null() ? text_form(*location_value) : "";
    const Value* source = entry.find("source");
    const Value* content_value = entry.find("content");
    const Value& content = content_value ? *content_value : NO_CONTENT;

    std::string local_path;
    bool is_dir = false;
    if (source == nullptr || source->is_null()) {
      const std::string_view dir = run_dir_or_fail(run_dir);
      local_path = path_join(path_join(dir, AUTO_DIR), random_name());
      _write_volume_file(local_path, content, params);
      // Always writable: the container fills it for preservation or reads
      // what the alias wrote; the entry's mode is not consulted.
      out.binds.set(_to_host_path(local_path, shared_dir, external_dir), {location, "rw"});
    } else {
      const std::string source_text = text_form(*source);
      if (!source_text.empty() && source_text.front() == '/') {
        // A host path of the alias author's own: bound as written (never
        // rendered, so no request value can choose it), read-only, never
        // preserved.
        out.binds.set(source_text, {location, "ro"});
        continue;
      }
      is_dir = !source_text.empty() && source_text.back() == '/';
      const std::string_view dir = run_dir_or_fail(run_dir);
      // Rendered without a run directory: "%sharedDir" stays as written. The
      // containment check comes before anything is created for the entry.
      const std::string rendered = text_form(tmpl::render(*source, params));
      local_path = _contained_path(dir, rendered);
      if (is_dir) {
        _make_dirs(local_path);
      } else {
        _write_volume_file(local_path, content, params);
      }
      out.binds.set(_to_host_path(local_path, shared_dir, external_dir),
                    {location, mode_of(entry.find("mode"))});
    }

    const Value* preserve = entry.find("preserve");
    if (preserve && preserve::is_preserve_enabled(*preserve)) {
      const Value* prefix = entry.find("preservePrefix");
      out.preserve_specs.push_back({local_path, is_dir, preserve::normalize_preserve(*preserve),
                                    prefix ? *prefix : Value()});
    }
  }
  return out;
}

}  // namespace qorin::executor
