#!/usr/bin/env bash
# A client generated from docs/openapi.yaml, against the server: the types
# made by openapi-typescript, the program tools/client/src/client.mts on
# openapi-fetch compiled by tsc --strict (any error fails), then run against
# a server on loopback with read and write tokens (see client.mts); every
# answer it read is then held to the document by openapi_check.py.
#
#   bash client_test.sh path/to/quorbel-service WORK_DIR
set -euo pipefail

server=$1
work=$2
root=$(cd "$(dirname "$0")/../../.." && pwd)
client=$root/tools/client
bin=$client/node_modules/.bin
for tool in openapi-typescript tsc; do
  if [[ ! -x $bin/$tool ]]; then
    echo "client_test: $bin/$tool is missing (.ci/install-deps installs tools/client)" >&2
    exit 1
  fi
done

mkdir -p "$work"
rm -rf "$work/src" "$work/out" "$work/node_modules" "$work/answers.jsonl"
mkdir "$work/src"
ln -s "$client/node_modules" "$work/node_modules"

# The types, and the program beside them.
"$bin/openapi-typescript" "$root/docs/openapi.yaml" -o "$work/src/api.d.ts"
cp "$client/src/client.mts" "$work/src/"
cat >"$work/tsconfig.json" <<EOF
{
  "extends": "$client/tsconfig.json",
  "compilerOptions": { "rootDir": "src", "outDir": "out" },
  "files": ["src/client.mts"]
}
EOF
if ! "$bin/tsc" -p "$work/tsconfig.json" --strict --noEmit false --pretty false >"$work/tsc.out" 2>&1; then
  cat "$work/tsc.out"
  echo "client_test: tsc: $(grep -c 'error TS' "$work/tsc.out") errors" >&2
  exit 1
fi

# The server: a store of its own, tokens, one stream at a time.
umask 077
read_token=read-$RANDOM$RANDOM
write_token=write-$RANDOM$RANDOM
printf '# read\n%s\n' "$read_token" >"$work/read-tokens"
printf '%s\n' "$write_token" >"$work/write-tokens"
retry_ms=1500
"$server" --listen 127.0.0.1:0 --store memory --threads 2 \
  --read-token-file "$work/read-tokens" --write-token-file "$work/write-tokens" \
  --event-retry-ms "$retry_ms" --max-watchers 1 >"$work/server.out" 2>"$work/server.err" &
pid=$!
stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
trap stop EXIT

url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$work/server.out")
  [[ -n $url ]] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    cat "$work/server.err" >&2
    echo "client_test: the server ended before it listened" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z $url ]]; then
  echo "client_test: the server did not say where it listens" >&2
  exit 1
fi
# Ready once /status says so: the port listens before the store is open.
for _ in $(seq 300); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "$url/status") == 200 ]] && break
  sleep 0.1
done

status=0
CLIENT_ANSWER_LOG=$work/answers.jsonl node "$work/out/client.mjs" "$url" "$read_token" \
  "$write_token" "$root/docs/openapi.yaml" "$retry_ms" || status=$?
stop
trap - EXIT
if ((status != 0)); then
  echo "client_test: the client failed (server log: $work/server.err)" >&2
fi
# Every answer the client read, held to the document's schemas as well.
"${PYTHON:-python3}" "$root/crates/server/tests/openapi_check.py" "$work/answers.jsonl" || status=1
exit "$status"
