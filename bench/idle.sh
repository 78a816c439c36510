#!/usr/bin/env bash
# Idle soak: 10 000 connections on one fresh node kept idle, then a burst of traffic across
# them; the node's resident memory (VmRSS) is read before the connections open and after the
# idle time, for our node and for the Node.js peer in the same run. Our node runs with its
# default server pings (ours-idle, each client pinged from 25 s of the 60 on), again without
# (ours-idle-nopings, WS_PING_INTERVAL_SECONDS=0), and over TLS (ours-idle-tls), side by side.
# Appends one JSON line per run to $BENCH_RESULTS (see bench/lib.sh for the inputs).
#
# Environment: BENCH_IDLE_CONNECTIONS=10000, BENCH_IDLE_SECONDS=60, BENCH_BURST_MESSAGES=10
# (per sender; 0 skips the burst), BENCH_BURST_WINDOW=4; BENCH_BASELINE (see bench/lib.sh) soaks
# another binary of ours too.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

connections=${BENCH_IDLE_CONNECTIONS:-10000}
idle=${BENCH_IDLE_SECONDS:-60}
burst=${BENCH_BURST_MESSAGES:-10}
window=${BENCH_BURST_WINDOW:-4}
status=0

# Both servers need a descriptor per connection and the load generator one more each.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" -lt $((connections + 256)) ]; then
  bench_log "open-file limit $(ulimit -n) is below $((connections + 256)); raise the hard limit"
fi

bench_begin "Node.js peer unavailable: its run is skipped"

soak() {
  local label=$1 port=$2 pid=$3 scheme=ws
  [ -z "${bench_tls:-}" ] || scheme=wss
  bench_loadgen "$label" --node "$scheme://127.0.0.1:$port/ws" --connections "$connections" \
    --idle-seconds "$idle" --messages "$burst" --window "$window" --server-pid "$pid" \
    --max-seconds $((idle + 240)) || status=1
  bench_check_alive "$label" || status=1
}

# Usage: soak_ours LABEL [BINARY]
soak_ours() {
  local port
  port=$(bench_free_port)
  if bench_start_ours "$1" velto-idle "$port" "${2:-}"; then
    soak "$1" "$port" "$bench_last_pid"
  else
    status=1
  fi
  bench_stop "$bench_last_pid"
  bench_pids=()
}

soak_ours ours-idle
BENCH_OURS_ENV="${BENCH_OURS_ENV:-} WS_PING_INTERVAL_SECONDS=0" soak_ours ours-idle-nopings
# Over TLS, beside the plain run: what an idle TLS connection costs.
bench_tls=1 soak_ours ours-idle-tls
[ -z "${BENCH_BASELINE:-}" ] || soak_ours ours-idle-baseline "$BENCH_BASELINE"

if [ -n "${BENCH_PEER:-}" ]; then
  port=$(bench_free_port)
  if bench_start_peer peer-idle peer-idle "$port" 1; then
    soak peer-idle "$port" "$bench_last_pid"
  else
    status=1
  fi
  bench_stop "$bench_last_pid"
  bench_pids=()
fi
exit $status
