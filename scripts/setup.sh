#!/usr/bin/env bash
# Installs the Debian packages a command needs. Idempotent and quiet when
# everything is present; runs `apt-get update` once otherwise.
#   scripts/setup.sh build   what building and running the program needs
#   scripts/setup.sh test    that and what the tests add
# The lists are scripts/packages/build.txt and test.txt.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

case "${1:-test}" in
  build) lists=(build) ;;
  test) lists=(build test) ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

packages=()
for list in "${lists[@]}"; do
  while read -r pkg _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    packages+=("$pkg")
  done <"$here/packages/$list.txt"
done

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The web interface is built with the Node.js (20.19 or newer) and npm that
# the machine already has; its packages come from the committed lock files.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: Node.js 20.19+ with npm is needed for the web interface" >&2
  echo "setup: (or build without it: cmake --preset default -DVELMOR_WEB_UI=OFF)" >&2
  exit 1
fi
