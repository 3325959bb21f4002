// Module-private steps of preservation, shared by its .cpp files and
// reachable by the module's tests. Not part of the module's contract.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "preserve/dest.h"
#include "preserve/preserve.h"

namespace qorin::preserve {

// A failure that ends a whole volume rather than one of its files.
class PreserveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One file of a volume: its path relative to the volume's folder
// (components joined by "/"; the base name for a file source), and the path
// it is copied from (beginning with the volume's local path as passed).
struct VolumeEntry {
  std::string rel_path;
  std::string abs_path;
  friend bool operator==(const VolumeEntry&, const VolumeEntry&) = default;
};

// The volume's entries in code-point order of rel_path. A folder is walked
// without following links: its root when it is a link, links to folders and
// unreadable folders contribute nothing. Everything that is not a folder
// (files, other links, dangling links, pipes...) is an entry. A file source
// gives its one entry when it is a regular file (a link to one counts).
std::vector<VolumeEntry> compute_entries(std::string_view local_path, bool is_dir);

// The destination of one entry. Throws PreserveError when the prefix is set
// but not text.
std::string _dest_path(std::string_view rel_path, std::string_view preserve_mode,
                       const Value& prefix, std::string_view log_dir,
                       std::string_view correlation_id);

// Copies one volume; returns one failure text per file not copied, in entry
// order. Throws PreserveError for a failure that ends the volume.
std::vector<std::string> preserve_volume(std::string_view local_path, bool is_dir,
                                         std::string_view preserve_mode, const Value& prefix,
                                         std::string_view log_dir, std::string_view correlation_id);

// As above, drawing on the run's copy budget and handing each failure text
// to `report` as it comes, in entry order, rather than holding them; sets
// `stopped` when the budget ran out (the last text says so).
void preserve_volume(std::string_view local_path, bool is_dir, std::string_view preserve_mode,
                     const Value& prefix, std::string_view log_dir, std::string_view correlation_id,
                     detail::CopyBudget& budget, bool& stopped,
                     const std::function<void(std::string text)>& report);

// preserve_volumes with another limit than MAX_PRESERVED_BYTES.
void preserve_volumes(const std::vector<PreserveSpec>& specs, std::string_view log_dir,
                      std::optional<std::string_view> correlation_id, uint64_t max_bytes) noexcept;

// Calls `hook` with each entry's relative path after the walk reached it and
// before it is copied, so that tests can change the volume in between. An
// empty function removes it. Set only while no preservation runs.
void set_before_copy_hook(std::function<void(const std::string& rel_path)> hook);

std::string _stream_filename(const StreamPreserveEntry& entry);

std::string _stream_dest_path(std::string_view filename, bool flatten, std::string_view log_dir,
                              std::string_view correlation_id);

}  // namespace qorin::preserve
