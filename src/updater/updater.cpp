/*
 * Finds, downloads, installs and restarts into newer releases of the program. Check fetches the
 * manifest under a timeout, decodes it, compares versions and picks the artifact for this
 * platform, returning it as a Release. Apply checks the key, platform and version again, downloads
 * the artifact, hands it to verify, and only then replaces the program file. Restart starts the
 * program again and ends this process from a detached thread after a delay. Each download uses a
 * new client whose redirects pass validateRemoteURL; the program path is fixed when the Updater is
 * constructed.
 */
#include "updater/updater.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "buildinfo/version.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/url.h"
#include "net/client.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/self_replace.h"
#include "updater/settings.h"
#include "updater/verify.h"
#include "updater/version.h"

namespace velmor::updater {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

const auto kArtifactRecord = core::json::Record<Artifact>("Artifact")
                                 .Field("url", &Artifact::url)
                                 .Field("sha256", &Artifact::sha256)
                                 .Field("signature", &Artifact::signature);

const auto kManifestRecord =
    core::json::Record<Manifest>("Manifest")
        .Field("version", &Manifest::version)
        .Field("notes", &Manifest::notes)
        .Setter<nlohmann::ordered_json>(
            "artifacts", [](Manifest& m, nlohmann::ordered_json v) -> Status {
              if (!v.is_object()) {
                return Fail("json: cannot unmarshal " + core::json::KindName(nlohmann::json(v)) +
                            " into Go struct field Manifest.artifacts of type map");
              }
              std::map<std::string, Artifact> artifacts;
              for (auto it = v.begin(); it != v.end(); ++it) {
                Artifact a;
                if (auto st = kArtifactRecord.DecodeValue(it.value(), a, core::json::Mode::kLenient);
                    !st) {
                  return st;
                }
                artifacts[it.key()] = std::move(a);
              }
              m.artifacts = std::move(artifacts);
              return {};
            });

// A client of its own for each check and download: no time limit besides
// the caller's context, and every redirect held to the same address rules.
net::Client newClient() {
  net::ClientOptions options;
  // Every redirect target passes the same address rules, so a redirect from https to a plain http
  // host ends the request.
  options.on_redirect = [](const net::RedirectInfo& info) -> Status {
    return validateRemoteURL(info.next_url);
  };
  return net::Client(options);
}

}  // namespace

Result<Manifest> parseManifest(std::string_view text) {
  Manifest m;
  if (auto st = kManifestRecord.Decode(text, m, core::json::Mode::kLenient); !st) {
    return Fail(st.error());
  }
  return m;
}

Status validateRemoteURL(std::string_view raw) {
  auto u = core::ParseURL(core::TrimSpace(raw));
  if (!u) return Fail(u.error());
  if (u->host.empty()) return Fail("в адресе нет хоста");
  if (u->scheme == "https") return {};
  if (u->scheme == "http") {
    const std::string host = core::AsciiLower(u->host);
    if (host == "localhost" || host == "127.0.0.1" || host == "::1") return {};
  }
  return Fail("адрес должен использовать https");
}

std::vector<std::string> PlatformKeys() {
  return {std::string(platform::OSName()) + "/" + std::string(platform::ArchName())};
}

std::optional<std::pair<std::string, Artifact>> artifactForPlatform(
    const Manifest& m, const std::vector<std::string>& keys) {
  // Keys are tried in order; an entry with a blank url is skipped so the next key can match.
  for (const std::string& key : keys) {
    auto it = m.artifacts.find(key);
    if (it != m.artifacts.end() && !core::TrimSpace(it->second.url).empty()) {
      return std::make_pair(key, it->second);
    }
  }
  return std::nullopt;
}

Updater::Updater(Options options)
    : options_(std::move(options)),
      program_(options_.executable.empty() ? platform::ExecutablePath()
                                           : Result<std::string>(options_.executable)) {
  if (options_.version.empty()) options_.version = buildinfo::ProgramVersion();
}

bool Updater::Enabled() const {
  return !Disabled() && !core::TrimSpace(ManifestURL()).empty();
}

Result<std::optional<Release>> Updater::Check(const core::Context& ctx,
                                              const std::string& current_version) const {
  // Being disabled gives an empty optional, not an error.
  if (!Enabled()) return std::optional<Release>();
  // The timeout covers the whole check, fetch and decoding included; cancel releases the timer as
  // soon as check returns.
  auto [limited, cancel] = core::WithTimeout(ctx, options_.check_timeout);
  auto result = check(limited, current_version);
  cancel();
  return result;
}

Result<std::optional<Release>> Updater::check(const core::Context& ctx,
                                              const std::string& current_version) const {
  const std::string manifest_url = ManifestURL();
  // The address is validated as read, then trimmed again for the fetch.
  if (auto st = validateRemoteURL(manifest_url); !st) {
    return Fail(Error::Prefix("некорректный адрес манифеста обновлений: ", st.error()));
  }
  const net::Client client = newClient();
  auto body = fetch(ctx, client, std::string(core::TrimSpace(manifest_url)),
                    options_.manifest_limit);
  if (!body) return Fail(Error::Prefix("не удалось загрузить манифест обновлений: ", body.error()));
  auto manifest = parseManifest(*body);
  if (!manifest) return Fail(Error::Prefix("некорректный манифест обновлений: ", manifest.error()));
  // When isNewer(current, manifest version) is false there is no release, which is not an error.
  if (!isNewer(current_version, manifest->version)) return std::optional<Release>();

  const std::vector<std::string> keys = PlatformKeys();
  auto found = artifactForPlatform(*manifest, keys);
  // The error names only the first key looked for.
  if (!found) return Fail("в манифесте нет сборки для " + keys.front());
  // The artifact's address is checked before a Release is returned.
  if (auto st = validateRemoteURL(found->second.url); !st) {
    return Fail(Error::Prefix("некорректный адрес обновления: ", st.error()));
  }
  return std::optional<Release>(Release{.Version = manifest->version,
                                        .Notes = manifest->notes,
                                        .Artifact = found->second,
                                        .Platform = found->first});
}

