#!/usr/bin/env bash
# Proves that scripts/setup.sh installs everything the build and the tests
# use, so a missing line fails CI instead of the first new user.
#
#   scripts/check_packages.sh [--without PKG]... BUILD_DIR...
#   scripts/check_packages.sh --each BUILD_DIR...
#
# What counts as used, found in the build folders and on this machine:
#   - every file under /usr that a compilation read (`ninja -t deps`);
#   - every library on the link lines (absolute paths and -l names);
#   - the programs and files the configure step found (CMakeCache.txt);
#   - the libraries the program and its tests load by name at run time;
#   - the programs the tests start and the files they read (lists below).
# Each such file belongs to a Debian package (dpkg's file lists). Every such
# package must be named in scripts/packages/*.txt, be a dependency of one
# named there (`apt-cache depends --recurse`), or be part of every Debian
# system (Essential or Priority: required). What builds and runs the program
# (objects outside tests/ and bench/, tests/fakes included) must be covered by
# build.txt alone, the rest by build.txt and test.txt together.
#
# --without PKG checks the lists less PKG (to test this check). --each checks
# that every listed package is needed: the lists less any one of them must
# fail and name it. Exits 1 and names the missing packages when a check fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

# Loaded with dlopen by the program (libcurl, the window, MyHTML, libmagic)
# and by the window tests (the X test extension).
runtime_libraries=(libcurl.so.4 libwebkit2gtk-4.1.so.0 libmodest.so.0 libmagic.so.1
                   libX11.so.6 libXtst.so.6)
# Started by the tests (ctest, the Node tests, the package and release tests).
test_programs=(Xvfb chromium tinyproxy danted minisign diff desktop-file-validate
               dpkg-deb dpkg-shlibdeps file gzip tar sh bash)
# Read by the tests.
test_files=(/usr/share/doc/python3.11/html/index.html)
# On the machine before setup runs, not from Debian's archive: Node.js 20.19+
# with npm (scripts/setup.sh checks for it).
machine_packages=(nodejs)

without=()
each=0
dirs=()
while (($#)); do
  case "$1" in
    --without) without+=("$2"); shift 2 ;;
    --each) each=1; shift ;;
    -*) echo "check_packages: unknown option $1" >&2; exit 2 ;;
    *) dirs+=("$1"); shift ;;
  esac
