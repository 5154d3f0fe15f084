// Figures for the model client: stream decoding throughput end to end over
// loopback (the fake endpoint streaming an answer of 2,000 chunks of about
// 10 characters, read by the Provider with a chunk handler), the reader
// alone on the same bytes in memory, and request building for a
// 200-message history. Prints figures; never fails on them.
//
//   stream_bench [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/json.h"
#include "fakes/model_fake.h"
#include "message/protocoltypes_json.h"
#include "net/client.h"
#include "providers/openai_compat.h"
#include "providers/openai_compat_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmor::core::Context;
namespace message = velmor::message;
namespace providers = velmor::providers;
namespace fakes = velmor::fakes;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 2,000 pieces of 10 characters.
std::string Answer() {
  // Repeats the 45-byte sentence until the text reaches 20,000 bytes, which takes 445 copies
  // (20,025 bytes), then cuts it back to exactly 20,000.
  std::string out;
  const char* words = "The quick brown fox jumps over the lazy dog. ";
  while (out.size() < 20000) out += words;
  out.resize(20000);
  return out;
}

// Returns n messages: a 2,000-character system prompt, then a repeating cycle chosen by i % 4 of
// user, assistant with one read_file call, the tool's answer and a plain assistant reply.
std::vector<message::Message> History(size_t n) {
  std::vector<message::Message> out;
  message::Message sys;
  sys.Role = "system";
  sys.Content = std::string(2000, 's');
  out.push_back(sys);
  for (size_t i = 1; i < n; ++i) {
    message::Message m;
    switch (i % 4) {
      case 1:
        m.Role = "user";
        m.Content = "Please look at file number " + std::to_string(i) + " and tell me " +
                    std::string(200, 'u');
        break;
      case 2: {
        m.Role = "assistant";
        m.ReasoningContent = std::string(150, 'r');
        message::ToolCall tc;
        tc.ID = "call_" + std::to_string(i);
        tc.Name = "read_file";
        tc.Arguments = message::MakeSharedJSON({{"path", "dir/file" + std::to_string(i) + ".txt"}});
        m.ToolCalls.push_back(tc);
        break;
      }
      case 3:
        m.Role = "tool";
        // i - 1 is where the previous message, the assistant of case 2, made its call, so each
        // tool answer refers to the call just before it; with n = 200 the history ends on such an
        // answer at i = 199.
        m.ToolCallID = "call_" + std::to_string(i - 1);
        m.Content = std::string(300, 't');
        break;
      default:
        m.Role = "assistant";
        m.Content = std::string(300, 'a');
        break;
    }
    out.push_back(m);
  }
  return out;
}

