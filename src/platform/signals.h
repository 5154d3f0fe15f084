// Waiting for the interrupt and termination signals (headless mode).
#pragma once

namespace velmor::platform {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it
// starts afterwards, so WaitForTerminationSignal can take them. Call before
// any thread is started.
void BlockTerminationSignals();

// Waits until SIGINT or SIGTERM arrives; returns the signal number.
int WaitForTerminationSignal();

}  // namespace velmor::platform
