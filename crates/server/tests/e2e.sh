#!/usr/bin/env bash
# End to end over loopback with curl: quorbel-service as a client meets it.
#   e2e.sh path/to/quorbel-service WORK_DIR
# Every server it starts listens on 127.0.0.1 and is stopped before it exits.
set -euo pipefail
server=$1
work=$2
mkdir -p "$work"
source "$(dirname "$0")/e2e_lib.sh"

# start NAME ARGS...: starts a server (on the memory store unless ARGS name a
# store or a configuration file), waits for its listening line and then for
# /status to answer 200 (the port listens before the store is open; with
# ready=no, the listening line alone: a seed still loading), while the
# process lives, 60 s at most (sanitizer builds start slowly); sets $port and $pid.
start() {
  local name=$1
  shift
  [[ " $* " == *" --store "* || " $* " == *" --config "* ]] || set -- --store memory "$@"
  "$server" --listen 127.0.0.1:0 "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids+=("$pid")
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null; do
    if grep -q '^listening on http://127.0.0.1:' "$work/$name.out"; then
      port=$(head -n 1 "$work/$name.out" | sed 's/.*://')
      [[ ${ready:-yes} == no ]] && return
      while ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null; do
        [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/status") == 200 ]] && return
        sleep 0.02
      done
      break
    fi
    sleep 0.02
  done
  echo "the server $name did not start"
  cat "$work/$name.err"
  exit 1
}

# call METHOD PATH [curl args...]: "CODE BODY" from the server started last.
call() { call_at "$port" "$@"; }

json=(-H 'Content-Type: application/json')

# --- the smoke road, conflicts, not found, probes -------------------------
timeout_ms=1000
start main --request-timeout-ms "$timeout_ms"
check "health" '200 {"status":"ok","service":"quorbel-service"}' "$(call GET /health)"
check "put recipient" '200 {"new_version":1}' "$(call PUT '/recipients/uuid-recipient-2?expected_version=0' "${json[@]}" \
  -d '{"display_name":"smoke_user","short_code":"9988","quality_flags":["shopify_customer_id"]}')"
check "put package" '200 {"new_version":1}' "$(call PUT '/packages/uuid-package-2?expected_version=0' "${json[@]}" \
  -d '{"recipient_id":"uuid-recipient-2","shipping_status":"Not Shipped"}')"
check "put item" '200 {"new_version":1}' "$(call PUT '/items/uuid-item-2?expected_version=0' "${json[@]}" \
  -d '{"package_id":"uuid-package-2","name":"Smoke Item","active":true}')"
smoke='200 {"recipient_id":"uuid-recipient-2","recipient_name":"smoke_user","display_name":"smoke_user","short_code":"9988","detail_1":null,"detail_2":null,"reserved_text_1":null,"shipping_status":"Not Shipped","reserved_text_2":null,"notes":[],"item_names":["Smoke Item"],"stale":false,"marked":false,"marked_text":null,"partial_data":true,"package_count":1,"item_count":1,"quality_flags":["shopify_customer_id"],"items":["Smoke Item"],"status_package_id":"uuid-package-2","current_package_items":["Smoke Item"],"current_package_status":"Not Shipped"}'
check "snapshot" "$smoke" "$(call GET /recipients/uuid-recipient-2/snapshot)"
check "conflict" '409 {"type":"/problems/version-conflict","title":"Conflict","status":409,"detail":"recipient version conflict: expected version 0, stored version 1","expected":0,"actual":1}' \
  "$(call PUT '/recipients/uuid-recipient-2?expected_version=0' -d '{"display_name":"late"}')"
check "retry with actual" '200 {"new_version":2}' \
  "$(call PUT '/recipients/uuid-recipient-2?expected_version=1' -d '{"display_name":"smoke_user","short_code":"9988","quality_flags":["shopify_customer_id"]}')"
check "not found" '404 {"type":"/problems/not-found","title":"Not Found","status":404,"detail":"recipient uuid-recipient-3 not found"}' \
  "$(call GET /recipients/uuid-recipient-3/snapshot)"
check "percent-decoded id" '404 {"type":"/problems/not-found","title":"Not Found","status":404,"detail":"recipient a/b c not found"}' \
  "$(call GET '/recipients/a%2Fb%20c/snapshot')"
check "content type of a problem" 'application/problem+json' \
  "$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$port/nowhere")"
