// The execution engine's private functions, shared by its source files and
// its tests. Nothing outside src/executor and tests/executor includes this.
//
// Alias definitions are `Value` mappings as read from the alias file and
// checked at load; `params` is the request's mapping with defaults filled in.
// Every function runs on the request thread of its run, touches only that
// run's directory and takes no lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/value.h"
#include "executor/executor.h"
#include "preserve/preserve.h"
#include "scratch/scratch.h"

namespace qorin::engine {
class DockerClient;
}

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

// ---- The run skeleton (run.cpp) ----------------------------------------------
//
// Both runners take a run through the same steps:
//   prepare  `_prepare_run`: SharedDir, the preservation list and the run
//            directory. A failure here reaches the caller unchanged.
//   run      the runner's own steps, up to the end of the command or the
//            container; each failure is logged and becomes the result.
//   collect  `_collect_run`: a run that ended in time has its output files
//            collected into a successful result.
//   finish   `_finish_run`, on every outcome after the preparation: streams
//            and volumes are preserved, then the run directory is removed,
//            then a finished run's streams go into the result.
// The run directory belongs to the `RunFrame`, so it is removed on any path
// out of a runner, also an early answer or a failure thrown past it;
// `_finish_run` removes it at its place, after preservation copied from it.

// What one run carries from its preparation to its final steps.
struct RunFrame {
  // The SharedDir setting, or DEFAULT_SHARED_DIR when it is empty.
  std::string shared_dir;
  // The alias's `preserveStreams`, expanded.
  std::vector<preserve::StreamPreserveEntry> stream_entries;
  // The run directory, when the alias needs one.
  std::optional<scratch::RunDir> run_dir;
  // The run's streams, once captured (both or neither).
  std::optional<std::string> captured_stdout;
  std::optional<std::string> captured_stderr;
  // The container volumes to copy into LogDir, once built.
  std::vector<preserve::PreserveSpec> preserve_specs;

  // The run directory's path, or nullopt without one.
  std::optional<std::string_view> run_dir_path() const;
};

// Reads SharedDir, expands the alias's `preserveStreams` and then creates the
// run directory (named by the thread's correlation ID) when the alias needs
// one, or else makes sure SharedDir is there. The list comes first: it is
// pure, so a bad one leaves no run directory behind. Throws
// scratch::DirectoryError and what the expansion throws.
RunFrame _prepare_run(const Value& alias_cfg);

// The result of a run that ended in time with `returncode`, its streams
// already captured in `frame`: success, the exit status and the collected
// output files. The runner adds its own IDs. Throws what
// `_collect_output_files` throws.
ExecutionResult _collect_run(const RunFrame& frame, const Value& alias_cfg, const Mapping& params,
                             int64_t returncode);

// The final steps, on the settled `result`: the captured streams preserved
// into LogDir; with a run directory, the volumes preserved and then the run
// directory removed; for a successful run the streams moved into the result,
// which is returned. Reads LogDir and the correlation ID now.
ExecutionResult _finish_run(RunFrame&& frame, ExecutionResult result);

// The shortage that a failed call's errno `err` stands for, or nullopt:
// descriptors for EMFILE and ENFILE, memory for ENOMEM. EAGAIN is no
// shortage here (see StartFailure).
std::optional<Shortage> _shortage_of_errno(int err);

