/*
 * Resolves each updater setting on every call: a build-time value wins when it is not blank,
 * otherwise the first environment variable that is not blank, in the order listed.
 */
#include "updater/settings.h"

#include <initializer_list>

#include "buildinfo/build_info.h"
#include "core/strings.h"
#include "platform/env.h"

namespace velmor::updater {

namespace {

// Values are returned trimmed; a value of only white space counts as unset, and "" comes back when
// nothing is set.
std::string firstSet(std::string_view built_in, std::initializer_list<const char*> variables) {
  if (auto v = core::TrimSpace(built_in); !v.empty()) return std::string(v);
  for (const char* name : variables) {
    const std::string value = platform::Getenv(name);
    if (auto v = core::TrimSpace(value); !v.empty()) return std::string(v);
  }
  return "";
}

}  // namespace

std::string ManifestURL() {
  std::string url = firstSet(buildinfo::kUpdateManifestURL,
                             {"VELMOR_UPDATE_MANIFEST", "KESH_UPDATE_MANIFEST"});
  // The built-in host is used only when every source is blank.
  if (url.empty()) url = std::string("https://") + buildinfo::kUpdateHost + "/update.json";
  return url;
}

std::string PublicKey() {
  return firstSet(buildinfo::kUpdatePublicKey,
                  {"VELMOR_UPDATE_PUBLIC_KEY", "KESH_UPDATE_PUBLIC_KEY"});
}

bool Disabled() {
  // A build without the updater is always disabled whatever the environment says; otherwise only
  // the exact value "1" disables, so "true" or " 1" do not.
  if (!buildinfo::kUpdaterBuilt) return true;
  return platform::Getenv("VELMOR_UPDATE_DISABLED") == "1" ||
         platform::Getenv("KESH_UPDATE_DISABLED") == "1";
}

}  // namespace velmor::updater
