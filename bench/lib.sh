# Helpers of the message benchmarks, sourced by bench/messages.sh, bench/idle.sh and
# scripts/bench. Every process started here is remembered by its pid and stopped by that pid;
# every wait is bounded. Only loopback addresses are used.
#
# Inputs (environment):
#   BENCH_BUILD   build folder with velto-websocket, bench/velto-loadgen, bench/velto-forwarder
#   BENCH_WORK    folder for working directories, logs and results (created)
#   BENCH_REDIS   host:port of the Redis to use; started here when unset
#   BENCH_PEER    folder of the Node.js peer with its node_modules (prepared when unset)
#   BENCH_NO_PEER=1 leaves the Node.js peer out (a quick comparison of our own builds)
#   BENCH_BASELINE  another velto-websocket binary (an older build, say); when set, every run of
#                 ours is followed by the same run of it, labelled ...-baseline, so that a change
#                 is compared with what it replaces on a machine under the same load

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
: "${BENCH_BUILD:=$bench_root/build/bench}"
: "${BENCH_WORK:=$BENCH_BUILD/run}"
mkdir -p "$BENCH_WORK"
: "${BENCH_RESULTS:=$BENCH_WORK/results.jsonl}"
bench_pids=()

bench_log() { echo "bench: $*" >&2; }