check "allow on 405" "Allow: GET, HEAD, OPTIONS" \
  "$(curl -s -D - -o /dev/null -X DELETE "http://127.0.0.1:$port/health" | tr -d '\r' | grep -i '^allow:')"

# --- bad input over a real socket ------------------------------------------
code_of() { call "$@" | cut -d' ' -f1; }
item=/items/uuid-item-2
check "malformed JSON" 400 "$(code_of PUT "$item?expected_version=1" -d '{')"
check "wrong type" 400 "$(code_of PUT "$item?expected_version=1" -d '{"package_id":1,"name":"n","active":true}')"
check "unknown field" 400 "$(code_of PUT "$item?expected_version=1" -d '{"package_id":"p","name":"n","active":true,"x":1}')"
check "no expected_version" 400 "$(code_of PUT "$item" -d '{"package_id":"p","name":"n","active":true}')"
check "expected_version not a number" 400 "$(code_of PUT "$item?expected_version=one" -d '{}')"
check "expected_version out of range" 400 "$(code_of PUT "$item?expected_version=99999999999999999999" -d '{}')"
check "id mismatch" 400 "$(code_of PUT "$item?expected_version=1" -d '{"id":"other","package_id":"p","name":"n","active":true}')"
check "malformed escape" 400 "$(code_of GET '/recipients/%zz/snapshot')"
check "id not UTF-8" 400 "$(code_of GET '/recipients/%ff/snapshot')"
check "unknown route" 404 "$(code_of GET /nowhere)"
check "wrong method" 405 "$(code_of POST /recipients/uuid-recipient-2/snapshot)"
head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' >"$work/big-body"
check "body over 1 MiB" 413 "$(code_of PUT "$item?expected_version=1" --data-binary @"$work/big-body")"
check "headers over the limit" 431 "$(code_of GET /health -H "X-Big: $(head -c 20000 /dev/zero | tr '\0' a)")"
raw() {  # raw BYTES: sends them on a new connection, prints the status line
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '%b' "$1" >&3
  timeout 5 head -n 1 <&3 | tr -d '\r' || true
  exec 3>&-
}
check "malformed request line" "HTTP/1.1 400 Bad Request" "$(raw 'NOT HTTP\r\n\r\n')"
check "bad header" "HTTP/1.1 400 Bad Request" "$(raw 'GET /health HTTP/1.1\r\nBad Header\r\n\r\n')"
# A client that goes away mid-request, and one that stalls: neither holds anyone up.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'PUT /items/x?expected_version=0 HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"pack' >&3
exec 3>&-
exec 4<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /health HTTP/1.1\r\nHost: x\r\n' >&4
started_at=$(date +%s%N)
check "health beside a stalled client" '200 {"status":"ok","service":"quorbel-service"}' "$(call GET /health)"
check "the stalled client is cut off" "" "$(timeout 5 cat <&4)"
stalled_ms=$((($(date +%s%N) - started_at) / 1000000))
exec 4>&-
# Not before the timeout (less the time the check above took to start); after
# it by no more than a loaded sanitizer build may lag.
check "cut off after the timeout, not before" 1 \
  "$((stalled_ms >= timeout_ms * 9 / 10 && stalled_ms < timeout_ms + 10000 ? 1 : 0))"
check "the store is unchanged" "$smoke" "$(call GET /recipients/uuid-recipient-2/snapshot | sed 's/^200 /200 /')"
check "item unchanged" '409' "$(code_of PUT "$item?expected_version=0" -d '{"package_id":"p","name":"n","active":true}')"
check "partial write not stored" '404' "$(code_of GET /recipients/x/snapshot)"

