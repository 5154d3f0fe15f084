// The update manifest and what the updater reads out of it: the platform's
// program file, its address, the release's version, and the check of the
// file against the manifest's checksum and signature (against a release
// the minisign tool signed). A manifest read is written back as JSON and
// reads as the same manifest.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "fuzz_util.h"
#include "release_keys.h"
#include "updater/updater.h"
#include "updater/verify.h"
#include "updater/version.h"

namespace {

using velmor::updater::Manifest;

nlohmann::ordered_json ToJSON(const Manifest& m) {
  nlohmann::ordered_json out = {{"version", m.version}, {"notes", m.notes}};
  out["artifacts"] = nlohmann::ordered_json::object();
  for (const auto& [key, a] : m.artifacts) {
    out["artifacts"][key] = {{"url", a.url}, {"sha256", a.sha256}, {"signature", a.signature}};
  }
  return out;
}

bool Same(const Manifest& a, const Manifest& b) {
  if (a.version != b.version || a.notes != b.notes || a.artifacts.size() != b.artifacts.size()) {
    return false;
  }
  for (const auto& [key, x] : a.artifacts) {
    auto it = b.artifacts.find(key);
    if (it == b.artifacts.end() || it->second.url != x.url || it->second.sha256 != x.sha256 ||
        it->second.signature != x.signature) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmor::fuzz;
  const std::string_view text = AsText(data, size);
  auto manifest = velmor::updater::parseManifest(text);
  if (!manifest) return 0;

  const std::string written = velmor::core::json::Dump(ToJSON(*manifest));
  auto again = velmor::updater::parseManifest(written);
  if (!again || !Same(*manifest, *again)) {
    Disagree("a manifest written back reads differently", text, written,
             again ? velmor::core::json::Dump(ToJSON(*again)) : again.error().Message());
  }

  (void)velmor::updater::parseVersion(manifest->version);
  (void)velmor::updater::isNewer("0.1.0", manifest->version);
  (void)velmor::updater::isNewer(manifest->version, "0.1.0");
  auto found = velmor::updater::artifactForPlatform(*manifest, {std::string(kReleasePlatform)});
  if (!found) return 0;
  const auto& artifact = found->second;
  (void)velmor::updater::validateRemoteURL(artifact.url);
  (void)velmor::updater::verify(artifact.sha256, artifact.signature, kReleaseData,
                                kReleasePublicKey, manifest->version, found->first);
  return 0;
}
