#!/usr/bin/env bash
# The seed and scale benchmark: quorbel-service seeded with 10^6 items (the
# HTTP benchmark's file: 10,000 recipients x 10 packages x 10 items) on each
# store named (by default all three): the memory store; a SQLite file (WAL,
# synchronous=FULL) in a folder of its own under build/; a throwaway
# PostgreSQL 15 at its default settings (fsync on, synchronous_commit on).
# On each store, after the seed: snapshots for 10 s (wrk -t2 -c64, random
# recipients, the cache at its default), one read of every snapshot and the server's RSS after it, then
# the listings: every item, package by package, and every recipient in pages
# of 1,000. Then, on memory and SQLite, snapshots again with
# --snapshot-cache-mb 0 (SQLite: a restart on the same file without --seed,
# timed until /status answers 200); on PostgreSQL, snapshots again a minute
# after the seed. Everything listens on loopback and stops when the script
# ends; every figure is written to build/bench-seed/results.txt.
#   bash tools/bench_seed.sh [memory] [sqlite] [postgresql]
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench-seed
mkdir -p "$out"
export BENCH_LUA_DIR=$PWD/tools/bench_http BENCH_RECIPIENTS=10000
stores=${*:-memory sqlite postgresql}

source tools/release_server.sh
release_server "$out"

pg_dir=/tmp/quorbel-bench-seed-pg
fixture=crates/pgstore/tests/pg_fixture.sh
sqlite_dir=$PWD/$out/sqlite
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ $stores != *postgresql* ]] || bash "$fixture" destroy "$pg_dir"
  rm -rf "$sqlite_dir"
}
trap cleanup EXIT

seed=build/bench-http/seed.jsonl
if [[ ! -s $seed ]]; then
  mkdir -p build/bench-http
  python3 tools/bench_http/make_seed.py "$seed"
fi

# started NAME STORE [ARGS...]: starts the server on STORE with ARGS, waits
# until /status is 200; sets pid, port and ready_ms (the time that took).
started() {
  local name=$1 store=$2
  shift 2
  local start_ns
  start_ns=$(date +%s%N)
  env -u QUORBEL_SERVER "$server" --listen 127.0.0.1:0 --threads 2 --store "$store" "$@" \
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
    sleep 0.01
  done
  ready_ms=$((($(date +%s%N) - start_ns) / 1000000))
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}
# listed: every package's items (one page each, 8 transfers at a time
# with curl), then every recipient in pages of 1,000, one page after
# another; JSON fields with the times, the items and recipients the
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
  echo "\"items_ms\":$items_ms,\"items\":$(grep -o '"package_id"' "$out/items.json" | wc -l),\"not_200\":$(grep -vc '^200$' "$out/codes.txt"),\"recipients_ms\":$recipients_ms,\"recipients\":$ids,\"pages\":$pages"
}
snapshots() {  # 10 s of wrk on random snapshots: one JSON line
  wrk -t2 -c64 -d10s --latency -s tools/bench_http/snapshot.lua "http://127.0.0.1:$port" | tail -n 1
}
# every_snapshot: one read of each recipient's snapshot (8 at a time), then
# the server's RSS; JSON fields.
every_snapshot() {
  python3 - "$port" >"$out/snapshot-urls.txt" <<'PY'
import sys
for r in range(10000):
    print(f'url = "http://127.0.0.1:{sys.argv[1]}/recipients/r{r}/snapshot"\noutput = "/dev/null"')
PY
  curl -s --no-progress-meter --parallel --parallel-max 8 -K "$out/snapshot-urls.txt" \
    -w '%{stderr}%{http_code}\n' 2>"$out/snapshot-codes.txt"
  echo "\"snapshots_not_200\":$(grep -vc '^200$' "$out/snapshot-codes.txt"),\"rss_kib\":$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")"
}

