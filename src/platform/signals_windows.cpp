// Windows: the console's control events stand for the interrupt and
// termination signals. Ctrl+C and Ctrl+Break count as SIGINT; closing the
// console, logging off and shutting down as SIGTERM.
#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <mutex>

#include "platform/signals.h"

namespace velmor::platform {

namespace {

std::mutex g_mu;
std::condition_variable g_arrived;
int g_signal = 0;  // under g_mu; 0 until an event arrives

BOOL WINAPI onControl(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      signal = SIGINT;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = SIGTERM;
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard lk(g_mu);
    if (g_signal == 0) g_signal = signal;
  }
  g_arrived.notify_all();
  if (signal == SIGTERM) {
    // Windows ends the process as soon as this handler returns from a close
    // or shutdown event: give the waiting thread its time to shut down (the
    // system allows a few seconds at most).
    Sleep(5000);
  }
  return TRUE;
}

}  // namespace

void BlockTerminationSignals() { SetConsoleCtrlHandler(onControl, TRUE); }

int WaitForTerminationSignal() {
  std::unique_lock lk(g_mu);
  g_arrived.wait(lk, [] { return g_signal != 0; });
  int signal = g_signal;
  g_signal = 0;
  return signal;
}

}  // namespace velmor::platform