# --- SIGTERM: the answer in flight is finished, then exit 0 -----------------
# The request is known to be in flight once its 100 Continue arrives, and the
# stop known to have begun once the listener refuses.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'PUT /recipients/late?expected_version=0 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n' >&3
# bash's read takes a socket's bytes one at a time, so nothing after the line is lost.
interim='' blank=''
IFS= read -r -t 10 interim <&3 || true
IFS= read -r -t 10 blank <&3 || true
check "100 Continue" "HTTP/1.1 100 Continue" "${interim%$'\r'}"
kill -TERM "$pid"
deadline=$((SECONDS + 10))
while ((SECONDS < deadline)) && curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/health"; do sleep 0.02; done
printf '{}' >&3
answer=$(timeout 10 cat <&3 | tr -d '\r')
exec 3>&-
check "answer in flight after SIGTERM" "HTTP/1.1 200 OK" "$(head -n 1 <<<"$answer")"
check "and it closes the connection" "Connection: close" "$(grep -i '^connection:' <<<"$answer")"
status=0
wait "$pid" || status=$?
check "exit status after SIGTERM" 0 "$status"
check "no connection after SIGTERM" 000 "$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health" || true)"

# --- /status goes from 503 to 200 while a large seed loads -----------------
python3 - "$work/seed.jsonl" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for r in range(2000):
        f.write(json.dumps({"recipient": {"id": f"r{r}", "display_name": f"name {r}"}}) + "\n")
        for p in range(10):
            f.write(json.dumps({"package": {"id": f"p{r}-{p}", "recipient_id": f"r{r}"}}) + "\n")
            for i in range(10):
                f.write(json.dumps({"item": {"id": f"i{r}-{p}-{i}", "package_id": f"p{r}-{p}",
                                             "name": f"item {i}", "active": True}}) + "\n")
PY
# The seed comes through a pipe, so that the load waits on the test.
rm -f "$work/seed.fifo"
mkfifo "$work/seed.fifo"
ready=no start seeded --seed "$work/seed.fifo"
first=$(call GET /status | cut -c1-24)
check "status while seeding" '503 {"status":"starting"' "$first"
check "data route while seeding" 503 "$(code_of GET /recipients/r0/snapshot)"
check "health while seeding" 200 "$(code_of GET /health)"
cat "$work/seed.jsonl" >"$work/seed.fifo"
deadline=$((SECONDS + 120))  # generous: sanitizer builds load slowly
while ((SECONDS < deadline)) && [[ $(code_of GET /status) != 200 ]]; do sleep 0.05; done
check "status once seeded" 200 "$(code_of GET /status)"
check "a seeded snapshot" '200 1999 10 100' \
  "$(call GET /recipients/r1999/snapshot | python3 -c 'import json,sys; c,b=sys.stdin.read().split(" ",1); s=json.loads(b); print(c, s["recipient_name"][5:], s["package_count"], s["item_count"])')"
kill -INT "$pid"
status=0
wait "$pid" || status=$?
check "exit status after SIGINT" 0 "$status"

# --- a bad seed stops the server with FILE:LINE ------------------------------
printf '{"recipient":{"id":"r1"}}\n{"item":{"id":"i"}}\n' >"$work/bad.jsonl"
status=0
"$server" --listen 127.0.0.1:0 --store memory --seed "$work/bad.jsonl" >/dev/null 2>"$work/bad.err" || status=$?
check "bad seed exit status" 1 "$status"
check "bad seed message" "quorbel-service: $work/bad.jsonl:2: item: missing field \"package_id\"" "$(message "$work/bad.err" | tail -n 1)"
check "the line has its time and level" 1 \
  "$(grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z error quorbel-service: ' "$work/bad.err")"

# --- the command line ------------------------------------------------------------
status=0
"$server" --listen 0.0.0.0:0 >/dev/null 2>"$work/open.err" || status=$?
check "no token, no public address" 2 "$status"
refusal="refusing to listen on http://0.0.0.0:0 without --write-token-file: anyone who can reach that address could write to the store"
check "and it says why" "quorbel-service: $refusal" "$(message "$work/open.err")"
status=0
"$server" --listen 0.0.0.0:0 --log-format json >/dev/null 2>"$work/open.json" || status=$?
check "the same in JSON" "2 error $refusal" "$status $(jq -r '.level + " " + .msg' "$work/open.json")"
check "with its time" true "$(jq '.time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z$")' "$work/open.json")"
status=0
"$server" --log-format yaml >/dev/null 2>&1 || status=$?
check "a log format that is neither" 2 "$status"
# --- the configuration file and the environment ------------------------------------
# The command line wins over QUORBEL_<OPTION>, which wins over the file; the
# log format, seen in the refusal's line, tells which gave it.
printf '# a comment\nlog-format = json\naccess-log = true\nstore = memory\n' >"$work/json.conf"
format_of() {  # format_of ARGS...: json or text, as the refusal's line is written
  local err
  err=$("$@" --listen 0.0.0.0:0 2>&1 >/dev/null || true)
  if jq -e .msg >/dev/null 2>&1 <<<"$err"; then echo json; else echo text; fi
}
check "the file's setting" json "$(format_of "$server" --config "$work/json.conf")"
check "the environment over the file" text \
  "$(QUORBEL_LOG_FORMAT=text format_of "$server" --config "$work/json.conf")"
