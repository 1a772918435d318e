#!/usr/bin/env bash
# Writes on SQLite, WAL, synchronous=FULL: quorbel-service (Release,
# --threads 2) on --store sqlite:FILE in a temporary folder, seeded with
# 10^5 items over 1,000 recipients, under accepted PUT /items/{id} with
# wrk -t2 -c64 in two patterns ("spread": consecutive writes to different
# recipients, over all the items; "hot": the 1,000 items of 10 recipients,
# in order), each on a fresh file; beside, on a file in the same folder:
#  (a) a C++ loop (tools/bench_sqlite/update_loop.cpp, g++ -O2, libsqlite3)
#      of the versioned UPDATE items ... WHERE id = ? AND version = ?,
#      64 writes a transaction, WAL, synchronous=FULL;
#  (b) the same loop, one write a transaction;
#  (c) Redis (Debian's redis-server) with appendonly yes, appendfsync
#      always, under redis-benchmark -t set -c 64 -d SIZE over 10^5 keys;
# and the latency of one fsync of a 4 KiB write in that folder, and its
# file system. Everything listens on 127.0.0.1; the folder is removed at
# the end.
#   [QUORBEL_SERVER=path] bash tools/bench_sqlite_writes.sh [SECONDS_PER_RUN]
# Writes build/bench-sqlite-writes/results.json and prints the table.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
out=build/bench-sqlite-writes
mkdir -p "$out"
tmp=$(mktemp -d /tmp/quorbel-bench-sqlite.XXXXXX)
# Not fewer: a thread writes an item again a whole share (half of these)
# later, and an answer that takes longer than that would make the next
# write of its item a 409, and every later one.
hot_items=1000
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

source tools/release_server.sh
release_server "$out"
g++ -std=c++23 -O2 -Wall -Wextra -Wpedantic -Werror -o "$out/update_loop" \
  tools/bench_sqlite/update_loop.cpp -lsqlite3
if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
  echo "redis-server and redis-benchmark are needed: apt-get install redis-server" >&2
  exit 1
fi

[[ -s $out/seed.jsonl ]] || python3 tools/bench_http/make_seed.py "$out/seed.jsonl" 1000
export BENCH_LUA_DIR=$PWD/tools/bench_http BENCH_THREADS=2

fs_type=$(stat -f -c %T "$tmp")
df_line=$(df -T "$tmp" | tail -n 1 | awk '{print $1 " " $2 " on " $7}')

put() {  # put NAME SPREAD ITEMS: a fresh seeded server on a new file, one wrk run of PUTs
  local name=$1 spread=$2 items=$3
  env -u QUORBEL_SERVER "$server" --listen 127.0.0.1:0 --threads 2 --store "sqlite:$tmp/$name.db" \
    --seed "$out/seed.jsonl" >"$out/$name.out" 2>"$out/$name.err" &
  local pid=$!
  pids+=("$pid")
  local deadline=$((SECONDS + 300))
  until grep -q '^listening on' "$out/$name.out" 2>/dev/null; do
    ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null || {
      cat "$out/$name.err" >&2
      exit 1
    }
    sleep 0.05
  done
  local url
  url=$(sed -n 's/^listening on //p' "$out/$name.out")
  until [[ $(curl -s -o /dev/null -w '%{http_code}' "$url/status") == 200 ]]; do
    ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null || {
      cat "$out/$name.err" >&2
      exit 1
    }
    sleep 0.1
  done
  BENCH_SPREAD=$spread BENCH_ITEMS=$items wrk -t2 -c64 -d"${seconds}s" --latency \
    -s tools/bench_http/put.lua "$url" | tail -n 1
  kill "$pid"
  wait "$pid" || true
}
spread=$(put spread 1 100000)
# The size of an item's stored fields, for the loop's and Redis's values,
# and the journal mode the server left in its file.
field_bytes=$(sqlite3 "$tmp/spread.db" 'SELECT CAST(avg(length(fields)) AS INTEGER) FROM items')
journal=$(sqlite3 "$tmp/spread.db" 'PRAGMA journal_mode')
rm -f "$tmp"/spread.db*
hot=$(put hot 0 "$hot_items")
rm -f "$tmp"/hot.db*

loop() {  # loop GROUP [HOT]
  "$out/update_loop" "$tmp/loop.db" 100000 "$1" "$seconds" "$field_bytes" "${2:-0}"
  rm -f "$tmp"/loop.db*
}
loop_group=$(loop 64)
loop_single=$(loop 1)
loop_group_hot=$(loop 64 "$hot_items")
loop_single_hot=$(loop 1 "$hot_items")

redis_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$tmp" --appendonly yes \
  --appendfsync always --save '' --daemonize no --logfile "$tmp/redis.log" &
redis_pid=$!
pids+=("$redis_pid")
redis_deadline=$((SECONDS + 30))
until [[ $(redis-cli -h 127.0.0.1 -p "$redis_port" ping 2>/dev/null) == PONG ]]; do
  ((SECONDS < redis_deadline)) || {
    cat "$tmp/redis.log" >&2
    exit 1
  }
  sleep 0.05
done
redis_settings=$(redis-cli -h 127.0.0.1 -p "$redis_port" config get appendfsync | tr '\n' ' ')
redis_settings+=$(redis-cli -h 127.0.0.1 -p "$redis_port" config get appendonly | tr '\n' ' ')
redis_version=$(redis-server --version | sed -n 's/.*v=\([^ ]*\).*/\1/p')
redis_set() {  # redis_set N: redis-benchmark's SETs per second over N requests
  redis-benchmark -h 127.0.0.1 -p "$redis_port" -t set -c 64 -d "$field_bytes" -r 100000 -n "$1" \
    --csv | awk -F'"' '$2 == "SET" {print $4}'
}
# A short first run for the rate; then one of about SECONDS at it.
probe=$(redis_set 5000)
requests=$(python3 -c "print(max(5000, min(int(float('$probe') * $seconds), 10000000)))")
redis=$(redis_set "$requests")
kill "$redis_pid"
wait "$redis_pid" || true

