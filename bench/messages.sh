#!/usr/bin/env bash
# Message throughput and latency, side by side in one run on one Redis:
#   one node:  our node (also with LOG_LEVEL=warn, with GET /metrics scraped every second, and
#              over TLS), the Node.js peer (one worker,
#              and one per logical processor), and the bare forwarder, each with the same load;
#   two nodes: every pair split across two of our nodes, then across two peers; then
#              redis-benchmark PUBLISH of an envelope of the same size on the same Redis.
# Appends one JSON line per run to $BENCH_RESULTS (see bench/lib.sh for the inputs).
#
# Load (environment, defaults as the goals state them): BENCH_CONNECTIONS=200,
# BENCH_MESSAGES=2000, BENCH_WINDOW=16, BENCH_PAYLOAD=64. BENCH_ROUNDS=3: every configuration
# runs that many times, the configurations alternating, so a burst of load from elsewhere on
# the machine hits them alike; the summary takes medians. BENCH_BASELINE (see bench/lib.sh)
# adds the same runs of another binary of ours beside each of ours.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

bench_message_load
cores=$(nproc)
status=0

bench_begin "Node.js peer unavailable: its runs are skipped"

# Runs one load against the servers that `start` brings up, then stops them.
# Usage: one_run LABEL "start commands" URL [URL]
one_run() {
  local label=$1 start=$2
  shift 2
  local nodes=()
  for url in "$@"; do nodes+=(--node "$url"); done
  if eval "$start"; then
    bench_loadgen "$label" "${nodes[@]}" "${load[@]}" || status=1
    bench_check_alive "$label" || status=1
  else
    status=1
  fi
  bench_stop_all_servers
}

# GET /metrics every second in the background, as a Prometheus server would scrape; its pid joins
# the servers', so that it stops with them. Usage: bench_scrape_metrics PORT
bench_scrape_metrics() {
  (while curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$1/metrics"; do sleep 1; done) &
  bench_pids+=($!)
}

bench_stop_all_servers() {
  local pid
  for pid in "${bench_pids[@]}"; do bench_stop "$pid"; done
  bench_pids=()
}

for round in $(seq "$rounds"); do
  bench_log "messages: round $round of $rounds"
  pa=$(bench_free_port)
  one_run ours-1node "bench_start_ours ours-a velto-a $pa" "ws://127.0.0.1:$pa/ws"
  # The same node writing only failures: what the per-message lines cost.
  pa=$(bench_free_port)
  one_run ours-1node-warn "BENCH_OURS_ENV=LOG_LEVEL=warn bench_start_ours ours-aw velto-a $pa" \
    "ws://127.0.0.1:$pa/ws"
  # The same node scraped every second meanwhile: what a scrape costs the message path.
  pa=$(bench_free_port)
  one_run ours-1node-scraped "bench_start_ours ours-as velto-a $pa && bench_scrape_metrics $pa" \
    "ws://127.0.0.1:$pa/ws"
  if [ -n "${BENCH_BASELINE:-}" ]; then
    pa=$(bench_free_port)
    one_run ours-1node-baseline "bench_start_ours base-a velto-a $pa $BENCH_BASELINE" \
      "ws://127.0.0.1:$pa/ws"
  fi
  if [ -n "${BENCH_PEER:-}" ]; then
    pa=$(bench_free_port)
    one_run peer-1node "bench_start_peer peer-a peer-a $pa 1" "ws://127.0.0.1:$pa/ws"
    pa=$(bench_free_port)
    # Several workers share the port; the two members of a pair may land on different workers
    # and then talk through Redis, as two nodes do.
    one_run peer-1node-workers "bench_start_peer peer-aw peer-aw $pa $cores" \
      "ws://127.0.0.1:$pa/ws"
  fi
  # The same load over TLS (wss://), beside the plain run.
  pa=$(bench_free_port)
  one_run ours-1node-tls "bench_tls=1 bench_start_ours ours-tls velto-a $pa" \
    "wss://127.0.0.1:$pa/ws"
  pa=$(bench_free_port)
  one_run forwarder "bench_start_forwarder forwarder $pa" "ws://127.0.0.1:$pa/ws"

  pa=$(bench_free_port)
  pb=$(bench_free_port)
  one_run ours-2nodes "bench_start_ours ours-2a velto-a $pa && bench_start_ours ours-2b velto-b $pb" \
    "ws://127.0.0.1:$pa/ws" "ws://127.0.0.1:$pb/ws"
  if [ -n "${BENCH_BASELINE:-}" ]; then
    pa=$(bench_free_port)
    pb=$(bench_free_port)
    one_run ours-2nodes-baseline "bench_start_ours base-2a velto-a $pa $BENCH_BASELINE &&
      bench_start_ours base-2b velto-b $pb $BENCH_BASELINE" \
      "ws://127.0.0.1:$pa/ws" "ws://127.0.0.1:$pb/ws"
  fi
  if [ -n "${BENCH_PEER:-}" ]; then
    pa=$(bench_free_port)
    pb=$(bench_free_port)
    one_run peer-2nodes \
      "bench_start_peer peer-2a peer-a $pa 1 && bench_start_peer peer-2b peer-b $pb 1" \
      "ws://127.0.0.1:$pa/ws" "ws://127.0.0.1:$pb/ws"
  fi
done

# Redis's own PUBLISH rate for an envelope of the size the two-node run published, with no
# node subscribed: the ceiling that the cluster channel puts on two nodes.
envelope=$("$BENCH_BUILD/bench/velto-loadgen" --envelope-sample velto-a --payload "$payload")
for round in $(seq "$rounds"); do
  rb_out=$(timeout 120 redis-benchmark -h "${BENCH_REDIS%:*}" -p "${BENCH_REDIS##*:}" -c 64 \
    --threads 4 -n 200000 -q PUBLISH ws_messages "$envelope" 2>&1 | tr '\r' '\n' |
    grep 'requests per second' | tail -n 1)
  rps=$(grep -oE '[0-9.]+ requests per second' <<<"$rb_out" | cut -d' ' -f1)
  if [ -n "$rps" ]; then
    echo "{\"label\":\"redis-benchmark-publish\",\"envelope_bytes\":${#envelope},\"throughput\":$rps}" >>"$BENCH_RESULTS"
    bench_log "redis-benchmark PUBLISH (${#envelope}-byte envelope): $rps requests/s"
  else
    bench_log "redis-benchmark gave no figure: $rb_out"
    status=1
  fi
done
exit $status
