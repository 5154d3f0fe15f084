// Where updates come from and whether they are on. Each setting is read
// when it is needed: the build's own value first, then the environment.
#pragma once

#include <string>

namespace velmor::updater {

// The manifest address: the build's VELMOR_UPDATE_MANIFEST_URL, then
// VELMOR_UPDATE_MANIFEST, then KESH_UPDATE_MANIFEST (the first that is not
// blank, trimmed), else https://<update host>/update.json.
std::string ManifestURL();

// The minisign public key release files must be signed with: the build's
// VELMOR_UPDATE_PUBLIC_KEY, then the variables VELMOR_UPDATE_PUBLIC_KEY and
// KESH_UPDATE_PUBLIC_KEY; empty when none is set, and then no update is
// installed (Updater::CanInstall).
std::string PublicKey();

// VELMOR_UPDATE_DISABLED or KESH_UPDATE_DISABLED is exactly "1", or the
// build has the updater switched off (VELMOR_UPDATER=OFF).
bool Disabled();

}  // namespace velmor::updater
