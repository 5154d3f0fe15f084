#!/usr/bin/env bash
# Identifier naming: clang-tidy's readability-identifier-naming, with the
# rules written in .clang-tidy, over every source file under src/ and the
# headers under src/ that they include. Prints each violation once, then a
# count per kind of identifier; fails when there is any.
#
#   scripts/check_naming.sh                      every .cpp file under src/
#   scripts/check_naming.sh src/core/json*.cpp   only these (and their headers)
#   JOBS=4 BUILD=build/debug scripts/check_naming.sh
#       files checked at once (default 2), the build folder (default
#       build/default)
#
# Needs the build folder's compile_commands.json (cmake --preset default)
# and Debian's clang-tidy 16. Each file costs clang-tidy about as long as
# compiling it (6 to 10 s of CPU with Boost and nlohmann/json headers), so
# the whole of src/ is several minutes per core: name the files changed to
# check just those.
#
# clang 16 names C++23 "c++2b", and its concepts level is below the one
# libstdc++ 12 asks for before it offers <expected>: both are set for it
# here. Should a file still fail to compile, the names in the functions it
# gives up on are not checked: the report says how many files that was.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD:-build/default}
jobs=${JOBS:-2}

if [ ! -f "$build/compile_commands.json" ]; then
  echo "check_naming: $build/compile_commands.json is missing (cmake --preset default)" >&2
  exit 2
fi
tidy=$(command -v clang-tidy-16 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "check_naming: clang-tidy not found" >&2
  exit 2
fi
runner=$(command -v run-clang-tidy-16 || command -v run-clang-tidy || true)

extra=(-extra-arg=-std=c++2b -extra-arg=-D__cpp_concepts=202002L
       -extra-arg=-Wno-macro-redefined)
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find src -name '*.cpp' | sort)
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run_checks() {
  if [ -n "$runner" ]; then
    # It takes regular expressions for the files to check. Its exit status
    # counts compiler errors too (see above): the report below decides.
    patterns=()
    for f in "${files[@]}"; do patterns+=("^$root/${f#./}\$"); done
    "$runner" -clang-tidy-binary "$tidy" -p "$build" -j "$jobs" -quiet \
      -header-filter="^$root/src/" "${extra[@]}" "${patterns[@]}" \
      >"$out/all.txt" 2>&1 || true
  else
    rm -f "$out"/*.txt
    printf '%s\n' "${files[@]}" |
      xargs -P "$jobs" -I{} sh -c '"$1" -p "$2" --quiet --header-filter="^$3/src/" \
          --extra-arg=-std=c++2b --extra-arg=-D__cpp_concepts=202002L \
          --extra-arg=-Wno-macro-redefined "$3/$4" >"$5/$(echo "$4" | tr / _).txt" 2>&1 || true' \
        sh "$tidy" "$build" "$root" {} "$out"
    cat "$out"/*.txt >"$out/all.txt.new"
    mv "$out/all.txt.new" "$out/all.txt"
  fi
}

start=$(date +%s)
run_checks
# A crash of clang-tidy itself (seen once, not reproduced) gets one more run
# before it fails the check.
if grep -aq 'terminated by signal' "$out/all.txt"; then
  grep -a -B2 'terminated by signal' "$out/all.txt" >&2
  echo "check_naming: clang-tidy crashed; running the check once more" >&2
  run_checks
fi
seconds=$(($(date +%s) - start))

if grep -aq 'terminated by signal' "$out/all.txt"; then
  grep -a -B2 'terminated by signal' "$out/all.txt" >&2
  echo "check_naming: clang-tidy crashed" >&2
  exit 2
fi

# One line per violation (a header's appear once per file including it);
# run-clang-tidy has clang-tidy colour its output.
sed 's/\x1b\[[0-9;]*m//g' "$out/all.txt" |
  grep -E "^$root/src/.*: warning: .*\[readability-identifier-naming\]$" |
  sed "s|^$root/||" | sort -u >"$out/violations.txt" || true
count=$(wc -l <"$out/violations.txt")
cat "$out/violations.txt"
if [ "$count" -gt 0 ]; then
  echo
  echo "By kind:"
  sed -E "s/.*invalid case style for (.*) '.*/\1/" "$out/violations.txt" | sort | uniq -c | sort -rn
fi
# Files clang could not compile whole: names inside the functions it gave
# up on are not checked.
partial=$(sed 's/\x1b\[[0-9;]*m//g' "$out/all.txt" | grep -c '^Error while processing' || true)
if [ "$partial" -gt 0 ]; then
  echo "check_naming: $partial file(s) not compiled whole by clang-tidy"
fi
echo "check_naming: ${#files[@]} file(s), $count violation(s), ${seconds}s"
[ "$count" -eq 0 ]
