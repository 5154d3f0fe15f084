// The fake model endpoint as a program for local runs and browser tests:
//   velmor-fake-model [-port N] [-chunk N] [-pace MS]
// It prints its base URL; point the program at it with
//   VELMOR_LLM_BASE_URL=http://127.0.0.1:N/v1
// Every request is answered with an echo of the last user message,
// streamed in pieces of -chunk characters (default four) when the request
// asks for a stream, with a pause of -pace milliseconds before each write
// (default none: as fast as the connection takes them).
// A user message "/exec <command>" is answered with a call of the exec
// tool for that command (the program asks for approval first); a message
// "/tool <name> <JSON arguments>" with a call of any tool, for example
// /tool write_file {"path":"a.txt","content":"hi"}. The tool's answer is
// echoed as "Результат: <answer>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fakes/model_fake.h"
#include "fakes/stop_signals.h"

int main(int argc, char** argv) {
  const sigset_t stop = velmor::fakes::BlockStopSignals();
  int port = 0;
  size_t chunk = 4;
  std::chrono::milliseconds pace{0};
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 == argc) {
      std::fprintf(stderr, "fake model endpoint: %s wants a value\n", argv[i]);
      return 2;
    }
    if (std::strcmp(argv[i], "-port") == 0) {
      port = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "-chunk") == 0) {
      const int n = std::atoi(argv[i + 1]);
      if (n <= 0) {
        std::fprintf(stderr, "fake model endpoint: -chunk wants a positive number, got %s\n", argv[i + 1]);
        return 2;
      }
      chunk = static_cast<size_t>(n);
    } else if (std::strcmp(argv[i], "-pace") == 0) {
      const int n = std::atoi(argv[i + 1]);
      if (n < 0 || (n == 0 && std::strcmp(argv[i + 1], "0") != 0)) {
        std::fprintf(stderr, "fake model endpoint: -pace wants milliseconds, got %s\n", argv[i + 1]);
        return 2;
      }
      pace = std::chrono::milliseconds(n);
    } else {
      std::fprintf(stderr, "fake model endpoint: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  velmor::fakes::ModelFake fake(port);
  if (!fake.ok()) {
    std::fprintf(stderr, "fake model endpoint: cannot listen on port %d\n", port);
    return 1;
  }
  fake.RecordRequests(false);
  fake.SetResponder([chunk, pace](const nlohmann::json& body)
                        -> std::optional<velmor::fakes::FakeReply> {
    using velmor::fakes::FakeReply;
    auto text_reply = [&](std::string content) {
      FakeReply reply = FakeReply::Text(std::move(content), chunk);
      reply.write_delay = pace;
      return reply;
    };
    const auto& msgs = body.is_object() ? body.value("messages", nlohmann::json::array())
                                        : nlohmann::json::array();
    if (msgs.empty() || !msgs.back().is_object()) return std::nullopt;
    const std::string role = msgs.back().value("role", "");
    if (role == "tool") {
      return text_reply("Результат: " + velmor::fakes::ModelFake::LastText(body, "tool"));
    }
    const std::string text = velmor::fakes::ModelFake::LastUserText(body);
    if (role != "user") return std::nullopt;
    velmor::fakes::FakeToolCall call;
    call.id = "call_1";
    if (text.starts_with("/exec ")) {
      call.name = "exec";
      call.arguments = nlohmann::json{{"action", "run"}, {"command", text.substr(6)}}.dump();
    } else if (text.starts_with("/tool ")) {
      const std::string rest = text.substr(6);
      const size_t space = rest.find(' ');
      call.name = rest.substr(0, space);
      call.arguments = space == std::string::npos ? "{}" : rest.substr(space + 1);
    } else {
      return text_reply("fake reply: " + text);
    }
    velmor::fakes::FakeCompletion c;
    c.tool_calls = {call};
    c.finish_reason = "tool_calls";
    return FakeReply::Of(c);
  });
  std::printf("%s\n", fake.BaseURL().c_str());
  std::fflush(stdout);
  velmor::fakes::WaitForStopSignal(stop);
  return 0;
}
