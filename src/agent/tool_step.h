// What the person is shown of one tool call: which tool, with which
// arguments, how it ended and the part of its result meant for them.
// Light on purpose: the server's headers include it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::agent {

// How a call ended.
inline constexpr std::string_view kToolDone = "done";
inline constexpr std::string_view kToolError = "error";
// Not run: the person (or the approval rules) did not allow it.
inline constexpr std::string_view kToolRefused = "refused";
// The turn was stopped (or its connection lost) before the call finished.
inline constexpr std::string_view kToolCancelled = "cancelled";

// The answer the model gets for a call the stopped turn never finished.
inline constexpr std::string_view kToolCancelledAnswer =
    "Tool call cancelled: the turn was stopped before this call finished.";

struct ToolStep {
  std::string id;         // the call's id
  std::string name;       // the tool's name
  std::string arguments;  // the arguments as compact JSON object text
  std::string status;     // empty while the call runs, else one of the above
  std::string detail;     // for the person: a diff, a command's output, ...
  // References of the files the call handed to the person (send_file).
  std::vector<std::string> media;
};

// Hears each call twice: when it starts (no status) and when it ends.
using ToolHandler = std::function<void(const ToolStep&)>;

}  // namespace velmor::agent
