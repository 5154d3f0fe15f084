/*
 * SIGINT and SIGTERM, once blocked, stay pending until sigwait takes them, instead of ending the
 * process.
 */
#include <csignal>
#include <pthread.h>

#include "platform/signals.h"

namespace velmor::platform {

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() {
  sigset_t set = terminationSignals();
  int signal = 0;
  // sigwait returns a nonzero error number on failure, and the wait is repeated.
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

}  // namespace velmor::platform