Result<std::string> Updater::fetch(const core::Context& ctx, const net::Client& client,
                                   const std::string& url, int64_t limit) const {
  net::Request req;
  req.method = "GET";
  req.url = std::string(core::TrimSpace(url));
  req.headers.Set("User-Agent", "Velmor/" + options_.version);
  req.headers.Set("Cache-Control", "no-cache");
  // The limit goes to the client; a body cut there is reported through truncated.
  req.max_body_bytes = limit;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // Any status other than 200 fails, other 2xx codes included.
  if (resp->status != 200) return Fail("сервер вернул HTTP " + std::to_string(resp->status));
  // A body cut at the limit is refused rather than parsed or installed in part.
  if (resp->truncated) return Fail("файл обновления слишком большой");
  return std::move(resp->body);
}

Status Updater::CanInstall() const {
  // A key of only white space counts as no key.
  if (core::TrimSpace(PublicKey()).empty()) return Fail(std::string(kTextNoPublicKey));
  return {};
}

Status Updater::Apply(const core::Context& ctx, const Release* rel) const {
  if (rel == nullptr) return Fail("нет доступного обновления");
  if (auto st = CanInstall(); !st) return st;
  const std::vector<std::string> keys = PlatformKeys();
  // The release must be for one of this build's own platform keys, not just any key from the
  // manifest.
  if (std::find(keys.begin(), keys.end(), rel->Platform) == keys.end()) {
    return Fail("обновление собрано для другой платформы: " + rel->Platform);
  }
  const std::string version(core::TrimSpace(rel->Version));
  // Compared with options_.version, the running program's, not with the version passed to Check;
  // the release version is trimmed first.
  if (!isNewer(options_.version, version)) {
    return Fail("версия обновления " + version + " не новее установленной " + options_.version);
  }
  const net::Client client = newClient();
  auto data = fetch(ctx, client, rel->Artifact.url, options_.artifact_limit);
  if (!data) return Fail(Error::Prefix("не удалось скачать обновление: ", data.error()));
  // verify gets the expected checksum, the signature text, the downloaded bytes, the key, and the
  // version and platform the trusted comment must name.
  if (auto st = verify(rel->Artifact.sha256, rel->Artifact.signature, *data, PublicKey(),
                       version, rel->Platform);
      !st) {
    return st;
  }
  // The program file is replaced only after verification has passed.
  return install(*data);
}

Result<std::string> Updater::programPath() const { return program_; }

Status Updater::install(std::string_view data) const {
  auto target = programPath();
  // A program path that could not be found becomes the error and nothing is replaced.
  Status st = target ? platform::ReplaceExecutable(*target, data)
                     : Status(std::unexpected(target.error()));
  if (st) return {};
  if (st.error().Is(platform::ErrRollbackFailed)) {
    // The restoring error's text; the old program is gone.
    return Fail("не удалось установить обновление: " + st.error().Message());
  }
  return Fail(Error::Prefix("не удалось установить обновление: ", st.error()));
}

Status Updater::Restart(const std::function<void()>& before_start) const {
  return startProcessAndExit(before_start);
}

Status Updater::startProcessAndExit(const std::function<void()>& before_start) const {
  // APPIMAGE, when set, wins over the program path, so the image file is started again rather than
  // the file found inside it.
  std::string program(core::TrimSpace(platform::Getenv("APPIMAGE")));
  if (program.empty()) {
    auto path = programPath();
    if (!path) return Fail(Error::Prefix("не удалось определить путь к программе: ", path.error()));
    program = *path;
  }
  // Checked before the port is let go, so a program that cannot start
  // leaves this one serving.
  if (auto st = platform::CheckExecutable(program); !st) {
    return Fail(Error::Prefix("не удалось перезапустить программу: ", st.error()));
  }
  // before_start runs only after the program passed CheckExecutable; whatever it does is not
  // undone if StartProgram then fails.
  if (before_start) before_start();
  // The new process gets this process's arguments and starts in the program's own directory.
  if (auto st = platform::StartProgram(program, platform::ProcessArguments(),
                                       platform::DirName(program));
      !st) {
    return Fail(Error::Prefix("не удалось перезапустить программу: ", st.error()));
  }
  // Exiting later on a detached thread lets Restart return success first; after exit_delay the
  // exit option runs with status 0, or ExitNow(0) when it is empty.
  std::thread([delay = options_.exit_delay, exit = options_.exit] {
    std::this_thread::sleep_for(delay);
    if (exit) {
      exit(0);
    } else {
      platform::ExitNow(0);
    }
  }).detach();
  return {};
}

}  // namespace velmor::updater
