#!/usr/bin/env bash
# quorbel-service on PostgreSQL, end to end with curl: two instances share one
# database, records survive a restart of the server, a database that stops
# turns the data routes to 503 until it is back, and a server started with
# a seed restarts with it.
#   e2e_pg.sh path/to/quorbel-service WORK_DIR PG_FIXTURE PG_DIR
set -euo pipefail
server=$1
work=$2
fixture=$3
pg_dir=$4
mkdir -p "$work"
uri="postgresql:///quorbel_e2e?host=$pg_dir&user=quorbel"
psql -q -X "postgresql:///postgres?host=$pg_dir&user=quorbel" \
  -c 'DROP DATABASE IF EXISTS quorbel_e2e' -c 'CREATE DATABASE quorbel_e2e'

source "$(dirname "$0")/e2e_lib.sh"
start() {  # start NAME [OPTION...]: sets port_NAME and pid_NAME
  local name=$1
  shift
  "$server" --listen 127.0.0.1:0 --threads 2 --store "$uri" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null &&
    ! grep -q '^listening on' "$work/$name.out"; do
    sleep 0.02
  done
  if grep -q '^listening on' "$work/$name.out"; then
    printf -v "port_$name" '%s' "$(head -n 1 "$work/$name.out" | sed 's/.*://')"
    printf -v "pid_$name" '%s' "$pid"
    local port_var="port_$name"
    while ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null; do
      [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${!port_var}/status") == 200 ]] && return
      sleep 0.02
    done
  fi
  echo "the server $name did not start"
  cat "$work/$name.err"
  exit 1
}

start a
start b
check "write through a" '200 {"new_version":1}' \
  "$(call_at "$port_a" PUT '/recipients/r1?expected_version=0' -d '{"display_name":"Ada"}')"
check "package through b" '200 {"new_version":1}' \
  "$(call_at "$port_b" PUT '/packages/p1?expected_version=0' -d '{"recipient_id":"r1","shipping_status":"Shipped"}')"
check "item through a" '200 {"new_version":1}' \
  "$(call_at "$port_a" PUT '/items/i1?expected_version=0' -d '{"package_id":"p1","name":"Lamp","active":true}')"
summary() { call_at "$1" GET /recipients/r1/snapshot | python3 -c 'import json,sys; c,b=sys.stdin.read().split(" ",1); s=json.loads(b); print(c, s["recipient_name"], s["shipping_status"], s["item_names"])'; }
check "snapshot through b sees a's writes" "200 Ada Shipped ['Lamp']" "$(summary "$port_b")"

# The same write at the same expected version through both: one wins.
body='{"package_id":"p1","name":"Desk","active":true}'
call_at "$port_a" PUT '/items/i1?expected_version=1' -d "$body" >"$work/first" &
first=$!
call_at "$port_b" PUT '/items/i1?expected_version=1' -d "$body" >"$work/second" &
second=$!
wait "$first" "$second"
codes=$(printf '%s\n%s\n' "$(cut -c1-3 "$work/first")" "$(cut -c1-3 "$work/second")" | sort | tr '\n' ' ')
check "conflicting writes through both: one 200, one 409" "200 409 " "$codes"
check "the loser is told the winner's version" 1 \
  "$(grep -h '^409' "$work/first" "$work/second" | grep -c '"expected":1,"actual":2')"

# Records survive a restart of the server.
kill -TERM "$pid_a"
wait "$pid_a" || true
start a
check "after a restart" "200 Ada Shipped ['Desk']" "$(summary "$port_a")"

# The database stops: 503 Unavailable, the server keeps serving; it comes back.
bash "$fixture" stop "$pg_dir"
check "snapshot while the database is down" 503 "$(call_at "$port_a" GET /recipients/r1/snapshot | cut -c1-3)"
check "write while the database is down" 503 \
  "$(call_at "$port_b" PUT '/items/i9?expected_version=0' -d '{"package_id":"p1","name":"Lost","active":true}' | cut -c1-3)"
check "health while the database is down" 200 "$(call_at "$port_a" GET /health | cut -c1-3)"
bash "$fixture" start "$pg_dir"
for port in "$port_a" "$port_b"; do
  # The first request after the outage may find its connection lost; the next reconnects.
  for _ in $(seq 5); do
    [[ $(call_at "$port" GET /recipients/r1/snapshot | cut -c1-3) == 200 ]] && break
    sleep 0.1
  done
  check "back after the outage ($port)" "200 Ada Shipped ['Desk']" "$(summary "$port")"
done
check "the write during the outage left nothing" 200 \
  "$(call_at "$port_a" PUT '/items/i9?expected_version=0' -d '{"package_id":"p1","name":"Now","active":true}' | cut -c1-3)"

# A server started with a seed restarts with it: what is stored as the file
# says is skipped. The packages list in the file's order, as on the memory
# store ("Shipped" first, although its id sorts last).
printf '%s\n' '{"recipient":{"id":"s1","display_name":"Seeded"}}' \
  '{"package":{"id":"s1-pz","recipient_id":"s1","shipping_status":"Shipped"}}' \
  '{"package":{"id":"s1-pa","recipient_id":"s1","shipping_status":"Pending"}}' >"$work/seed.jsonl"
seeded() { call_at "$1" GET /recipients/s1/snapshot | python3 -c 'import json,sys; c,b=sys.stdin.read().split(" ",1); s=json.loads(b); print(c, s["recipient_name"], s["shipping_status"], s["package_count"])'; }
start s --seed "$work/seed.jsonl"
check "seeded: the file's order" "200 Seeded Shipped 2" "$(seeded "$port_s")"
check "seeded: counted" "3 records read, 3 written, 0 already stored" \
  "$(message "$work/s.err" | sed -n 's/^quorbel-service: seed .*: \(.*\) in [0-9.]* s$/\1/p')"
kill -TERM "$pid_s"
wait "$pid_s" || true
start s --seed "$work/seed.jsonl"
check "seeded again: a restart" "200 Seeded Shipped 2" "$(seeded "$port_s")"
check "seeded again: all skipped" "3 records read, 0 written, 3 already stored" \
  "$(message "$work/s.err" | sed -n 's/^quorbel-service: seed .*: \(.*\) in [0-9.]* s$/\1/p')"
kill -TERM "$pid_s"
wait "$pid_s" || true
printf '%s\n' '{"recipient":{"id":"s2"}}' \
  '{"package":{"id":"s1-pa","recipient_id":"s1","shipping_status":"Lost"}}' >"$work/changed.jsonl"
status=0
"$server" --listen 127.0.0.1:0 --store "$uri" --seed "$work/changed.jsonl" >/dev/null 2>"$work/changed.err" || status=$?
check "a seed that differs from the store: exit status" 1 "$status"
check "a seed that differs from the store: the line" \
  "quorbel-service: $work/changed.jsonl:2: package is stored with other fields" "$(message "$work/changed.err" | grep -v "keeping the records")"
check "a seed that differs from the store: nothing written" "404" \
  "$(call_at "$port_b" GET /recipients/s2/snapshot | cut -c1-3)"

kill -TERM "$pid_a" "$pid_b"
wait "$pid_a" "$pid_b" || true
check_answers
echo "e2e_pg: $passes passed, $failures failed"
((failures == 0))
