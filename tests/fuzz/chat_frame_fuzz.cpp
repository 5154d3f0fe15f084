// The reader of the frames the page sends on the chat connection. A frame
// it takes, written back as JSON (and as the backend writes its own
// frames), reads again as the same frame.
#include "core/json.h"
#include "fuzz_util.h"
#include "server/chat_frames.h"

namespace {

using velmor::fuzz::Disagree;
using velmor::server::DecodeFrame;
using velmor::server::LumoMessage;

std::string Show(const LumoMessage& m) {
  nlohmann::ordered_json out = {
      {"type", m.Type}, {"id", m.ID}, {"session_id", m.SessionID}, {"timestamp", m.Timestamp}};
  if (m.Payload) out["payload"] = *m.Payload;
  return velmor::core::json::Dump(out);
}

bool Same(const LumoMessage& a, const LumoMessage& b) {
  return a.Type == b.Type && a.ID == b.ID && a.SessionID == b.SessionID &&
         a.Timestamp == b.Timestamp && a.Payload == b.Payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = velmor::fuzz::AsText(data, size);
  auto frame = DecodeFrame(text);
  if (!frame) {
    if (frame.error().Message().empty()) Disagree("a refusal without a reason", text, "", "");
    return 0;
  }

  // Written back as JSON: the same frame.
  const std::string written = Show(*frame);
  auto again = DecodeFrame(written);
  if (!again || !Same(*frame, *again)) {
    Disagree("a frame written back reads differently", text, written,
             again ? Show(*again) : again.error().Message());
  }

  // Written the backend's way, with the payload's first text member: the
  // same type, id, session and time, and that member alone as payload.
  std::string key = "content", value;
  if (frame->Payload) {
    for (const auto& [k, v] : frame->Payload->items()) {
      if (v.is_string()) {
        key = k;
        value = v.get<std::string>();
        break;
      }
    }
  }
  const std::string encoded = velmor::server::EncodeFrame(
      frame->Type, frame->ID, frame->SessionID, frame->Timestamp, true, {{key, value}});
  auto decoded = DecodeFrame(encoded);
  LumoMessage want = *frame;
  want.Payload = nlohmann::json{{key, value}};
  if (!decoded || !Same(want, *decoded)) {
    Disagree("a frame as the backend writes it reads differently", text, encoded,
             decoded ? Show(*decoded) : decoded.error().Message());
  }
  return 0;
}
