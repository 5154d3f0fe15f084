// The frames of the chat connection: one JSON object per WebSocket text
// message, in both directions.
#pragma once

#include <cstdint>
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

// The frame as sent: keys in the order above, payload keys sorted, "<",
// ">", "&" escaped, a line feed at the end.
std::string EncodeFrame(const LumoMessage& m);

// Reads a frame sent by the page. Fails for text that is not JSON, not an
// object, or has a known field of the wrong kind (a payload that is not an
// object among them). Keys match without regard to case.
core::Result<LumoMessage> DecodeFrame(std::string_view text);

// Milliseconds since the Unix epoch, now.
int64_t NowMillis();

}  // namespace velmor::server
