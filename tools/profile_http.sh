#!/usr/bin/env bash
# Instructions per request, by answer kind, from callgrind: quorbel-service
# (RelWithDebInfo, --threads 1, the memory store seeded with 1,000
# recipients x 10 packages x 10 items) under valgrind; for each kind, the
# counters are zeroed after a warm-up, N requests are sent on one keep-alive
# connection, and the counters dumped: the instructions of the whole process
# over N, and the functions whose own instructions cost the most, per
# request.
# Counts, not seconds: the same for the same binary and inputs, whatever
# else the machine is doing.
#   [QUORBEL_SERVER=path] [PROFILE_STORE=sqlite] [PROFILE_OUT=dir] bash tools/profile_http.sh [N] [KIND...]
# KIND: health, snapshot, not_modified, record, put (expected_version=1),
# conditional_put (If-Match with the item's tag instead) (all by default).
# PROFILE_STORE: memory (the default) or sqlite (a file made afresh for each
# kind: WAL, synchronous=FULL; the library's instructions counted too).
# PROFILE_OUT: the folder written (default build/profile-http), so that two
# builds may be profiled at once.
# Writes PROFILE_OUT/KIND.callgrind and prints one table.
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-2000}
shift || true
kinds=${*:-health snapshot not_modified record put conditional_put}
export PROFILE_OUT=${PROFILE_OUT:-$PWD/build/profile-http}
out=$PROFILE_OUT
mkdir -p "$out"

server=${QUORBEL_SERVER:-build/profile/crates/server/quorbel-service}
if [[ -z ${QUORBEL_SERVER:-} ]]; then
  cmake -S . -B build/profile -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERVICE_BUILD_TESTS=OFF >/dev/null
  cmake --build build/profile --target quorbel-service >/dev/null
fi
if [[ ! -s $out/seed.jsonl ]]; then
  python3 tools/bench_http/make_seed.py "$out/seed.jsonl" 1000
fi

pid=
cleanup() { [[ -z $pid ]] || kill "$pid" 2>/dev/null || true; }
trap cleanup EXIT
: >"$out/table.txt"
for kind in $kinds; do
  rm -f "$out/$kind".callgrind* "$out/$kind.out"
  store=memory
  if [[ ${PROFILE_STORE:-memory} == sqlite ]]; then
    rm -f "$out/$kind.db" "$out/$kind.db-wal" "$out/$kind.db-shm"
    store=sqlite:$out/$kind.db
  fi
  env -u QUORBEL_SERVER valgrind --tool=callgrind --callgrind-out-file="$out/$kind.callgrind" \
    --dump-instr=no --collect-jumps=no "$server" --listen 127.0.0.1:0 --threads 1 \
    --store "$store" --seed "$out/seed.jsonl" >"$out/$kind.out" 2>"$out/$kind.err" &
  pid=$!
  deadline=$((SECONDS + 300))
  until grep -q '^listening on' "$out/$kind.out" 2>/dev/null; do
    ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null || { cat "$out/$kind.err"; exit 1; }
    sleep 0.1
  done
  port=$(head -n 1 "$out/$kind.out" | sed 's/.*://')
  python3 tools/profile_http/drive.py "$port" "$kind" "$requests" "$pid" | tee -a "$out/table.txt"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
done
echo "== $requests requests a kind; instructions per request (whole process)"
cat "$out/table.txt"
