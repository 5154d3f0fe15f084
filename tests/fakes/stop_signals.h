// The fake service programs run until SIGINT or SIGTERM.
#pragma once

#include <csignal>

namespace velmor::fakes {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// started after it) and returns the set for WaitForStopSignal. Call it
// before any server thread starts.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Waits until one of the signals in set arrives.
inline void WaitForStopSignal(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace velmor::fakes
