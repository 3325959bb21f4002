// Signal dispositions, signal mask and descriptor limit as the service makes
// them at start, whatever it inherited. Each case runs in a child process,
// whose state it changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qorin/qorin_internal.h"

namespace qorin::entry {
namespace {

sighandler_t disposition(int signum) {
  struct sigaction current {};
  ::sigaction(signum, nullptr, &current);
  return current.sa_handler;
}

TEST(Inherited, SignalDispositionsAndMaskAreSetWhateverWasInherited) {
  struct Row {
    const char* name;
    sighandler_t inherited;  // for SIGCHLD, SIGPIPE and SIGXFSZ alike
    bool blocked;            // SIGHUP, SIGTERM, SIGINT and SIGCHLD blocked
  };
  const Row rows[] = {
      {"all ignored and blocked", SIG_IGN, true},
      {"all at their defaults", SIG_DFL, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          for (int signum : {SIGCHLD, SIGPIPE, SIGXFSZ}) ::signal(signum, row.inherited);
          sigset_t service;
          sigemptyset(&service);
          for (int signum : {SIGHUP, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&service, signum);
          ::pthread_sigmask(row.blocked ? SIG_BLOCK : SIG_UNBLOCK, &service, nullptr);

          reset_inherited_signals();

          int failures = 0;
          if (disposition(SIGCHLD) != SIG_DFL) failures |= 1;
          if (disposition(SIGPIPE) != SIG_IGN) failures |= 2;
          if (disposition(SIGXFSZ) != SIG_IGN) failures |= 4;
          sigset_t now;
          ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
          for (int signum : {SIGHUP, SIGTERM, SIGINT, SIGCHLD}) {
            if (sigismember(&now, signum)) failures |= 8;
          }
          ::_exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(Inherited, SoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 64) GTEST_SKIP() << "hard limit of open files " << own.rlim_max;
  EXPECT_EXIT(
      {
        rlimit low = own;
        low.rlim_cur = 32;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
        if (raise_descriptor_limit().has_value()) ::_exit(11);
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        if (now.rlim_cur != own.rlim_max || now.rlim_max != own.rlim_max) ::_exit(12);
        // At the hard limit already: nothing to do, nothing to say.
        ::_exit(raise_descriptor_limit().has_value() ? 13 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qorin::entry