# A TCP port on 127.0.0.1 that nothing listens on, below the kernel's ephemeral range so that
# no outgoing connection (the load generator's thousands among them) can be holding it.
bench_free_port() {
  local p low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Waits up to $2 seconds (default 20) until GET /health on port $1 answers 200.
bench_wait_health() {
  local port=$1 limit=${2:-20} line
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    if line=$(timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port &&
        printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3 &&
        head -n 1 <&3" 2>/dev/null) && [[ $line == *" 200 "* ]]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits up to $2 seconds until something accepts TCP connections on port $1.
bench_wait_port() {
  local port=$1 limit=${2:-20}
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Stops one process started here: SIGTERM, up to 5 s, then SIGKILL.
bench_stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

bench_stop_all() {
  local pid
  for pid in "${bench_pids[@]}"; do bench_stop "$pid"; done
  bench_pids=()
  if [ -n "${bench_redis_pidfile:-}" ] && [ -f "$bench_redis_pidfile" ]; then
    kill "$(cat "$bench_redis_pidfile")" 2>/dev/null || true
    rm -f "$bench_redis_pidfile"
  fi
}

# Starts a private redis-server on a free loopback port unless BENCH_REDIS is set.
bench_start_redis() {
  [ -n "${BENCH_REDIS:-}" ] && return 0
  local port dir
  port=$(bench_free_port)
  dir="$BENCH_WORK/redis"
  mkdir -p "$dir"
  bench_redis_pidfile="$dir/redis.pid"
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" \
    --daemonize yes --pidfile "$bench_redis_pidfile" --logfile "$dir/redis.log"
  for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done
  BENCH_REDIS="127.0.0.1:$port"
  export BENCH_REDIS
}

# What every benchmark script starts with: everything started here is stopped when the script
# exits, a Redis runs (see bench_start_redis), and the Node.js peer is prepared unless
# BENCH_NO_PEER=1; when it cannot be, MESSAGE is logged and its runs are left out.
# Usage: bench_begin MESSAGE
bench_begin() {
  trap bench_stop_all EXIT
  bench_start_redis
  if [ "${BENCH_NO_PEER:-0}" = 1 ]; then unset BENCH_PEER; else
    bench_prepare_peer || bench_log "$1"
  fi
}

# Copies the Node.js peer to a writable folder and installs its packages there, once.
bench_prepare_peer() {
  : "${BENCH_PEER:=$BENCH_BUILD/node-ws}"
  local src="$bench_root/../shared/peers/node-ws"
  if [ ! -d "$BENCH_PEER/node_modules/ws" ]; then
    [ -f "$src/server.js" ] || { bench_log "no Node.js peer at $src"; return 1; }
    mkdir -p "$BENCH_PEER"
    cp "$src/server.js" "$src/package.json" "$src/package-lock.json" "$BENCH_PEER/"
    chmod -R u+w "$BENCH_PEER"
    (cd "$BENCH_PEER" && timeout 300 npm ci --no-audit --no-fund --loglevel=error >&2) || return 1
  fi
  export BENCH_PEER
}

# Our node in a fresh working directory with an empty .env and no drain when stopped; its log
# goes to files there (logs/ by default), its request log (standard output) to stdout.txt.
# Usage: bench_start_ours NAME NODE_ID PORT [BINARY]; sets bench_last_pid and bench_last_dir.
# BENCH_OURS_ENV adds settings (VAR=VALUE words), e.g. BENCH_OURS_ENV=LOG_LEVEL=warn.
# BENCH_OURS_PREFIX: words put before the binary (e.g. "taskset -c 0-3", which THREADS follows).
# With bench_tls=1 in its environment the node speaks TLS with bench_tls_pair's certificate.
bench_start_ours() {
  local name=$1 node_id=$2 port=$3 binary=${4:-$BENCH_BUILD/velto-websocket} dir="$BENCH_WORK/$1"
  local tls_env=()
  rm -rf "$dir"
  mkdir -p "$dir"
  : >"$dir/.env"
  if [ -n "${bench_tls:-}" ]; then
    bench_tls_pair
    tls_env=(TLS_CERT_FILE="$BENCH_WORK/tls/cert.pem" TLS_KEY_FILE="$BENCH_WORK/tls/key.pem")
  fi
  (cd "$dir" && exec env NODE_ID="$node_id" PORT="$port" REDIS_ADDR="$BENCH_REDIS" \
    VELTO_HTTP_MODE=release DRAIN_SECONDS=0 "${tls_env[@]}" ${BENCH_OURS_ENV:-} \
    ${BENCH_OURS_PREFIX:-} "$binary" \
    >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
  bench_last_pid=$!
  bench_last_dir=$dir
  bench_pids+=("$bench_last_pid")
  if [ -n "${bench_tls:-}" ]; then
    bench_wait_https "$port" 30 || { bench_log "$name did not start; see $dir"; return 1; }
  else
    bench_wait_health "$port" 30 || { bench_log "$name did not start; see $dir"; return 1; }
  fi
}

# A self-signed pair for the TLS runs in $BENCH_WORK/tls, made once with the openssl command line.
bench_tls_pair() {
  local dir="$BENCH_WORK/tls"
  [ -f "$dir/cert.pem" ] && return 0
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
}

# Waits up to $2 seconds (default 20) until GET $1 answers 200 (a certificate is not checked).
bench_wait_200() {
  local url=$1 limit=${2:-20}
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    [[ $(timeout 2 curl -sk -o /dev/null -w '%{http_code}' "$url") == 200 ]] && return 0
    sleep 0.1
  done
  return 1
}

# bench_wait_health over TLS (the certificate is not checked).
bench_wait_https() {
  bench_wait_200 "https://127.0.0.1:$1/health" "${2:-20}"
}

# The Node.js peer; WORKERS=$4 (default 1). Usage: bench_start_peer NAME NODE_ID PORT [WORKERS]
bench_start_peer() {
  local name=$1 node_id=$2 port=$3 workers=${4:-1} dir="$BENCH_WORK/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$BENCH_PEER" && exec env NODE_ID="$node_id" PORT="$port" HOST=127.0.0.1 \
    REDIS_ADDR="$BENCH_REDIS" LOG_DIR="$dir/logs" WORKERS="$workers" \
    node server.js >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
  bench_last_pid=$!
  bench_last_dir=$dir
  bench_pids+=("$bench_last_pid")
  bench_wait_health "$port" 30 || { bench_log "$name did not start; see $dir"; return 1; }
  # With several workers the primary answers nothing itself: wait until each has subscribed.
  if [ "$workers" -gt 1 ]; then
    local end=$((SECONDS + 30))
    while [ $SECONDS -lt $end ]; do
      local subs
      subs=$(redis-cli -h "${BENCH_REDIS%:*}" -p "${BENCH_REDIS##*:}" pubsub numsub ws_messages |
        tail -n 1)
      [ "${subs:-0}" -ge "$workers" ] && break
      sleep 0.1
    done
  fi
}

# The bare forwarder. Usage: bench_start_forwarder NAME PORT
bench_start_forwarder() {
  local name=$1 port=$2 dir="$BENCH_WORK/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && exec env VELTO_HTTP_MODE=release "$BENCH_BUILD/bench/velto-forwarder" "$port" \
    >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
  bench_last_pid=$!
  bench_last_dir=$dir
  bench_pids+=("$bench_last_pid")
  bench_wait_port "$port" 20 || { bench_log "$name did not start; see $dir"; return 1; }
}

# Runs the load generator with a label and its arguments; appends the JSON summary to the
# results file and shows the human line. Returns the load generator's status.
# BENCH_LOADGEN_PREFIX: words put before it (e.g. "taskset -c 12-14").
bench_loadgen() {
  local label=$1
  shift
  local out="$BENCH_WORK/loadgen-$label.txt" status=0
  timeout 600 ${BENCH_LOADGEN_PREFIX:-} "$BENCH_BUILD/bench/velto-loadgen" --label "$label" \
    --threads "${BENCH_LOADGEN_THREADS:-4}" "$@" >"$out" 2>&1 || status=$?
  if grep -q '^{' "$out"; then
    grep '^{' "$out" >>"$BENCH_RESULTS"
    grep -v '^{' "$out" >&2
  else
    bench_log "$label: the load generator printed no summary (status $status)"
    cat "$out" >&2
  fi
  return $status
}

# After a run: every server started for it must still be alive. A dead one is recorded in the
# results and the end of its standard error kept beside them. Usage: bench_check_alive LABEL
bench_check_alive() {
  local label=$1 pid i=0 ok=0
  for pid in "${bench_pids[@]}"; do
    i=$((i + 1))
    kill -0 "$pid" 2>/dev/null && continue
    ok=1
    echo "{\"label\":\"crash\",\"run\":\"$label\",\"server\":$i}" >>"$BENCH_RESULTS"
    bench_log "$label: server $i (pid $pid) exited during the run"
  done
  if [ $ok != 0 ]; then
    for f in "$BENCH_WORK"/*/stderr.txt; do
      [ -s "$f" ] && { echo "== $f"; tail -n 40 "$f"; } >>"$BENCH_WORK/crash-$label.txt"
    done
  fi
  return $ok
}

# One field of a flat JSON line: bench_field LINE NAME
bench_field() {
  sed -nE "s/.*\"$2\":\"?([^\",}]*)\"?[,}].*/\1/p" <<<"$1"
}

# The median of one field over every result line of a label (empty when there is none).
bench_median() {
  local line
  grep "\"label\":\"$1\"" "$BENCH_RESULTS" 2>/dev/null | while read -r line; do
    bench_field "$line" "$2"
  done | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) exit
    if (NR % 2) { print v[(NR + 1) / 2]; exit }
    m = (v[NR / 2] + v[NR / 2 + 1]) / 2
    if (m == int(m)) print int(m); else printf "%.3f\n", m }'
}

# The sum of one field over every result line of a label, and the number of lines: "SUM N".
bench_sum() {
  local line
  grep "\"label\":\"$1\"" "$BENCH_RESULTS" 2>/dev/null | while read -r line; do
    bench_field "$line" "$2"
  done | awk '{ s += $1 } END { printf "%d %d\n", s, NR }'
}

# The last result line of a label.
bench_result() {
  grep "\"label\":\"$1\"" "$BENCH_RESULTS" 2>/dev/null | tail -n 1
}

# The message load of BENCH_CONNECTIONS (200), BENCH_MESSAGES (2000), BENCH_WINDOW (16) and
# BENCH_PAYLOAD (64) as the load generator's arguments in `load`, each also in its own variable
# (connections, messages, window, payload), and BENCH_ROUNDS (3) in `rounds`.
bench_message_load() {
  connections=${BENCH_CONNECTIONS:-200}
  messages=${BENCH_MESSAGES:-2000}
  window=${BENCH_WINDOW:-16}
  payload=${BENCH_PAYLOAD:-64}
  rounds=${BENCH_ROUNDS:-3}
  load=(--connections "$connections" --messages "$messages" --window "$window" --payload "$payload")
}

# CPU seconds (utime + stime) of the processes whose pids are given, every thread counted.
bench_cpu_seconds() {
  local pid total=0 t
  for pid in "$@"; do
    # Fields 14 and 15 of /proc/PID/stat, counted after the command name's closing parenthesis.
    t=$(sed -E 's/^.*\) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 }')
    total=$((total + ${t:-0}))
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f\n", t / hz }'
}
