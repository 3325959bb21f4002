// Execution engine: runs one alias for one request and hands back what
// happened. A `process` alias becomes a command line, rendered from its
// template and run through /bin/sh (optionally as another account) under the
// alias's time limit; a `container` alias becomes a fresh Docker container.
// Either way the run may get input files and output folders in a run
// directory of its own under SharedDir, its output files are collected after
// it, its streams are preserved into LogDir when the alias asks, and the run
// directory is removed before the result is returned.
//
// No run can exhaust the service: each captured stream of a process run
// holds at most 16 MiB, and a run's output files and folders together at
// most 64 MiB, counting their file data and OUTPUT_ENTRY_COST plus the name
// of each entry of an output folder; a run past either fails (its process
// group killed, its run directory removed) with an error naming the source
// and the limit.
//
// When the service is PID 1, orphaned processes of runs are reaped as they
// end, whatever runs are still going on, as long as /proc is mounted.
// Without /proc an orphan is still reaped, but one that ends while a run
// keeps its own shell ended and unreaped (a job of the command still holds
// the shell's streams) may wait until that run has taken its shell: at the
// latest the run's time limit plus the two seconds it is given to collect
// its output after the kill.
//
// A run that cannot get the descriptors, memory or processes it needs,
// wherever in the run that strikes, is told apart from a run that failed
// (`ExecutionResult::shortage`): the service as a whole is short for a
// moment, and the same request may well run a second later. That is decided
// where the call fails, from its errno or the type of what it threw, never
// from a message. What the run itself causes is its own outcome, whatever
// errno it brings: an output file that a job of the run keeps from being
// opened or read (a lease, a named pipe) reads as missing, as any unreadable
// output file does.
//
//   ExecutionResult r = executor::executor().execute_alias("backup", &params);
//   if (r.validation_error) ...            // 400 with r.errors
//   else if (r.timed_out) ...              // r.error, r.pid
//   else if (r.shortage) ...               // try again later; r.error
//   else if (!r.success) ...               // r.error (for the log, not the client)
//   else use(*r.returncode, *r.stdout_text, *r.stderr_text, r.file_outputs);
//
// Thread contract: `execute_alias` runs on the calling (request) thread and
// may run on any number of threads at once; it takes no lock, copies no alias
// table and starts no thread of its own for a process run. The instance
// `executor()` is created on first use and never destroyed.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"

