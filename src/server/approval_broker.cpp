/*
 * Holds one answer slot per open question under mu_. Request registers a slot, sends the question
 * through ask_, and waits on cv_ until Respond fills the slot, the context ends or the timeout
 * passes. A stored always-allow preference skips the question entirely.
 */
#include "server/approval_broker.h"

#include <utility>

#include "approvals/store.h"
#include "core/random.h"

namespace velmor::server {

ApprovalBroker::ApprovalBroker(std::shared_ptr<approvals::Store> store, AskFunc ask,
                               std::chrono::nanoseconds timeout)
    : store_(std::move(store)), ask_(std::move(ask)), timeout_(timeout) {}

core::Result<bool> ApprovalBroker::Request(const core::Context& ctx, const std::string& command) {
  if (store_ && store_->AlwaysAllow()) return true;

  // The slot is registered before asking, so an answer that arrives while ask_ is still running is
  // not ignored as unknown.
  auto id = core::NewUUID();
  if (!id) return core::Fail(id.error());
  {
    std::lock_guard lk(mu_);
    pending_.emplace(*id, std::nullopt);
  }
  // Removes the slot on every return path; id outlives this guard because it is declared first.
  struct Unregister {
    ApprovalBroker* self;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lk(self->mu_);
      self->pending_.erase(id);
    }
  } unregister{this, *id};

  if (ask_) ask_(*id, command);

  auto [waitCtx, cancel] = core::WithTimeout(ctx, timeout_);
  std::optional<bool> answer;
  core::Status st;
  {
    std::unique_lock lk(mu_);
    st = core::WaitUntil(waitCtx, lk, cv_, [&] {
      auto it = pending_.find(*id);
      if (it != pending_.end() && it->second.has_value()) answer = it->second;
      return answer.has_value();
    });
  }
  cancel();
  // When the wait fails, the caller's own cancellation is reported ahead of the timeout.
  if (st) return *answer;
  if (auto err = ctx.Err()) return core::Fail(*err);
  return core::Fail(ErrApprovalTimeout);
}

core::Status ApprovalBroker::Respond(const std::string& id, bool approved, bool always) {
  // The choice holds in memory even when its file cannot be written; the
  // caller says so.
  core::Status saved;
  if (approved && always && store_) saved = store_->SetAlwaysAllow(true);
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    // A slot that is already filled is left alone, so only the first answer for an id counts.
    if (it != pending_.end() && !it->second.has_value()) {
      it->second = approved;
      cv_.notify_all();
    }
  }
  return saved;
}

}  // namespace velmor::server
