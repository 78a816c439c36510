# The connections-at-scale test, sourced by bench/scale.sh and bench/million.sh after
# bench/lib.sh: several load generator processes, each with its share of the connections and
# its own loopback source addresses, open idle connections to one server and hold them while the
# server's memory and CPU are read. Every wait is bounded; only loopback addresses are used.

# A 127.x.y.z address from its number in host order.
scale_addr() {
  printf '127.%d.%d.%d' $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255))
}

# Pages of TCP socket memory of the whole machine (/proc/net/sockstat "TCP: ... mem N").
scale_tcp_pages() {
  awk '$1 == "TCP:" { for (i = 2; i < NF; i++) if ($i == "mem") print $(i + 1) }' /proc/net/sockstat
}

# Bytes of socket buffers (skmem r, t, f, w, o, bl) of the TCP sockets of both ends of PORT.
scale_skmem_bytes() {
  ss -tmnH "( sport = :$1 or dport = :$1 )" 2>/dev/null |
    awk '{ if (match($0, /skmem:\([^)]*\)/)) { n = split(substr($0, RSTART + 7, RLENGTH - 8), f, ",")
             for (i = 1; i <= n; i++) if (f[i] ~ /^(r|t|f|w|o|bl)[0-9]/) { sub(/^[a-z]+/, "", f[i]); s += f[i] } } }
         END { print s + 0 }'
}

# Bytes of the kernel's socket objects (the TCP, TCPv6 and socket inode slabs, readable by root:
# a server listening on [::] holds IPv4 clients in TCPv6 objects), or 0.
scale_tcp_slab_bytes() {
  awk '$1 == "TCP" || $1 == "TCPv6" || $1 == "sock_inode_cache" { s += $2 * $4 }
       END { print s + 0 }' /proc/slabinfo 2>/dev/null || echo 0
}