fsync_us=$(python3 - "$tmp/fsync.probe" <<'PY'
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
block = b"x" * 4096
times = []
for i in range(200):  # a 4 KiB write at the end of the file, then its fsync
    start = time.perf_counter()
    os.pwrite(fd, block, i * 4096)
    os.fsync(fd)
    times.append((time.perf_counter() - start) * 1e6)
os.close(fd)
os.remove(sys.argv[1])
times.sort()
print(f"{sum(times) / len(times):.0f} {times[len(times) // 2]:.0f} {times[int(len(times) * 0.99)]:.0f}")
PY
)

python3 - "$out/results.json" "$seconds" "$fs_type" "$df_line" "$journal" "$field_bytes" \
  "$spread" "$hot" "$loop_group" "$loop_single" "$loop_group_hot" "$loop_single_hot" \
  "$redis" "$requests" "$redis_version" "$redis_settings" "$fsync_us" "$(date -u +%FT%TZ)" \
  "$(uptime)" "$hot_items" <<'PY'
import json, sys
(path, seconds, fs_type, df_line, journal, field_bytes, spread, hot, loop_group, loop_single,
 loop_group_hot, loop_single_hot, redis, redis_requests, redis_version, redis_settings, fsync,
 date, uptime, hot_items) = sys.argv[1:21]
r = {"seconds": int(seconds), "fs_type": fs_type, "df": df_line, "journal_mode": journal,
     "field_bytes": int(field_bytes), "date": date, "uptime": uptime.strip(),
     "hot_items": int(hot_items),
     "server_spread": json.loads(spread), "server_hot": json.loads(hot),
     "loop_group64": json.loads(loop_group), "loop_single": json.loads(loop_single),
     "loop_group64_hot": json.loads(loop_group_hot), "loop_single_hot": json.loads(loop_single_hot),
     "redis": {"sets_per_s": float(redis), "requests": int(redis_requests),
               "version": redis_version, "settings": redis_settings.strip()}}
mean, p50, p99 = (int(x) for x in fsync.split())
r["fsync_us"] = {"mean": mean, "p50": p50, "p99": p99}
s, h = r["server_spread"]["rps"], r["server_hot"]["rps"]
g, one = r["loop_group64"]["writes_per_s"], r["loop_single"]["writes_per_s"]
gh, oneh = r["loop_group64_hot"]["writes_per_s"], r["loop_single_hot"]["writes_per_s"]
red = r["redis"]["sets_per_s"]
r["ratios"] = {
    "spread/group_loop": s / g, "spread/single_loop": s / one, "spread/redis": s / red,
    "hot/group_loop_hot": h / gh, "hot/single_loop_hot": h / oneh, "hot/redis": h / red}
json.dump(r, open(path, "w"), indent=1)

W = "WAL, synchronous=FULL"
print(f"{date}; {uptime.strip()}")
print(f"folder: {fs_type} ({df_line}); one fsync of a 4 KiB write: mean {mean} µs, "
      f"p50 {p50} µs, p99 {p99} µs (200 in a row)")
print(f"10^5 items over 1,000 recipients; {seconds} s a run; stored fields {field_bytes} B an item; "
      f"the server's file in journal_mode={journal}")
print()
print("| what | writes/s | p50 | p99 | non-2xx |")
print("|---|---:|---:|---:|---:|")
for key, label in [("server_spread", f"PUT /items spread over 10^5 items, wrk -t2 -c64 ({W})"),
                   ("server_hot", f"PUT /items hot, {int(hot_items):,} items in order, wrk -t2 -c64 ({W})")]:
    x = r[key]
    print(f"| {label} | {x['rps']:,.0f} | {x['p50_us'] / 1000:.2f} ms | {x['p99_us'] / 1000:.2f} ms | "
          f"{x['non_2xx'] + x['socket_errors']} |")
for key, label in [("loop_group64", f"C++ loop, versioned UPDATE, 64 a transaction, spread ({W})"),
                   ("loop_single", f"C++ loop, one UPDATE a transaction, spread ({W})"),
                   ("loop_group64_hot", f"C++ loop, 64 a transaction, hot ({int(hot_items):,} items) ({W})"),
                   ("loop_single_hot", f"C++ loop, one a transaction, hot ({int(hot_items):,} items) ({W})")]:
    print(f"| {label} | {r[key]['writes_per_s']:,.0f} | | | |")
print(f"| Redis {redis_version}, appendonly yes, appendfsync always, redis-benchmark -t set -c 64 "
      f"-d {field_bytes} -r 100000 | {red:,.0f} | | | |")
print()
goals = [("spread/group_loop", "server spread / 64-a-transaction loop", 0.5),
         ("spread/single_loop", "server spread / one-a-transaction loop", 3.0),
         ("spread/redis", "server spread / Redis appendfsync always", 1.0),
         ("hot/group_loop_hot", "server hot / 64-a-transaction loop, hot", 0.5),
         ("hot/single_loop_hot", "server hot / one-a-transaction loop, hot", 3.0),
         ("hot/redis", "server hot / Redis appendfsync always", 1.0)]
print("| ratio (" + W + ") | value | goal | |")
print("|---|---:|---:|---|")
for key, label, goal in goals:
    v = r["ratios"][key]
    print(f"| {label} | {v:.2f}x | >= {goal} | {'met' if v >= goal else 'MISSED'} |")
PY
