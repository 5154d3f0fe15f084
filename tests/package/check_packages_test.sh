#!/usr/bin/env bash
# The set-up check on a real build folder: it passes with scripts/setup.sh's lists as
# they are, fails naming a package the build uses once that package is left
# out of the lists, and finds every listed package needed.
#   tests/package/check_packages_test.sh <source folder> <build folder>
set -uo pipefail
source=$1
build=$2
check="$source/scripts/check_packages.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() { cat "$out" >&2; echo "FAIL: $*" >&2; exit 1; }

"$check" "$build" >"$out" 2>&1 || fail "the lists as they are"

# Packages the build reads headers or libraries of, one from each list, and
# a program the tests start.
for pkg in libre2-dev libfmt-dev libmodest-dev libgmock-dev tinyproxy-bin minisign; do
  if "$check" --without "$pkg" "$build" >"$out" 2>&1; then
    fail "passed without $pkg"
  fi
  grep -Eq "^  $pkg \(for /" "$out" || fail "did not name $pkg"
done

# Every listed package needed: the sanitizer build is the only one that
# uses libFuzzer's runtime, so this needs both folders; the test command runs
# it after both builds, and so does this test when the other folder is there.
for other in "$build/../asan" "$build/../default"; do
  if [ -f "$other/build.ninja" ] && [ "$(cd "$other" && pwd)" != "$(cd "$build" && pwd)" ]; then
    "$check" --each "$build" "$other" >"$out" 2>&1 || fail "a listed package is not needed"
  fi
done
echo "set-up check: passed, fails without each package and names it"