// A failed system call. what() is the whole text ("[Errno 24] Too many open
// files: '/x'", or what was being done before it: "Cannot switch to user
// 'x': setuid failed: [Errno 11] ..."); code() keeps the errno, from which
// alone `_shortage_of` tells a shortage. Every call of a run that fails
// with an errno throws one (or a scratch::DirectoryError).
class SystemFailure : public std::system_error {
 public:
  SystemFailure(int err, std::string text);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// A run's process that could not be created or started: the clone, or a
// step of the new process before it runs the shell (the account switch, the
// execve). Only here does EAGAIN stand for the process table or the
// account's process limit (RLIMIT_NPROC), so only here is it a shortage of
// processes; elsewhere it is the run's own doing (a job holding a lease on
// a file the service opens).
class StartFailure : public SystemFailure {
 public:
  using SystemFailure::SystemFailure;
};

// The shortage that `error` reports, or nullopt for any other failure,
// decided by what the failing call carries and never by a failure's text
// (a text that reads like one is no shortage):
//   std::bad_alloc                                       memory
//   a StartFailure for EAGAIN                            processes
//   a std::system_error of the system's codes (a SystemFailure, a
//   scratch::DirectoryError) for EMFILE, ENFILE, ENOMEM  descriptors, memory
//   an engine::DockerError whose system_errno() is one of those, or whose
//   thread_not_started() with EAGAIN                    as above, processes
// Never throws but std::bad_alloc.
std::optional<Shortage> _shortage_of(const std::exception& error);

// `text` as a view, or nullopt.
std::optional<std::string_view> _view_of(const std::optional<std::string>& text);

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

// The account a run switches to; the run directory is handed to it once the
// service has written its input files and output folders (`_hand_over`).
struct Account {
  std::string name;  // as the alias writes it, for messages
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// Writes one entry of a process alias's `files` into the run directory: the
// location rendered without the run directory, refused when it leaves the
// run directory; parents created; the content rendered with the run directory
// and written unchanged. Folders below the run directory are opened without
// following links. Throws SystemFailure for a call that failed ("[Errno 21]
// Is a directory: '/x'"), std::runtime_error for a refused location, and
// what `render` throws.
void _create_process_file(const Value& file_def, const Mapping& params, std::string_view run_dir);

// Gives the run directory and everything in it to `account`, the run
// directory itself last. Called once the service has written all it writes
// there, so nothing the account does can make the service write through a
// link. Walks in the order folders list their entries, holding one batch of
// a folder's listing and a few descriptors whatever the tree holds. Throws
// SystemFailure naming the path that could not be given.
void _hand_over(std::string_view run_dir, const Account& account);

// ---- Output files -----------------------------------------------------------

// Creates, before the command starts, the folders that the alias's output
// sources need: a folder source's folder, a file source's parent folder.
// Nothing without a run directory; sources beginning with "%" are passed
// over. Throws like `_create_process_file`.
void _precreate_output_dirs(const Value& alias_cfg, const Mapping& params,
                            std::optional<std::string_view> run_dir);

// The most that the output files and folders of one run may hold together:
// 64 MiB of file data and entries (OUTPUT_ENTRY_COST). A sparse file counts
// with its full length, as that is what reading it costs.
inline constexpr uint64_t MAX_OUTPUT_FILE_BYTES = uint64_t{64} << 20;

// The failure of a run whose output files and folders hold more than
// MAX_OUTPUT_FILE_BYTES. The process runner kills the run's process group
// for it: a job of the command may still be writing.
class OutputLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What is left of a run's allowance for output files and folders. One per
// collection; charged before each file is read and for each entry of a
// folder.
class OutputBudget {
 public:
  explicit OutputBudget(uint64_t limit = MAX_OUTPUT_FILE_BYTES) : limit_(limit), left_(limit) {}
  // Takes `bytes` from the allowance for the file or entry at `path`; throws
  // OutputLimitError ("Output files and folders of the run are larger than
  // the limit of 67108864 bytes (at '/x/out/big.bin')") when they do not fit,
  // and the allowance is then spent.
  void charge(uint64_t bytes, const std::string& path);
  uint64_t left() const { return left_; }

