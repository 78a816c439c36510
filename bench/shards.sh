#!/usr/bin/env bash
# Four of our nodes on one Redis and on a Redis Cluster of three masters (no replicas), side by
# side in one run: every pair split across two nodes (two load generators at once, one on nodes
# 1 and 2, one on nodes 3 and 4). Reported per run: delivered msg/s, the Redis CPU-seconds it
# took (INFO cpu, user and system, of every server) per delivered message, and the largest share
# of one shard in the cluster's Redis CPU. Every node routes with CLUSTER_ROUTING=node (sharded
# channels on the cluster) unless BENCH_OURS_ENV (see bench/lib.sh), which goes to every node in
# both runs, says otherwise. Appends one JSON line per run to $BENCH_RESULTS, labelled
# ours-4nodes-redis and ours-4nodes-cluster3.
#
# Load (environment): BENCH_CONNECTIONS=200 per load generator, BENCH_MESSAGES=2000,
# BENCH_WINDOW=16, BENCH_PAYLOAD=64, BENCH_ROUNDS=3 (the two configurations alternating).
set -uo pipefail
source "$(dirname "$0")/lib.sh"

bench_message_load
export BENCH_OURS_ENV="${BENCH_OURS_ENV:-CLUSTER_ROUTING=node}"
status=0

BENCH_NO_PEER=1 bench_begin ""
cluster_dir="$BENCH_WORK/redis-cluster"
seeds=$(bash "$(dirname "$0")/start_redis_cluster.sh" "$cluster_dir" 3 0) || {
  bench_log "cluster: no Redis Cluster could be started"
  exit 1
}
trap 'bench_stop_all; bash "$(dirname "$0")/start_redis_cluster.sh" --stop "$cluster_dir"' EXIT

# The CPU-seconds (user and system) a server has used so far.
redis_cpu() {
  redis-cli -h "${1%:*}" -p "${1##*:}" info cpu | tr -d '\r' |
    awk -F: '$1 == "used_cpu_sys" || $1 == "used_cpu_user" { s += $2 } END { printf "%.3f", s }'
}

# Usage: four_nodes LABEL "REDIS ADDRESSES" EXTRA_ENV
four_nodes() {
  local label=$1 servers=$2 extra=$3 ports=() i s before=() after=() ok=1
  for i in 1 2 3 4; do
    ports+=("$(bench_free_port)")
    BENCH_OURS_ENV="$extra ${BENCH_OURS_ENV:-}" \
      bench_start_ours "$label-$i" "velto-$i" "${ports[-1]}" || ok=0
  done
  if [ $ok = 1 ]; then
    for s in $servers; do before+=("$(redis_cpu "$s")"); done
    bench_loadgen "$label-a" --node "ws://127.0.0.1:${ports[0]}/ws" \
      --node "ws://127.0.0.1:${ports[1]}/ws" "${load[@]}" &
    local first=$!
    bench_loadgen "$label-b" --node "ws://127.0.0.1:${ports[2]}/ws" \
      --node "ws://127.0.0.1:${ports[3]}/ws" "${load[@]}" || status=1
    wait $first || status=1
    for s in $servers; do after+=("$(redis_cpu "$s")"); done
    bench_check_alive "$label" || status=1
    local a b
    a=$(bench_result "$label-a") b=$(bench_result "$label-b")
    if [ -n "$a" ] && [ -n "$b" ]; then
      awk -v label="$label" -v before="${before[*]}" -v after="${after[*]}" \
        -v d1="$(bench_field "$a" delivered)" -v d2="$(bench_field "$b" delivered)" \
        -v t1="$(bench_field "$a" throughput)" -v t2="$(bench_field "$b" throughput)" \
        -v l1="$(bench_field "$a" lost)" -v l2="$(bench_field "$b" lost)" \
        -v u1="$(bench_field "$a" duplicated)" -v u2="$(bench_field "$b" duplicated)" \
        -v o1="$(bench_field "$a" out_of_order)" -v o2="$(bench_field "$b" out_of_order)" \
        -v f1="$(bench_field "$a" connect_failures)" -v f2="$(bench_field "$b" connect_failures)" \
        -v p50="$(bench_field "$a" p50_ms)" -v p99a="$(bench_field "$a" p99_ms)" \
        -v p99b="$(bench_field "$b" p99_ms)" 'BEGIN {
          n = split(before, x, " "); split(after, y, " "); total = 0; top = 0
          for (i = 1; i <= n; i++) { c[i] = y[i] - x[i]; total += c[i]; if (c[i] > top) top = c[i] }
          d = d1 + d2
          printf "{\"label\":\"%s\",\"delivered\":%d,\"throughput\":%.0f,\"lost\":%d,", label, d, t1 + t2, l1 + l2
          printf "\"duplicated\":%d,\"out_of_order\":%d,\"connect_failures\":%d,", u1 + u2, o1 + o2, f1 + f2
          printf "\"p50_ms\":%s,\"p99_ms\":%s,\"rss_before_kb\":0,\"redis_cpu_s\":%.3f,", p50, (p99a > p99b ? p99a : p99b), total
          printf "\"redis_cpu_us_per_msg\":%.3f,\"shards\":%d,\"top_shard_share\":%.3f}\n",
            d ? total / d * 1e6 : 0, n, total ? top / total : 0 }' >>"$BENCH_RESULTS"
      bench_log "$(bench_result "$label")"
    else
      status=1
    fi
  else
    status=1
  fi
  local pid
  for pid in "${bench_pids[@]}"; do bench_stop "$pid"; done
  bench_pids=()
}

for round in $(seq "$rounds"); do
  bench_log "cluster: round $round of $rounds"
  four_nodes ours-4nodes-redis "$BENCH_REDIS" ""
  four_nodes ours-4nodes-cluster3 "${seeds//,/ }" "REDIS_ADDR= REDIS_CLUSTER_ADDRS=$seeds"
done
exit $status
