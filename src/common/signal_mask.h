// The service's own signals (SIGHUP, SIGTERM, SIGINT) are handled on the main
// thread only. A thread inherits its creator's signal mask, so creating every
// other thread inside a SignalsBlocked scope means it never runs a single
// instruction with them open:
//
//   { SignalsBlocked quiet; std::thread(work).detach(); }
//
// Affects only the calling thread; restores its previous mask on leaving.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace qorin {

class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace qorin
