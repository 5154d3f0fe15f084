// The reader of a streamed chat-completions reply (server-sent events).
//
// Bytes are pushed in as they arrive, in pieces of any size; lines are cut
// out and handled one by one without keeping the raw stream, only the
// accumulated texts and tool-call fragments grow:
//
//   StreamDecoder dec(ctx, &onChunk);
//   client.Stream(ctx, req, [&](std::string_view piece) { return dec.Feed(piece); });
//   auto resp = ok ? dec.Finish() : dec.Fail(cause);
//
// Lines: comments (":...") are skipped, "data:" lines make up the pending
// event (several joined with a line break), an empty line dispatches it,
// other fields ("event:", "id:", "retry:") are ignored. "data: [DONE]" ends
// the stream. A line longer than 10 MiB fails the stream. The context is
// tested before each line; the handler is called on the feeding thread with
// the whole text accumulated so far.
//
// A stream is an answer only when it holds at least one event: one that
// ends without any (an HTML page, a plain JSON reply) fails with
// ErrNoStreamEvent. An error the endpoint sends as an event
// ({"error": {"message": ...}}) fails the stream with
// "API stream error: <message>" and " (code <code>)" when it has one.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "message/protocoltypes.h"

namespace velmor::providers {

using StreamChunkHandler = std::function<void(const message::StreamChunk&)>;

// The longest line accepted. Lines are cut out of the received pieces in
// place; only a line split across pieces is copied, into a buffer that
// grows up to this size.
inline constexpr std::size_t kStreamMaxLineBytes = 10u << 20;

// A 200 answer to a streamed request that ended without any event.
inline const core::Error ErrNoStreamEvent =
    core::Error::New("API stream ended without any event");

class StreamDecoder {
 public:
  // handler may be null or empty; it must outlive the decoder.
  StreamDecoder(const core::Context& ctx, const StreamChunkHandler* handler);

  // Takes the next bytes of the body. Returns false once reading should
  // stop: the end marker was seen or an error is pending (see Finish).
  bool Feed(std::string_view bytes);

  // The body ended normally (or Feed asked to stop): dispatches an event
  // left without its closing empty line and builds the reply, or returns
  // the error that stopped the stream.
  core::Result<message::LLMResponse> Finish();

  // The body broke off with cause: "streaming read error: %w" (or the
  // error already pending from Feed).
  core::Error Fail(const core::Error& cause);

  // True once the end marker was seen.
  bool Done() const { return done_; }

 private:
  void HandleLine(std::string_view line);
  // Dispatches the pending event and clears it.
  void Dispatch();
  core::Status DecodeEvent(std::string_view data);
  message::LLMResponse Build() const;

  struct ToolAccum {
    std::string id;
    std::string name;
    std::string args_json;
  };

  core::Context ctx_;  // a cheap handle, copied
  const StreamChunkHandler* handler_;
  std::string partial_;  // an unfinished line carried between Feed calls
  std::string data_;     // data of the pending event
  bool done_ = false;
  bool sawEvent_ = false;  // an event (other than the end marker) was decoded
  std::optional<core::Error> error_;

  std::string content_;
  std::string reasoningContent_;
  std::string reasoning_;
  std::vector<message::ReasoningDetail> reasoningDetails_;
  std::map<long long, ToolAccum> toolCalls_;
  std::string finishReason_;
  std::optional<message::UsageInfo> usage_;
};

// The whole body at once (tests, benchmarks): Feed, then Finish.
core::Result<message::LLMResponse> parseStreamResponse(const core::Context& ctx,
                                                       std::string_view body,
                                                       const StreamChunkHandler* handler);

}  // namespace velmor::providers
