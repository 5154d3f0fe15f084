// Turns the agent's request for permission into a question on the chat
// connection and hands the person's answer back to the waiting turn.
//
//   ApprovalBroker broker(approvals, send, std::chrono::minutes(2));
//   // worker thread, inside the agent:
//   auto ok = broker.Request(ctx, "exec: ls");
//   // reader thread, on an "approval.response" frame:
//   broker.Respond(id, approved, always);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace velmor::approvals {
class Store;
}

namespace velmor::server {

// How long a question waits for its answer before it counts as refused.
inline constexpr std::chrono::minutes kApprovalTimeout{2};

// The refusal when nobody answered in time.
inline const core::Error ErrApprovalTimeout =
    core::Error::New("время ожидания подтверждения истекло");

class ApprovalBroker {
 public:
  // Sends the question (approval id, description) to the person.
  using AskFunc = std::function<void(const std::string& id, const std::string& command)>;

  ApprovalBroker(std::shared_ptr<approvals::Store> store, AskFunc ask,
                 std::chrono::nanoseconds timeout = kApprovalTimeout);

  // Answers at once when actions are always allowed; otherwise asks and
  // waits for the answer, the end of ctx (not approved, ctx's error) or the
  // time-out (not approved, ErrApprovalTimeout). Returns the approval
  // (true/false) or the error that ended the wait.
  core::Result<bool> Request(const core::Context& ctx, const std::string& command);

  // The person's answer. approved && always turns the stored preference on
  // even when nobody waits for id; the result is that preference's save
  // (it holds in memory either way). Only the first answer for an id
  // counts; unknown ids are ignored. Never blocks.
  core::Status Respond(const std::string& id, bool approved, bool always);

 private:
  std::shared_ptr<approvals::Store> store_;
  AskFunc ask_;
  std::chrono::nanoseconds timeout_;

  std::mutex mu_;
  std::condition_variable cv_;
  // One answer slot per waiting question.
  std::map<std::string, std::optional<bool>> pending_;
};

}  // namespace velmor::server
