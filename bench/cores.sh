#!/usr/bin/env bash
# Work per processor, side by side in one run on one Redis, with the pairs load of
# bench/messages.sh (every node's log in a real file at its default level):
#   scaling:    our node started under taskset on 1, 4 and all the nodes' processors (THREADS
#               follows the mask), on 1 with LOG_LEVEL=warn, and two of our nodes; the Node.js
#               peer (one worker) on one node and on two;
#   allocators: our node on all the nodes' processors with glibc's malloc, then with jemalloc and
#               with mimalloc preloaded (LD_PRELOAD; nothing is linked).
# Each run appends the load generator's line (label cores-… or alloc-…) and a line LABEL-cpu
# with the nodes' CPU seconds (utime+stime from /proc/PID/stat before and after the load),
# delivered messages per CPU-second and the nodes' resident memory after the load (and peak).
#
# The load generator and Redis run on the last five processors, the nodes on the others, so that
# what the nodes are given is theirs alone. Needs nine processors (1 + 4 for the nodes); with
# fewer it says so and measures nothing. BENCH_ROUNDS (3), the load (see bench/lib.sh) and
# BENCH_NO_PEER as for bench/messages.sh.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

bench_message_load
status=0

# The processors this script may use, one number per word, from its affinity list ("0-3,8").
allowed=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'))
n=${#allowed[@]}
if [ "$n" -lt 9 ]; then
  bench_log "cores: $n processors, 9 needed (1 + 4 for a node, 5 for the load and Redis); skipped"
  exit 0
fi
list() { tr ' ' ',' <<<"$*"; }
node_cpus=("${allowed[@]:0:n-5}")
one=${node_cpus[0]}
four=$(list "${node_cpus[@]:0:4}")
all=$(list "${node_cpus[@]}")
half=$((${#node_cpus[@]} / 2))
first_half=$(list "${node_cpus[@]:0:half}")
second_half=$(list "${node_cpus[@]:half}")
loadgen_cpus=$(list "${allowed[@]:n-4}")
redis_cpu=${allowed[n-5]}
bench_log "cores: nodes on $all, Redis on $redis_cpu, the load generator on $loadgen_cpus"

bench_begin "Node.js peer unavailable: its runs are skipped"
# Redis on its own processor for the runs here, given back its processors afterwards.
redis_pid=$(redis-cli -h "${BENCH_REDIS%:*}" -p "${BENCH_REDIS##*:}" info server | tr -d '\r' |
  sed -n 's/^process_id://p')
redis_mask=$(taskset -pc "$redis_pid" 2>/dev/null | sed 's/.*: //')
[ -n "$redis_mask" ] && taskset -a -pc "$redis_cpu" "$redis_pid" >/dev/null
trap '[ -n "$redis_mask" ] && taskset -a -pc "$redis_mask" "$redis_pid" >/dev/null; bench_stop_all' EXIT

# The peer's every thread on PROCESSORS, after its start. Usage: pin_last PROCESSORS
pin_last() { taskset -a -pc "$1" "$bench_last_pid" >/dev/null; }

# Resident memory of the given pids in kB, summed: FIELD of /proc/PID/status (VmRSS, VmHWM).
memory_of() {
  local field=$1 pid total=0 kb
  shift
  for pid in "$@"; do
    kb=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/status" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# One run: the servers that `start` brings up (each appending its pid to `pids`) under the load,
# their CPU time measured around it. Usage: cores_run LABEL "start commands" URL [URL]
cores_run() {
  local label=$1 start=$2 url nodes=() before after delivered pid
  shift 2
  for url in "$@"; do nodes+=(--node "$url"); done
  pids=()
  if eval "$start"; then
    before=$(bench_cpu_seconds "${pids[@]}")
    BENCH_LOADGEN_PREFIX="taskset -c $loadgen_cpus" bench_loadgen "$label" "${nodes[@]}" \
      "${load[@]}" || status=1
    after=$(bench_cpu_seconds "${pids[@]}")
    bench_check_alive "$label" || status=1
    delivered=$(bench_field "$(bench_result "$label")" delivered)
    awk -v l="$label" -v b="$before" -v a="$after" -v d="${delivered:-0}" \
      -v rss="$(memory_of VmRSS "${pids[@]}")" -v hwm="$(memory_of VmHWM "${pids[@]}")" 'BEGIN {
        cpu = a - b
        printf "{\"label\":\"%s-cpu\",\"node_cpu_s\":%.3f,\"rss_kb\":%d,\"peak_kb\":%d", l, cpu, rss, hwm
        if (cpu > 0) printf ",\"msgs_per_cpu_s\":%.0f", d / cpu
        print "}" }' >>"$BENCH_RESULTS"
    bench_log "$label: $(tail -n 1 "$BENCH_RESULTS")"
  else
    status=1
  fi
  for pid in "${bench_pids[@]}"; do bench_stop "$pid"; done
  bench_pids=()
  # A run's node logs take hundreds of megabytes.
  [ "${BENCH_KEEP:-0}" = 1 ] || rm -rf "$BENCH_WORK"/cores-* "$BENCH_WORK"/alloc-*
}

# Our node under taskset on PROCESSORS, with BENCH_OURS_ENV as given.
# Usage: ours NAME NODE_ID PORT PROCESSORS
ours() {
  BENCH_OURS_PREFIX="taskset -c $4" bench_start_ours "$1" "$2" "$3" && pids+=("$bench_last_pid")
}
peer() { bench_start_peer "$1" "$2" "$3" 1 && pin_last "$4" && pids+=("$bench_last_pid"); }

# The allocator libraries, where Debian puts them (scripts/setup's bench group installs them).
libdir=/usr/lib/$(gcc -dumpmachine 2>/dev/null)
allocators=(glibc)
for lib in jemalloc:libjemalloc.so.2 mimalloc:libmimalloc.so; do
  if [ -f "$libdir/${lib#*:}" ]; then
    allocators+=("$lib")
  else
    bench_log "cores: no $libdir/${lib#*:}; its run is skipped"
  fi
done

url() { echo "ws://127.0.0.1:$1/ws"; }
for round in $(seq "$rounds"); do
  bench_log "cores: round $round of $rounds"
  for spec in "1:$one" "4:$four" "all:$all"; do
    p=$(bench_free_port)
    cores_run "cores-ours-${spec%%:*}" "ours cores-a velto-a $p ${spec#*:}" "$(url "$p")"
  done
  p=$(bench_free_port)
  BENCH_OURS_ENV="LOG_LEVEL=warn ${BENCH_OURS_ENV:-}" \
    cores_run cores-ours-1-warn "ours cores-aw velto-a $p $one" "$(url "$p")"
  pa=$(bench_free_port)
  pb=$(bench_free_port)
  cores_run cores-ours-2nodes \
    "ours cores-2a velto-a $pa $first_half && ours cores-2b velto-b $pb $second_half" \
    "$(url "$pa")" "$(url "$pb")"
  if [ -n "${BENCH_PEER:-}" ]; then
    p=$(bench_free_port)
    cores_run cores-peer-1node "peer cores-peer peer-a $p $all" "$(url "$p")"
    pa=$(bench_free_port)
    pb=$(bench_free_port)
    cores_run cores-peer-2nodes \
      "peer cores-peer-2a peer-a $pa $first_half && peer cores-peer-2b peer-b $pb $second_half" \
      "$(url "$pa")" "$(url "$pb")"
  fi
  for a in "${allocators[@]}"; do
    preload=
    [ "$a" = glibc ] || preload="LD_PRELOAD=$libdir/${a#*:}"
    p=$(bench_free_port)
    BENCH_OURS_ENV="$preload ${BENCH_OURS_ENV:-}" \
      cores_run "alloc-${a%%:*}" "ours alloc-a velto-a $p $all" "$(url "$p")"
  done
done
exit $status
