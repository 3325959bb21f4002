// What the service inherits from the process that started it, made its
// own at start: signal dispositions, the signal mask and the descriptor
// limit. A supervisor or shell may leave any of them set otherwise.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

#include "common/text.h"
#include "executor/executor.h"
#include "qorin/qorin_internal.h"

namespace qorin::entry {

namespace {

void set_disposition(int signum, sighandler_t handler) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Cannot fail: the signals are valid and none is SIGKILL or SIGSTOP.
  ::sigaction(signum, &action, nullptr);
}

}  // namespace

void reset_inherited_signals() {
  // An ignored SIGCHLD survives exec, and with it the kernel reaps every
  // child at once: waitpid on a run's shell then finds nothing, and a failed
  // run would pass for exit status 0.
  set_disposition(SIGCHLD, SIG_DFL);
  // A peer or a log reader that goes away must cost only the write that
  // found it gone, and a write past a file-size limit only that write, as
  // on a full disk; by default each signal would end the service. Runs get
  // the defaults back in the child.
  set_disposition(SIGPIPE, SIG_IGN);
  set_disposition(SIGXFSZ, SIG_IGN);

  // A blocked signal is never delivered: the three that stop or reload the
  // service would be lost, and every thread started later inherits the mask.
  sigset_t needed;
  sigemptyset(&needed);
  for (int signum : {SIGHUP, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&needed, signum);
  ::pthread_sigmask(SIG_UNBLOCK, &needed, nullptr);
}

std::optional<std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "Cannot read the limit of open files: " + failure_text(errno);
  }
  // The raise is the service's own: runs keep the limit it was started
  // with, as they would without the service in between.
  executor::set_run_descriptor_limit(limit.rlim_cur);
  if (limit.rlim_cur >= limit.rlim_max) return std::nullopt;
  const rlim_t inherited = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "Cannot raise the limit of open files from " + std::to_string(inherited) + " to " +
           std::to_string(limit.rlim_max) + ": " + failure_text(errno);
  }
  return std::nullopt;
}

}  // namespace qorin::entry
