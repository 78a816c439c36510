#!/usr/bin/env bash
# Starts a Redis Cluster on free loopback ports for the benchmarks (the tests have their own
# starter in tests/support/redis_cluster.*, with the same settings):
#   bench/start_redis_cluster.sh DIR MASTERS REPLICAS   prints the seeds, "127.0.0.1:P,…"
#   bench/start_redis_cluster.sh --stop DIR             kills every node it started there
# The nodes' pids go to DIR/pids. Every wait is bounded; on failure everything started is
# killed and the status is 1.
set -uo pipefail

stop() {
  local pid
  [ -f "$1/pids" ] || return 0
  while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done <"$1/pids"
  rm -f "$1/pids"
}

if [ "${1:-}" = --stop ]; then
  stop "$2"
  exit 0
fi

dir=$1 masters=${2:-3} replicas=${3:-0}
mkdir -p "$dir"
: >"$dir/pids"
source "$(dirname "$0")/lib.sh"

addrs=()
for i in $(seq $((masters * (1 + replicas)))); do
  port=$(bench_free_port) bus=$(bench_free_port)
  mkdir -p "$dir/n$i"
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir/n$i" \
    --cluster-enabled yes --cluster-config-file nodes.conf --cluster-node-timeout 1000 \
    --cluster-port "$bus" --cluster-replica-validity-factor 0 --repl-diskless-sync-delay 0 \
    --daemonize yes --pidfile "$dir/n$i/redis.pid" --logfile "$dir/n$i/redis.log"
  for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done
  cat "$dir/n$i/redis.pid" >>"$dir/pids"
  addrs+=("127.0.0.1:$port")
done
if ! timeout 60 redis-cli --cluster create "${addrs[@]}" --cluster-replicas "$replicas" \
  --cluster-yes >"$dir/create.log" 2>&1; then
  echo "start_redis_cluster: create failed, see $dir/create.log" >&2
  stop "$dir"
  exit 1
fi
end=$((SECONDS + 30))
for a in "${addrs[@]}"; do
  until redis-cli -p "${a##*:}" cluster info 2>/dev/null | grep -q cluster_state:ok; do
    if [ $SECONDS -ge $end ]; then
      echo "start_redis_cluster: the cluster did not come up" >&2
      stop "$dir"
      exit 1
    fi
    sleep 0.1
  done
done
(IFS=,; echo "${addrs[*]}")
