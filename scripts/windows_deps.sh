#!/usr/bin/env bash
# Cross-builds the compiled libraries of the Windows build from Debian's
# source packages into a prefix outside the clone:
#   zlib (the tests inflate the embedded assets), OpenSSL (static, mingw64), libcurl on OpenSSL (static, no Schannel, none
#   of its optional libraries), RE2, MyHTML (Debian's modest source),
#   GoogleTest/GoogleMock, and cpp-httplib's single header.
# Boost, nlohmann-json and fmt come from Debian's Linux headers: the prefix
# links their folders, compiles Boost.URL's one source file into
# libboost_url.a and has small CMake package files for the three (fmt in its
# header-only mode, FMT_HEADER_ONLY).
#
#   nice -n 10 scripts/windows_deps.sh      builds the prefix unless complete
#                                           (the caller's niceness is kept: at
#                                           19 on a loaded machine OpenSSL alone
#                                           took 40 minutes)
#   scripts/windows_deps.sh --print-prefix  names the prefix, builds nothing
#
# The prefix is ${XDG_CACHE_HOME:-~/.cache}/velmor/windows-deps/<key>, the key
# a hash of the source packages' versions, the compiler's version and this
# script: a new Debian upload or a changed recipe makes a new prefix, and a
# complete one (its .complete file) is used as it is. Needs the packages of
# `scripts/setup.sh windows` (deb-src entries included).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
sources=(zlib openssl curl re2 modest googletest cpp-httplib)
jobs=${VELMOR_DEPS_JOBS:-2}

# The versions of a source package apt knows, newest first. The newest is
# built unless the archive no longer has its files (a mirror may lack a
# security upload's sources); then the next one. The key hashes them all.
source_versions() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' |
    sort -u | while read -r v; do
      # A rank that sorts as dpkg compares: count the versions below this one.
      below=0
      while read -r w; do
        if dpkg --compare-versions "$v" gt "$w"; then below=$((below + 1)); fi
      done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
      echo "$below $v"
    done | sort -rn | cut -d' ' -f2
}

declare -A versions version
key_input=""
for pkg in "${sources[@]}"; do
  versions[$pkg]=$(source_versions "$pkg" | tr '\n' ' ')
  if [[ -z "${versions[$pkg]// /}" ]]; then
    echo "windows_deps: apt knows no source package $pkg (deb-src entries: scripts/setup.sh windows)" >&2
    exit 1
  fi
  version[$pkg]=${versions[$pkg]%% *}
  key_input+="$pkg=${versions[$pkg]% }"$'\n'
done
key_input+="compiler=$($cxx -dumpversion 2>/dev/null || echo none)"$'\n'
key_input+="recipe=$(sha256sum "$0" | cut -c1-64)"$'\n'
key=$(printf '%s' "$key_input" | sha256sum | cut -c1-16)
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/velmor/windows-deps"
prefix="$cache_root/$key"

if [[ "${1:-}" == "--print-prefix" ]]; then
  echo "$prefix"
  exit 0
elif [[ -n "${1:-}" ]]; then
  echo "usage: $0 [--print-prefix]" >&2
  exit 2
fi

if [[ -f "$prefix/.complete" ]]; then
  echo "windows_deps: $prefix is complete"
  exit 0
fi
command -v "$cxx" >/dev/null || {
  echo "windows_deps: $cxx missing (scripts/setup.sh windows)" >&2
  exit 1
}

