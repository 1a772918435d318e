#!/usr/bin/env bash
# The HTTP benchmark: quorbel-service seeded with 10,000 recipients x 10
# packages x 10 items (10^6 items), driven by wrk (2 threads, 64 connections)
# on GET /health, GET snapshot, GET of an item and of a recipient, and
# accepted PUT /items/{id}, beside nginx
# serving static files of the same body sizes with the same wrk settings.
# Everything listens on 127.0.0.1 and stops when the script ends.
#   [QUORBEL_SERVER=path] bash tools/bench_http.sh [SECONDS_PER_RUN] [STORE]
# STORE: memory (the default) or a postgresql:// URI. Writes
# build/bench-http/results-{memory,postgresql}.json and prints the table.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
store=${2:-memory}
out=build/bench-http
mkdir -p "$out"
export BENCH_LUA_DIR=$PWD/tools/bench_http BENCH_RECIPIENTS=10000 BENCH_ITEMS=1000000 BENCH_THREADS=2

# QUORBEL_SERVER: another build to measure (one without a change, say)
# instead of this tree's Release build.
server=${QUORBEL_SERVER:-build/release/crates/server/quorbel-service}
if [[ -z ${QUORBEL_SERVER:-} ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVICE_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release --target quorbel-service >/dev/null
fi

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

if [[ ! -s $out/seed.jsonl ]]; then
  python3 tools/bench_http/make_seed.py "$out/seed.jsonl"
fi

label=$([[ $store == memory ]] && echo memory || echo postgresql)  # no URI: it may hold a password
echo "== seeding quorbel-service (store: $label)"
start_ns=$(date +%s%N)
# (Without QUORBEL_SERVER, which the server would take for a setting.)
env -u QUORBEL_SERVER "$server" --listen 127.0.0.1:0 --threads 2 --store "$store" --seed "$out/seed.jsonl" >"$out/server.out" 2>"$out/server.err" &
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
seed_s=$(( ($(date +%s%N) - start_ns) / 1000000 ))
rss_kib=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
echo "seeded in ${seed_s} ms; RSS ${rss_kib} KiB"

# nginx: static files of the same sizes as the server's bodies.
www=$out/www
mkdir -p "$www"
curl -s "http://127.0.0.1:$port/health" >"$www/health"
curl -s "http://127.0.0.1:$port/recipients/r1/snapshot" >"$www/snapshot"
curl -s "http://127.0.0.1:$port/items/i1-1-1" >"$www/item"
curl -s "http://127.0.0.1:$port/recipients/r1" >"$www/recipient"
printf '{"new_version":2}' >"$www/put"
nginx_port=$((port + 1))
cat >"$out/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $PWD/$out/nginx.pid;
error_log $PWD/$out/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $PWD/$www;
  }
}
CONF
nginx -c "$PWD/$out/nginx.conf" &
pids+=($!)
nginx_deadline=$((SECONDS + 30))
until curl -s -o /dev/null "http://127.0.0.1:$nginx_port/health"; do
  ((SECONDS < nginx_deadline)) || { echo "nginx did not start"; cat "$out/nginx.err"; exit 1; }
  sleep 0.05
done

run() {  # run NAME SCRIPT URL
  local name=$1 script=$2 url=$3
  local line
  line=$(wrk -t2 -c64 -d"${seconds}s" --latency -s "tools/bench_http/$script" "$url" | tail -n 1)
  echo "\"$name\":$line"
}
{
  echo "{"
  echo "\"seed_ms\":$seed_s,\"rss_kib\":$rss_kib,\"seconds\":$seconds,\"store\":\"$label\","
  run nginx_health plain.lua "http://127.0.0.1:$nginx_port/health"; echo ","
  run health plain.lua "http://127.0.0.1:$port/health"; echo ","
  run nginx_snapshot plain.lua "http://127.0.0.1:$nginx_port/snapshot"; echo ","
  # An untimed first pass reads (nearly) every recipient once, so that the
  # timed one meets the snapshot cache as a server that has been serving
  # has it, as nginx meets its files in the page cache.
  run warm_up snapshot.lua "http://127.0.0.1:$port" >/dev/null
  run snapshot snapshot.lua "http://127.0.0.1:$port"; echo ","
  tag=$(curl -s -D - -o /dev/null "http://127.0.0.1:$port/recipients/r1/snapshot" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p')
  nginx_tag=$(curl -s -D - -o /dev/null "http://127.0.0.1:$nginx_port/snapshot" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p')
  BENCH_PATH=/snapshot BENCH_ETAG=$nginx_tag run nginx_not_modified conditional.lua "http://127.0.0.1:$nginx_port"; echo ","
  BENCH_PATH=/recipients/r1/snapshot BENCH_ETAG=$tag run not_modified conditional.lua "http://127.0.0.1:$port"; echo ","
  run nginx_item plain.lua "http://127.0.0.1:$nginx_port/item"; echo ","
  BENCH_RECORD=items run item record.lua "http://127.0.0.1:$port"; echo ","
  run nginx_recipient plain.lua "http://127.0.0.1:$nginx_port/recipient"; echo ","
  BENCH_RECORD=recipients run recipient record.lua "http://127.0.0.1:$port"; echo ","
  run nginx_put plain.lua "http://127.0.0.1:$nginx_port/put"; echo ","
  run put put.lua "http://127.0.0.1:$port"
  echo "}"
} >"$out/results-$label.json"
python3 tools/bench_http/table.py "$out/results-$label.json"
