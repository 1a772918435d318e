#!/usr/bin/env bash
# The seed benchmark: quorbel-service seeded with 10^6 items (the HTTP
# benchmark's file: 10,000 recipients x 10 packages x 10 items) on the memory
# store, then on a throwaway PostgreSQL 15 at its default settings (fsync
# on); then snapshots over HTTP on PostgreSQL for 10 s right after the seed
# and again a minute later, to show the store serving at its steady speed at
# once. On each store, after that, the listings: every item, package by
# package, and every recipient in pages of 1,000, timed beside the memory
# store's seed. Everything listens on loopback and stops when the script
# ends.
#   bash tools/bench_seed.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench-seed
mkdir -p "$out"
export BENCH_LUA_DIR=$PWD/tools/bench_http BENCH_RECIPIENTS=10000

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVICE_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target quorbel-service >/dev/null
server=build/release/crates/server/quorbel-service

pg_dir=/tmp/quorbel-bench-seed-pg
fixture=crates/pgstore/tests/pg_fixture.sh
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash "$fixture" destroy "$pg_dir"
}
trap cleanup EXIT
bash "$fixture" destroy "$pg_dir"
PG_FIXTURE_DURABLE=1 bash "$fixture" start "$pg_dir"
uri="postgresql:///postgres?host=$pg_dir&user=quorbel"

seed=build/bench-http/seed.jsonl
if [[ ! -s $seed ]]; then
  mkdir -p build/bench-http
  python3 tools/bench_http/make_seed.py "$seed"
fi

# seeded NAME STORE: starts the server on STORE with the seed, waits until
# /status is 200; sets pid, port and seed_ms (the time that took).
seeded() {
  local name=$1 store=$2
  local start_ns
  start_ns=$(date +%s%N)
  "$server" --listen 127.0.0.1:0 --threads 2 --store "$store" --seed "$seed" \
    >"$out/$name.out" 2>"$out/$name.err" &
  pid=$!
  pids+=("$pid")
  local deadline=$((SECONDS + 900))
  until grep -q '^listening on' "$out/$name.out" 2>/dev/null &&
    port=$(head -n 1 "$out/$name.out" | sed 's/.*://') &&
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/status") == 200 ]]; do
    if ! kill -0 "$pid" 2>/dev/null || ((SECONDS >= deadline)); then
      echo "the server ($name) ended or did not get ready in time" >&2
      cat "$out/$name.err" >&2
      exit 1
    fi
    sleep 0.05
  done
  seed_ms=$((($(date +%s%N) - start_ns) / 1000000))
}
# listed: every package's items (one page each, 8 transfers at a time
# with curl), then every recipient in pages of 1,000, one page after
# another; one JSON line with the times, the items and recipients the
# pages held, and the answers that were not 200.
listed() {
  local start_ns items_ms pages=0 ids=0 cursor='' page
  python3 - "$port" >"$out/urls.txt" <<'PY'
import sys
for r in range(10000):
    for k in range(10):
        print(f'url = "http://127.0.0.1:{sys.argv[1]}/packages/p{r}-{k}/items?limit=1000"')
PY
  start_ns=$(date +%s%N)
  curl -s --no-progress-meter --parallel --parallel-max 8 -K "$out/urls.txt" \
    -w '%{stderr}%{http_code}\n' >"$out/items.json" 2>"$out/codes.txt"
  items_ms=$((($(date +%s%N) - start_ns) / 1000000))
  start_ns=$(date +%s%N)
  while page=$(curl -sf "http://127.0.0.1:$port/recipients?limit=1000${cursor:+&cursor=$cursor}"); do
    pages=$((pages + 1))
    ids=$((ids + $(jq '.items | length' <<<"$page")))
    cursor=$(jq -r '.next_cursor // empty' <<<"$page")
    [[ -n $cursor ]] || break
  done
  local recipients_ms=$((($(date +%s%N) - start_ns) / 1000000))
  echo "{\"items_ms\":$items_ms,\"items\":$(grep -o '"package_id"' "$out/items.json" | wc -l),\"not_200\":$(grep -vc '^200$' "$out/codes.txt"),\"recipients_ms\":$recipients_ms,\"recipients\":$ids,\"pages\":$pages}"
}
snapshots() {  # 10 s of wrk on random snapshots: one JSON line
  wrk -t2 -c64 -d10s --latency -s tools/bench_http/snapshot.lua "http://127.0.0.1:$port" | tail -n 1
}

seeded memory memory
memory_ms=$seed_ms
memory_listed=$(listed)
kill "$pid"
wait "$pid" 2>/dev/null || true
echo "memory store: seeded 10^6 items in $memory_ms ms"

seeded postgresql "$uri"
pg_ms=$seed_ms
echo "PostgreSQL (default settings): seeded 10^6 items in $pg_ms ms"
first=$(snapshots)
echo "snapshots in the first 10 s after the seed: $first"
sleep 50
later=$(snapshots)
echo "snapshots a minute later:                  $later"
pg_listed=$(listed)
kill "$pid"
wait "$pid" 2>/dev/null || true

python3 - "$memory_ms" "$pg_ms" "$first" "$later" "$memory_listed" "$pg_listed" <<'PY' | tee "$out/results.txt"
import json, sys
memory_ms, pg_ms = int(sys.argv[1]), int(sys.argv[2])
first, later = json.loads(sys.argv[3]), json.loads(sys.argv[4])
for name, text in (("memory", sys.argv[5]), ("PostgreSQL", sys.argv[6])):
    l = json.loads(text)
    print(f"listing on {name}: {l['items']:,} items package by package in {l['items_ms'] / 1000:.1f} s"
          f" ({l['items_ms'] / memory_ms:.2f}x the memory seed; {l['not_200']} answers not 200),"
          f" {l['recipients']:,} recipients in {l['pages']} pages of 1,000 in"
          f" {l['recipients_ms'] / 1000:.2f} s ({l['recipients_ms'] / memory_ms:.3f}x)")
print(f"seed of 10^6 items: memory {memory_ms / 1000:.1f} s, PostgreSQL {pg_ms / 1000:.1f} s"
      f" ({pg_ms / memory_ms:.2f}x the memory store)")
print(f"snapshots after the seed: first 10 s {first['rps']:,.0f} req/s (p99 {first['p99_us'] / 1000:.2f} ms),"
      f" a minute later {later['rps']:,.0f} req/s (p99 {later['p99_us'] / 1000:.2f} ms):"
      f" {first['rps'] / later['rps']:.2f}x")
PY
