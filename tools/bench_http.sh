#!/usr/bin/env bash
# The HTTP benchmark: quorbel-service (--threads 2) seeded with 10,000
# recipients x 10 packages x 10 items (10^6 items) and one large recipient
# of 8,000 items (its snapshot some 850 KB), driven by wrk (2 threads, 64
# connections) on GET /health, GET snapshot, GET of an item and of a
# recipient, the large snapshot as identity and in gzip, and accepted PUT
# /items/{id}, beside nginx (2 workers, sendfile, tcp_nopush, open file
# cache, gzip_static) serving static files of the same bodies with the same
# wrk settings. Beside each rate, the CPU time per request of each side
# (utime + stime from /proc/PID/stat of the server, and of every nginx
# worker, before and after the timed run, over the requests wrk counted),
# and in a separate run of BENCH_STRACE_SECONDS (3) under strace -c -f, the
# system calls per request of each side.
# Everything listens on 127.0.0.1 and stops when the script ends.
#   [QUORBEL_SERVER=path] bash tools/bench_http.sh [SECONDS_PER_RUN] [STORE]
# STORE: memory (the default), sqlite (a file in a temporary folder the
# script makes and removes), sqlite:PATH, or a postgresql:// URI.
# BENCH_ONLY=large runs the large snapshot's four rows alone. Writes
# build/bench-http/results-{memory,sqlite,postgresql}.json (labelled by
# kind, never by URI) and prints the table.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
store=${2:-memory}
strace_seconds=${BENCH_STRACE_SECONDS:-3}
only=${BENCH_ONLY:-}
[[ -z $only || $only == large ]] || {
  echo "BENCH_ONLY: large, or unset for every row" >&2
  exit 2
}
out=build/bench-http
mkdir -p "$out"
export BENCH_LUA_DIR=$PWD/tools/bench_http BENCH_RECIPIENTS=10000 BENCH_THREADS=2
large_items=8000

tmp=
case $store in
  memory) label=memory ;;
  sqlite)
    label=sqlite
    tmp=$(mktemp -d /tmp/quorbel-bench-http.XXXXXX)
    store=sqlite:$tmp/bench.db
    ;;
  sqlite:*) label=sqlite ;;
  postgresql://* | postgres://*) label=postgresql ;;  # no URI: it may hold a password
  *)
    echo "STORE: memory, sqlite, sqlite:PATH or a postgresql:// URI" >&2
    exit 2
    ;;
esac

# QUORBEL_SERVER: another build to measure (one without a change, say)
# instead of this tree's Release build.
source tools/release_server.sh
release_server "$out"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -z $tmp ]] || rm -rf "$tmp"
}
trap cleanup EXIT

seed=$out/seed-large.jsonl
if [[ ! -s $seed ]]; then
  python3 tools/bench_http/make_seed.py "$seed" "$BENCH_RECIPIENTS" "$large_items"
fi

echo "== seeding quorbel-service (store: $label)"
start_ns=$(date +%s%N)
# (Without QUORBEL_SERVER, which the server would take for a setting.)
env -u QUORBEL_SERVER "$server" --listen 127.0.0.1:0 --threads 2 --store "$store" --seed "$seed" \
  >"$out/server.out" 2>"$out/server.err" &
