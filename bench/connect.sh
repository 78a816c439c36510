#!/usr/bin/env bash
# Connections per second on one node: the same number of WebSocket connections opened (upgrade
# and welcome frame) without tokens, and with an HS256 token each (verified, then bound to its
# user before the welcome frame), the two alternating over the rounds.
# Appends one JSON line per run to $BENCH_RESULTS (see bench/lib.sh for the inputs).
#
# Environment: BENCH_CONNECT_CONNECTIONS=10000, BENCH_ROUNDS=3.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

connections=${BENCH_CONNECT_CONNECTIONS:-10000}
rounds=${BENCH_ROUNDS:-3}
secret=bench-connect-secret-of-thirty-two-bytes
status=0
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

BENCH_NO_PEER=1 bench_begin ""
tokens="$BENCH_WORK/connect-tokens.txt"
# A token per connection, each for its own user, minted here by Python's standard library.
python3 - "$secret" "$connections" >"$tokens" <<'PY'
import base64, hashlib, hmac, json, sys, time
secret, n = sys.argv[1].encode(), int(sys.argv[2])
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=")
head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
exp = int(time.time()) + 3600
for k in range(n):
    body = head + b"." + b64(json.dumps({"sub": f"user-{k}", "exp": exp}).encode())
    print((body + b"." + b64(hmac.new(secret, body, hashlib.sha256).digest())).decode())
PY

# Usage: one_run LABEL [loadgen options]; BENCH_OURS_ENV holds the node's settings.
one_run() {
  local label=$1 port
  shift
  port=$(bench_free_port)
  if bench_start_ours "$label" velto-connect "$port"; then
    bench_loadgen "$label" --node "ws://127.0.0.1:$port/ws" --connections "$connections" \
      --messages 0 "$@" || status=1
    bench_check_alive "$label" || status=1
  else
    status=1
  fi
  bench_stop "$bench_last_pid"
  bench_pids=()
}

for round in $(seq "$rounds"); do
  bench_log "connections: round $round of $rounds"
  BENCH_OURS_ENV=
  one_run ours-connect
  BENCH_OURS_ENV="AUTH_JWT_SECRET=$secret"
  one_run ours-connect-hs256 --tokens "$tokens"
done
unset BENCH_OURS_ENV
exit $status