namespace qorin::executor {

// What each entry of an output folder (a file, a folder, anything the walk
// meets) costs against a run's 64 MiB allowance for output files and
// folders, on top of its path relative to the folder, in bytes. So a folder
// of countless empty files is bounded as large files are, in the size of
// the answer and in the service's memory while the answer is built.
//
// What an entry without data costs: in the archive a local header (30
// bytes) and a central directory entry (46 bytes), each with the name, an
// empty deflate stream and, where written, a data descriptor (16 bytes);
// four thirds of all that again as the answer's Base64 text; and while the
// archive is built, the walk's record of the entry (its name and status,
// about 200 bytes) and libzip's records of it (about 300 bytes, a copy of
// the name besides). Measured on the whole service, an entry raised its peak
// memory by about 900 bytes plus 7 per byte of name; 512 plus the name
// keeps that within about four times the allowance, as for file data.
// Raising it lowers the number of entries an answer can hold.
inline constexpr uint64_t OUTPUT_ENTRY_COST = 512;

// What a run could not get from the system. Each is shared by the whole
// service (its own limits, and the machine's), so it is a passing state of
// the service rather than a fault of the run.
enum class Shortage {
  descriptors,  // open files (EMFILE, ENFILE)
  memory,       // ENOMEM, std::bad_alloc
  processes,    // a process or thread could not be created (EAGAIN there:
                // the process table, RLIMIT_NPROC); EAGAIN elsewhere is none
};

// "descriptors", "memory" or "processes". Never throws.
std::string_view shortage_name(Shortage shortage);

// The collected output files of a finished run, in the order of the alias's
// output sources: the source exactly as written in the alias (before
// rendering) and its text. A file source holds the file's text (UTF-8, ill-
// formed bytes replaced by U+FFFD, CR LF and lone CR turned into LF); a
// folder source the Base64 text of a ZIP archive of its files; a missing file
// or folder, and a file that cannot be opened or read (no permission, a
// named pipe, a file a job of the run holds a lease on), the empty text.
// "%stdOut", "%stdErr" and "%exitCode" are never keys. A source named twice
// keeps its first position and the later value.
using FileOutputs = std::vector<std::pair<std::string, std::string>>;

// What became of one run. `success` is always meaningful; every other field
// is set only for the outcomes listed next to it, and is absent (nullopt,
// false, empty) otherwise.
//
//   outcome                          fields set
//   alias not found                  error "Alias '<name>' not found"
//   parameters refused               validation_error, errors,
//                                    error "Parameter validation failed: a, b"
//   alias of another type            error "Unknown alias type: '<type>'"
//   process ran to its end           success, returncode, pid, stdout_text,
//                                    stderr_text, file_outputs
//   process hit its time limit       timed_out, pid,
//                                    error "Command timed out after N seconds"
//   any other process failure        error, pid (when the shell had started)
//   container engine unavailable     error "Docker not available: <why>"
//   container ran to its end         success, returncode, container_id,
//                                    image_id, stdout_text, stderr_text,
//                                    file_outputs
//   container hit its time limit     timed_out, container_id, image_id,
//                                    error "Container timed out after N seconds"
//   container image not found        error "Container image not found: <why>",
//                                    container_id, image_id
//   any other container failure      error, container_id, image_id (as known)
//   too few descriptors, memory or   shortage, error, and pid or container_id
//   processes, at any step            and image_id as known
//
// A non-zero exit code is still a success; mapping it to an HTTP status is
// the caller's business. Output captured before a time limit is not here (it
// only goes to stream preservation).
struct ExecutionResult {
  // True when the command or container ran to its end, whatever its exit code.
  bool success = false;
  // Set only when the time limit ended the run.
  bool timed_out = false;
  // Set only when the parameter check failed.
  bool validation_error = false;
  // The exit status of a finished run: the shell's exit code, or the negative
  // signal number when a signal ended it; a container's exit status.
  std::optional<int64_t> returncode;
  // The captured standard output and standard error of a finished run.
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  // The collected output files of a finished run; empty without a run
  // directory.
  FileOutputs file_outputs;
  // Process runs: the process ID of the started shell.
  std::optional<int64_t> pid;
  // Container runs: the container's and its image's IDs, 12 characters.
  std::optional<std::string> container_id;
  std::optional<std::string> image_id;
  // Set only when the run failed for want of descriptors, memory or
  // processes, wherever that struck: the run directory, input files, pipes,
  // the start, output collection, a connection to the container engine.
  // `error` then says which call failed. Decided from the errno or the
  // exception type where the call failed, never from `error`'s text. Such a
  // run is cleaned up like any other failed one (its process group killed,
  // its run directory removed) and is not logged by the execution engine:
  // the caller tells it.
  std::optional<Shortage> shortage;
  // The parameter check's messages, in the order it produced them.
  std::vector<std::string> errors;
  // Set on every failure: the internal message, meant for the log and not
  // for the client.
  std::optional<std::string> error;

  // The collected text of an output source (as written in the alias), or
  // nullptr when it was not collected.
  const std::string* file_output(std::string_view source) const;
};

// The one execution engine of the process. Stateless between runs.
class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the alias `alias_name` of the alias table in force now with the
  // request's `parameters` (null counts as none), on the calling thread, and
  // returns once the run has finished, failed or reached its time limit. The
  // caller's mapping is never changed: defaults are filled into a copy, which
  // is checked again before anything runs.
  //
  // Every failure of the run itself is reported in the result, and so is a
  // shortage of descriptors, memory or processes at any step, these first
  // ones included (`shortage`). Only the steps before the run throw for
  // anything else, and the caller answers them as an internal error:
  // SharedDir or the run directory cannot be made or checked
  // (scratch::DirectoryError), and failures of the alias lookup, the
  // parameter check or the preservation list.
  ExecutionResult execute_alias(std::string_view alias_name, const Mapping* parameters = nullptr);
};

// The process-wide instance; created on first use, never destroyed.
Executor& executor();

// Sets the soft limit of open descriptors (RLIMIT_NOFILE) that every process
// run starts with: the one the service itself was started with, when the
// service then raises its own, so that commands see what they would see
// without the service in between (some programs misbehave under a huge
// limit). Never above the hard limit. Without a call, runs inherit the
// service's limit. Call at start, before any run and any other thread.
void set_run_descriptor_limit(rlim_t soft);

}  // namespace qorin::executor
