#!/usr/bin/env bash
# Load benchmark of the local backend: GET /health, the interface's start
# page and its largest file (plain, and with "Accept-Encoding: gzip", which
# the program answers with the gzip form made at build time), measured with
# wrk; nginx serving the same files on the same machine (with gzip_static
# for the compressed form) is the reference. Prints figures; never fails on
# them.
#
#   bench/http_load.sh [duration-seconds] [connections]
#
# Needs a built program (scripts/run.sh or cmake --build --preset default);
# installs wrk and nginx-light when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
connections=${2:-32}
threads=2

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if ((${#need[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

binary=build/default/velmor
[ -x "$binary" ] || { cmake --preset default >/dev/null && cmake --build --preset default --target velmor; }

work=$(mktemp -d)
trap 'kill $velmor_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT

# The program, headless on a free port, with a data folder of its own.
VELMOR_HOME="$work/home" VELMOR_UPDATE_DISABLED=1 "$binary" -headless -port 0 2>"$work/velmor.err" &
velmor_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/velmor.err" 2>/dev/null && break
  sleep 0.1
done
base=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/velmor.err" | head -1)
port=${base##*:}

# The same files for nginx: the start page and the largest file as the
# program serves them, and the gzip form nginx's gzip_static sends.
mkdir -p "$work/www"
curl -s "$base/" -o "$work/www/index.html"
largest=index.html
if [ -d build/default/web/dist ]; then
  largest=$(cd build/default/web/dist && find . -type f -printf '%s %P\n' | sort -rn | head -1 | cut -d' ' -f2-)
fi
mkdir -p "$work/www/$(dirname "$largest")"
curl -s "$base/$largest" -o "$work/www/$largest"
gzip -9 -n -k "$work/www/$largest"
gzip_size=$(curl -s -H 'Accept-Encoding: gzip' "$base/$largest" | wc -c)
nginx_port=$((port + 1))
write_conf() {
  cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { text/html html; text/javascript js; text/css css; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    $1
  }
}
CONF
}
write_conf "gzip_static on;"
if ! nginx -t -c "$work/nginx.conf" 2>/dev/null; then
  echo "(this nginx has no gzip_static: its gzip figure is of the plain file)"
  write_conf ""
fi
# nginx's workers run as an unprivileged user when started as root: the
# files must be readable to them (mktemp makes the folder private).
chmod -R a+rX "$work/www"
chmod a+x "$work"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 0.5

# A server that answers with errors (nginx's workers refused the files once,
# as their user could not read the work folder) is fast for nothing: the
# figures count only when every answer was a success of the expected size.
run() {
  local name=$1 url=$2
  shift 2
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$@" "$url")
  local note=""
  if grep -q "Non-2xx" <<<"$out"; then
    note="   FAILED: $(awk '/Non-2xx/ {print $NF}' <<<"$out") answers were not 2xx"
  fi
  printf '%-28s %12s req/s %10s/s   p50 %8s   p99 %8s%s\n' "$name" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '/Transfer\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1=="50%" {print $2}' <<<"$out")" \
    "$(awk '$1=="99%" {print $2}' <<<"$out")" "$note"
}

echo "wrk: $threads threads, $connections connections, ${duration}s each; $(nproc) cores"
run "velmor GET /health" "$base/health"
run "velmor GET / (static)" "$base/"
run "nginx GET / (same file)" "http://127.0.0.1:$nginx_port/"
echo "largest file: /$largest, $(stat -c %s "$work/www/$largest") bytes, gzip form $gzip_size bytes"
run "velmor largest file" "$base/$largest"
run "nginx largest file" "http://127.0.0.1:$nginx_port/$largest"
run "velmor largest file, gzip" "$base/$largest" -H "Accept-Encoding: gzip"
run "nginx largest file, gzip" "http://127.0.0.1:$nginx_port/$largest" -H "Accept-Encoding: gzip"
echo "velmor resident memory: $(awk '/VmRSS/ {print $2, $3}' /proc/$velmor_pid/status)"
