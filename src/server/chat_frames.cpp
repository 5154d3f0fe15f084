/*
 * Turns chat frames into text and back. EncodeFrame writes the JSON of an outgoing frame directly,
 * member by member. DecodeFrame parses the page's text with a depth limit and then lets kFrame
 * copy the known members into a LumoMessage. kFrame's payload setter is where a payload that is
 * not an object is refused. NowMillis supplies the timestamps that callers stamp outgoing frames
 * with.
 */
#include "server/chat_frames.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "core/json.h"

namespace velmor::server {

namespace {

// Frames the page sends nest two levels deep.
constexpr size_t kFrameMaxDepth = 64;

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
              // The ordered value becomes the plain nlohmann::json that Payload holds, which keeps
              // its members sorted by key rather than in arrival order.
              m.Payload = nlohmann::json(std::move(v));
              return {};
            });

}  // namespace

std::string EncodeFrame(std::string_view type, std::string_view id, std::string_view session_id,
                        int64_t timestamp, bool has_payload,
                        std::initializer_list<FrameField> payload) {
  // There is room for eight members, so any kept member after the eighth is dropped; empty json
  // members are skipped first and take no slot.
  std::array<FrameField, 8> fields{};
  size_t n = 0;
  // This is only a reserve hint: 96 bytes for the fixed keys and timestamp, and 8 per member for
  // quotes, colon and comma; escaping may need more.
  size_t size = 96 + type.size() + id.size() + session_id.size();
  for (const FrameField& f : payload) {
    if (f.json && f.value.empty()) continue;
    if (n == fields.size()) break;
    fields[n++] = f;
    size += f.key.size() + f.value.size() + 8;
  }
  // Sorting by key makes the order independent of the caller: message_id, content, session_id come
  // out as content, message_id, session_id.
  std::sort(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(n),
            [](const FrameField& a, const FrameField& b) { return a.key < b.key; });

  std::string out;
  out.reserve(size);
  out += "{\"type\":";
  core::json::AppendString(out, type);
  if (!id.empty()) {
    out += ",\"id\":";
    core::json::AppendString(out, id);
  }
  if (!session_id.empty()) {
    out += ",\"session_id\":";
    core::json::AppendString(out, session_id);
  }
  if (timestamp != 0) {
    out += ",\"timestamp\":";
    out += std::to_string(timestamp);
  }
  // With has_payload set and no members left, the frame still carries "payload":{}.
  if (has_payload) {
    out += ",\"payload\":{";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      core::json::AppendString(out, fields[i].key);
      out += ':';
      if (fields[i].json) {
        out += fields[i].value;
      } else {
        core::json::AppendString(out, fields[i].value);
      }
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

core::Result<LumoMessage> DecodeFrame(std::string_view text) {
  // Copying a payload recurses once per level: a shallow limit keeps a
  // page's frame from running the reading thread out of stack.
  auto parsed = core::json::ParseOrdered(text, {.max_depth = kFrameMaxDepth});
  if (!parsed) return core::Fail(parsed.error());
  if (!parsed->is_object()) {
    return core::Fail("json: cannot unmarshal " + core::json::KindName(*parsed) +
                      " into Go value of type LumoMessage");
  }
  LumoMessage m;
  if (auto st = kFrame.DecodeValue(*parsed, m, core::json::Mode::kLenient); !st) {
    return core::Fail(st.error());
  }
  return m;
}

// This is wall-clock time, so a change to the system clock moves the stamps with it.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velmor::server