: >"$out/runs.jsonl"
for store in $stores; do
  case $store in
    memory) uri=memory ;;
    sqlite)
      rm -rf "$sqlite_dir" && mkdir -p "$sqlite_dir"
      uri=sqlite:$sqlite_dir/quorbel.db
      ;;
    postgresql)
      bash "$fixture" destroy "$pg_dir"
      PG_FIXTURE_DURABLE=1 bash "$fixture" start "$pg_dir"
      uri="postgresql:///postgres?host=$pg_dir&user=quorbel"
      ;;
    *) echo "unknown store $store: memory, sqlite or postgresql" >&2; exit 2 ;;
  esac
  started "$store" "$uri" --seed "$seed"
  seed_ms=$ready_ms
  echo "$store: seeded 10^6 items in $seed_ms ms"
  cached=$(snapshots)
  if [[ $store == postgresql ]]; then
    # The same server a minute after the seed: its steady speed.
    sleep 50
    later=$(snapshots)
  fi
  read_all=$(every_snapshot)
  listing=$(listed)
  stop
  case $store in
    memory)
      started memory-uncached memory --seed "$seed" --snapshot-cache-mb 0
      uncached=$(snapshots)
      stop
      extra="\"uncached\":$uncached"
      ;;
    sqlite)
      started sqlite-restart "$uri" --snapshot-cache-mb 0
      restart_ms=$ready_ms
      uncached=$(snapshots)
      stop
      extra="\"uncached\":$uncached,\"restart_ms\":$restart_ms,\"file_bytes\":$(stat -c %s "$sqlite_dir/quorbel.db")"
      ;;
    postgresql)
      extra="\"later\":$later"
      bash "$fixture" destroy "$pg_dir"
      ;;
  esac
  echo "{\"store\":\"$store\",\"seed_ms\":$seed_ms,\"cached\":$cached,$read_all,$listing,$extra}" >>"$out/runs.jsonl"
done

python3 - "$out/runs.jsonl" <<'PY' | tee "$out/results.txt"
import json, sys
runs = {r["store"]: r for r in map(json.loads, open(sys.argv[1]))}
memory = runs.get("memory")
def ratio(store, value):
    return f" ({value(runs[store]) / value(memory):.2f}x memory)" if memory and store != "memory" else ""
for name, r in runs.items():
    print(f"{name}: seed of 10^6 items {r['seed_ms'] / 1000:.1f} s{ratio(name, lambda r: r['seed_ms'])}")
    print(f"  snapshots, cached: {r['cached']['rps']:,.0f} req/s, p99 {r['cached']['p99_us'] / 1000:.2f} ms"
          f"{ratio(name, lambda r: r['cached']['rps'])}")
    if "uncached" in r:
        print(f"  snapshots, --snapshot-cache-mb 0: {r['uncached']['rps']:,.0f} req/s,"
              f" p99 {r['uncached']['p99_us'] / 1000:.2f} ms{ratio(name, lambda r: r['uncached']['rps'])}")
    if "later" in r:
        print(f"  snapshots a minute after the seed: {r['later']['rps']:,.0f} req/s,"
              f" p99 {r['later']['p99_us'] / 1000:.2f} ms")
    print(f"  RSS after the seed and one read of every snapshot: {r['rss_kib'] / 1024:.0f} MiB"
          f"{ratio(name, lambda r: r['rss_kib'])}; {r['snapshots_not_200']} reads not 200")
    print(f"  listing: {r['items']:,} items package by package in {r['items_ms'] / 1000:.1f} s"
          f"{ratio(name, lambda r: r['items_ms'])} ({r['not_200']} answers not 200),"
          f" {r['recipients']:,} recipients in {r['pages']} pages of 1,000 in"
          f" {r['recipients_ms'] / 1000:.2f} s")
    if "restart_ms" in r:
        print(f"  restart on the file without --seed, until /status 200: {r['restart_ms']} ms;"
              f" the file {r['file_bytes'] / 2**20:.0f} MiB")
PY
