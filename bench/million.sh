#!/usr/bin/env bash
# The connections-at-scale test (bench/scale.sh) in steps up to BENCH_MILLION_CONNECTIONS
# (1 000 000) idle connections to one node, as far as this machine's limits allow. Prints the
# limits and sysctls a million connections need beside what the machine has, changes only what it
# may (the soft open-file limit, raised to the hard one; sysctls only as root and only with
# --apply), then holds 10 000, 50 000, 100 000, 250 000, 500 000 and 1 000 000 connections (each
# on a fresh node, capped at what the limits allow) until a step fails, the limits stop it or
# BENCH_MILLION_SECONDS (1800) pass. Reports the largest count held and what stopped it, and
# appends one JSON line labelled "million" to $BENCH_RESULTS. Pings every
# BENCH_SCALE_PING_SECONDS (5), as in bench/scale.sh. Not part of the default scripts/bench run
# (BENCH_MILLION=1 adds it).
#
# Usage: bench/million.sh [--apply]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/scale_lib.sh"

target=${BENCH_MILLION_CONNECTIONS:-1000000}
budget=${BENCH_MILLION_SECONDS:-1800}
apply=0
[ "${1:-}" = --apply ] && apply=1
started=$SECONDS

sysctl_value() { cat "/proc/sys/${1//.//}" 2>/dev/null | tr -s '\t ' ' ' || echo "-"; }

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
read -r port_lo port_hi < /proc/sys/net/ipv4/ip_local_port_range
ports=$((port_hi - port_lo + 1))
# With IP_BIND_ADDRESS_NO_PORT a source address offers the whole range to each target.
per_source=$((ports * 9 / 10))
sources=$(((target + per_source - 1) / per_source))
per_proc=$(($(ulimit -n) - 200))

# What a million connections need, beside what is here. Both ends are on this machine: every
# connection is two sockets and two descriptors (one in the node, one in a generator).
echo "limits and sysctls for $target connections (both ends on this machine):"
printf '  %-34s %-22s %s\n' setting "this machine" needed
printf '  %-34s %-22s %s\n' "open files per process (ulimit -n)" "$(ulimit -Sn) soft, $(ulimit -Hn) hard" \
  "$((target + 1000)) in the node"
printf '  %-34s %-22s %s\n' fs.nr_open "$(sysctl_value fs.nr_open)" "$((target + 1000))"
printf '  %-34s %-22s %s\n' fs.file-max "$(sysctl_value fs.file-max)" "$((2 * target + 10000))"
printf '  %-34s %-22s %s\n' net.ipv4.ip_local_port_range "$port_lo $port_hi" \
  "$sources source addresses of $per_source connections each (127.0.0.2 on)"
printf '  %-34s %-22s %s\n' net.core.somaxconn "$(sysctl_value net.core.somaxconn)" \
  "4096 or more (a burst of handshakes)"
printf '  %-34s %-22s %s\n' net.ipv4.tcp_mem "$(sysctl_value net.ipv4.tcp_mem)" \
  "pages; idle sockets hold next to no buffers"
if [ -r /proc/sys/net/netfilter/nf_conntrack_max ]; then
  printf '  %-34s %-22s %s\n' net.netfilter.nf_conntrack_max \
    "$(sysctl_value net.netfilter.nf_conntrack_max)" "$((target + 10000)) (conntrack is loaded)"
else
  printf '  %-34s %-22s %s\n' net.netfilter.nf_conntrack_max "(not loaded)" "nothing"
fi
printf '  %-34s %-22s %s\n' "generator processes" "-" \
  "$(((target + per_proc - 1) / per_proc)) of $per_proc connections"
printf '  %-34s %-22s %s\n' MemAvailable "$(awk '/MemAvailable/ { print $2 " kB" }' /proc/meminfo)" \
  "see the extrapolation below"

