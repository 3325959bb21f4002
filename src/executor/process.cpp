// The process runner: one `process` alias, run through /bin/sh on the
// request thread.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "config/config.h"
#include "executor/executor_internal.h"
#include "executor/spawn.h"
#include "template/template.h"

namespace qorin::executor {

namespace {

// The account of `user`, or the text of why there is none. Looked up before
// anything is made for the run, so that all of it can be given to the
// account; a failure is reported only where the run reaches the account step.
struct AccountLookup {
  std::optional<Account> account;
  std::optional<std::string> error;
  int error_code = 0;  // the lookup's errno; 0 when the account does not exist
};

AccountLookup look_up_account(const Value& alias_cfg) {
  AccountLookup out;
  const Value* user = alias_cfg.find("user");
  if (user == nullptr || !user->is_set()) return out;  // the service's own account
  const std::string name = text_form(*user);

  std::vector<char> buf(16 * 1024);
  passwd pw{};
  passwd* found = nullptr;
  int err;
  while ((err = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) {
    if (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) {
      out.error = "Unknown user: " + quoted(name);
    } else {
      out.error = "Cannot look up user " + quoted(name) + ": " + failure_text(err);
      out.error_code = err;
    }
    return out;
  }
  Account account;
  account.name = name;
  account.uid = pw.pw_uid;
  account.gid = pw.pw_gid;
  int count = 32;
  for (;;) {
    account.groups.resize(static_cast<size_t>(count));
    int n = count;
    if (::getgrouplist(name.c_str(), pw.pw_gid, account.groups.data(), &n) >= 0) {
      account.groups.resize(static_cast<size_t>(n));
      break;
    }
    count = n > count ? n : count * 2;
  }
  out.account = std::move(account);
  return out;
}

// Strict UTF-8, then every CR LF and lone CR as LF.
std::string decode_stream(const std::string& bytes, std::string_view stream) {
  if (!is_valid_utf8(bytes)) {
    size_t offset = 0;
    for (size_t pos = 0; pos < bytes.size();) {
      offset = pos;
      if (!next_code_point(bytes, pos)) break;
    }
    throw std::runtime_error("Command " + std::string(stream) +
                             " is not valid UTF-8 (invalid byte at offset " +
                             std::to_string(offset) + ")");
  }
  return _unify_line_ends(bytes);
}

// Longer limits than this are waited for without a deadline; they would
// not fit the clock's arithmetic.
constexpr int64_t UNBOUNDED_TIMEOUT = int64_t{100} * 365 * 24 * 3600;

int64_t exit_code_of(int status) {
  if (WIFSIGNALED(status)) return -static_cast<int64_t>(WTERMSIG(status));
  return WEXITSTATUS(status);
}

ExecutionResult failure(std::string error, std::optional<int64_t> pid) {
  ExecutionResult r;
  r.success = false;
  r.error = std::move(error);
  r.pid = pid;
  return r;
}

// One process run, from its rendered command to its collected outputs. Every
// step may throw; `_execute_process` reports the failure with `pid` when the
// shell had started.
class ProcessRun {
 public:
  ProcessRun(const Value& alias_cfg, const Mapping& params, RunFrame& frame,
             const AccountLookup& account)
      : alias_cfg_(alias_cfg),
        params_(params),
        frame_(frame),
        run_dir_(frame.run_dir_path()),
        account_(account) {}

  ExecutionResult run();

  std::optional<int64_t> pid;

 private:
  void write_input_files();
  void hand_over_to_account();
  detail::Child start(std::string cmd, const std::optional<Environment>& env);
  ExecutionResult collect(const detail::Captured& c, int64_t timeout);

  const Value& alias_cfg_;
  const Mapping& params_;
  RunFrame& frame_;
  const std::optional<std::string_view> run_dir_;
  const AccountLookup& account_;
};

ExecutionResult ProcessRun::run() {
  const Value* command = alias_cfg_.find("command");
  std::string cmd = text_form(tmpl::render(command ? *command : Value(""), params_, run_dir_));
  const std::optional<Environment> env = _build_env(alias_cfg_, params_, run_dir_);
  write_input_files();
  _precreate_output_dirs(alias_cfg_, params_, run_dir_);
  const int64_t timeout = _resolve_timeout(alias_cfg_);
  hand_over_to_account();
  // The shell stays unreaped until `child` goes, after the outputs have been
  // collected: until then its process group is surely the run's.
  detail::Child child = start(std::move(cmd), env);
  const detail::Captured c =
      child.wait(timeout >= UNBOUNDED_TIMEOUT ? std::chrono::milliseconds(0)
                                              : std::chrono::milliseconds(timeout * 1000));
  try {
    return collect(c, timeout);
  } catch (const OutputLimitError&) {
    // A job the command left running may still be writing its outputs.
    child.kill_group();
    throw;
  }
}

void ProcessRun::write_input_files() {
  const Value* files = alias_cfg_.find("files");
  if (!files || !run_dir_) return;
  if (const List* list = files->list_if()) {
    for (const Value& entry : *list) _create_process_file(entry, params_, *run_dir_);
  }
}

void ProcessRun::hand_over_to_account() {
  if (account_.error) {
    // The password database may have failed for want of a descriptor.
    if (account_.error_code != 0) throw SystemFailure(account_.error_code, *account_.error);
    throw std::runtime_error(*account_.error);
  }
  // The account gets the run directory and everything made in it only now,
  // so the command can write its outputs there: until then nothing but the
  // service could change what the service writes into. Done here rather
  // than when the directory is made: a service that may not hand it over
  // (not running as root) fails this run, not the request.
  if (run_dir_ && account_.account) _hand_over(*run_dir_, *account_.account);
}

detail::Child ProcessRun::start(std::string cmd, const std::optional<Environment>& env) {
  if (log::logger().should_log(spdlog::level::debug)) {
    log::debug("Executing process: {}", quoted(cmd));
  }
  detail::Child child =
      detail::spawn_shell(detail::ShellCommand::make(std::move(cmd), env, account_.account));
  pid = child.pid();
  return child;
}

ExecutionResult ProcessRun::collect(const detail::Captured& c, int64_t timeout) {
  if (c.over_limit != detail::Stream::none) {
    // What came before the limit is still worth preserving; the run fails.
    frame_.captured_stdout = _unify_line_ends(utf8_sanitize(c.out));
    frame_.captured_stderr = _unify_line_ends(utf8_sanitize(c.err));
    throw std::runtime_error(
        std::string("Process ") +
        (c.over_limit == detail::Stream::out ? "standard output" : "standard error") +
        " is larger than the limit of " + std::to_string(detail::MAX_STREAM_BYTES) + " bytes");
  }
  // Both or neither: output that cannot be decoded is not preserved.
  std::string out = decode_stream(c.out, "stdout");
  std::string err = decode_stream(c.err, "stderr");
  frame_.captured_stdout = std::move(out);
  frame_.captured_stderr = std::move(err);

  if (c.timed_out) {
    ExecutionResult result;
    result.success = false;
    result.timed_out = true;
    result.pid = pid;
    result.error = "Command timed out after " + std::to_string(timeout) + " seconds";
    return result;
  }
  ExecutionResult result = _collect_run(frame_, alias_cfg_, params_, exit_code_of(c.status));
  result.pid = pid;
  return result;
}

}  // namespace

int64_t _resolve_timeout(const Value& alias_cfg) {
  int64_t t = DEFAULT_TIMEOUT;
  if (const Value* timeout = alias_cfg.find("timeout"); timeout && timeout->is_set()) {
    if (timeout->is_bool()) {
      t = 1;  // the alias check counts true as 1
    } else if (timeout->is_int()) {
      t = timeout->as_int().as_int64().value_or(INT64_MAX);
    } else if (timeout->is_float()) {
      t = static_cast<int64_t>(timeout->as_float());
    }
    if (t <= 0) t = DEFAULT_TIMEOUT;
  }
  const std::optional<int64_t> max = config::config().get_int("MaxTimeout");
  if (!max || *max <= 0) return t;  // 0 or unset: no cap
  return t > *max ? *max : t;
}

ExecutionResult _execute_process(const Value& alias_cfg, const Mapping& params) {
  const AccountLookup account = look_up_account(alias_cfg);
  RunFrame frame = _prepare_run(alias_cfg);  // throws to the caller

  ProcessRun run(alias_cfg, params, frame, account);
  ExecutionResult result;
  try {
    result = run.run();
  } catch (const std::exception& e) {
    const std::optional<Shortage> shortage = _shortage_of(e);
    // A shortage is the caller's to tell, once, with the alias it struck.
    if (!shortage) log::error("Process execution error: {}", e.what());
    result = failure(e.what(), run.pid);
    result.shortage = shortage;
  }
  return _finish_run(std::move(frame), std::move(result));
}

}  // namespace qorin::executor
