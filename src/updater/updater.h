// Self-update: finding a newer release in the update manifest, downloading
// and verifying its program file, replacing the running program with it,
// and restarting.
//
//   updater::Updater u;
//   if (u.Enabled()) {
//     auto rel = u.Check(ctx, buildinfo::ProgramVersion());   // nullopt: up to date
//     if (rel && *rel) {
//       if (auto st = u.Apply(ctx, &**rel); !st) ...           // Russian error text
//       u.Restart();                                          // this process ends 300 ms later
//     }
//   }
//
// The manifest (JSON):
//   {"version": "1.4.0", "notes": "...",
//    "artifacts": {"linux/amd64": {"url": "https://...", "sha256": "<64 hex>",
//                                  "signature": "<minisign signature text>"}}}
// The signature's trusted comment is "velmor 1.4.0 linux/amd64"
// (scripts/release.sh signs it so).
//
// Every address, the manifest's, the file's and each redirect on the way,
// must be https, or http to localhost, 127.0.0.1 or ::1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace velmor::net {
class Client;
}

namespace velmor::updater {

// The whole check, the manifest included.
inline constexpr std::chrono::seconds kCheckTimeout{30};
inline constexpr int64_t kManifestLimit = 1 << 20;        // 1 MiB
inline constexpr int64_t kArtifactLimit = 300LL << 20;    // 300 MiB
// How long the old process lives on after starting the new one.
inline constexpr std::chrono::milliseconds kExitDelay{300};

// A platform's program file in the manifest.
struct Artifact {
  std::string url;
  std::string sha256;     // 64 hexadecimal digits
  std::string signature;  // a minisign signature's text, lines included
};

struct Manifest {
  std::string version;
  std::string notes;
  std::map<std::string, Artifact> artifacts;  // by platform key, "linux/amd64"
};

// A newer release found for this platform.
struct Release {
  std::string Version;
  std::string Notes;
  updater::Artifact Artifact;
  std::string Platform;  // the key it was found under
};

// The manifest document decoded (unknown keys are ignored).
core::Result<Manifest> parseManifest(std::string_view text);

// The address trimmed and checked: a host, and https, or http to
// localhost, 127.0.0.1 or ::1.
core::Status validateRemoteURL(std::string_view raw);

// The platform keys this build looks for, in order: "linux/amd64" here.
std::vector<std::string> PlatformKeys();

// The first of keys present in the manifest with a URL that is not blank.
std::optional<std::pair<std::string, Artifact>> artifactForPlatform(
    const Manifest& m, const std::vector<std::string>& keys);

struct Options {
  // The running program's version (User-Agent, and what Apply's release
  // must be newer than); empty: this build's.
  std::string version;
  std::chrono::nanoseconds check_timeout = kCheckTimeout;
  int64_t manifest_limit = kManifestLimit;
  int64_t artifact_limit = kArtifactLimit;
  // The file Apply replaces and Restart starts; empty: the running
  // program's own file, as it is named when the Updater is made (so make
  // it early, before any update is installed).
  std::string executable;
  std::chrono::nanoseconds exit_delay = kExitDelay;
  // Ends the process once the new one runs; empty: platform::ExitNow.
  std::function<void(int status)> exit;
};

class Updater {
 public:
  Updater() : Updater(Options{}) {}
  explicit Updater(Options options);

  // Updates are not switched off and the manifest address is not blank.
  bool Enabled() const;

  // The newer release for this platform, nullopt when there is none (or
  // updating is off), or an error whose text is meant for the person.
  core::Result<std::optional<Release>> Check(const core::Context& ctx,
                                             const std::string& current_version) const;

  // Whether this build installs updates at all: only with a public key in
  // effect (settings.h), else an error with the person's text.
  core::Status CanInstall() const;

  // Downloads rel's file, verifies it and installs it over the program.
  // Refused before anything is downloaded without a public key, for a
  // platform other than this one, or when rel is not newer than the running
  // version; the file must then match its checksum and be signed by the key
  // with a trusted comment naming rel's version and platform (verify.h).
  core::Status Apply(const core::Context& ctx, const Release* rel) const;

  // Starts the program again and ends this process after the exit delay.
  // before_start runs once the program to start is known, right before it
  // is started (the backend lets go of its port there). Fails only when the
  // program cannot be found or started; this process then keeps running.
  core::Status Restart(const std::function<void()>& before_start = {}) const;

 private:
  core::Result<std::optional<Release>> check(const core::Context& ctx,
                                             const std::string& current_version) const;
  core::Result<std::string> fetch(const core::Context& ctx, const net::Client& client,
                                  const std::string& url, int64_t limit) const;
  core::Status install(std::string_view data) const;
  core::Status startProcessAndExit(const std::function<void()>& before_start) const;
  core::Result<std::string> programPath() const;

  Options options_;
  // The running program's file as found at construction: once it has been
  // replaced, the system names it "... (deleted)".
  core::Result<std::string> program_;
};

}  // namespace velmor::updater
