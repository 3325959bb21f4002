// The steps both runners share: preparing a run, collecting a finished one,
// and the final steps on every outcome.
#include <string>
#include <utility>

#include "config/config.h"
#include "executor/executor_internal.h"
#include "logger/logger.h"
#include "preserve/preserve.h"
#include "scratch/scratch.h"

namespace qorin::executor {

// Turns an optional owned string into an optional view of it; the view points into `text`, so it
// holds only while `text` lives unchanged.
std::optional<std::string_view> _view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// No value when the run has no run directory, otherwise a view of its path that holds only while
// `run_dir` does.
std::optional<std::string_view> RunFrame::run_dir_path() const {
  return run_dir ? std::optional<std::string_view>(run_dir->path()) : std::nullopt;
}

RunFrame _prepare_run(const Value& alias_cfg) {
  RunFrame frame;
  frame.shared_dir = config::config().get_text("SharedDir");
  // An empty SharedDir setting, unset or blank, falls back to the default folder.
  if (frame.shared_dir.empty()) frame.shared_dir = DEFAULT_SHARED_DIR;
  const Value* preserve_streams = alias_cfg.find("preserveStreams");
  frame.stream_entries =
      preserve::expand_preserve_streams(preserve_streams ? *preserve_streams : Value());
  // Only an alias that needs a run directory gets one, made in the shared folder under the
  // request's correlation id and user (empty when none); otherwise only the shared folder is
  // prepared.
  if (scratch::needs_run_dir(alias_cfg)) {
    const std::optional<std::string> cid = logger::get_correlation_id();
    const std::optional<std::string> user = logger::get_request_user();
    frame.run_dir = scratch::create(frame.shared_dir, alias_cfg, _view_of(cid), std::nullopt,
                                    user.value_or(std::string()));
  } else {
    scratch::prepare_shared_dir(frame.shared_dir);
  }
  return frame;
}

// Reached only when the command ran to an exit: any nonzero or negative (signal) return code still
// counts as success, with output files gathered from the run directory if there is one.
ExecutionResult _collect_run(const RunFrame& frame, const Value& alias_cfg, const Mapping& params,
                             int64_t returncode) {
  FileOutputs files = _collect_output_files(alias_cfg, params, frame.run_dir_path());
  ExecutionResult result;
  result.success = true;
  result.returncode = returncode;
  result.file_outputs = std::move(files);
  return result;
}

ExecutionResult _finish_run(RunFrame&& frame, ExecutionResult result) {
  const std::string log_dir = config::config().get_text("LogDir");
  const std::optional<std::string> cid = logger::get_correlation_id();
  // Streams are preserved on every outcome, failures included, and before the run directory is let
  // go.
  preserve::preserve_streams(frame.stream_entries, _view_of(frame.captured_stdout),
                             _view_of(frame.captured_stderr), log_dir, _view_of(cid));
  if (frame.run_dir) {
    // The volumes are copied out of the run directory, so it goes after them.
    preserve::preserve_volumes(frame.preserve_specs, log_dir, _view_of(cid));
    frame.run_dir.reset();
  }
  // A failed result gets no captured text; it is dropped with the frame.
  if (result.success) {
    // Moved only now: preservation above needed them.
    result.stdout_text = std::move(frame.captured_stdout);
    result.stderr_text = std::move(frame.captured_stderr);
  }
  return result;
}

}  // namespace qorin::executor
