#include "server/chat_frames.h"

#include <chrono>

#include "core/json.h"

namespace velmor::server {

namespace {

const auto kFrame =
    core::json::Record<LumoMessage>("LumoMessage")
        .Field("type", &LumoMessage::Type)
        .Field("id", &LumoMessage::ID)
        .Field("session_id", &LumoMessage::SessionID)
        .Field("timestamp", &LumoMessage::Timestamp)
        .Setter<nlohmann::ordered_json>(
            "payload", [](LumoMessage& m, nlohmann::ordered_json v) -> core::Status {
              if (!v.is_object()) {
                return core::Fail("json: cannot unmarshal " + core::json::KindName(v) +
                                  " into Go struct field LumoMessage.payload of type "
                                  "map[string]interface {}");
              }
              m.Payload = nlohmann::json(std::move(v));
              return {};
            });

}  // namespace

std::string EncodeFrame(const LumoMessage& m) {
  std::string out;
  std::string payload;
  if (m.Payload) payload = core::json::Dump(*m.Payload);
  out.reserve(64 + m.Type.size() + m.ID.size() + m.SessionID.size() + payload.size());
  out += "{\"type\":";
  core::json::AppendString(out, m.Type);
  if (!m.ID.empty()) {
    out += ",\"id\":";
    core::json::AppendString(out, m.ID);
  }
  if (!m.SessionID.empty()) {
    out += ",\"session_id\":";
    core::json::AppendString(out, m.SessionID);
  }
  if (m.Timestamp != 0) {
    out += ",\"timestamp\":";
    out += std::to_string(m.Timestamp);
  }
  if (m.Payload) {
    out += ",\"payload\":";
    out += payload;
  }
  out += "}\n";
  return out;
}

core::Result<LumoMessage> DecodeFrame(std::string_view text) {
  LumoMessage m;
  if (auto st = kFrame.Decode(text, m, core::json::Mode::kLenient); !st) {
    return core::Fail(st.error());
  }
  return m;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velmor::server