 private:
  uint64_t limit_;
  uint64_t left_;
};

// Reads the regular file open at `fd` whole into `into`, charging its length
// to `budget` before a byte is read (and whatever it grew by while it was
// read). 0, or the errno of a failed read; throws when over budget.
int _read_output_file(int fd, const std::string& path, OutputBudget& budget, std::string& into);

// Collects the output files after the command finished in time (see
// FileOutputs). Empty without a run directory; when the command removed its
// run directory, every file and folder source is missing (the empty text).
// A file that cannot be opened or read for any reason of the run's (no
// permission, a lease a job of the run holds on it) is missing too; one that
// the service had no descriptor or memory to read throws SystemFailure.
// Throws for a path that leaves the run directory (also through a symbolic
// link), a render failure, a failure while building a folder's archive, and
// files and folders that hold more than MAX_OUTPUT_FILE_BYTES together.
FileOutputs _collect_output_files(const Value& alias_cfg, const Mapping& params,
                                  std::optional<std::string_view> run_dir);

// ---- Helpers shared by the source files ----------------------------------

// `rendered` taken relative to `run_dir` (or standing for itself when it
// begins with "/"), joined but not normalised; throws std::runtime_error
// when, with "." and ".." resolved, it is not `run_dir` or below it, and
// ("embedded null byte") when it holds a NUL.
std::string _contained_path(std::string_view run_dir, std::string_view rendered);

// The ZIP archive of a folder's files (entries in walk order, deflated), as
// bytes. `folder_handle` is the folder opened with O_PATH, `folder` its path
// for messages; `real_run_dir` is the run directory with its links resolved,
// where every file read must lie. Each entry of a folder is charged to
// `budget` with OUTPUT_ENTRY_COST plus the length of its path relative to
// the folder as the walk reads it from the folder's listing, before the
// names are sorted or kept (and only then), and each file with its length
// before it is read: the walk stops at the allowance however many entries a
// folder holds, so its memory is bounded by the allowance. The walk holds a
// few descriptors whatever the depth. A folder
// that cannot be opened or listed, and a file that cannot be read, fail the
// archive (SystemFailure naming the path): nothing is left out
// silently. Links to folders are not entered, and named pipes, sockets and
// devices are left out.
std::string _zip_folder(int folder_handle, const std::string& folder,
                        const std::string& real_run_dir, OutputBudget& budget);

// Where an open descriptor's file really lies, every link resolved (from
// /proc/self/fd; without /proc, from `path` looked up again). Throws
// SystemFailure when neither works.
std::string _real_location(int fd, const std::string& path);

// True when `real` is `real_root` or lies below it (both resolved paths).
bool _lies_within(std::string_view real, std::string_view real_root);

// Opens for reading the very file that an O_PATH `handle` refers to (through
// /proc/self/fd; without /proc, `path` again). -1 with errno on failure.
int _reopen(int handle, const std::string& path, int flags);

// Creates `path` and every missing folder above it (default permissions);
// existing folders are accepted. Throws SystemFailure with the failure text
// of the step that failed.
void _make_dirs(const std::string& path);

// The same for a `path` below `run_dir` (as `_contained_path` formed it),
// with "." and ".." resolved first and no link followed below `run_dir`.
void _make_dirs_below(std::string_view run_dir, const std::string& path);

// Writes `text` to a new or emptied file at `path` (default permissions). A
// link standing at `path` is refused, not followed: the run directory holds
// only what this run put there, so such a link is not ours. Throws
// SystemFailure with the failure text of the step that failed (a full disk
// may show only at close).
void _write_file(const std::string& path, std::string_view text);

// The same for a `path` below `run_dir`, whose folders are created and
// opened as by `_make_dirs_below`.
void _write_file_below(std::string_view run_dir, const std::string& path, std::string_view text);

// The folder part of a path, as the shell's dirname sees it for paths with
// a "/" ("a/b" -> "a", "a/b/" -> "a/b", "/a" -> "/"); "" when there is none.
std::string _parent_of(std::string_view path);

// A captured text made uniform: every CR LF pair and every lone CR becomes LF.
std::string _unify_line_ends(std::string text);

// ---- Orphans of runs, when the service is PID 1 (reaper.cpp) ---------------

// Where the reaper finds the service's children besides the one ended child
// that a peek shows it.
enum class ChildrenSource {
  children_lists,  // each thread's list of children, <proc>/self/task/<tid>/children
  process_table,   // every <proc>/<pid>/stat whose parent is the service: a
                   // kernel built without children lists reads all of them
  none,            // no /proc: only the peek, so an orphan may wait behind a
                   // run that keeps its ended shell (see executor.h)
};

// Which source `proc` (where procfs is mounted, "/proc") offers, learnt from
// the calling thread's own task folder: a thread that is running has its
// list of children whenever the kernel keeps such lists. The reaper asks once,
// from its own thread, and keeps the answer. Never throws but bad_alloc.
ChildrenSource _probe_children_source(std::string_view proc = "/proc");

// The service's children as `source` lists them under `proc`; empty for
// `none`. A thread that is listed but ends before its list of children is
// read is passed over: its children are the other threads' by then, and
// the next scan finds them. Only ever candidates: whatever this holds, the
// reaper reaps only an ended child that is no run's. Never throws but
// bad_alloc.
std::vector<pid_t> _children_of_service(ChildrenSource source, std::string_view proc = "/proc");

// ---- Container runs (container.cpp, volumes.cpp) ---------------------------

// The most of one log stream of a container that a run takes in: 16 MiB. A
// container that printed more on either stream fails its run ("Container
// standard output is larger than the limit of 16777216 bytes") instead of
// holding that much in memory per request.
inline constexpr size_t MAX_CONTAINER_LOG_BYTES = size_t{16} << 20;
// How long the fetch of one log stream, after the container stopped, may
// take.
inline constexpr std::chrono::seconds CONTAINER_LOG_TIMEOUT{30};

// The execution engine's client of the container engine, made from the
// standard Docker client environment at the first container run that finds
// the engine answering (a client is kept only after a ping succeeded), then
// kept for the life of the process and shared by every run. Throws
// engine::DockerError when the client cannot be made or the engine does not
// answer (within the client's request time); nothing is kept then, so the
// next run tries again. Thread-safe and lock-free: concurrent first uses
// each make and ping a client of their own, none waiting on another, and
// all get the one that was kept first.
const std::shared_ptr<engine::DockerClient>& _get_docker_client();

// The 12-character form of an engine ID: the first 12 characters after the
// last ":" ("sha256:0123456789abcdef..." -> "0123456789ab"), of the whole
// text when it has no ":"; shorter texts whole. Empty text gives nullopt.
std::optional<std::string> _short_id(std::string_view full_id);

// Both log streams of a stopped (or killed) container, standard output then
// standard error, each fetched alone (at most MAX_CONTAINER_LOG_BYTES, within
// CONTAINER_LOG_TIMEOUT) and decoded as UTF-8 with every ill-formed sequence
// replaced by U+FFFD. Any failure gives (nullopt, nullopt). Never throws and
// logs nothing.
std::pair<std::optional<std::string>, std::optional<std::string>> _safe_container_logs(
    const engine::DockerClient& client, std::string_view container_id);

// One bind mount of a container run: the path inside the container (the
// volume's `location`) and the mode text as the alias gives it.
struct VolumeBind {
  std::string bind;
  std::string mode;
};

// The bind mounts of one container run, keyed by host path, in the order in
// which each key was first set; setting a key again replaces its record in
// place, so one host path is one bind mount.
class VolumeMap {
 public:
  using Entry = std::pair<std::string, VolumeBind>;

