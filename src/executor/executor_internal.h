// The execution engine's private functions, shared by its source files and
// its tests. Nothing outside src/executor and tests/executor includes this.
//
// Alias definitions are `Value` mappings as read from the alias file and
// checked at load; `params` is the request's mapping with defaults filled in.
// Every function runs on the request thread of its run, touches only that
// run's directory and takes no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"
#include "executor/executor.h"

namespace qorin::executor {

// Used when the SharedDir setting is empty.
inline constexpr std::string_view DEFAULT_SHARED_DIR = "/tmp/qorin";
// Used when the alias has no `timeout` (or a null or zero one), in seconds.
inline constexpr int64_t DEFAULT_TIMEOUT = 60;

// ---- Runners ----------------------------------------------------------------

// Runs a `process` alias (dispatch has looked it up and completed and checked
// `params`). Throws only for its preparation: SharedDir or the run directory
// that cannot be made, a bad preservation list.
ExecutionResult _execute_process(const Value& alias_cfg, const Mapping& params);

// Runs a `container` alias, with the same contract (container.cpp).
ExecutionResult _execute_container(const Value& alias_cfg, const Mapping& params);

// The time limit of an alias in seconds: its `timeout` (60 when absent, null
// or zero), capped by the MaxTimeout setting unless that is unset or 0.
// Reads MaxTimeout at every call.
int64_t _resolve_timeout(const Value& alias_cfg);

// ---- Environment and input files ------------------------------------------

// The environment of a process run, in order: name and value.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The secrets of the service itself, which never reach a run's environment.
inline constexpr std::string_view SERVICE_SECRET_VARIABLES[] = {"QORIN_LOGS_API_KEY",
                                                                "QORIN_HEALTH_API_KEY"};

// The template text of one `environment` value: "true"/"false" for booleans,
// texts unchanged, integers in decimal, reals in their shortest form, "None"
// for null, lists in quoted form. Never throws.
std::string _env_value(const Value& var_def);

// The environment of a process run: nullopt when the alias has no
// `environment` (absent, null or empty), so the command inherits the
// service's own; otherwise the service's current environment with every
// alias variable rendered (with the run directory) and put in its place, the
// alias winning. The service's secrets are left out in every case. Throws
// what `render` throws.
std::optional<Environment> _build_env(const Value& alias_cfg, const Mapping& params,
                                      std::optional<std::string_view> run_dir);

// The account a run switches to; when given, everything the service creates
// in the run directory is handed to it.
struct Account {
  std::string name;  // as the alias writes it, for messages
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// Writes one entry of a process alias's `files` into the run directory: the
// location rendered without the run directory, refused when it leaves the
// run directory; parents created; the content rendered with the run directory
// and written unchanged. With `owner`, new folders and the file belong to it.
// Throws std::runtime_error (texts like "[Errno 21] Is a directory: '/x'")
// and what `render` throws.
void _create_process_file(const Value& file_def, const Mapping& params, std::string_view run_dir,
                          const std::optional<Account>& owner = std::nullopt);

// ---- Output files -----------------------------------------------------------

// Creates, before the command starts, the folders that the alias's output
// sources need: a folder source's folder, a file source's parent folder.
// Nothing without a run directory; sources beginning with "%" are passed
// over. With `owner`, new folders belong to it. Throws like
// `_create_process_file`.
void _precreate_output_dirs(const Value& alias_cfg, const Mapping& params,
                            std::optional<std::string_view> run_dir,
                            const std::optional<Account>& owner = std::nullopt);

// Collects the output files after the command finished in time (see
// FileOutputs). Empty without a run directory. Throws for a path that leaves
// the run directory (also through a symbolic link), a render failure and a
// failure while building a folder's archive.
FileOutputs _collect_output_files(const Value& alias_cfg, const Mapping& params,
                                  std::optional<std::string_view> run_dir);

// ---- Helpers shared by the source files ----------------------------------

// `rendered` taken relative to `run_dir` (or standing for itself when it
// begins with "/"), joined but not normalised; throws std::runtime_error
// when, with "." and ".." resolved, it is not `run_dir` or below it.
std::string _contained_path(std::string_view run_dir, std::string_view rendered);

// The ZIP archive of a folder's files (entries in walk order, deflated), as
// bytes. `folder_handle` is the folder opened with O_PATH, `folder` its path
// for messages; `real_run_dir` is the run directory with its links resolved,
// where every file read must lie. A folder that cannot be listed gives an
// archive without entries.
std::string _zip_folder(int folder_handle, const std::string& folder,
                        const std::string& real_run_dir);

// Where an open descriptor's file really lies, every link resolved (from
// /proc/self/fd; without /proc, from `path` looked up again). Throws
// std::runtime_error when neither works.
std::string _real_location(int fd, const std::string& path);

// True when `real` is `real_root` or lies below it (both resolved paths).
bool _lies_within(std::string_view real, std::string_view real_root);

// Opens for reading the very file that an O_PATH `handle` refers to (through
// /proc/self/fd; without /proc, `path` again). -1 with errno on failure.
int _reopen(int handle, const std::string& path, int flags);

// Standard Base64 with "=" padding and no line breaks.
std::string _base64(std::string_view bytes);

// Creates `path` and every missing folder above it (default permissions);
// existing folders are accepted. Folders made here are given to `owner`.
// Throws std::runtime_error with the failure text of the step that failed.
void _make_dirs(const std::string& path, const std::optional<Account>& owner);

// The folder part of a path, as the shell's dirname sees it for paths with
// a "/" ("a/b" -> "a", "a/b/" -> "a/b", "/a" -> "/"); "" when there is none.
std::string _parent_of(std::string_view path);

// A captured text made uniform: every CR LF pair and every lone CR becomes LF.
std::string _unify_line_ends(std::string text);

}  // namespace qorin::executor
