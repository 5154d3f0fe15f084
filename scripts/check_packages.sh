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
# Each such file belongs to a Debian package (dpkg's file lists). The
# package that has the file as it is named must be named in scripts/setup.sh
# itself, unless it is part of every Debian system (Essential or Priority:
# required) or comes with the toolchain (g++ brings the compiler's own
# headers and libraries); the packages further along a link (the library a
# -dev package's .so points to) may also come as a dependency of a named one
# (`apt-cache depends --recurse`). What builds and runs the program (objects
# outside tests/ and bench/, tests/fakes included) must be covered by
# `setup.sh build` alone, the rest by the build and test lists together.
#
# --without PKG checks the lists less PKG (to test this check). --each checks
# that every listed package is needed: the lists less any one of them must
# fail and name it. Exits 1 and names the missing packages when a check fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

# Loaded with dlopen by the program (libcurl, the window, MyHTML, libmagic)
# and by the window tests (the X test extension).
program_libraries=(libcurl.so.4 libwebkit2gtk-4.1.so.0 libmodest.so.0 libmagic.so.1)
test_libraries=(libX11.so.6 libXtst.so.6)
# Started by the tests (ctest, the Node tests, the package and release tests,
# the naming check).
test_programs=(Xvfb chromium tinyproxy danted minisign diff desktop-file-validate
               dpkg-deb dpkg-shlibdeps file gzip tar sh bash clang-tidy-16)
# Read by the tests.
test_files=(/usr/share/doc/python3.11/html/index.html)
# The package that brings the compiler's own headers, libraries and tools.
toolchain="g++"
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