check "the command line over the environment" json \
  "$(QUORBEL_LOG_FORMAT=text format_of "$server" --log-format json)"
check "the file named by the environment" json \
  "$(QUORBEL_CONFIG="$work/json.conf" format_of "$server")"
# The access log in the same format: one JSON object a line.
start jsonlog --config "$work/json.conf"
curl -s -o /dev/null -H 'X-Request-Id: e2e-7' "http://127.0.0.1:$port/health"
kill -TERM "$pid"
wait "$pid" || true
check "the access log as JSON" '"GET /health 200 e2e-7 127.0.0.1 true"' \
  "$(grep -v '^listening on' "$work/jsonlog.out" | jq -c 'select(.target != "/status") | "\(.method) \(.target) \(.status) \(.request_id) \(.client | split(":")[0]) \(.ms >= 0 and (.time | test("^[0-9-]+T[0-9:.]+Z$")))"')"
printf 'log-format = json\ncolour = red\n' >"$work/unknown.conf"
status=0
"$server" --config "$work/unknown.conf" >/dev/null 2>"$work/unknown.err" || status=$?
check "an unknown key in the file" "2 quorbel-service: $work/unknown.conf:2: unknown option \"colour\"" \
  "$status $(message "$work/unknown.err")"
status=0
QUORBEL_COLOUR=red "$server" >/dev/null 2>"$work/unknown.err" || status=$?
check "an unknown QUORBEL_ variable" \
  "2 quorbel-service: the environment: unknown variable QUORBEL_COLOUR (QUORBEL_<OPTION>, as QUORBEL_STORE_TIMEOUT_MS; see --help)" \
  "$status $(message "$work/unknown.err")"
