// The frames of the chat connection: one JSON object per WebSocket text
// message, in both directions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace velmor::server {

struct LumoMessage {
  std::string Type;       // "type"
  std::string ID;         // "id", left out when empty
  std::string SessionID;  // "session_id", left out when empty
  int64_t Timestamp = 0;  // "timestamp", ms since the epoch, left out when zero
  // "payload": an object, left out when absent.
  std::optional<nlohmann::json> Payload;
};

// A member of an outgoing payload: text, or with `json` a JSON value
// already encoded (with "<", ">", "&" escaped) written as it is; a `json`
// member with no value is left out (an optional member not there).
struct FrameField {
  std::string_view key;
  std::string_view value;
  bool json = false;
};

// The frame as sent: "type", "id" (left out when empty), "session_id",
// "timestamp" (left out when zero), then the payload when has_payload, its
// members sorted by key; "<", ">", "&" escaped; a line feed at the end.
// Payloads hold texts (and the odd encoded value), so the frame is written
// directly, without building a JSON value first.
std::string EncodeFrame(std::string_view type, std::string_view id, std::string_view session_id,
                        int64_t timestamp, bool has_payload,
                        std::initializer_list<FrameField> payload = {});

// Reads a frame sent by the page. Fails for text that is not JSON, not an
// object (null included), nested more than 64 levels deep, or with a known
// field of the wrong kind (a payload that is not an object among them).
// Keys match without regard to case.
core::Result<LumoMessage> DecodeFrame(std::string_view text);

// Milliseconds since the Unix epoch, now.
int64_t NowMillis();

}  // namespace velmor::server
