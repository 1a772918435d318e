#!/usr/bin/env bash
# Writes on PostgreSQL at its default durability (fsync and
# synchronous_commit on): a throwaway server, quorbel-service seeded with
# 10^5 items over 1,000 recipients (8 store connections, 2 threads), accepted
# PUT /items/{id} under wrk -t2 -c64 in two patterns ("spread": consecutive
# writes to different recipients; "hot": some 32 at a time under one), beside
# pgbench's versioned UPDATE of one row of 10^5 by id (8 clients, 2 threads,
# prepared) on the same server; then one write at a time: the store's
# accepted write (pg_bench, 1 thread) beside pgbench's UPDATE with 1 client.
#   bash tools/bench_pg_writes.sh [SECONDS_PER_RUN]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
out=build/bench-pg-writes
mkdir -p "$out"
pg_dir=/tmp/quorbel-bench-pg-writes
fixture=crates/pgstore/tests/pg_fixture.sh
bash "$fixture" destroy "$pg_dir"
PG_FIXTURE_DURABLE=1 bash "$fixture" start "$pg_dir"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash "$fixture" destroy "$pg_dir"
}
trap cleanup EXIT
admin="postgresql:///postgres?host=$pg_dir&user=quorbel"
settings=$(psql -X -A -t "$admin" -c "SELECT 'fsync=' || current_setting('fsync') || ', synchronous_commit=' || current_setting('synchronous_commit')")
pgbench=$(pg_config --bindir)/pgbench

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVICE_BUILD_TESTS=OFF \
  -DSERVICE_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench --target pg_bench quorbel-service >/dev/null
server=build/bench/crates/server/quorbel-service

[[ -s $out/seed.jsonl ]] || python3 tools/bench_http/make_seed.py "$out/seed.jsonl" 1000
psql -q -X "$admin" -c 'DROP DATABASE IF EXISTS quorbel_writes' -c 'CREATE DATABASE quorbel_writes'
store="postgresql:///quorbel_writes?host=$pg_dir&user=quorbel"
export BENCH_LUA_DIR=$PWD/tools/bench_http BENCH_ITEMS=100000 BENCH_THREADS=2

put() {  # put NAME SPREAD: a fresh seeded server, one wrk run of PUTs
  psql -q -X "$admin" -c 'DROP DATABASE IF EXISTS quorbel_writes WITH (FORCE)' -c 'CREATE DATABASE quorbel_writes'
  "$server" --listen 127.0.0.1:0 --threads 2 --store "$store" --store-connections 8 \
    --seed "$out/seed.jsonl" >"$out/$1.out" 2>"$out/$1.err" &
  local pid=$!
  pids+=("$pid")
  local deadline=$((SECONDS + 300))
  until grep -q '^listening on' "$out/$1.out" 2>/dev/null; do
    ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null || { cat "$out/$1.err"; exit 1; }
    sleep 0.05
  done
  local url
  url=$(sed -n 's/^listening on //p' "$out/$1.out")
  until [[ $(curl -s -o /dev/null -w '%{http_code}' "$url/status") == 200 ]]; do
    ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null || { cat "$out/$1.err"; exit 1; }
    sleep 0.1
  done
  BENCH_SPREAD=$2 wrk -t2 -c64 -d"${seconds}s" --latency -s tools/bench_http/put.lua "$url" | tail -n 1
  kill "$pid"
  wait "$pid" || true
}
spread=$(put spread 1)
hot=$(put hot 0)

psql -q -X "$admin" -f tools/pg_designs/schema.sql >/dev/null 2>&1
reference() {  # reference CLIENTS HOT: pgbench's tps and mean latency (ms)
  "$pgbench" -n -M prepared -c "$1" -j "$(( $1 < 2 ? 1 : 2 ))" -T "$seconds" -D hot="$2" \
    -f tools/pg_designs/update.sql "$admin" 2>/dev/null |
    awk '/^tps/ {tps=$3} /^latency average/ {lat=$4} END {print tps, lat}'
}
read -r ref_spread _ < <(reference 8 0)
read -r ref_hot _ < <(reference 8 1)
read -r _ ref_latency < <(reference 1 0)
QUORBEL_BENCH_PG="postgresql:///quorbel_writes?host=$pg_dir&user=quorbel" \
  build/bench/crates/pgstore/bench/pg_bench --benchmark_filter='BM_Upsert_postgresql/10000/real_time$' \
  --benchmark_min_time=2 --benchmark_out="$out/pg_bench.json" --benchmark_out_format=json >/dev/null

python3 - "$settings" "$seconds" "$spread" "$hot" "$ref_spread" "$ref_hot" "$ref_latency" "$out/pg_bench.json" <<'PY'
import json, sys
settings, seconds, spread, hot, ref_spread, ref_hot, ref_latency, bench = sys.argv[1:9]
write_us = json.load(open(bench))["benchmarks"][0]["real_time"]
spread, hot = json.loads(spread), json.loads(hot)
print(f"PostgreSQL 15, {settings}; 10^5 items over 1,000 recipients; {seconds} s a run")
print("| what | rate | x pgbench UPDATE |\n|---|---:|---:|")
print(f"| pgbench versioned UPDATE, 8 clients, spread | {float(ref_spread):,.0f} tps | 1 |")
print(f"| pgbench versioned UPDATE, 8 clients, hot (100 rows) | {float(ref_hot):,.0f} tps | 1 |")
print(f"| PUT /items spread (wrk -t2 -c64) | {spread['rps']:,.0f}/s | {spread['rps'] / float(ref_spread):.2f}x |")
print(f"| PUT /items hot | {hot['rps']:,.0f}/s | {hot['rps'] / float(ref_hot):.2f}x |")
print(f"one write at a time: pgbench UPDATE, 1 client: {float(ref_latency) * 1000:.0f} us; "
      f"the store's accepted write (pg_bench, 10^4 items): {write_us:.0f} us "
      f"({write_us / (float(ref_latency) * 1000):.2f}x)")
print(f"non-2xx: spread {spread['non_2xx']}, hot {hot['non_2xx']}")
PY
