#!/usr/bin/env bash
# GET /health throughput of our HTTP engine beside nginx serving the same JSON body from a
# `return 200` location, both on loopback with the same number of I/O threads / workers, measured
# with wrk over 64 keep-alive connections. Builds nothing: pass the server binary.
#
#   bench/http_health.sh [path/to/bench_http_health_server]
#
# Settings (environment): HTTP_BENCH_THREADS (I/O threads and nginx workers, default 4),
# HTTP_BENCH_DURATION (wrk's -d, default 10s), HTTP_BENCH_ROUNDS (runs of each, taken in turns,
# default 3; the medians are compared, so that a passing load on a shared machine weighs less),
# HTTP_BENCH_NGINX_LOG=1 to give nginx an access log file too (ours always writes its request log,
# to a file here).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server=${1:-$root/build/bench/bench/bench_http_health_server}
threads=${HTTP_BENCH_THREADS:-4}
duration=${HTTP_BENCH_DURATION:-10s}
rounds=${HTTP_BENCH_ROUNDS:-3}
body='{"node":"bench","port":"PORT","status":"ok","time":"2026-01-01T00:00:00Z"}'

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "http_health: $tool is missing" >&2; exit 1; }
done
[ -x "$server" ] || { echo "http_health: no server binary at $server" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits (at most 10 s) until the URL answers 200.
wait_ready() {
  for _ in $(seq 200); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "$1" || true)" = 200 ]; then return 0; fi
    sleep 0.05
  done
  echo "http_health: nothing answers at $1" >&2
  return 1
}

# Runs wrk and prints its requests per second.
measure() {
  local out
  out=$(wrk -t4 -c64 -d"$duration" "$1")
  echo "$out" >"$tmp/wrk-$2.txt"
  echo "$out" | awk '/^Requests\/sec:/ {print $2}'
}

# Ours: release mode, request log into a file.
our_port=$(free_port)
VELTO_HTTP_MODE=release "$server" "$our_port" "$threads" >"$tmp/requests.log" 2>"$tmp/server.err" &
pids+=($!)
wait_ready "http://127.0.0.1:$our_port/health"
our_body=$(curl -s "http://127.0.0.1:$our_port/health")
expected=${body/PORT/$our_port}
[ "$our_body" = "$expected" ] || { echo "http_health: unexpected body $our_body" >&2; exit 1; }

# nginx with a configuration of its own, every path in the temporary folder.
nginx_port=$(free_port)
access_log="access_log off;"
[ "${HTTP_BENCH_NGINX_LOG:-0}" = 1 ] && access_log="access_log $tmp/nginx-access.log;"
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<EOF
worker_processes $threads;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 1024; }
http {
  $access_log
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location /health {
      default_type "application/json; charset=utf-8";
      return 200 '${body/PORT/$our_port}';
    }
  }
}
EOF
nginx -e "$tmp/nginx-error.log" -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
wait_ready "http://127.0.0.1:$nginx_port/health"
nginx_body=$(curl -s "http://127.0.0.1:$nginx_port/health")
[ "$nginx_body" = "$expected" ] || { echo "http_health: nginx answers $nginx_body" >&2; exit 1; }

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

all_ours=""
all_theirs=""
for round in $(seq "$rounds"); do
  all_ours+=" $(measure "http://127.0.0.1:$our_port/health" "ours-$round")"
  all_theirs+=" $(measure "http://127.0.0.1:$nginx_port/health" "nginx-$round")"
done
ours=$(echo "$all_ours" | median)
theirs=$(echo "$all_theirs" | median)
logged=$(wc -l <"$tmp/requests.log")

echo "GET /health, wrk -t4 -c64 -d$duration, $threads I/O threads / nginx workers, median of $rounds"
printf '  velto http engine: %12s requests/s (runs:%s; %s request log lines written to a file)\n' \
  "$ours" "$all_ours" "$logged"
printf '  nginx return 200:  %12s requests/s (runs:%s)\n' "$theirs" "$all_theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ratio: %.2f (goal >= 0.50)\n", a / b }'
