#!/usr/bin/env bash
# Installs the Debian packages a command needs. Idempotent and quiet when
# everything is present; runs `apt-get update` once otherwise.
#   scripts/setup.sh build        what building and running the program needs
#   scripts/setup.sh test         that and what the tests add
#   scripts/setup.sh windows      the build list and what the Windows cross
#                                 build adds (MinGW-w64, Wine, the tools that
#                                 build the dependencies from Debian's sources)
#   scripts/setup.sh --list NAME  prints the list NAME (build, test or windows),
#                                 one a line
# scripts/check_packages.sh proves the lists complete: every package that
# has a file the build reads, a library the program or its tests load, or a
# program the tests start is named here (the compiler's own headers and
# libraries come with g++), and every package named here is needed. It
# checks the build and test lists only: the windows list builds nothing that
# lands in a Linux build folder, so it is left out of that check.
set -euo pipefail

# Building and running the program.
build_packages=(
  # compiler and build tools
  g++ cmake ninja-build ccache pkgconf
  # Boost 1.81 (Beast, Asio, URL), fmt, JSON
  libboost1.81-dev libboost-url1.81-dev libboost-url1.81.0
  libfmt-dev libfmt9 nlohmann-json3-dev
  # outgoing HTTP on OpenSSL (loaded when the first request goes out)
  libcurl4-openssl-dev libcurl4 libssl-dev zlib1g-dev libbrotli-dev
  # regular expressions, MyHTML (web pages), media types of files
  libre2-dev libmodest-dev libmodest0 libmagic-dev libmagic1
  # the window: WebKitGTK and GTK 3 headers, WebKitGTK loaded when it opens
  libwebkit2gtk-4.1-dev libwebkit2gtk-4.1-0 libjavascriptcoregtk-4.1-dev libsoup-3.0-dev
  libgtk-3-dev libglib2.0-dev libpango1.0-dev libharfbuzz-dev libcairo2-dev
  libgdk-pixbuf-2.0-dev libatk1.0-dev
  # the fake account and model services for a local try
  libcpp-httplib-dev
)

# What the tests add.
test_packages=(
  # GoogleTest and GoogleMock
  libgtest-dev libgmock-dev
  # the HTTP and SOCKS proxies the web tests start (the programs, no service)
  tinyproxy-bin dante-server
  # HTML pages for the converter's tests
  python3.11-doc
  # the window tests: a virtual display, clicks through the X test extension
  xvfb libx11-6 libxtst6
  # browser tests
  chromium
  # release signatures; the Debian package and its test
  minisign desktop-file-utils dpkg-dev file
  # the naming check of the test command (clang-tidy-16, run-clang-tidy-16);
  # it brings libclang-rt-16-dev, LLVM's libFuzzer runtime, which the
  # sanitizer build's fuzz targets link
  clang-tidy-16
)

# What the Windows cross build adds: velmor.exe is built with MinGW-w64's
# posix-thread compilers (x86_64-w64-mingw32-g++-posix; the win32 ones have no
# std::thread) and its tests run under Wine. scripts/windows_deps.sh builds
# the compiled libraries from Debian's source packages (apt-get source).
windows_packages=(
  # the cross compilers, windres and the MinGW-w64 tools
  g++-mingw-w64-x86-64 mingw-w64-tools
  # the tests under Wine (ctest's emulator)
  wine wine64
  # apt-get source (dpkg-source), OpenSSL's Configure, make, RE2's table
  # generators and the Unicode data they read, the source tarballs
  dpkg-dev perl make python3 unicode-data xz-utils
)

if [[ "${1:-}" == "--list" ]]; then
  case "${2:-}" in
    build) printf '%s\n' "${build_packages[@]}" ;;
    test) printf '%s\n' "${test_packages[@]}" ;;
    windows) printf '%s\n' "${windows_packages[@]}" ;;
    *) echo "usage: $0 --list build|test|windows" >&2; exit 2 ;;
  esac
  exit 0
fi

case "${1:-test}" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  windows) packages=("${build_packages[@]}" "${windows_packages[@]}") ;;
  *) echo "usage: $0 [build|test|windows]" >&2; exit 2 ;;
esac

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

# apt-get source needs deb-src entries, which Debian's images often lack: the
# binary entries of debian.sources are repeated as source ones in a file of
# our own (once; apt-get update below reads it).
need_update=0
if [[ "${1:-test}" == "windows" ]] &&
   ! grep -Eqs '^[[:space:]]*(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
     /etc/apt/sources.list.d/*.sources; then
  echo "setup: adding Debian's source package entries (deb-src)"
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources
  else
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
      'Suites: bookworm bookworm-updates' 'Components: main' \
      'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
  fi | $sudo tee /etc/apt/sources.list.d/velmor-deb-src.sources >/dev/null
  need_update=1
fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
elif ((need_update)); then
  $sudo apt-get update -qq
fi

# The web interface is built with the Node.js (20.19 or newer) and npm that
# the machine already has; its packages come from the committed lock files.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: Node.js 20.19+ with npm is needed for the web interface" >&2
  echo "setup: (or build without it: cmake --preset default -DVELMOR_WEB_UI=OFF)" >&2
  exit 1
fi
