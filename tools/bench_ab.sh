#!/usr/bin/env bash
# Two builds of quorbel-service side by side on the memory store, seeded as
# tools/bench_http.sh seeds them (10^6 items), measured by the same wrk runs
# interleaved A B B A, so that both meet the same noise of a shared machine.
#   bash tools/bench_ab.sh SERVER_A SERVER_B [SECONDS_PER_RUN] [ROUNDS]
# Prints each run and, per workload, B's mean rate over A's. The workloads:
# BENCH_AB_RUNS, wrk scripts of tools/bench_http each with an optional
# ":PATH" (default "snapshot.lua put.lua"; say "plain.lua:/health" for a probe).
# BENCH_AB_STORE: memory (the default) or sqlite (a file of each side's own
# under build/bench-ab, made afresh at each start: WAL, synchronous=FULL).
set -euo pipefail
cd "$(dirname "$0")/.."
a=$1 b=$2 seconds=${3:-10} rounds=${4:-2}
out=build/bench-ab
mkdir -p "$out"
export BENCH_LUA_DIR=$PWD/tools/bench_http BENCH_RECIPIENTS=10000 BENCH_ITEMS=1000000 BENCH_THREADS=2
seed=build/bench-http/seed.jsonl
[[ -s $seed ]] || { mkdir -p build/bench-http; python3 tools/bench_http/make_seed.py "$seed"; }

stop() {  # stop NAME...: ends the servers of those names
  for name in "$@"; do
    [[ -f $out/$name.pid ]] && kill "$(cat "$out/$name.pid")" 2>/dev/null || true
    rm -f "$out/$name.pid"
  done
}
trap 'stop a b' EXIT
start() {  # start NAME BINARY: prints the port once the server is ready
  local store=memory
  if [[ ${BENCH_AB_STORE:-memory} == sqlite ]]; then
    rm -f "$out/$1.db" "$out/$1.db-wal" "$out/$1.db-shm"
    store=sqlite:$out/$1.db
  fi
  "$2" --listen 127.0.0.1:0 --threads 2 --store "$store" --seed "$seed" >"$out/$1.out" 2>"$out/$1.err" &
  local pid=$!
  echo "$pid" >"$out/$1.pid"
  local deadline=$((SECONDS + 300))
  until grep -q '^listening on' "$out/$1.out" 2>/dev/null; do
    ((SECONDS < deadline)) && kill -0 "$pid" || { cat "$out/$1.err" >&2; exit 1; }
    sleep 0.05
  done
  local port
  port=$(head -n 1 "$out/$1.out" | sed 's/.*://')
  until [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/status") == 200 ]]; do
    sleep 0.1
  done
  echo "$port"
}
rate() {  # rate SCRIPT PORT [PATH]: requests per second of one run (any answer but 2xx fails it)
  wrk -t2 -c64 -d"${seconds}s" --latency -s "tools/bench_http/$1" "http://127.0.0.1:$2${3:-}" |
    tail -n 1 | python3 -c '
import json, sys
r = json.load(sys.stdin)
sys.exit("%d answers not 2xx" % r["non_2xx"]) if r["non_2xx"] else print(r["rps"])'
}
# Snapshots: both servers up throughout. Accepted PUTs rewrite the seeded
# items in order, so each PUT run gets a server seeded afresh.
port_a=$(start a "$a")
port_b=$(start b "$b")
# A first run after a seed is slower on either side: one each, not counted.
rate snapshot.lua "$port_a" >/dev/null
rate snapshot.lua "$port_b" >/dev/null
for run in ${BENCH_AB_RUNS:-snapshot.lua put.lua}; do
  script=${run%%:*} path=
  [[ $run == *:* ]] && path=${run#*:}
  sum_a=0 sum_b=0
  for ((r = 0; r < rounds; r++)); do
    for side in a b b a; do
      if [[ $script == put.lua ]]; then
        stop a b
        sleep 1  # the memory given back
        binary=$a
        [[ $side == b ]] && binary=$b
        port=$(start "$side" "$binary")
      else
        if [[ ! -f $out/a.pid ]]; then  # a PUT run before stopped them
          port_a=$(start a "$a")
          port_b=$(start b "$b")
        fi
        port_var=port_$side
        port=${!port_var}
      fi
      x=$(rate "$script" "$port" "$path")
      echo "$run $side $x"
      if [[ $side == a ]]; then sum_a=$(python3 -c "print($sum_a + $x)"); else sum_b=$(python3 -c "print($sum_b + $x)"); fi
    done
  done
  python3 -c "print('$run: B/A = %.3f' % ($sum_b / $sum_a))"
done
