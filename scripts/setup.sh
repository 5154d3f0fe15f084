#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and
# quiet when everything is present; runs `apt-get update` once otherwise.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libfmt-dev nlohmann-json3-dev libssl-dev
  libcurl4-openssl-dev
  libmodest-dev
  tinyproxy dante-server python3.11-doc
  libgtest-dev libgmock-dev libcpp-httplib-dev zlib1g-dev gzip
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth libx11-6 libxtst6
  chromium
  diffutils libmagic-dev
  minisign desktop-file-utils dpkg-dev file
)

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
