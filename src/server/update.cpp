// The update routes: the state of the background check, and installing the
// release it found, followed by a restart shortly after the answer.
#include <optional>

#include <nlohmann/json.hpp>

#include "buildinfo/version.h"
#include "log/logger.h"
#include "server/json_io.h"
#include "server/server.h"
#include "updater/updater.h"

namespace velmor::server {

namespace {

// Six fields are always written; version, notes and error appear only when non-empty, so a fresh
// state with nothing found yields just enabled, current_version and the four false flags.
nlohmann::ordered_json toJSON(const UpdateState& s) {
  nlohmann::ordered_json out;
  out["enabled"] = s.enabled;
  out["current_version"] = s.current_version;
  out["checking"] = s.checking;
  out["available"] = s.available;
  out["applying"] = s.applying;
  out["applied"] = s.applied;
  if (!s.version.empty()) out["version"] = s.version;
  if (!s.notes.empty()) out["notes"] = s.notes;
  if (!s.error.empty()) out["error"] = s.error;
  return out;
}

}  // namespace

// closing_ is set under updateMu_ before the threads are reset, so a racing restartLater starts no
// timer and a waiting timer that wakes returns without restarting.
Server::~Server() {
  {
    std::lock_guard lk(updateMu_);
    closing_ = true;
  }
  // The jthreads are asked to stop and joined by their destructors; the
  // check ends with the context it was given, which the owner cancels.
  restartTimer_ = {};
  updateCheck_ = {};
}

void Server::StartUpdateCheck(const core::Context& ctx) {
  // Only the first call has any effect; later calls, even with another context, change nothing.
  // With no updater, or a disabled one, the state says enabled=false and no thread is started.
  std::call_once(updateOnce_, [this, &ctx] {
    const bool enabled = deps_.updater && deps_.updater->Enabled();
    std::lock_guard lk(updateMu_);
    updateState_.enabled = enabled;
    updateState_.current_version = buildinfo::ProgramVersion();
    if (!enabled) return;
    updateState_.checking = true;
    // The context is copied into the thread, because the one passed in is only borrowed for this
    // call.
    updateCheck_ = std::jthread([this, ctx] {
      // Cancelled meanwhile, the check below fails at once with the reason.
      if (deps_.update_check_delay.count() > 0) (void)core::SleepFor(ctx, deps_.update_check_delay);
      // Three outcomes: an error, which is stored in the state; nothing newer, which leaves
      // available false; or a release.
      auto found = deps_.updater->Check(ctx, buildinfo::ProgramVersion());
      std::optional<core::Status> installable;
      if (found && *found) installable = deps_.updater->CanInstall();
      std::shared_ptr<const updater::Release> rel;
      {
        std::lock_guard lk(updateMu_);
        updateState_.checking = false;
        if (!found) {
          updateState_.error = found.error().Message();
        } else if (*found) {
          // The release is shared so that an apply in progress keeps it alive after updateRel_ is
          // reset.
          rel = std::make_shared<const updater::Release>(std::move(**found));
          updateRel_ = rel;
          updateState_.available = true;
          updateState_.version = rel->Version;
          updateState_.notes = rel->Notes;
          // A build that cannot install it says so with the offer.
          if (installable && !*installable) updateState_.error = installable->error().Message();
        }
      }
      // Logging happens after the lock is released, so status requests are not held up by it.
      if (!found) {
        log::WarnCF("update", "проверка обновлений не удалась", {{"error", found.error()}});
      } else if (rel) {
        log::InfoCF("update", "доступна новая версия",
                    {{"current", buildinfo::ProgramVersion()}, {"remote", rel->Version}});
        if (installable && !*installable) {
          log::WarnCF("update", "обновление не может быть установлено",
                      {{"error", installable->error()}});
        }
      }
    });
  });
}

void Server::OnBeforeRestart(std::function<void()> fn) {
  std::lock_guard lk(updateMu_);
  beforeRestart_ = std::move(fn);
}

void Server::handleUpdateStatus(Request&, Response& w) {
  UpdateState state;
  {
    std::lock_guard lk(updateMu_);
    state = updateState_;
  }
  // Read at answer time, so the version is present even when StartUpdateCheck never ran.
  state.current_version = buildinfo::ProgramVersion();
  writeJSON(w, 200, toJSON(state));
}

void Server::handleUpdateApply(Request& r, Response& w) {
  // The request passes if dev origins are enabled and Origin is one of them, or if Origin matches
  // the request's host.
  if (!(deps_.dev_origins && isDevOrigin(r.header.Get("Origin"))) && !originMatchesHost(r)) {
    writeError(w, 403, "запрос отклонён");
    return;
  }
  std::shared_ptr<const updater::Release> rel;
  {
    std::lock_guard lk(updateMu_);
    if (updateState_.applying) {
      writeError(w, 409, "обновление уже устанавливается");
      return;
    }
    if (!updateRel_ || !deps_.updater) {
      writeError(w, 400, "нет доступного обновления");
      return;
    }
    // The flag is tested and set under one lock, so a concurrent second apply gets 409 instead of
    // installing twice.
    updateState_.applying = true;
    updateState_.error.clear();
    rel = updateRel_;
  }

  // A context of its own: closing the page does not stop the installation.
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), deps_.update_install_timeout);
  // This runs outside the lock, so status requests are answered meanwhile and report
  // applying=true.
  const core::Status st = deps_.updater->Apply(ctx, rel.get());
  cancel();

  // On failure updateRel_ is kept, so the same release can be applied again.
  if (!st) {
    {
      std::lock_guard lk(updateMu_);
      updateState_.applying = false;
      updateState_.error = st.error().Message();
    }
    log::ErrorCF("update", "не удалось установить обновление", {{"error", st.error()}});
    writeError(w, 500, st.error().Message());
    return;
  }
  {
    std::lock_guard lk(updateMu_);
    updateState_.applying = false;
    updateState_.applied = true;
    updateState_.available = false;
    updateState_.version = rel->Version;
    // With the release dropped, a repeated apply gets 400.
    updateRel_.reset();
  }
  nlohmann::ordered_json body;
  body["status"] = "ok";
  body["version"] = rel->Version;
  writeJSON(w, 200, body);
  // Called after the answer is written; the actual restart waits restart_delay.
  restartLater();
}

void Server::restartLater() {
  std::lock_guard lk(updateMu_);
  // At most one restart timer runs, and none is started once the server is closing.
  if (closing_ || restartTimer_.joinable()) return;
  restartTimer_ = std::jthread([this](std::stop_token stop) {
    std::function<void()> before_start;
    {
      std::unique_lock lk(updateMu_);
      // Gives the answer time to reach the page; wakes early only to stop.
      updateCv_.wait_for(lk, stop, deps_.restart_delay, [] { return false; });
      if (stop.stop_requested() || closing_) return;
      before_start = beforeRestart_;
    }
    // A restart set in deps_ replaces the updater's, and the hook copied under the lock is not
    // passed to it.
    const core::Status st =
        deps_.restart ? deps_.restart() : deps_.updater->Restart(before_start);
    if (st) return;
    log::ErrorCF("update", "не удалось перезапустить программу", {{"error", st.error()}});
    std::lock_guard lk(updateMu_);
    // The failure is kept in the state, where the status route reports it.
    updateState_.error = st.error().Message();
  });
}

}  // namespace velmor::server