read_list() { # build or test -> the list less --without
  "$here/setup.sh" --list "$1" | while read -r pkg; do
    local skip=0 w
    for w in "${without[@]}"; do [[ "$w" == "$pkg" ]] && skip=1; done
    ((skip)) || echo "$pkg"
  done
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
    /^[ \t]+\/usr\// { gsub(/^[ \t]+/, ""); print >> scope }'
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
  # Programs and files the configure step found, and the package
  # configuration files it read (<name>_DIR folders).
  # GoogleTest's are the tests' alone.
  cache_files() { # sed pattern -> files and the *.cmake files of folders
    sed -n -E "$1" "$dir/CMakeCache.txt" | while read -r f; do
      if [[ -f "$f" ]]; then echo "$f"; fi
      if [[ -d "$f" && "$f" == */cmake/* ]]; then find "$f" -maxdepth 1 -type f -name '*.cmake'; fi
    done
  }
  cache_files 's/^(GTEST|GMOCK|GTest|GMock)[A-Za-z0-9_]*:(FILEPATH|PATH)=(\/usr\/[^;]*)$/\3/p' \
    >>"$work/files.test"
  cache_files '/^(GTEST|GMOCK|GTest|GMock)/d; s/^[A-Za-z0-9_]+:(FILEPATH|INTERNAL)=(\/usr\/[^;]*)$/\2/p; s/^[A-Za-z0-9_]+_DIR:PATH=(\/usr\/[^;]*)$/\1/p' \
    >>"$work/files.build"
done
loaded_library() { # soname -> its path, or a path no package has
  local path
  path=$(ldconfig -p | awk -v n="$1" '$1 == n && /x86-64/ && !found { print $NF; found = 1 }')
  echo "${path:-/missing/$1}"
}
for lib in "${program_libraries[@]}"; do loaded_library "$lib" >>"$work/files.build"; done
for lib in "${test_libraries[@]}"; do loaded_library "$lib" >>"$work/files.test"; done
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
  FNR == 1 { pkg = FILENAME; sub(/^\.\//, "", pkg); sub(/\.list$/, "", pkg); sub(/:.*$/, "", pkg) }
  { print $0 "\t" pkg }' ./*.list) >"$work/owners"

# file list -> "D<TAB>package<TAB>file" for the package that has the file as
# it is named (for a link that no package has, such as an alternative, the
# first one on its way that a package has: /usr/bin/c++ is g++'s), and
# "I<TAB>package<TAB>file" for the packages of the rest of the way; "?" for
# a file no package has.
owners_of() {
  sort -u "$1" >"$work/sorted"
  xargs -r -d '\n' realpath -m -- <"$work/sorted" >"$work/real"
  # "file<TAB>path<TAB>rank": the name (0), each link on the way (1, 2, …),
  # the resolved file (99).
  while read -r f; do
    local p=$f hops=0 t
    while [[ -L "$p" ]] && ((hops++ < 16)); do
      t=$(readlink "$p")
      [[ "$t" == /* ]] || t="$(dirname "$p")/$t"
      p=$(realpath -s -m -- "$t")
      printf '%s\t%s\t%d\n' "$f" "$p" "$hops"
    done
  done <"$work/sorted" >"$work/links"
  { awk '{ print $0 "\t" $0 "\t0" }' "$work/sorted"
    paste "$work/sorted" "$work/real" | awk '{ print $0 "\t99" }'
    cat "$work/links"; } | awk -F'\t' '
    # dpkg still lists some files under /lib or /bin: both halves of the
    # merged /usr are looked up.
    function both(f, p, rank) {
      print f "\t" p "\t" rank
      if (p ~ /^\/usr\/(lib|bin|sbin)\//) print f "\t" substr(p, 5) "\t" rank
      else if (p ~ /^\/(lib|bin|sbin)\//) print f "\t/usr" p "\t" rank
    }
    { both($1, $2, $3) }' | awk -F'\t' '
    NR == FNR { if (!($1 in owner)) owner[$1] = $2; next }
    !($1 in files) { files[$1] = 1; best[$1] = 1000 }
    $2 in owner {
      pkgs[$1, owner[$2]] = 1
      if ($3 + 0 < best[$1]) { best[$1] = $3 + 0; direct[$1] = owner[$2] }
    }
    END {
      for (k in pkgs) {
        split(k, part, SUBSEP)
        print (direct[part[1]] == part[2] ? "D" : "I") "\t" part[2] "\t" part[1]
      }
      for (f in files) if (!(f in direct)) print "D\t?\t" f
    }' "$work/owners" - | sort -u
}
owners_of "$work/files.build" >"$work/needed.build"
owners_of "$work/files.test" >"$work/needed.test"

# ---- what the lists bring along -------------------------------------------
dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' |
  awk '$2 == "yes" || $3 == "required" { print $1 }' >"$work/base"
printf '%s\n' "${machine_packages[@]}" >>"$work/base"

# The dependency graph below every listed package, from one apt-cache call:
# "package<TAB>dependency" lines. Alternatives and the providers of a
# virtual package all count as brought along.
saved_without=("${without[@]}")
without=()
mapfile -t every < <(read_list build; read_list test)
without=("${saved_without[@]}")
apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances "${every[@]}" 2>/dev/null |
  awk 'function name(n) { gsub(/[<>]/, "", n); sub(/:.*$/, "", n); return n }
       /^[^ ]/ { node = name($1); print node "\t" node; next }
       /^ [ |][A-Za-z-]+: / { print node "\t" name($2); next }
       /^    [^ ]/ { print node "\t" name($1) }' >"$work/graph"

# missing SCOPE LISTS... -> "package<TAB>an example file" for what is not
# covered. A package that has a used file as it is named must be named in
# the lists itself, unless it is part of every system or comes with the
# toolchain (the compiler's own headers and libraries come with g++); the
# packages further along a link must be named or brought by one named.
missing() {
  local scope=$1; shift
  cat "$@" >"$work/start"
  awk -F'\t' -v start="$work/start" -v base="$work/base" -v needed="$work/needed.$scope" \
      -v toolchain="$toolchain" '
    function close_over(set, todo, n,   i, j, k, deps) {
      for (i = 1; i <= n; i++) {
        k = split(edges[todo[i]], deps, " ")
        for (j = 1; j <= k; j++) if (!(deps[j] in set)) { set[deps[j]] = 1; todo[++n] = deps[j] }
      }
    }
    FILENAME == start { named[$1] = 1; next }
    FILENAME == base { based[$1] = 1; next }
    FILENAME == needed { want[++w] = $0; next }
    { edges[$1] = edges[$1] " " $2 }
    END {
      split(toolchain, tools, " ")
      for (p in named) { brought[p] = 1; all[++n] = p }
      close_over(brought, all, n)
      for (i in tools) if (tools[i] in named) { bytools[tools[i]] = 1; chain[++m] = tools[i] }
      close_over(bytools, chain, m)
      for (i = 1; i <= w; i++) {
        split(want[i], f, "\t")
        pkg = f[2]
        if ((pkg in based) || (pkg in shown)) continue
        if (f[1] == "D") ok = (pkg in named) || (pkg in bytools)
        else ok = (pkg in brought)
        if (!ok) { shown[pkg] = 1; print pkg "\t" f[3] }
      }
    }' "$work/start" "$work/base" "$work/needed.$scope" "$work/graph"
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
missing build "$work/list.build" >"$work/missing.build"
report "missing from scripts/setup.sh build (building and running the program):" \
  "$(cat "$work/missing.build")" || status=1
# What the build list lacks is named once, above.
report "missing from scripts/setup.sh test (the tests):" \
  "$(missing test "$work/list.build" "$work/list.test" |
     awk -F'\t' -v named="$work/missing.build" '
       BEGIN { while ((getline line < named) > 0) { split(line, f, "\t"); seen[f[1]] = 1 } }
       !($1 in seen)')" ||
  status=1
if ((status == 0)); then
  echo "check_packages: every package used is named in scripts/setup.sh"
fi
exit $status
