// The update routes. Finding and installing releases belongs to the
// updater; until it is part of the program the state stays disabled.
#include "buildinfo/build_info.h"
#include "server/json_io.h"
#include "server/server.h"

namespace velmor::server {

namespace {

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

void Server::StartUpdateCheck(const core::Context&) {
  std::call_once(updateOnce_, [this] {
    std::lock_guard lk(updateMu_);
    updateState_.enabled = false;  // no updater in this build yet
    updateState_.current_version = buildinfo::kVersion;
    // With an updater: when enabled, set checking and start the worker
    // with the given context.
  });
}

void Server::handleUpdateStatus(Request&, Response& w) {
  UpdateState state;
  {
    std::lock_guard lk(updateMu_);
    state = updateState_;
  }
  state.current_version = buildinfo::kVersion;
  writeJSON(w, 200, toJSON(state));
}

void Server::handleUpdateApply(Request& r, Response& w) {
  if (!isDevOrigin(r.header.Get("Origin")) && !originMatchesHost(r)) {
    writeError(w, 403, "запрос отклонён");
    return;
  }
  std::lock_guard lk(updateMu_);
  if (updateState_.applying) {
    writeError(w, 409, "обновление уже устанавливается");
    return;
  }
  // No release is ever pending without the updater; installing one joins
  // here with it.
  writeError(w, 400, "нет доступного обновления");
}

}  // namespace velmor::server
