#!/usr/bin/env bash
# Connections at scale: BENCH_SCALE_CONNECTIONS (19 000: a process here may hold at most 20 000
# descriptors) idle connections to one fresh node from several load generator processes, each
# with its own loopback source addresses, held while the node sends server pings every
# BENCH_SCALE_PING_SECONDS (5). Reports the node's RSS per idle connection, the kernel's TCP
# memory per connection apart (both ends), connections opened per second while the earlier ones
# are held, and the node's CPU while they sit idle, in cores per 10 000 connections; then the
# same for the Node.js peer (it sends no pings). Appends JSON lines (ours-scale, peer-scale) to
# $BENCH_RESULTS (see bench/lib.sh and bench/scale_lib.sh for the inputs).
set -uo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/scale_lib.sh"

connections=${BENCH_SCALE_CONNECTIONS:-19000}
pings=${BENCH_SCALE_PING_SECONDS:-5}
status=0
# The node needs a descriptor per connection: past its limit the failures show in open_errors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

bench_begin "Node.js peer unavailable: its run is skipped"

port=$(bench_free_port)
if BENCH_OURS_ENV="${BENCH_OURS_ENV:-} WS_PING_INTERVAL_SECONDS=$pings" \
  bench_start_ours ours-scale velto-scale "$port"; then
  scale_hold ours-scale "$port" "$bench_last_pid" "$connections" || status=1
else
  status=1
fi
bench_stop "$bench_last_pid"
bench_pids=()

if [ -n "${BENCH_PEER:-}" ]; then
  port=$(bench_free_port)
  if bench_start_peer peer-scale peer-scale "$port" 1; then
    scale_hold peer-scale "$port" "$bench_last_pid" "$connections" || status=1
  else
    status=1
  fi
  bench_stop "$bench_last_pid"
  bench_pids=()
fi
exit $status
