#!/usr/bin/env bash
# A throwaway PostgreSQL for the tests: a cluster in DIR, reached only
# through a Unix socket in DIR (no TCP), run as the postgres user when we are
# root (the server refuses to run as root). It trusts whoever connects, so
# the folder and the socket are private to the user that runs the server
# (root reaches them still); no other local user can open the socket.
#   pg_fixture.sh start DIR     initdb (when DIR holds none) and start
#   pg_fixture.sh stop DIR      fast stop, the data kept
#   pg_fixture.sh destroy DIR   stop and remove DIR
# The tests connect to postgresql:///postgres?host=DIR&user=quorbel. Durability
# is off (fsync, synchronous_commit) unless PG_FIXTURE_DURABLE=1, which keeps
# PostgreSQL's defaults, as benchmarks of writes need.
set -euo pipefail
command=$1
dir=$2
bin=$(pg_config --bindir)
as_pg() {
  if ((EUID == 0)); then runuser -u postgres -- "$@"; else "$@"; fi
}

case $command in
  start)
    if [[ ! -f $dir/data/PG_VERSION ]]; then
      rm -rf "$dir"
      mkdir -p -m 700 "$dir"
      if ((EUID == 0)); then chown postgres: "$dir"; fi
      as_pg "$bin/initdb" -D "$dir/data" -A trust -U quorbel -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log"; exit 1; }
    fi
    chmod 700 "$dir"
    # Left running by a run that was cut short: use it as it is.
    if as_pg "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then exit 0; fi
    durability="-c fsync=off -c synchronous_commit=off"
    if [[ ${PG_FIXTURE_DURABLE:-0} == 1 ]]; then durability=""; fi
    as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-k $dir -c unix_socket_permissions=0700 -c listen_addresses='' $durability -c max_connections=100" \
      start >/dev/null || { cat "$dir/server.log"; exit 1; }
    ;;
  stop)
    as_pg "$bin/pg_ctl" -D "$dir/data" -w -m fast stop >/dev/null
    ;;
  destroy)
    if [[ -f $dir/data/postmaster.pid ]]; then
      as_pg "$bin/pg_ctl" -D "$dir/data" -w -m immediate stop >/dev/null || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: pg_fixture.sh start|stop|destroy DIR" >&2
    exit 2
    ;;
esac
