#!/usr/bin/env bash
# Builds the program (release with debug info) and the fake outside services
# and runs the program; arguments are passed to it. Installs only what that
# needs (scripts/setup.sh build), not what the tests add. Without a graphical
# display (DISPLAY or WAYLAND_DISPLAY) it runs headless: open the printed
# address in a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake --preset default -DVELMOR_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default --target velmor velmor-fake-account velmor-fake-model
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no graphical display; starting headless (stop with Ctrl+C)"
  args=(-headless "${args[@]}")
fi
exec build/default/velmor "${args[@]}"
