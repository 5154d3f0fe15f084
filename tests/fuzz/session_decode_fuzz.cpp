// The conversation file's quick reader against the general one. The quick
// reader loads people's conversations at start, so whatever it takes must
// read exactly as the general reader reads it (it may decline anything, the
// general reader then decides). The same for one stored message, and for
// the whole way a file goes through the store: loaded from its folder
// (message records kept as their compacted text) and read back.
#include <fstream>

#include "core/json.h"
#include "fuzz_util.h"
#include "message/messageutil.h"
#include "message/protocoltypes_json.h"
#include "session/fast_decode.h"
#include "session/session_manager.h"

namespace {

using velmor::fuzz::Disagree;
using velmor::message::Message;
using velmor::session::Session;

std::string Show(const Session& s) { return velmor::session::EncodeSession(s); }

std::string Show(const Message& m) {
  return velmor::core::json::Dump(velmor::message::ToJSON(m), {.escape_html = false});
}

std::string Show(const std::vector<Message>& list) {
  std::string out = "[";
  for (const Message& m : list) out += Show(m) + ",";
  return out + "]";
}

void CheckMessage(std::string_view text) {
  Message fast;
  if (!velmor::session::detail::FastDecodeMessage(text, fast)) return;
  auto parsed = velmor::core::json::ParseOrdered(text);
  if (!parsed) Disagree("one message: only the quick reader takes it", text, Show(fast), parsed.error().Message());
  auto general = velmor::message::FromJSON<Message>(*parsed);
  if (!general) Disagree("one message: only the quick reader takes it", text, Show(fast), general.error().Message());
  if (!(fast == *general)) Disagree("one message: the readers read differently", text, Show(fast), Show(*general));
}

// The file through the store: each message as decoded (transient thoughts
// dropped; a message without a time gets the load's time, not compared).
void CheckStore(std::string_view text, const Session& decoded) {
  const std::string& folder = velmor::fuzz::ScratchFolder();
  {
    std::ofstream out(folder + "/s.json", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto store = velmor::session::NewSessionManager(folder);
  std::vector<Message> want;
  for (const Message& m : decoded.Messages) {
    if (!velmor::message::IsTransientAssistantThoughtMessage(m)) want.push_back(m);
  }
  if (!store->HasSession(decoded.Key)) {
    Disagree("the store does not hold the file's conversation", text, Show(decoded), "");
  }
  std::vector<Message> got = store->GetHistory(decoded.Key);
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) {
    if (!want[i].CreatedAt) got[i].CreatedAt.reset();
    same = got[i] == want[i];
  }
  if (!same) Disagree("the store reads the messages differently", text, Show(want), Show(got));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = velmor::fuzz::AsText(data, size);
  Session fast;
  std::vector<std::pair<size_t, size_t>> spans;
  const bool took = velmor::session::detail::FastDecodeSession(text, fast, &spans);
  auto general = velmor::session::detail::DecodeSessionGeneral(text);
  if (took) {
    if (!general) {
      Disagree("only the quick reader takes the file", text, Show(fast), general.error().Message());
    }
    if (!(fast == *general)) {
      Disagree("the readers read the file differently", text, Show(fast), Show(*general));
    }
    if (spans.size() != fast.Messages.size()) {
      Disagree("a span per message", text, std::to_string(spans.size()),
               std::to_string(fast.Messages.size()));
    }
    for (const auto& [start, length] : spans) {
      if (start > text.size() || length > text.size() - start) {
        Disagree("a span outside the file", text, std::to_string(start), std::to_string(length));
      }
      CheckMessage(text.substr(start, length));
    }
  }
  auto combined = velmor::session::DecodeSession(text);
  if (combined.has_value() != general.has_value()) {
    Disagree("DecodeSession and the general reader accept differently", text,
             combined ? Show(*combined) : combined.error().Message(),
             general ? Show(*general) : general.error().Message());
  }
  CheckMessage(text);
  if (general) CheckStore(text, *general);
  return 0;
}
