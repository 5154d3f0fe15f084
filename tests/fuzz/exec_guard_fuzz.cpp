// The command guard the exec tool runs on every command: any command is
// judged without a crash and in bounded time (libFuzzer's -timeout turns a
// slow command into a finding), with and without the working-folder rule,
// and its shell reading likewise.
#include <cstdlib>
#include <filesystem>

#include "fuzz_util.h"
#include "tools/exec_guard.h"

namespace {

// A working folder of the process's own, removed at exit.
const std::string& WorkingFolder() {
  static const std::string folder = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmor-guard-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(WorkingFolder(), ec);
    });
    return pattern;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmor::tools::CommandGuard;
  static const CommandGuard open(WorkingFolder(), false, {});
  static const CommandGuard confined(WorkingFolder(), true, {});
  const std::string command(velmor::fuzz::AsText(data, size));
  (void)velmor::tools::normalizeCommandForGuard(command);
  (void)open.guardCommand(command, WorkingFolder());
  (void)confined.guardCommand(command, WorkingFolder());
  return 0;
}
