// The reader of streamed model replies (server-sent events). The body is
// read whole, then again in pieces cut where the body's own bytes say (a
// network hands them over in pieces of any size): both readings give the
// same reply or the same error, and the same texts to the handler along
// the way; the handler's last answer text is the reply's.
#include "core/context.h"
#include "core/json.h"
#include "fuzz_util.h"
#include "message/protocoltypes_json.h"
#include "providers/openai_compat_stream.h"

namespace {

using velmor::fuzz::Disagree;
using velmor::message::LLMResponse;
using velmor::message::StreamChunk;
using velmor::providers::StreamDecoder;

struct Reading {
  velmor::core::Result<LLMResponse> reply;
  std::vector<StreamChunk> chunks;
};

std::string Show(const Reading& r) {
  std::string out = r.reply ? velmor::core::json::Dump(velmor::message::ToJSON(*r.reply))
                            : "error: " + r.reply.error().Message();
  for (const StreamChunk& c : r.chunks) out += "\nchunk: " + c.Content + " | " + c.ReasoningContent;
  return out;
}

Reading Whole(std::string_view body) {
  Reading r{LLMResponse{}, {}};
  velmor::providers::StreamChunkHandler handler = [&](const StreamChunk& c) {
    r.chunks.push_back(c);
  };
  r.reply = velmor::providers::parseStreamResponse(velmor::core::Context::Background(), body,
                                                   &handler);
  return r;
}

Reading InPieces(std::string_view body) {
  Reading r{LLMResponse{}, {}};
  velmor::providers::StreamChunkHandler handler = [&](const StreamChunk& c) {
    r.chunks.push_back(c);
  };
  StreamDecoder dec(velmor::core::Context::Background(), &handler);
  size_t at = 0;
  while (at < body.size()) {
    // 1 to 16 bytes, chosen by the byte at the cut.
    const size_t n = 1 + (static_cast<unsigned char>(body[at]) * 7u + at) % 16;
    if (!dec.Feed(body.substr(at, n))) break;
    at += n;
  }
  r.reply = dec.Finish();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = velmor::fuzz::AsText(data, size);
  const Reading whole = Whole(body);
  const Reading pieces = InPieces(body);
  const bool same = whole.reply.has_value() == pieces.reply.has_value() &&
                    (whole.reply ? *whole.reply == *pieces.reply
                                 : whole.reply.error().Message() == pieces.reply.error().Message()) &&
                    whole.chunks == pieces.chunks;
  if (!same) Disagree("the body read whole and in pieces", body, Show(whole), Show(pieces));
  if (whole.reply && !whole.reply->Content.empty()) {
    std::string last;
    for (const StreamChunk& c : whole.chunks) {
      if (!c.Content.empty()) last = c.Content;
    }
    if (last != whole.reply->Content) {
      Disagree("the handler's last answer text is not the reply's", body, last,
               whole.reply->Content);
    }
  }
  return 0;
}