pid=$!
pids+=("$pid")
# Waits while the server lives, and 600 s at most (a seed of 10^6 records).
deadline=$((SECONDS + 600))
alive() {
  kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)) && return
  echo "the server ended or did not get ready in time"
  cat "$out/server.err"
  exit 1
}
until grep -q '^listening on' "$out/server.out" 2>/dev/null; do alive; sleep 0.05; done
port=$(head -n 1 "$out/server.out" | sed 's/.*://')
until [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/status") == 200 ]]; do
  alive
  sleep 0.1
done
seed_s=$((($(date +%s%N) - start_ns) / 1000000))
rss_kib=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
echo "seeded in ${seed_s} ms; RSS ${rss_kib} KiB"

# nginx: static files of the same bodies as the server's.
www=$out/www
rm -rf "$www"
mkdir -p "$www"
base=http://127.0.0.1:$port
curl -sf "$base/health" >"$www/health"
curl -sf "$base/recipients/r1/snapshot" >"$www/snapshot"
curl -sf "$base/items/i1-1-1" >"$www/item"
curl -sf "$base/recipients/r1" >"$www/recipient"
printf '{"new_version":2}' >"$www/put"
# The large snapshot, rendered (and its gzip made) once here, as a serving
# server has it in its cache; nginx's .gz is gzip -1 of the same bytes, as
# the server's --gzip-level is 1 by default.
curl -sf "$base/recipients/big/snapshot" >"$www/large"
gzip -1 -n -c "$www/large" >"$www/large.gz"
server_gzip_bytes=$(curl -sf -H 'Accept-Encoding: gzip' "$base/recipients/big/snapshot" | wc -c)
nginx_port=$((port + 1))
cat >"$out/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $PWD/$out/nginx.pid;
error_log $PWD/$out/nginx.err;
# wrk's 64 connections and a few of curl's, spread over the 2 workers.
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  keepalive_requests 100000;
  gzip_static on;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    root $PWD/$www;
  }
}
CONF
nginx -c "$PWD/$out/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
nginx_deadline=$((SECONDS + 30))
until curl -s -o /dev/null "http://127.0.0.1:$nginx_port/health" &&
  (($(pgrep -P "$nginx_pid" | wc -l) == 2)); do
  ((SECONDS < nginx_deadline)) || {
    echo "nginx did not start"
    cat "$out/nginx.err"
    exit 1
  }
  sleep 0.05
done
mapfile -t workers < <(pgrep -P "$nginx_pid")
nginx_base=http://127.0.0.1:$nginx_port
coding=$(curl -s -D - -o /dev/null -H 'Accept-Encoding: gzip' "$nginx_base/large" |
  tr -d '\r' | sed -n 's/^[Cc]ontent-[Ee]ncoding: //p')
[[ $coding == gzip ]] || {
  echo "nginx does not answer the large file in gzip"
  exit 1
}
nginx_gzip_bytes=$(curl -sf -H 'Accept-Encoding: gzip' "$nginx_base/large" | wc -c)

clk_tck=$(getconf CLK_TCK)
ticks() {  # ticks PID...: their utime + stime (fields 14 and 15 of /proc/PID/stat), in clock ticks
  for p; do cat "/proc/$p/stat"; done | awk '{sub(/^.*\) /, ""); t += $12 + $13} END {print t}'
}

# measure NAME SIDE SCRIPT URL [WRK OPTIONS...]: the timed wrk run with the
# CPU time of SIDE (server or nginx) per request; then a run of
# strace_seconds under strace -c -f, for the system calls per request.
# Prints "NAME":{wrk's figures, cpu_us, syscalls, top_syscalls}.
measure() {
  local name=$1 side=$2 script=$3 url=$4
  shift 4
  local watched=("$pid")
  [[ $side == nginx ]] && watched=("${workers[@]}")
  local before after line traced spid
  before=$(ticks "${watched[@]}")
  line=$(wrk -t2 -c64 -d"${seconds}s" --latency -s "tools/bench_http/$script" "$@" "$url" | tail -n 1)
  after=$(ticks "${watched[@]}")
  local attach=()
  for p in "${watched[@]}"; do attach+=(-p "$p"); done
  strace -c -f -o "$out/strace-$name.txt" "${attach[@]}" 2>"$out/strace-$name.err" &
  spid=$!
  pids+=("$spid")
  local strace_deadline=$((SECONDS + 10))
  until grep -q attached "$out/strace-$name.err" 2>/dev/null; do
    ((SECONDS < strace_deadline)) || {
      echo "strace did not attach"
      cat "$out/strace-$name.err"
      exit 1
    }
    sleep 0.05
  done
  sleep 0.3  # the other threads' attachments
  traced=$(BENCH_ITEMS=${STRACE_ITEMS:-${BENCH_ITEMS:-1000000}} BENCH_ITEMS_FROM=${STRACE_ITEMS_FROM:-0} wrk -t2 -c64 -d"${strace_seconds}s" \
    -s "tools/bench_http/$script" "$@" "$url" | tail -n 1)
  kill -INT "$spid"
  wait "$spid" || true
  python3 - "$name" "$line" "$before" "$after" "$clk_tck" "$traced" "$out/strace-$name.txt" <<'PY'
import json, sys
name, line, before, after, clk_tck, traced, calls_file = sys.argv[1:8]
r = json.loads(line)
t = json.loads(traced)
r["cpu_us"] = (int(after) - int(before)) / int(clk_tck) * 1e6 / max(r["requests"], 1)
calls = {}
total = 0
for row in open(calls_file):
    f = row.split()
    if len(f) >= 5 and f[3].isdigit():
        if f[-1] == "total":
            total = int(f[3])
        else:
            calls[f[-1]] = int(f[3])
n = max(t["requests"], 1)
r["strace_requests"] = t["requests"]
r["syscalls"] = total / n
r["top_syscalls"] = {k: round(v / n, 3) for k, v in sorted(calls.items(), key=lambda kv: -kv[1])[:6]}
print(f'"{name}":{json.dumps(r)}')
PY
}