# CPU ticks (user + system) of a process, and its VmRSS in kB.
scale_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
scale_rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# Usage: scale_hold LABEL PORT PID COUNT
# Opens COUNT connections to ws://127.0.0.1:PORT/ws from generators of at most
# SCALE_PER_PROCESS connections each (default: the open-file limit less 200), each bound in
# turn to SCALE_SOURCES_PER_PROCESS source addresses of its own (default: enough for
# SCALE_PER_SOURCE connections each, 20 000 by default, under the ~28 000 ephemeral ports of
# one source address to one target), holds them SCALE_HOLD_SECONDS (25) while reading the
# server's CPU, then its RSS and the kernel's TCP memory. Appends one JSON line labelled LABEL to
# $BENCH_RESULTS (and the generators' own, labelled LABEL-gN); returns non-zero when a
# connection failed to open or the server died.
scale_hold() {
  local label=$1 port=$2 pid=$3 count=$4
  local hold=${SCALE_HOLD_SECONDS:-25} per_proc=${SCALE_PER_PROCESS:-$(($(ulimit -n) - 200))}
  local per_source=${SCALE_PER_SOURCE:-20000} threads=${SCALE_THREADS:-2}
  local procs=$(((count + per_proc - 1) / per_proc)) dir="$BENCH_WORK/$label-gen"
  [ "$procs" -ge 2 ] || procs=2 # the point is several generators: at least two
  local share=$((count / procs / 2 * 2)) first=$((0x7f000002)) i status=0
  count=$((share * procs))
  local sources=${SCALE_SOURCES_PER_PROCESS:-$(((share + per_source - 1) / per_source))}
  [ "$sources" -ge 2 ] || sources=2
  rm -rf "$dir"
  mkdir -p "$dir"
  local rss0 pages0 slab0
  rss0=$(scale_rss_kb "$pid")
  pages0=$(scale_tcp_pages)
  slab0=$(scale_tcp_slab_bytes)
  bench_log "$label: $count connections from $procs generators of $share, $sources sources each"
  local gens=()
  for i in $(seq 0 $((procs - 1))); do
    local lo=$((first + i * sources)) hi=$((first + (i + 1) * sources - 1))
    # Idle long enough for every generator to open and the hold to pass, bounded all the same.
    timeout $((hold + 300)) "$BENCH_BUILD/bench/velto-loadgen" --label "$label-g$i" \
      --node "ws://127.0.0.1:$port/ws" --connections "$share" --messages 0 \
      --threads "$threads" --connect-parallel "${SCALE_CONNECT_PARALLEL:-64}" \
      --source-addrs "$(scale_addr $lo)-$(scale_addr $hi)" --ready-file "$dir/ready-$i" \
      --release-file "$dir/release" --idle-seconds $((hold + 250)) --max-seconds $((hold + 290)) \
      >"$dir/out-$i.txt" 2>&1 &
    gens+=($!)
  done
  # Every generator holds its connections (or gave up on some): at most 240 s.
  local end=$((SECONDS + 240)) ready=0
  while [ $SECONDS -lt $end ]; do
    ready=$(find "$dir" -name 'ready-*' ! -name '*.tmp' | wc -l)
    [ "$ready" -ge "$procs" ] && break
    sleep 0.2
  done
  local connected=0 failed=0 begin=0 last=0 gen_rss=0 f
  for f in "$dir"/ready-*; do
    [ -f "$f" ] || continue
    read -r c fl b e g < <(sed -E 's/.*"connected":([0-9]+),"failed":([0-9]+),"connect_begin_ms":([0-9]+),"connect_end_ms":([0-9]+),"self_rss_per_conn_bytes":([0-9-]+).*/\1 \2 \3 \4 \5/' "$f")
    connected=$((connected + c))
    failed=$((failed + fl))
    gen_rss=$((gen_rss + g * c))
    if [ "$begin" = 0 ] || [ "$b" -lt "$begin" ]; then begin=$b; fi
    [ "$e" -gt "$last" ] && last=$e
  done
  # Let the last handshakes' garbage settle, then the CPU of the server while all sit idle
  # (its pings among it), then its memory.
  sleep 2
  local t0 t1
  t0=$(scale_cpu_ticks "$pid")
  sleep "$hold"
  t1=$(scale_cpu_ticks "$pid")
  local rss1 pages1 slab1 skmem
  rss1=$(scale_rss_kb "$pid")
  pages1=$(scale_tcp_pages)
  slab1=$(scale_tcp_slab_bytes)
  skmem=$(scale_skmem_bytes "$port")
  : >"$dir/release"
  for i in "${!gens[@]}"; do
    wait "${gens[$i]}" 2>/dev/null
    grep -h '^{' "$dir/out-$i.txt" >>"$BENCH_RESULTS" 2>/dev/null
  done
  local errors
  errors=$(sed -nE 's/.*"open_errors":"([^"]+)".*/\1/p' "$dir"/out-*.txt | paste -sd, -)
  [ "$ready" -ge "$procs" ] || errors="${errors:+$errors,}generators_not_ready=$((procs - ready))"
  local line
  line=$(awk -v l="$label" -v n="$count" -v c="$connected" -v f="$failed" -v p="$procs" \
    -v s="$sources" -v r0="$rss0" -v r1="$rss1" -v k0="$pages0" -v k1="$pages1" -v b="$begin" \
    -v sl0="$slab0" -v sl1="$slab1" -v sk="$skmem" \
    -v e="$last" -v t0="$t0" -v t1="$t1" -v tck="$(getconf CLK_TCK)" -v h="$hold" \
    -v g="$gen_rss" -v err="$errors" 'BEGIN {
      d = (c > 0) ? c : 1
      printf "{\"label\":\"%s\",\"connections\":%d,\"connected\":%d,\"connect_failures\":%d,", l, n, c, f
      printf "\"generators\":%d,\"sources_per_generator\":%d,", p, s
      printf "\"rss_before_kb\":%d,\"rss_held_kb\":%d,\"rss_per_conn_bytes\":%.0f,", r0, r1, (r1 - r0) * 1024 / d
      # The kernel apart, both ends of a connection together: the TCP memory pages of the
      # whole machine (noisy: other sockets count too), the buffers of these sockets alone,
      # and the socket objects (slabs, root only; other sockets of the machine count too).
      printf "\"kernel_tcp_pages_per_conn_bytes\":%.0f,", (k1 - k0) * 4096 / d
      printf "\"kernel_skmem_per_conn_bytes\":%.0f,", sk / d
      printf "\"kernel_slab_per_conn_bytes\":%.0f,", (sl1 - sl0) / d
      printf "\"connect_seconds\":%.3f,\"connect_rate\":%.0f,", (e - b) / 1000, (e > b) ? c * 1000 / (e - b) : 0
      printf "\"idle_cpu_seconds\":%.2f,\"idle_seconds\":%d,", (t1 - t0) / tck, h
      printf "\"idle_cores_per_10k\":%.4f,", (t1 - t0) / tck / h * 10000 / d
      printf "\"generator_rss_per_conn_bytes\":%.0f,\"open_errors\":\"%s\"}\n", g / d, err }')
  echo "$line" >>"$BENCH_RESULTS"
  bench_log "$label: $line"
  [ "$failed" = 0 ] && [ "$connected" -ge "$count" ] || status=1
  bench_check_alive "$label" || status=1
  return $status
}