changed=()
if [ $apply = 1 ]; then
  if [ "$(id -u)" = 0 ]; then
    raise() { # raise NAME VALUE: only upwards
      local now
      now=$(sysctl_value "$1" | awk '{ print $1 }')
      [ "$now" != - ] && [ "$now" -ge "$2" ] 2>/dev/null && return 0
      if sysctl -qw "$1=$2" 2>/dev/null; then changed+=("$1=$2"); else
        echo "  could not set $1=$2"
      fi
    }
    raise fs.nr_open $((target + 1000))
    raise fs.file-max $((2 * target + 10000))
    raise net.core.somaxconn 4096
    [ -r /proc/sys/net/netfilter/nf_conntrack_max ] &&
      raise net.netfilter.nf_conntrack_max $((target + 10000))
    if ulimit -Hn $((target + 1000)) 2>/dev/null && ulimit -n $((target + 1000)) 2>/dev/null; then
      changed+=("ulimit -n $((target + 1000))")
    else
      echo "  could not raise the hard open-file limit to $((target + 1000))"
    fi
  else
    echo "  --apply needs root: no sysctl changed"
  fi
fi
echo "changed: ${changed[*]:-only the soft open-file limit, to $(ulimit -n)}"

bench_begin "Node.js peer not used here"
per_proc=$(($(ulimit -n) - 200))
cap=$(($(ulimit -n) - 200)) # the node holds one descriptor per connection
cap_reason="the node's open-file limit $(ulimit -n) (EMFILE past it; not tried)"
held=0
stopped="none: $target held"
step_line=""
for n in 10000 50000 100000 250000 500000 1000000; do
  [ "$n" -le "$target" ] || n=$target
  if [ "$n" -gt "$cap" ]; then n=$cap; fi
  [ "$n" -gt "$held" ] || break
  if [ $((SECONDS - started)) -ge "$budget" ]; then
    stopped="time: $budget s"
    break
  fi
  # Memory: the node, the generators and the kernel's two sockets, from the last step.
  if [ -n "$step_line" ]; then
    need_kb=$(awk -v n="$n" -v a="$(bench_field "$step_line" rss_per_conn_bytes)" \
      -v b="$(bench_field "$step_line" generator_rss_per_conn_bytes)" \
      'BEGIN { printf "%d", n * (a + b + 5000) / 1024 }')
    avail_kb=$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)
    if [ "$need_kb" -gt $((avail_kb * 8 / 10)) ]; then
      stopped="memory: $n connections need about $need_kb kB, $avail_kb kB available"
      break
    fi
  fi
  port=$(bench_free_port)
  if ! BENCH_OURS_ENV="${BENCH_OURS_ENV:-} WS_PING_INTERVAL_SECONDS=${BENCH_SCALE_PING_SECONDS:-5}" \
    bench_start_ours "million-$n" velto-million "$port"; then
    stopped="the node did not start for $n"
    break
  fi
  SCALE_PER_PROCESS=$per_proc SCALE_PER_SOURCE=$per_source scale_hold "million-$n" "$port" \
    "$bench_last_pid" "$n"
  ok=$?
  step_line=$(bench_result "million-$n")
  bench_stop "$bench_last_pid"
  bench_pids=()
  if [ $ok != 0 ]; then
    stopped="$n failed: $(bench_field "$step_line" connected) held; $(sed -nE 's/.*"open_errors":"([^"]*)".*/\1/p' <<<"$step_line")"
    break
  fi
  held=$(bench_field "$step_line" connected)
  if [ "$n" -ge "$target" ]; then break; fi
  if [ "$n" -ge "$cap" ]; then
    stopped=$cap_reason
    break
  fi
done

echo "largest count held: $held; stopped by: $stopped"
# The last step's figures after the outcome.
rest=$(sed -E 's/^\{"label":"[^"]*","connections":[0-9]+,"connected":[0-9]+,//' <<<"$step_line")
[ -n "$step_line" ] || rest='"steps":0}'
printf '{"label":"million","connected":%s,"target":%s,"stopped":"%s",%s\n' "$held" "$target" \
  "$stopped" "$rest" >>"$BENCH_RESULTS"
# Extrapolated from the largest step's costs per connection: not measured at this count.
[ -n "$step_line" ] && awk -v n="$target" -v a="$(bench_field "$step_line" rss_per_conn_bytes)" \
  -v s="$(bench_field "$step_line" kernel_slab_per_conn_bytes)" \
  -v g="$(bench_field "$step_line" generator_rss_per_conn_bytes)" \
  -v c="$(bench_field "$step_line" idle_cores_per_10k)" 'BEGIN {
    printf "extrapolated to %d connections (not measured): node %.0f MB, kernel socket objects %.0f MB, generators %.0f MB, %.2f cores idle\n",
      n, n * a / 1048576, n * s / 1048576, n * g / 1048576, c * n / 10000 }'
exit 0
