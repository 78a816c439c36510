#!/usr/bin/env bash
# Routing between nodes: 1, 2 and 4 of our nodes on one Redis, with CLUSTER_ROUTING=broadcast
# and with CLUSTER_ROUTING=node, side by side in one run, every pair split across the nodes
# (velto-loadgen --spread: pair k sends from node k to node k+1). Besides the load generator's
# line (label cluster-MODE-Nn), each run appends one line cluster-MODE-Nn-cpu with the CPU
# seconds the nodes (utime+stime from /proc/PID/stat) and Redis (INFO CPU) spent during the
# load, and those per delivered message in microseconds. See bench/lib.sh for the inputs.
#
# Nodes on one machine share its processors, so more nodes would add no capacity: each node is
# given BENCH_CLUSTER_CPUS processors of its own (taskset; 3 by default when the machine has
# enough for 4 nodes and 3 more, else 0: no pinning), as if it ran on a machine of that size, and
# Redis and the load generator share the processors after the last node's.
#
# Load (environment): BENCH_CONNECTIONS=200, BENCH_MESSAGES=5000 (long enough that starting the
# load weighs little in the CPU figures), BENCH_WINDOW=16,
# BENCH_PAYLOAD=64, BENCH_ROUNDS=3 (the configurations alternate within a round);
# BENCH_CLUSTER_NODES="1 2 4".
set -uo pipefail
source "$(dirname "$0")/lib.sh"

connections=${BENCH_CONNECTIONS:-200}
messages=${BENCH_MESSAGES:-5000}
window=${BENCH_WINDOW:-16}
payload=${BENCH_PAYLOAD:-64}
rounds=${BENCH_ROUNDS:-3}
counts=${BENCH_CLUSTER_NODES:-1 2 4}
load=(--spread --connections "$connections" --messages "$messages" --window "$window"
  --payload "$payload")
status=0
cpus=$(nproc)
max_nodes=$(tr ' ' '\n' <<<"$counts" | sort -n | tail -n 1)
if [ -z "${BENCH_CLUSTER_CPUS:-}" ]; then
  BENCH_CLUSTER_CPUS=0
  [ "$cpus" -ge $((max_nodes * 3 + 3)) ] && BENCH_CLUSTER_CPUS=3
fi
per_node=$BENCH_CLUSTER_CPUS
rest=()  # the load generator's processors, Redis's too
if [ "$per_node" -gt 0 ]; then
  rest=(taskset -c "$((max_nodes * per_node))-$((cpus - 1))")
  bench_log "cluster routing: $per_node processors per node, the rest from $((max_nodes * per_node))"
fi

BENCH_NO_PEER=1 bench_begin ""
redis_host=${BENCH_REDIS%:*}
redis_port=${BENCH_REDIS##*:}
if [ "$per_node" -gt 0 ] && [ -n "${bench_redis_pidfile:-}" ]; then
  taskset -a -pc "$((max_nodes * per_node))-$((cpus - 1))" "$(cat "$bench_redis_pidfile")" \
    >/dev/null
fi

# Redis's CPU seconds so far (user and system, every thread).
redis_cpu() {
  redis-cli -h "$redis_host" -p "$redis_port" info cpu | tr -d '\r' |
    awk -F: '$1 == "used_cpu_sys" || $1 == "used_cpu_user" { s += $2 } END { printf "%.6f\n", s }'
}

# One run: N nodes with CLUSTER_ROUTING=MODE. Usage: cluster_run MODE N
cluster_run() {
  local mode=$1 n=$2 label="cluster-$1-$2n" i port urls=() pids=()
  for i in $(seq "$n"); do
    port=$(bench_free_port)
    BENCH_OURS_ENV="CLUSTER_ROUTING=$mode ${BENCH_OURS_ENV:-}" \
      bench_start_ours "cl-$mode-$n-$i" "velto-$i" "$port" || { status=1; break; }
    # Ready once its subscriptions are live.
    bench_wait_200 "http://127.0.0.1:$port/ready" ||
      { bench_log "$label: node $i never became ready"; status=1; break; }
    # Every thread of the node, and those it starts later, on its own processors.
    [ "$per_node" -gt 0 ] &&
      taskset -a -pc "$(((i - 1) * per_node))-$((i * per_node - 1))" "$bench_last_pid" >/dev/null
    pids+=("$bench_last_pid")
    urls+=(--node "ws://127.0.0.1:$port/ws")
  done
  if [ "${#pids[@]}" = "$n" ]; then
    local node_before redis_before node_after redis_after delivered
    node_before=$(bench_cpu_seconds "${pids[@]}")
    redis_before=$(redis_cpu)
    BENCH_LOADGEN_PREFIX="${rest[*]}" bench_loadgen "$label" "${urls[@]}" "${load[@]}" || status=1
    node_after=$(bench_cpu_seconds "${pids[@]}")
    redis_after=$(redis_cpu)
    bench_check_alive "$label" || status=1
    delivered=$(bench_field "$(bench_result "$label")" delivered)
    awk -v l="$label" -v nb="$node_before" -v na="$node_after" -v rb="$redis_before" \
      -v ra="$redis_after" -v d="${delivered:-0}" 'BEGIN {
        node = na - nb; redis = ra - rb
        printf "{\"label\":\"%s-cpu\",\"node_cpu_s\":%.3f,\"redis_cpu_s\":%.3f", l, node, redis
        if (d > 0) printf ",\"node_cpu_us_per_msg\":%.3f,\"redis_cpu_us_per_msg\":%.3f", node / d * 1e6, redis / d * 1e6
        print "}" }' >>"$BENCH_RESULTS"
    bench_log "$label: $(tail -n 1 "$BENCH_RESULTS")"
  fi
  for i in "${bench_pids[@]}"; do bench_stop "$i"; done
  bench_pids=()
  # The nodes' logs of one run take a gigabyte or so.
  [ "${BENCH_KEEP:-0}" = 1 ] || rm -rf "$BENCH_WORK/cl-$mode-$n-"*
}

for round in $(seq "$rounds"); do
  bench_log "cluster routing: round $round of $rounds"
  for n in $counts; do
    for mode in broadcast node; do cluster_run "$mode" "$n"; done
  done
done
exit $status
