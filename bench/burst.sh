#!/usr/bin/env bash
# The '<'-filled burst: 16 clients on node A each send 40 messages of 1 MiB of '<' (640 MiB) to
# recipients half on A and half on node B (through Redis). Records node A's resident memory
# before the burst, its peak (VmHWM) and its resident memory BENCH_ESCAPED_SETTLE seconds (10)
# after the last delivery; with BENCH_BASELINE the same run of that binary follows.
# Appends one JSON line per run to $BENCH_RESULTS (labels burst-ours, burst-baseline).
# Environment: BENCH_ESCAPED_SENDERS=16, BENCH_ESCAPED_MESSAGES=40 (per sender),
# BENCH_ESCAPED_SETTLE=10; see bench/lib.sh for the others.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

senders=${BENCH_ESCAPED_SENDERS:-16}
messages=${BENCH_ESCAPED_MESSAGES:-40}
settle=${BENCH_ESCAPED_SETTLE:-10}
status=0
BENCH_NO_PEER=1 bench_begin ""

# Usage: one_burst LABEL [BINARY]
one_burst() {
  local label=$1 binary=${2:-} pa pb pid result
  pa=$(bench_free_port)
  pb=$(bench_free_port)
  bench_start_ours "$label-a" velto-a "$pa" $binary || { status=1; return; }
  pid=$bench_last_pid
  bench_start_ours "$label-b" velto-b "$pb" $binary || { status=1; return; }
  result=$(timeout 400 python3 "$bench_root/bench/burst.py" --port-a "$pa" --port-b "$pb" \
    --senders "$senders" --messages "$messages" --pid "$pid" --settle "$settle" \
    2>"$BENCH_WORK/burst-$label.err" | tail -n 1)
  if [[ $result != \{* ]] || ! kill -0 "$pid" 2>/dev/null; then
    bench_log "$label: the burst gave no result (see $BENCH_WORK/burst-$label.err)"
    status=1
  else
    echo "{\"label\":\"$label\",${result#\{}" >>"$BENCH_RESULTS"
    bench_log "$label: $result"
  fi
  for pid in "${bench_pids[@]}"; do bench_stop "$pid"; done
  bench_pids=()
}

# A 1 MiB message of '<' is a 7 MiB envelope, and Redis's default cut-off for a subscriber that
# lags (32 MiB) would drop the nodes' subscriptions within the first few: lifted for the burst.
rcli() { redis-cli -h "${BENCH_REDIS%:*}" -p "${BENCH_REDIS##*:}" "$@" >/dev/null; }
rcli config set client-output-buffer-limit "pubsub 0 0 0"
one_burst burst-ours
[ -n "${BENCH_BASELINE:-}" ] && one_burst burst-baseline "$BENCH_BASELINE"
rcli config set client-output-buffer-limit "pubsub 33554432 8388608 60"
exit $status