# Everything is built in a scratch folder and installed into a staging
# prefix that becomes the real one only when complete.
mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage"
log="$work/log"
# ccache sees the paths below the scratch folder as relative ones, so a
# rebuild (a new key) reuses what an earlier one compiled.
export CCACHE_BASEDIR="$work" CCACHE_NOHASHDIR=1
step() { echo "windows_deps: $*"; }
run() { # command... -> quiet unless it fails
  if ! "$@" >>"$log" 2>&1; then
    echo "windows_deps: failed: $*" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

# fetch PKG -> src: the folder of the unpacked sources of its newest version whose
# files download (Debian's patches applied when the Debian part downloads;
# the upstream tarball alone otherwise). Sets version[PKG] to that version.
fetch() {
  local pkg=$1 v n=0 dir dsc orig
  for v in ${versions[$pkg]}; do
    n=$((n + 1))
    dir="$work/src/$pkg.$n"
    mkdir -p "$dir"
    (cd "$dir" && apt-get source --download-only -qq "$pkg=$v" >>"$log" 2>&1) || true
    dsc=$(ls "$dir"/*.dsc 2>/dev/null | head -n1 || true)
    if [[ -n "$dsc" ]] && ls "$dir"/*.debian.tar.* >/dev/null 2>&1 &&
       (cd "$dir" && dpkg-source --no-check -x "$dsc" unpacked >>"$log" 2>&1); then
      version[$pkg]=$v
      src="$dir/unpacked"
      step "$pkg $v"
      return 0
    fi
    orig=$(ls "$dir"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
    if [[ -n "$orig" ]]; then
      rm -rf "$dir/unpacked"
      mkdir "$dir/unpacked"
      tar -xf "$orig" -C "$dir/unpacked" --strip-components=1
      version[$pkg]=$v
      src="$dir/unpacked"
      step "$pkg $v"
      return 0
    fi
    echo "windows_deps: the sources of $pkg $v do not download, trying an older one" >&2
  done
  echo "windows_deps: could not download the sources of $pkg (${versions[$pkg]% })" >&2
  exit 1
}

# Shared CMake settings of the CMake-built libraries: the project's own
# toolchain, pointed at the staging prefix.
cmake_build() { # source dir, build dir, options...
  local src=$1 bld=$2; shift 2
  run cmake -S "$src" -B "$bld" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/toolchain-mingw64.cmake" \
    -DVELMOR_WINDOWS_DEPS="$stage" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"
  run cmake --build "$bld" -j "$jobs"
  run cmake --install "$bld"
}
# The toolchain wants a complete prefix; the staging one is marked while it
# fills and the mark is rewritten once everything is in.
touch "$stage/.complete"

fetch zlib
# The static library alone: Debian's tarball lacks the DLL's resource file.
run cmake -S "$src" -B "$work/build/zlib" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/toolchain-mingw64.cmake" \
  -DVELMOR_WINDOWS_DEPS="$stage" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER_LAUNCHER=ccache
run cmake --build "$work/build/zlib" -j "$jobs" --target zlibstatic
install -D -m 644 "$work/build/zlib/libzlibstatic.a" "$stage/lib/libz.a"
install -D -m 644 -t "$stage/include" "$src/zlib.h" "$work/build/zlib/zconf.h"

fetch openssl
(
  cd "$src"
  # The tools named in full rather than through --cross-compile-prefix, so
  # that the compiler can go through ccache like the CMake-built ones.
  run ./Configure mingw64 CC="ccache $cc" CXX="ccache $cxx" AR=$host-gcc-ar-posix \
    RANLIB=$host-gcc-ranlib-posix RC=$host-windres \
    --prefix="$prefix" --libdir=lib --openssldir="C:/Program Files/Common Files/SSL" \
    no-shared no-tests no-module no-legacy
  # The libraries and headers only: no openssl program, no manuals. The
  # prefix compiled in is the final one, the files go to the staging one.
  run make -j "$jobs" build_libs
  run make install_dev DESTDIR="$work/destdir"
)
cp -a "$work/destdir$prefix/." "$stage/"

fetch curl
# CURLSSLOPT_NATIVE_CA (the Windows certificate store through OpenSSL) is a
# run-time option of libcurl built for Windows with OpenSSL; nothing to turn
# on here beyond leaving Schannel out.
cmake_build "$src" "$work/build/curl" \
  -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_ENABLE_SSL=ON \
  -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON -DENABLE_UNICODE=ON -DCURL_WERROR=OFF -DPICKY_COMPILER=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCMAKE_DISABLE_FIND_PACKAGE_Brotli=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Zstd=ON -DCMAKE_DISABLE_FIND_PACKAGE_NGHTTP2=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_LibSSH2=ON -DCMAKE_DISABLE_FIND_PACKAGE_LibPSL=ON

fetch re2
# Debian's tarball drops the generated Unicode tables; the generators it
# ships rebuild them from unicode-data (Debian's patch points unicode.py
# there; the upstream tarball alone is pointed there too).
(
  cd "$src"
  sed -i 's|^_UNICODE_DIR = .*|_UNICODE_DIR = "/usr/share/unicode"|' re2/unicode.py
  if [[ ! -f re2/perl_groups.cc ]]; then run sh -c 'perl re2/make_perl_groups.pl >re2/perl_groups.cc'; fi
  for table in casefold groups; do
    if [[ ! -f re2/unicode_$table.cc ]]; then
      run sh -c "python3 re2/make_unicode_$table.py >re2/unicode_$table.cc"
    fi
  done
)
cmake_build "$src" "$work/build/re2" -DRE2_BUILD_TESTING=OFF
# Its CMake build installs no pkg-config file; the program finds RE2 by one.
mkdir -p "$stage/lib/pkgconfig"
cat >"$stage/lib/pkgconfig/re2.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: ${version[re2]%%+*}
Cflags: -I\${includedir} -pthread
Libs: -L\${libdir} -lre2 -pthread
EOF

fetch modest
# Its CMake file sets MinGW up as POSIX with -Werror: the Windows port is
# chosen by hand and the warnings stay warnings. It also makes an alias of
# the shared library unconditionally, which fails when only the static one
# is built: the alias is made only when its target exists.
sed -i 's/-Werror//' "$src/CMakeLists.txt"
sed -i 's|^add_library(${PROJECT_NAME}::${PROJECT_LIB_SHARED} ALIAS ${PROJECT_LIB_SHARED})$|if(TARGET ${PROJECT_LIB_SHARED})\n  &\nendif()|' \
  "$src/CMakeLists.txt"
cmake_build "$src" "$work/build/modest" -DMODEST_BUILD_SHARED=OFF -DMODEST_BUILD_STATIC=ON \
  -DCMAKE_C_FLAGS="-DMODEST_BUILD_OS=Windows_NT -DMODEST_PORT_NAME=windows_nt -DMyCORE_OS_WINDOWS_NT"

fetch googletest
cmake_build "$src" "$work/build/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
  -Dgtest_disable_pthreads=OFF

fetch cpp-httplib
# Debian's libcpp-httplib-dev has the compiled split form; the tests' fakes
# need the whole header, which the source package has as it is.
if ! grep -q 'inline void Server::' "$src/httplib.h" 2>/dev/null &&
   ! grep -q 'inline bool Server::listen' "$src/httplib.h" 2>/dev/null; then
  echo "windows_deps: cpp-httplib's source has no single header" >&2
  exit 1
fi
install -D -m 644 "$src/httplib.h" "$stage/include/httplib.h"
mkdir -p "$stage/lib/pkgconfig"
cat >"$stage/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: ${version[cpp-httplib]%%+*}
Requires: openssl
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT
Libs: -lws2_32 -lcrypt32
EOF

step "Boost, nlohmann-json and fmt from Debian's headers"
boost_version=$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' /usr/include/boost/version.hpp | tr _ .)
[[ "$boost_version" == *.*.* ]] || boost_version="$boost_version.0"
for dir in boost nlohmann fmt; do
  [[ -d /usr/include/$dir ]] || { echo "windows_deps: /usr/include/$dir missing (scripts/setup.sh windows)" >&2; exit 1; }
  ln -s /usr/include/$dir "$stage/include/$dir"
done
echo '#include <boost/url/src.hpp>' >"$work/boost_url.cpp"
run "$cxx" -std=c++17 -O2 -DNDEBUG -I"$stage/include" -c "$work/boost_url.cpp" -o "$work/boost_url.o"
run "$host-gcc-ar-posix" rcs "$stage/lib/libboost_url.a" "$work/boost_url.o"
package() { # name, version, body -> lib/cmake/<name>/<name>Config.cmake and its version file
  mkdir -p "$stage/lib/cmake/$1"
  printf '%s\n' "$3" >"$stage/lib/cmake/$1/$1Config.cmake"
  cat >"$stage/lib/cmake/$1/$1ConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$2")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}
inc='${CMAKE_CURRENT_LIST_DIR}/../../../include'
lib='${CMAKE_CURRENT_LIST_DIR}/../..'
fmt_version=$(sed -n 's/^#define FMT_VERSION \([0-9]*\)/\1/p' /usr/include/fmt/core.h)
package fmt "$((fmt_version / 10000)).$((fmt_version / 100 % 100)).$((fmt_version % 100))" "\
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"$inc\"
                        INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
  add_library(fmt::fmt-header-only ALIAS fmt::fmt)
endif()"
# The version macros are in one of its headers (detail/abi_macros.hpp in 3.11).
json_part() { grep -rhm1 "^#define NLOHMANN_JSON_VERSION_$1 " /usr/include/nlohmann | awk '{ print $3; exit }'; }
json_version="$(json_part MAJOR).$(json_part MINOR).$(json_part PATCH)"
[[ "$json_version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || {
  echo "windows_deps: nlohmann-json's version not found in /usr/include/nlohmann" >&2
  exit 1
}
package nlohmann_json "$json_version" "\
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"$inc\")
endif()"
package Boost "$boost_version" "\
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"$inc\"
                        INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB)
  add_library(Boost::boost ALIAS Boost::headers)
  add_library(Boost::url STATIC IMPORTED)
  set_target_properties(Boost::url PROPERTIES IMPORTED_LOCATION \"$lib/libboost_url.a\"
                        INTERFACE_LINK_LIBRARIES Boost::headers)
endif()
set(Boost_FOUND TRUE)
set(Boost_url_FOUND TRUE)"

# Paths written into the staging prefix name the final one.
# (Regular files only: the linked header folders are Debian's.)
find "$stage" -type f -print0 | xargs -0 -r grep -lIZ -F "$stage" |
  xargs -0 -r sed -i "s|$stage|$prefix|g"
printf '%s' "$key_input" >"$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
step "done: $prefix"
