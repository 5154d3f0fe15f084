// The key names of interactive sessions: any names (one a line) are
// encoded without a crash and in bounded time, in both cursor-key modes; a
// sequence is its names' bytes in order, or fails with its first bad
// name's error; and terminal output's mode switches are read.
#include "fuzz_util.h"
#include "tools/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmor::tools;
  const std::string_view text = velmor::fuzz::AsText(data, size);
  std::vector<std::string> tokens;
  for (std::string_view line : velmor::fuzz::Split(text, '\n')) tokens.emplace_back(line);
  for (PtyKeyMode mode : {PtyKeyMode::kNormal, PtyKeyMode::kApplication}) {
    std::string joined;
    std::optional<std::string> first_error;
    for (const std::string& token : tokens) {
      auto bytes = encodeKeyToken(token, mode);
      if (bytes) {
        joined += *bytes;
      } else if (!first_error) {
        first_error = bytes.error().Message();
      }
    }
    auto sequence = encodeKeySequence(tokens, mode);
    const std::string got = sequence ? *sequence : "error: " + sequence.error().Message();
    const std::string want = first_error ? "error: " + *first_error : joined;
    if (got != want) velmor::fuzz::Disagree("a sequence is not its keys", text, got, want);
  }
  (void)detectPtyKeyMode(text);
  return 0;
}
