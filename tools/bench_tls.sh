#!/usr/bin/env bash
# The TLS benchmark: GET snapshot of random recipients (the HTTP
# benchmark's seed, 10,000 recipients x 10 packages x 10 items) over plain
# HTTP and over TLS with keep-alive, driven by wrk (2 threads, 64
# connections), beside nginx serving a snapshot's bytes the same two ways
# with the same certificate (a throwaway ECDSA P-256 one). quorbel-service
# runs with 2 threads, nginx with 2 workers. Everything listens on
# 127.0.0.1 and stops when the script ends.
#   [QUORBEL_SERVER=path] bash tools/bench_tls.sh [SECONDS_PER_RUN]
# Writes build/bench-tls/results.json and prints the table.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
out=build/bench-tls
mkdir -p "$out"
export BENCH_LUA_DIR=$PWD/tools/bench_http BENCH_RECIPIENTS=10000 BENCH_THREADS=2

server=${QUORBEL_SERVER:-build/release/crates/server/quorbel-service}
if [[ -z ${QUORBEL_SERVER:-} ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVICE_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release --target quorbel-service >/dev/null
fi
seed=build/bench-http/seed.jsonl
if [[ ! -s $seed ]]; then
  mkdir -p build/bench-http
  python3 tools/bench_http/make_seed.py "$seed"
fi
if [[ ! -s $out/cert.pem ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$out/key.pem" -out "$out/cert.pem" 2>/dev/null
  chmod 600 "$out/key.pem"
fi

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

run() {  # run NAME SCRIPT URL: one line of JSON
  local line
  line=$(wrk -t2 -c64 -d"${seconds}s" --latency -s "tools/bench_http/$2" "$3" | tail -n 1)
  echo "\"$1\":$line"
}

# serve NAME SCHEME [ARGS...]: a seeded server, warmed up (every recipient
# read about once, so that the timed run meets the snapshot cache as a
# server that has been serving does), measured, and stopped.
serve() {
  local name=$1 scheme=$2
  shift 2
  env -u QUORBEL_SERVER "$server" --listen 127.0.0.1:0 --threads 2 --seed "$seed" "$@" \
    >"$out/$name.out" 2>"$out/$name.err" &
  local pid=$!
  pids+=("$pid")
  local deadline=$((SECONDS + 600))
  until grep -q '^listening on' "$out/$name.out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)) || { cat "$out/$name.err"; exit 1; }
    sleep 0.05
  done
  local url
  url=$(sed -n 's/^listening on //p' "$out/$name.out" | head -n 1)
  until [[ $(curl -s --cacert "$out/cert.pem" -o /dev/null -w '%{http_code}' "$url/status") == 200 ]]; do
    kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)) || { cat "$out/$name.err"; exit 1; }
    sleep 0.1
  done
  [[ -s $out/www/snapshot ]] || { mkdir -p "$out/www"; curl -s --cacert "$out/cert.pem" "$url/recipients/r1/snapshot" >"$out/www/snapshot"; }
  run warm_up snapshot.lua "$url" >/dev/null
  run "$name" snapshot.lua "$url"
  kill "$pid"
  wait "$pid" || true
}

{
  echo "{\"seconds\":$seconds,"
  serve plain http; echo ","
  serve tls https --tls-cert-file "$out/cert.pem" --tls-key-file "$out/key.pem"; echo ","

  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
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
    listen 127.0.0.1:$port;
    listen 127.0.0.1:$((port + 1)) ssl;
    ssl_certificate $PWD/$out/cert.pem;
    ssl_certificate_key $PWD/$out/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $PWD/$out/www;
  }
}
CONF
  nginx -c "$PWD/$out/nginx.conf" &
  pids+=($!)
  deadline=$((SECONDS + 30))
  until curl -s --cacert "$out/cert.pem" -o /dev/null "https://127.0.0.1:$((port + 1))/snapshot"; do
    ((SECONDS < deadline)) || { echo "nginx did not start" >&2; cat "$out/nginx.err" >&2; exit 1; }
    sleep 0.05
  done
  run nginx_plain plain.lua "http://127.0.0.1:$port/snapshot"; echo ","
  run nginx_tls plain.lua "https://127.0.0.1:$((port + 1))/snapshot"
  echo "}"
} >"$out/results.json"

python3 - "$out/results.json" "$(wc -c <"$out/www/snapshot")" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"GET snapshot ({sys.argv[2]} bytes), wrk -t2 -c64, keep-alive, {r['seconds']} s a run")
print(f"{'':24}{'requests/s':>12}{'p50 ms':>9}{'p99 ms':>9}{'non-2xx':>9}{'errors':>8}")
for name in ("plain", "tls", "nginx_plain", "nginx_tls"):
    x = r[name]
    print(f"{name:24}{x['rps']:>12.0f}{x['p50_us'] / 1000:>9.2f}{x['p99_us'] / 1000:>9.2f}"
          f"{x['non_2xx']:>9}{x['socket_errors']:>8}")
print(f"quorbel-service: TLS / plain = {r['tls']['rps'] / r['plain']['rps']:.2f}")
print(f"nginx: TLS / plain = {r['nginx_tls']['rps'] / r['nginx_plain']['rps']:.2f}")
print(f"TLS: quorbel-service / nginx = {r['tls']['rps'] / r['nginx_tls']['rps']:.2f}")
PY