{
  echo "{"
  echo "\"seed_ms\":$seed_s,\"rss_kib\":$rss_kib,\"seconds\":$seconds,\"strace_seconds\":$strace_seconds,"
  echo "\"store\":\"$label\",\"large_bytes\":$(wc -c <"$www/large"),"
  echo "\"large_gzip_bytes\":$server_gzip_bytes,\"nginx_large_gzip_bytes\":$nginx_gzip_bytes,"
  echo "\"date\":\"$(date -u +%FT%TZ)\",\"uptime\":\"$(uptime)\","
  if [[ $only != large ]]; then
    measure nginx_health nginx plain.lua "$nginx_base/health"
    echo ","
    measure health server plain.lua "$base/health"
    echo ","
    measure nginx_snapshot nginx plain.lua "$nginx_base/snapshot"
    echo ","
    # An untimed first pass reads (nearly) every recipient once, so that the
    # timed one meets the snapshot cache as a server that has been serving
    # has it, as nginx meets its files in the page cache.
    wrk -t2 -c64 -d"${seconds}s" -s tools/bench_http/snapshot.lua "$base" >/dev/null
    measure snapshot server snapshot.lua "$base"
    echo ","
    tag=$(curl -s -D - -o /dev/null "$base/recipients/r1/snapshot" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p')
    nginx_tag=$(curl -s -D - -o /dev/null "$nginx_base/snapshot" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p')
    BENCH_PATH=/snapshot BENCH_ETAG=$nginx_tag measure nginx_not_modified nginx conditional.lua "$nginx_base"
    echo ","
    BENCH_PATH=/recipients/r1/snapshot BENCH_ETAG=$tag measure not_modified server conditional.lua "$base"
    echo ","
    measure nginx_item nginx plain.lua "$nginx_base/item"
    echo ","
    BENCH_RECORD=items measure item server record.lua "$base"
    echo ","
    measure nginx_recipient nginx plain.lua "$nginx_base/recipient"
    echo ","
    BENCH_RECORD=recipients measure recipient server record.lua "$base"
    echo ","
  fi
  measure nginx_large nginx plain.lua "$nginx_base/large"
  echo ","
  measure large server plain.lua "$base/recipients/big/snapshot"
  echo ","
  measure nginx_large_gzip nginx plain.lua "$nginx_base/large" -H 'Accept-Encoding: gzip'
  echo ","
  measure large_gzip server plain.lua "$base/recipients/big/snapshot" -H 'Accept-Encoding: gzip'
  if [[ $only != large ]]; then
    echo ","
    measure nginx_put nginx plain.lua "$nginx_base/put"
    echo ","
    # The timed PUTs walk the first 900,000 items, the traced ones the last
    # 100,000, so that every write of both finds the version it expects.
    BENCH_ITEMS=900000 STRACE_ITEMS=100000 STRACE_ITEMS_FROM=900000 measure put server put.lua "$base"
  fi
  echo "}"
} >"$out/results-$label.json"
python3 tools/bench_http/table.py "$out/results-$label.json"
