#!/usr/bin/env bash
# Builds a release: the stripped program with the web interface embedded,
# signed with minisign, the update manifest naming it, a portable archive
# and a Debian package.
#
#   scripts/release.sh -v 1.4.0 -k ~/.minisign/velmor.key -p velmor.pub \
#       -u https://updates.velmor.app/releases/1.4.0 [-n notes.txt] [-o dist] \
#       [-b program]
#
#   -v  version (also compiled into the program)
#   -k  minisign secret key that signs the program file
#   -p  its public key file; the portable program verifies updates with it
#   -u  address the program file will be published under (the manifest's
#       "url" is this address + "/" + the file name); https, or http to
#       127.0.0.1 or localhost for a local try
#   -n  a file with the release notes (optional)
#   -o  output folder (default dist/<version>)
#   -b  package this program file, already built with version -v, instead
#       of building (no public key is built into it then, and no Debian
#       package is made): a quick local try, and the release tests
#
# Output: velmor-<version>-linux-amd64 (the program file the updater
# downloads), its .minisig, update.json, velmor-<version>-linux-amd64.tar.gz
# (the portable build: program, .desktop entry, icon) and
# velmor_<version>_amd64.deb (updater switched off: the package manager
# updates it). Publish update.json at https://<update host>/update.json.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo pipefail$/{/^#/s/^# \{0,1\}//p}' "$0" >&2
  exit 2
}

version="" key="" pub="" base="" notes="" out="" built=""
while getopts "v:k:p:u:n:o:b:" opt; do
  case $opt in
    v) version=$OPTARG ;;
    k) key=$OPTARG ;;
    p) pub=$OPTARG ;;
    u) base=${OPTARG%/} ;;
    n) notes=$OPTARG ;;
    o) out=$OPTARG ;;
    b) built=$OPTARG ;;
    *) usage ;;
  esac
done
if [ -z "$version" ] || [ -z "$key" ] || [ -z "$pub" ] || [ -z "$base" ]; then
  usage
fi
# Numbers with dots, as the updater compares them (a "-suffix" is allowed
# and not compared).
if ! [[ $version =~ ^[0-9]+(\.[0-9]+)*(-[0-9A-Za-z.]+)?$ ]]; then
  echo "release: $version is not a version such as 1.4.0" >&2
  exit 2
fi
if [ -n "$built" ] && [ ! -x "$built" ]; then
  echo "release: $built is not a program file" >&2
  exit 2
fi
# Files named on the command line are taken from where it was given.
key=$(realpath "$key") pub=$(realpath "$pub")
[ -z "$notes" ] || notes=$(realpath "$notes")
[ -z "$built" ] || built=$(realpath "$built")
[ -z "$out" ] || out=$(realpath -m "$out")
cd "$(dirname "$0")/.."
case $base in
  https://* | http://127.0.0.1[:/]* | http://localhost[:/]*) ;;
  *) echo "release: the publishing address must be https (or http on this machine)" >&2
     exit 2 ;;
esac
# A minisign public key file: a comment line, then the key in base64 (the
# algorithm, the key id and the 32-byte key: 56 characters).
pubkey=$(sed -n '2p' "$pub")
if ! head -1 "$pub" | grep -q '^untrusted comment: ' || ! [[ $pubkey =~ ^[A-Za-z0-9+/]{56}$ ]]; then
  echo "release: $pub is not a minisign public key file" >&2
  exit 2
fi
out=${out:-dist/$version}
mkdir -p "$out"
out=$(cd "$out" && pwd)

[ -n "$built" ] || scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
# The two builds differ in a few settings only: with paths taken relative to
# the source folder, ccache serves the second one from the first.
export CCACHE_BASEDIR=$PWD
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF -DVELMOR_WEB_UI=ON
        -DVELMOR_VERSION="$version")

name="velmor-$version-linux-amd64"
if [ -n "$built" ]; then
  echo "== program $built"
  strip -o "$out/$name" "$built"
else
  echo "== portable build (updates itself, verifies with $pub)"
  cmake -S . -B build/release "${common[@]}" -DVELMOR_UPDATER=ON \
        -DVELMOR_UPDATE_PUBLIC_KEY="$pubkey" >/dev/null
  cmake --build build/release -j "$jobs" --target velmor
  strip -o "$out/$name" build/release/velmor
fi
chmod 0755 "$out/$name"

echo "== signature and manifest"
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" \
         -t "velmor $version linux/amd64"
minisign -V -q -p "$pub" -m "$out/$name" -x "$out/$name.minisig"
sha=$(sha256sum "$out/$name" | cut -d' ' -f1)
VERSION=$version URL="$base/$name" SHA=$sha SIG_FILE="$out/$name.minisig" NOTES_FILE="$notes" \
  node -e '
    const fs = require("fs");
    const e = process.env;
    const m = { version: e.VERSION };
    if (e.NOTES_FILE) m.notes = fs.readFileSync(e.NOTES_FILE, "utf8").trim();
    m.artifacts = { "linux/amd64": { url: e.URL, sha256: e.SHA,
                                     signature: fs.readFileSync(e.SIG_FILE, "utf8") } };
    process.stdout.write(JSON.stringify(m, null, 2) + "\n");
  ' > "$out/update.json"

echo "== portable archive"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
cp "$out/$name" "$stage/$name/velmor"
cp packaging/linux/velmor.desktop packaging/linux/velmor.svg "$stage/$name/"
tar -C "$stage" --owner=0 --group=0 -czf "$out/$name.tar.gz" "$name"

if [ -z "$built" ]; then
  echo "== Debian package (updater off)"
  cmake -S . -B build/release-deb "${common[@]}" -DVELMOR_UPDATER=OFF >/dev/null
  cmake --build build/release-deb -j "$jobs" --target velmor
  (cd build/release-deb && cpack -G DEB -B "$out" >/dev/null)
  rm -rf "$out/_CPack_Packages"
fi

echo "== done: $out"
ls -l "$out"
