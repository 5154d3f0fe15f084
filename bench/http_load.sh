#!/usr/bin/env bash
# Load benchmark of the local backend: GET /health and a static file of the
# embedded interface, measured with wrk; nginx serving the same file on the
# same machine is the reference. Prints figures; never fails on them.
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

# The same file for nginx: the interface's start page as the program serves it.
mkdir -p "$work/www"
curl -s "$base/" -o "$work/www/index.html"
nginx_port=$((port + 1))
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 0.5

run() {
  local name=$1 url=$2
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url")
  printf '%-28s %12s req/s   p50 %8s   p99 %8s\n' "$name" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1=="50%" {print $2}' <<<"$out")" \
    "$(awk '$1=="99%" {print $2}' <<<"$out")"
}

echo "wrk: $threads threads, $connections connections, ${duration}s each; $(nproc) cores"
run "velmor GET /health" "$base/health"
run "velmor GET / (static)" "$base/"
run "nginx GET / (same file)" "http://127.0.0.1:$nginx_port/"
echo "velmor resident memory: $(awk '/VmRSS/ {print $2, $3}' /proc/$velmor_pid/status)"
