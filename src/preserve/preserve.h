// Output preservation: keeps copies of what a run leaves behind under the
// LogDir setting, where they outlive the run's scratch directory. Two halves
// share the layouts below: container volumes (files copied out of the run
// directory) and the captured standard output and standard error.
//
//   // While building a container's binds:
//   if (preserve::is_preserve_enabled(vol_preserve))
//     specs.push_back({local_path, is_dir, preserve::normalize_preserve(vol_preserve), prefix});
//   // After the run, on every outcome:
//   auto entries = preserve::expand_preserve_streams(alias_preserve_streams);
//   preserve::preserve_streams(entries, captured_out, captured_err, log_dir, cid);
//   preserve::preserve_volumes(specs, log_dir, cid);
//
// Layouts, with log directory L (LogDir, "/var/log/qorin" when empty) and
// correlation ID c ("unknown" when absent or empty):
//   tree  L/c[/prefix]/relative/path      L/c/stdout.log
//   flat  L/c[_prefix]_relative_path      L/c_stdout.log
// Paths are joined without normalising: a log directory ending in "/" gives
// no doubled "/".
//
// Preservation is best effort: it never throws and never changes a run's
// result; each failure is one ERROR line of the logger "qorin". It never
// writes through a link: each destination is written under a temporary name
// (created exclusively, never following a link) and renamed into place, and
// every folder below the log directory is opened without following links. A
// link in a volume is re-created as a link and never read through. Copies
// keep permission bits and times but drop setuid, setgid and sticky bits.
//
// Thread contract: no state and no locks. Calls may run on many request
// threads at once; folders another thread has just created are accepted.
// The constants are read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace qorin::preserve {

// Every value a volume's `preserve` key may take, compared after lower-casing.
inline constexpr std::array<std::string_view, 5> PRESERVE_VALUES = {"none", "false", "flatten",
                                                                    "yes", "true"};
// The names of the two captured streams.
inline constexpr std::array<std::string_view, 2> STREAM_NAMES = {"stdout", "stderr"};

// Used when the caller passes an empty LogDir.
inline constexpr std::string_view DEFAULT_LOG_DIR = "/var/log/qorin";
// Used when the caller has no correlation ID (calls outside a request).
inline constexpr std::string_view UNKNOWN_CORRELATION_ID = "unknown";

// ---- Volumes ---------------------------------------------------------------

// The most file data that one run's volume preservation copies: 1 GiB. Holes
// of sparse files stay holes and do not count. The file that would pass it is
// not copied, one ERROR line says so, and no further file of the run's
// volumes is copied.
inline constexpr uint64_t MAX_PRESERVED_BYTES = uint64_t{1} << 30;

// The most failure text of one volume held until the volume is done: 1 MiB.
// Past it, the texts held are logged at once, in order, and holding starts
// again.
inline constexpr size_t MAX_HELD_FAILURE_BYTES = size_t{1} << 20;

// What to preserve of one container volume.
struct PreserveSpec {
  // The volume's source on the service's side, inside the run directory: a
  // folder (is_dir) or one file.
  std::string local_path;
  // True when the source is a folder; its files are copied, walked
  // recursively without following links.
  bool is_dir = false;
  // The `normalize_preserve` form of the volume's `preserve`: exactly
  // "flatten" selects the flat layout, anything else the tree layout.
  std::string preserve_mode;
  // `preservePrefix` as written in the alias file, null when absent. Used
  // when set (non-empty text); a set value that is not text makes the whole
  // volume fail with one "Volume preserve failed for ..." line.
  Value prefix;
};

// The lower-case text form of a `preserve` value; null gives "none", true
// gives "true", 1 gives "1", empty text stays empty. Letters are lower-cased
// in ASCII only, which is all the accepted values use.
std::string normalize_preserve(const Value& value);

// True unless the normalised value is "none" or "false": null, false and
// those texts in any letter case disable; every other value enables.
bool is_preserve_enabled(const Value& value);

// Copies each spec's files into the log directory, in list order, entries of
// a folder volume in code-point order of their relative paths (later copies
// replace earlier ones of the same name, also across volumes). A file that
// cannot be copied costs only itself: once its volume is done, each such
// failure is logged at ERROR as "Volume preserve failed: failed to preserve
// '<source>' to '<destination>': <failure text>". A failure of any other kind
// ends that volume with one line "Volume preserve failed for '<local_path>':
// <text>". A missing source or an unreadable folder is skipped silently; a
// folder left out for any other reason (no descriptor left, moved during the
// copy) gets a "Volume preserve failed: " line. Files are read through the
// walk's own folder descriptors, never by a path below the volume's root, so
// a folder swapped for a link during the copy is never followed.
//
// Bounds, whatever a volume holds: one folder descriptor of the volume (two
// while stepping between folders) besides those of the copy, and memory for
// about 16 MiB of names (TreeWalk::SORT_WINDOW_BYTES, common/tree_walk.h) and
// MAX_HELD_FAILURE_BYTES of failure texts. A folder whose names do not fit
// is read in several passes, each taking the next names in order, so the
// order above holds for any folder; failure texts past that size are logged
// at once rather than when the volume is done.
void preserve_volumes(const std::vector<PreserveSpec>& specs, std::string_view log_dir,
                      std::optional<std::string_view> correlation_id) noexcept;

// ---- Streams ---------------------------------------------------------------

// One stream to preserve: an item of an alias's `preserveStreams`.
struct StreamPreserveEntry {
  // "stdout" or "stderr"; any other name has no content and is skipped.
  std::string stream;
  // Flat layout when true.
  bool flatten = false;
  // The file's name as written in the alias file, null when absent. Not set
  // (null, empty text, false, 0): the stream name and ".log". Any other value
  // is used in its text form (5 gives "5", true gives "True").
  Value filename;
};

// The entries of an alias's `preserveStreams` value. Not set (absent/null,
// false, empty list, empty text, 0): none. Exactly true: "stderr" then
// "stdout", default names, tree layout. A list: one entry per item in order
// (`stream` text, `flatten` set, `filename`); items that are not mappings,
// and any other value, give no entry, as the alias check refuses them.
std::vector<StreamPreserveEntry> expand_preserve_streams(const Value& raw);

// Writes the captured streams of one run into the log directory. `out` and
// `err` are the captured texts, or nullopt when never captured. Entries are
// handled in order; one whose stream is not captured or empty is skipped
// (nothing created, nothing logged, an existing file untouched). Content is
// written as UTF-8 with ill-formed sequences replaced by U+FFFD, otherwise
// unchanged; an existing file is replaced. A failure costs only its entry and
// is logged at ERROR as "Stream preserve failed: failed to preserve <stream>
// to '<destination>': <failure text>".
void preserve_streams(const std::vector<StreamPreserveEntry>& entries,
                      std::optional<std::string_view> out, std::optional<std::string_view> err,
                      std::string_view log_dir,
                      std::optional<std::string_view> correlation_id) noexcept;

}  // namespace qorin::preserve
