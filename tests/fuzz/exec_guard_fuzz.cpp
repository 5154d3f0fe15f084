// The command guard the exec tool runs on every command: any command is
// judged without a crash and in bounded time (libFuzzer's -timeout turns a
// slow command into a finding), with and without the working-folder rule,
// and its shell reading likewise.
#include "fuzz_util.h"
#include "tools/exec_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmor::tools::CommandGuard;
  static const CommandGuard open(velmor::fuzz::ScratchFolder(), false, {});
  static const CommandGuard confined(velmor::fuzz::ScratchFolder(), true, {});
  const std::string command(velmor::fuzz::AsText(data, size));
  (void)velmor::tools::normalizeCommandForGuard(command);
  (void)open.guardCommand(command, velmor::fuzz::ScratchFolder());
  (void)confined.guardCommand(command, velmor::fuzz::ScratchFolder());
  return 0;
}
