#!/usr/bin/env bash
# The Debian package of a build folder: made with cpack, installed with
# dpkg into a root folder of the test's own, its menu entry valid, its
# dependencies named, its program stripped and starting: headless it
# answers /health, and its updater is on or off as the build set it.
#   tests/package/deb_test.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

log="$work/log"
fail() { cat "$log" >&2; echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$log" 2>&1) || fail "cpack"
debs=("$work"/out/velmor_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "no package in $work/out"
deb=${debs[0]}

info=$(dpkg-deb --info "$deb")
grep -q '^ Package: velmor$' <<<"$info" || fail "package name: $info"
depends=$(grep '^ Depends:' <<<"$info") || fail "no Depends line"
for lib in libcurl4 libwebkit2gtk-4.1-0 libmodest0 libmagic1 libssl3 libstdc++6 libc6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The libraries are this machine's; the test root's own database lacks them.
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb" >"$log" 2>&1 \
  || fail "dpkg -i"
dpkg --root="$root" -s velmor | grep -q '^Status: install ok installed$' || fail "dpkg status"

exe="$root/usr/bin/velmor"
[ -x "$exe" ] || fail "no /usr/bin/velmor"
file "$exe" | grep -q ', stripped' || fail "not stripped: $(file "$exe")"
desktop-file-validate "$root/usr/share/applications/velmor.desktop" || fail "desktop file"
grep -q '^Exec=velmor$' "$root/usr/share/applications/velmor.desktop" || fail "Exec"
grep -q '^Icon=velmor$' "$root/usr/share/applications/velmor.desktop" || fail "Icon"
[ -s "$root/usr/share/icons/hicolor/scalable/apps/velmor.svg" ] || fail "icon"
"$exe" -h 2>&1 | grep -q -- '-headless' || fail "the installed program does not start"

# GET <path> from the program on $port; prints the whole answer.
get() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nAuthorization: Bearer %s\r\nConnection: close\r\n\r\n' \
    "$1" "$port" "$secret" >&3
  cat <&3
  exec 3<&-
}
# Headless in a data folder of its own; an update check, if the build has
# the updater on, goes to a loopback port where nothing listens.
env -u VELMOR_UPDATE_DISABLED -u KESH_UPDATE_DISABLED VELMOR_HOME="$work/home" HOME="$work/home" \
    VELMOR_UPDATE_MANIFEST=http://127.0.0.1:9/update.json \
    "$exe" -headless -port 0 >"$work/program.out" 2>"$work/program.err" &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  port=$(sed -n 's|^Откройте Velmor в браузере: http://127\.0\.0\.1:\([0-9]*\)/?token=[0-9a-f]*$|\1|p' "$work/program.out")
  secret=$(sed -n 's|^Откройте Velmor в браузере: http://127\.0\.0\.1:[0-9]*/?token=\([0-9a-f]*\)$|\1|p' "$work/program.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/program.out" "$work/program.err" >"$log"; fail "the installed program does not listen"; }
get /health | grep -q '"status":"ok"' || fail "/health"
updater=$(sed -n 's/^VELMOR_UPDATER:BOOL=//p' "$build/CMakeCache.txt")
case $updater in
  ON | on | TRUE | true | 1) enabled=true ;;
  *) enabled=false ;;
esac
get /api/update | grep -q "\"enabled\":$enabled" || fail "updater not $enabled as built ($updater)"
kill $pid
wait $pid || fail "the installed program did not stop cleanly"

dpkg --root="$root" --force-not-root --log=/dev/null -r velmor >"$log" 2>&1 || fail "dpkg -r"
[ ! -e "$exe" ] || fail "dpkg -r left the program"
echo "deb: 1 passed, 0 failed"