std::vector<message::ToolDefinition> Tools() {
  // Six definitions that differ only in name, each with one required string parameter, path.
  std::vector<message::ToolDefinition> out;
  for (const char* name : {"read_file", "write_file", "list_dir", "exec", "web_search", "web_fetch"}) {
    message::ToolDefinition t;
    t.Function.Name = name;
    t.Function.Description = "A tool of the assistant that does something useful.";
    t.Function.Parameters = message::MakeSharedJSON(
        {{"type", "object"},
         {"properties", {{"path", {{"type", "string"}, {"description", "where"}}}}},
         {"required", {"path"}}});
    out.push_back(t);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  velmor::net::GlobalInit();
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  // atoi gives 0 for a non-numeric argument; the clamp keeps at least one run, which the per-run
  // divisions below need.
  if (runs < 1) runs = 1;

  fakes::FakeCompletion completion;
  completion.content = Answer();
  completion.chunk_chars = 10;
  completion.usage = fakes::FakeUsage{1000, 2000, 3000};
  std::vector<std::string> events = fakes::ModelFake::RenderStream(completion, "bench-model");
  size_t streamBytes = 0;
  for (const auto& e : events) streamBytes += e.size();
  std::string body;
  // The same events joined into one buffer, so the in-memory reader below parses exactly the bytes
  // the fake endpoint streams.
  for (const auto& e : events) body += e;

  // End to end over loopback.
  fakes::ModelFake fake;
  if (!fake.ok()) {
    std::fprintf(stderr, "cannot start the fake endpoint\n");
    return 1;
  }
  fake.RecordRequests(false);
  fake.SetDefault(fakes::FakeReply::Of(completion));
  providers::Provider p = providers::NewProvider("sk-bench", fake.BaseURL(), "");
  // A system message and one user message only, keeping the request small so the timing is mostly
  // the streamed answer.
  std::vector<message::Message> ask = History(2);
  size_t chunks = 0;
  size_t handlerBytes = 0;
  providers::StreamChunkHandler handler = [&](const message::StreamChunk& c) {
    ++chunks;
    handlerBytes += c.Content.size();
  };
  // One warm-up call (connection set-up, first allocations).
  (void)p.ChatStreamEvents(Context(), ask, {}, "bench-model", {}, handler);
  // Reset after the warm-up so the count and the per-answer figure printed below cover only the
  // timed runs.
  chunks = 0;
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    auto r = p.ChatStreamEvents(Context(), ask, {}, "bench-model", {}, handler);
    // Each answer must come back whole, all 20,000 bytes of content; a failed or short answer ends
    // the benchmark with exit code 1.
    if (!r || r->Content.size() != completion.content.size()) {
      std::fprintf(stderr, "stream failed: %s\n", r ? "short content" : r.error().Message().c_str());
      return 1;
    }
  }
  double loop = Seconds(Clock::now() - start);
  std::printf("stream over loopback: %d answers x %zu chunks (%zu bytes of events each)\n", runs,
              chunks / static_cast<size_t>(runs), streamBytes);
  // Example: 20 runs taking 0.5 s in all give 25.00 ms per answer, and 40,000 chunks over those
  // 0.5 s give 80,000 chunks/s.
  std::printf("  %.0f chunks/s, %.1f MB/s of events, %.2f ms per answer\n", chunks / loop,
              static_cast<double>(streamBytes) * runs / loop / 1e6, loop / runs * 1e3);

  // The reader alone, from memory.
  chunks = 0;
  start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    // The handler is passed by pointer, so the same counters as in the loopback runs collect these
    // chunks; chunks was reset just before.
    auto r = providers::parseStreamResponse(Context(), body, &handler);
    if (!r) return 1;
  }
  double mem = Seconds(Clock::now() - start);
  std::printf("stream reader from memory: %.0f chunks/s, %.1f MB/s\n", chunks / mem,
              static_cast<double>(body.size()) * runs / mem / 1e6);

  // Request building for a 200-message history.
  std::vector<message::Message> history = History(200);
  std::vector<message::ToolDefinition> tools = Tools();
  // This provider only builds bodies and never sends them, so an empty key is enough; the two
  // loops differ only in provider base URL and model name.
  providers::Provider ds = providers::NewProvider("", "https://api.deepseek.com/v1", "");
  size_t size = 0;
  int builds = runs * 10;
  start = Clock::now();
  for (int i = 0; i < builds; ++i) {
    std::string text = velmor::core::json::Dump(
        p.buildRequestBody(history, tools, "deepseek/deepseek-chat", {{"temperature", 0.7}}));
    size = text.size();
  }
  double build = Seconds(Clock::now() - start);
  start = Clock::now();
  for (int i = 0; i < builds; ++i) {
    std::string text = velmor::core::json::Dump(
        ds.buildRequestBody(history, tools, "deepseek-chat", {{"temperature", 0.7}}));
    // size ends as the larger of the two bodies, since the first loop left its last length there.
    size = std::max(size, text.size());
  }
  double buildReplay = Seconds(Clock::now() - start);
  std::printf("request building, 200 messages + 6 tools (%zu bytes of JSON):\n", size);
  // Per-body time is the loop's seconds over builds, in ms: 0.4 s for 200 builds gives 2.000 ms.
  std::printf("  stripping reasoning: %.3f ms per body (build + encode)\n", build / builds * 1e3);
  std::printf("  replaying reasoning: %.3f ms per body (build + encode)\n",
              buildReplay / builds * 1e3);
  return 0;
}