done
if ((${#dirs[@]} == 0)); then
  echo "usage: $0 [--without PKG]... [--each] BUILD_DIR..." >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

read_list() {
  while read -r pkg _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    local skip=0 w
    for w in "${without[@]}"; do [[ "$w" == "$pkg" ]] && skip=1; done
    ((skip)) || echo "$pkg"
  done <"$here/packages/$1.txt"
}
read_list build >"$work/list.build"
read_list test >"$work/list.test"

# ---- the files used, in two scopes: build (the program) and all ----------
: >"$work/files.build"
: >"$work/files.test"
for dir in "${dirs[@]}"; do
  [[ -f "$dir/build.ninja" ]] || { echo "check_packages: $dir is no Ninja build folder" >&2; exit 2; }
  # Headers and sources each object read, by the object's place in the tree.
  ninja -C "$dir" -t deps 2>/dev/null | awk -v b="$work/files.build" -v t="$work/files.test" '
    /^[^ \t].*: #deps/ {
      obj = $1
      scope = (obj ~ /^(tests|bench)\// && obj !~ /^tests\/fakes\//) ? t : b
      next
    }
    /^[ \t]+\/usr\// { gsub(/^[ \t]+/, ""); print > scope }'
  # Libraries on the link lines.
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
  link_libraries() {
    grep -E -- ' -o [^ ]+ ' | tr ' ' '\n' | while read -r word; do
      case "$word" in
        /usr/*.so | /usr/*.so.* | /usr/*.a) echo "$word" ;;
        -l*)
          local name=${word#-l} found
          for ext in so a; do
            found=$("$cxx" -print-file-name="lib$name.$ext")
            if [[ "$found" == /* ]]; then echo "$found"; break; fi
          done ;;
      esac
    done
  }
  targets=()
  for target in velmor velmor-fake-account velmor-fake-model; do
    ninja -C "$dir" -t query "$target" >/dev/null 2>&1 && targets+=("$target")
  done
  if ((${#targets[@]})); then
    ninja -C "$dir" -t commands "${targets[@]}" | link_libraries >>"$work/files.build"
  fi
  ninja -C "$dir" -t commands | link_libraries >>"$work/files.test"
  # Programs and files the configure step found.
  sed -n -E 's/^[A-Za-z0-9_]+:(FILEPATH|INTERNAL)=(\/usr\/[^;]*)$/\2/p' "$dir/CMakeCache.txt" |
    while read -r f; do [[ -f "$f" ]] && echo "$f"; done >>"$work/files.build"
done
for lib in "${runtime_libraries[@]}"; do
  path=$(ldconfig -p | awk -v n="$lib" '$1 == n && /x86-64/ { print $NF; exit }')
  if [[ -z "$path" ]]; then
    echo "check_packages: the library $lib is not on this machine" >&2
    echo "/missing/$lib" >>"$work/files.build"
  else
    echo "$path" >>"$work/files.build"
  fi
done
for prog in "${test_programs[@]}"; do
  path=$(command -v "$prog" || true)
  if [[ -z "$path" ]]; then
    echo "/missing/$prog" >>"$work/files.test"
  else
    echo "$path" >>"$work/files.test"
  fi
done
printf '%s\n' "${test_files[@]}" >>"$work/files.test"
cat "$work/files.build" >>"$work/files.test"

# ---- file -> package, through dpkg's file lists ---------------------------
# Each file is looked up as written, resolved, and in the other half of the
# merged /usr (dpkg still lists some files under /lib or /bin).
(cd /var/lib/dpkg/info && awk '
  FNR == 1 { pkg = FILENAME; sub(/\.list$/, "", pkg); sub(/:.*$/, "", pkg) }
  { print $0 "\t" pkg }' ./*.list) >"$work/owners"

owners_of() { # file list -> "package<TAB>file" lines; unknown files as "?"
  sort -u "$1" | while read -r f; do
    echo "$f	$f"
    real=$(readlink -f "$f" 2>/dev/null || echo "$f")
    echo "$real	$f"
    for p in "$f" "$real"; do
      case "$p" in
        /usr/lib/* | /usr/bin/* | /usr/sbin/*) echo "${p#/usr}	$f" ;;
        /lib/* | /bin/* | /sbin/*) echo "/usr$p	$f" ;;
      esac
    done
  done | awk -F'\t' '
    NR == FNR { owner[$1] = owner[$1] ? owner[$1] : $2; next }
    { if ($1 in owner) { print owner[$1] "\t" $2; seen[$2] = 1 } else all[$2] = 1 }
    END { for (f in all) if (!(f in seen)) print "?\t" f }' "$work/owners" - | sort -u
}
owners_of "$work/files.build" >"$work/needed.build"
owners_of "$work/files.test" >"$work/needed.test"

# ---- what the lists bring along -------------------------------------------
dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' |
  awk '$2 == "yes" || $3 == "required" { print $1 }' >"$work/base"
printf '%s\n' "${machine_packages[@]}" >>"$work/base"

closure() { # packages... -> every installed package they bring along
  (($#)) || return 0
  apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "$@" 2>/dev/null |
    awk '/^[^ ]/ { n = $1; gsub(/[<>]/, "", n); sub(/:.*$/, "", n); print n }'
}

# missing SCOPE LISTS... -> "package<TAB>an example file" for what is not covered
missing() {
  local scope=$1; shift
  local covered="$work/covered"
  { cat "$work/base"; closure $(cat "$@"); cat "$@"; } | sort -u >"$covered"
  awk -F'\t' 'NR == FNR { ok[$1] = 1; next } !($1 in ok) && !($1 in shown) { shown[$1] = 1; print }' \
    "$covered" "$work/needed.$scope"
}

report() { # label, missing lines -> prints them, returns 1 when there are any
  local label=$1 lines=$2
  [[ -z "$lines" ]] && return 0
  echo "check_packages: $label" >&2
  while IFS=$'\t' read -r pkg file; do
    if [[ "$pkg" == "?" ]]; then
      echo "  no Debian package has $file" >&2
    else
      echo "  $pkg (for $file)" >&2
    fi
  done <<<"$lines"
  return 1
}

if ((each)); then
  # Every package the lists name must be needed: without it, the check fails
  # and names it.
  mapfile -t all < <(cat "$work/list.build" "$work/list.test")
  redundant=()
  for pkg in "${all[@]}"; do
    grep -vx -- "$pkg" "$work/list.build" >"$work/less.build" || true
    grep -vx -- "$pkg" "$work/list.test" >"$work/less.test" || true
    if ! missing test "$work/less.build" "$work/less.test" | cut -f1 | grep -qx -- "$pkg"; then
      redundant+=("$pkg")
    fi
  done
  if ((${#redundant[@]})); then
    echo "check_packages: named but not needed (nothing used is theirs, or a listed package brings them): ${redundant[*]}" >&2
    exit 1
  fi
  echo "check_packages: each of the ${#all[@]} listed packages is needed"
  exit 0
fi

status=0
report "missing from scripts/packages/build.txt (building and running the program):" \
  "$(missing build "$work/list.build")" || status=1
report "missing from scripts/packages/test.txt (the tests):" \
  "$(missing test "$work/list.build" "$work/list.test")" || status=1
if ((status == 0)); then
  echo "check_packages: every package used comes from scripts/packages/*.txt"
fi
exit $status