  void set(std::string host_path, VolumeBind bind);
  // nullptr when the host path is not bound.
  const VolumeBind* find(std::string_view host_path) const;
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// What the volumes of one run became: the bind mounts for the container and
// the volumes to copy into LogDir after it, both in the order of `volumes`.
struct Volumes {
  VolumeMap binds;
  std::vector<preserve::PreserveSpec> preserve_specs;
};

// Builds the volumes of a container run from the alias's `volumes`, entry by
// entry, each finished before the next:
//   no `source`        a file run_dir/auto/<32 hex digits> with the rendered
//                      `content`, bound "rw";
//   "/..." source      the host path as written (not rendered, not touched,
//                      not translated), bound "ro", never preserved;
//   "x/" source        the folder run_dir/<rendered source> (created), bound
//                      with `mode` ("rw" when absent, null or empty);
//   other source       the file run_dir/<rendered source> with the rendered
//                      `content`, bound with `mode`.
// Sources and contents are rendered without a run directory. A rendered
// source that does not stay inside the run directory fails before anything
// is made for its entry. Host paths go through `_to_host_path`. Throws
// SystemFailure (failure texts), std::runtime_error ("Path '../x' lies
// outside the run directory") and what `render` throws; what earlier
// entries made stays in the run directory for its removal.
Volumes _build_volumes(const Value& alias_cfg, const Mapping& params,
                       std::optional<std::string_view> run_dir, std::string_view shared_dir,
                       std::string_view external_dir);

// Creates or empties `local_path` (its folder made when missing) and writes
// `content_template` rendered without a run directory, unchanged, with the
// default permissions narrowed by the umask. A null template writes an empty
// file. Throws like `_build_volumes`.
void _write_volume_file(const std::string& local_path, const Value& content_template,
                        const Mapping& params);

// Where the engine's host sees `local_path`, a path below `shared_dir`: the
// path itself when `external_dir` is empty, else `external_dir` joined with
// the path relative to `shared_dir` (both made absolute and normalised
// without looking at the disk), with no trailing "/".
std::string _to_host_path(std::string_view local_path, std::string_view shared_dir,
                          std::string_view external_dir);

}  // namespace qorin::executor
