#!/usr/bin/env bash
# The PostgreSQL benchmarks: a throwaway server (as the tests use), the store
# benchmarks at 10^4 and 10^6 items beside the in-memory ones, then the HTTP
# benchmark with --store on that server, then pgbench's single-row read; then
# the writes at PostgreSQL's default durability (bench_pg_writes.sh).
#   bash tools/bench_pg.sh [SECONDS_PER_HTTP_RUN]
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench-pg
mkdir -p "$out"
pg_dir=/tmp/quorbel-bench-pg
fixture=crates/pgstore/tests/pg_fixture.sh
bash "$fixture" destroy "$pg_dir"
bash "$fixture" start "$pg_dir"
trap 'bash "$fixture" destroy "$pg_dir"' EXIT
# Given to the benchmark alone: the server takes every QUORBEL_ variable
# for a setting of its own, and refuses one it does not know.
bench_pg="postgresql:///postgres?host=$pg_dir&user=quorbel"

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVICE_BUILD_TESTS=OFF \
  -DSERVICE_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench --target pg_bench >/dev/null
QUORBEL_BENCH_PG=$bench_pg build/bench/crates/pgstore/bench/pg_bench --benchmark_min_time=2 \
  --benchmark_out="$out/pg_bench.json" --benchmark_out_format=json

psql -q -X "$bench_pg" -c 'DROP DATABASE IF EXISTS quorbel_http' -c 'CREATE DATABASE quorbel_http'
bash tools/bench_http.sh "${1:-10}" "postgresql:///quorbel_http?host=$pg_dir&user=quorbel"

# PostgreSQL's own single-row read on the same server, for scale: what a
# validated snapshot (one revision lookup) is held against.
psql -q -X "$bench_pg" -c 'DROP DATABASE IF EXISTS pgbench' -c 'CREATE DATABASE pgbench'
pgbench_uri="postgresql:///pgbench?host=$pg_dir&user=quorbel"
"$(pg_config --bindir)/pgbench" -i -s 10 -q "$pgbench_uri" >/dev/null 2>&1
echo "== pgbench -S -M prepared, 8 clients, 2 threads, ${1:-10} s"
"$(pg_config --bindir)/pgbench" -S -M prepared -c 8 -j 2 -T "${1:-10}" "$pgbench_uri" 2>/dev/null |
  grep -E '^(tps|latency)'


# Writes at PostgreSQL's default durability, on a server of their own.
bash tools/bench_pg_writes.sh "${1:-10}"
