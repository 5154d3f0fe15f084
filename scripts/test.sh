#!/usr/bin/env bash
# Builds everything and runs every test: the normal build first, then the
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

jobs=$(nproc 2>/dev/null || echo 2)

echo "== build and test (default)"
cmake --preset default -DVELMOR_BUILD_TESTS=ON >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default

echo "== identifier names (clang-tidy over src/, the rules in .clang-tidy)"
JOBS="$jobs" scripts/check_naming.sh

echo "== build and test (address + undefined behaviour sanitizers)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset asan

echo "== every package the two builds used is installed by scripts/setup.sh, and each one is used"
scripts/check_packages.sh --each build/default build/asan

echo "== all tests passed"
