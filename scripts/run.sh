#!/usr/bin/env bash
# Builds the program (release with debug info) and runs it; arguments are
# passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target velmor
exec build/default/velmor "$@"