status=0
"$server" --config "$work/nowhere.conf" >/dev/null 2>&1 || status=$?
check "a file that cannot be read" 2 "$status"
check "version" "quorbel-service 0.1.0" "$("$server" --version)"
status=0
"$server" --threads nope >/dev/null 2>&1 || status=$?
check "bad option" 2 "$status"
printf 's3cret\n' >"$work/token"
# Readable by others or by its group: refused, as a folder is.
for refused in "$work/token:644" "$work/token:640" "$work:"; do
  file=${refused%:*} mode=${refused##*:}
  [[ -n $mode ]] && chmod "$mode" "$file"
  status=0
  "$server" --listen 127.0.0.1:0 --write-token-file "$file" >/dev/null 2>"$work/token.err" || status=$?
  check "token file $refused refused" 2 "$status"
  [[ -d $file ]] && why="is a directory" || why="is readable by other users (mode 0$mode); make it readable by its owner only (chmod 600)"
  check "and it says why" "quorbel-service: the write token file $file $why" "$(message "$work/token.err")"
done
chmod 600 "$work/token"
start token --write-token-file "$work/token"
check "write without the token" 401 "$(code_of PUT '/recipients/r?expected_version=0' -d '{}')"
check "write with the token" 200 "$(code_of PUT '/recipients/r?expected_version=0' -d '{}' -H 'Authorization: Bearer s3cret')"
check "read without the token" 200 "$(code_of GET /recipients/r/snapshot)"
kill -TERM "$pid"
wait "$pid" || true

# --- CORS: the origins named, and no other --------------------------------------------
start cors --cors-origin http://app.test --cors-origin http://other.test:8000
field_of() {  # field_of NAME CURL-ARGS...: the answer's field NAME, or "none"
  local name=$1
  shift
  curl -s -D - -o /dev/null --max-time 5 "$@" | tr -d '\r' |
    awk -v n="$(tr '[:upper:]' '[:lower:]' <<<"$name")" -F': ' 'tolower($1) == n { print $2; found = 1 } END { if (!found) print "none" }'
}
at="http://127.0.0.1:$port"
preflight=(-X OPTIONS -H 'Origin: http://app.test' -H 'Access-Control-Request-Method: PUT'
  -H 'Access-Control-Request-Headers: if-match, idempotency-key' "$at/items/i1")
check "a preflight: the origin allowed" http://app.test "$(field_of Access-Control-Allow-Origin "${preflight[@]}")"
check "a preflight: the route's methods" "GET, HEAD, PUT, PATCH, DELETE, OPTIONS" \
  "$(field_of Access-Control-Allow-Methods "${preflight[@]}")"
check "a preflight: the headers a page may send" \
  "Authorization, Content-Encoding, Content-Type, If-Match, If-None-Match, Idempotency-Key, Last-Event-ID, X-Request-Id" \
  "$(field_of Access-Control-Allow-Headers "${preflight[@]}")"
check "a preflight: its max age" 600 "$(field_of Access-Control-Max-Age "${preflight[@]}")"
check "an answer to an allowed origin" http://other.test:8000 \
  "$(field_of Access-Control-Allow-Origin -H 'Origin: http://other.test:8000' "$at/health")"
check "... exposes the fields a page reads" "ETag, Retry-After, X-Request-Id, Idempotent-Replayed, Removed-Packages, Removed-Items" \
  "$(field_of Access-Control-Expose-Headers -H 'Origin: http://app.test' "$at/recipients")"
check "... and varies by origin" Origin "$(field_of Vary -H 'Origin: http://app.test' "$at/health")"
check "another origin gets no CORS fields" "none none" \
  "$(field_of Access-Control-Allow-Origin -H 'Origin: http://evil.test' "$at/health") $(field_of Access-Control-Allow-Methods -H 'Origin: http://evil.test' -X OPTIONS -H 'Access-Control-Request-Method: PUT' "$at/items/i1")"
check "a stream's head to an allowed origin" http://app.test \
  "$(field_of Access-Control-Allow-Origin --max-time 1 -H 'Origin: http://app.test' -H 'Accept: text/event-stream' "$at/changes")"
kill -TERM "$pid"
wait "$pid" || true
status=0
"$server" --listen 127.0.0.1:0 --cors-origin '*' --write-token-file "$work/token" >/dev/null 2>"$work/cors.err" || status=$?
check "--cors-origin * with a token file: refused" 2 "$status"
start cors_any --cors-origin '*'
check "--cors-origin *, without tokens" '*' \
  "$(field_of Access-Control-Allow-Origin -H 'Origin: http://anyone.test' "http://127.0.0.1:$port/health")"
kill -TERM "$pid"
wait "$pid" || true

# --- the default store: a file in the working directory, kept across restarts --
rm -rf "$work/default" && mkdir "$work/default"
for run in first second; do
  (cd "$work/default" && exec "$server" --listen 127.0.0.1:0 >"$work/default-$run.out" 2>"$work/default-$run.err") &
  pid=$!
  pids+=("$pid")
  deadline=$((SECONDS + 60))
  until grep -q '^listening on' "$work/default-$run.out" 2>/dev/null || ((SECONDS > deadline)); do sleep 0.02; done
  port=$(head -n 1 "$work/default-$run.out" | sed 's/.*://')
  until [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/status") == 200 ]] || ((SECONDS > deadline)); do sleep 0.02; done
  if [[ $run == first ]]; then
    check "the default store takes a write" '200 {"new_version":1}' \
      "$(call PUT '/recipients/kept?expected_version=0' "${json[@]}" -d '{"display_name":"kept"}')"
  else
    check "... and has it after a restart" 200 "$(call GET /recipients/kept | cut -d' ' -f1)"
  fi
  check "the $run start says where the records are" "quorbel-service: keeping the records in $work/default/quorbel.db" \
    "$(message "$work/default-$run.err" | grep 'keeping the records')"
  kill -TERM "$pid"
  wait "$pid" || true
done
check "the file is where it said" yes "$([[ -s $work/default/quorbel.db ]] && echo yes)"
start memory_warns
check "the memory store says that nothing survives" \
  "quorbel-service: the store is memory: every record is lost when the server stops" \
  "$(message "$work/memory_warns.err" | grep 'store is memory')"
kill -TERM "$pid"
wait "$pid" || true

check_answers
echo "e2e: $passes passed, $failures failed"
((failures == 0))
