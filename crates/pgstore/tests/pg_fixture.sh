#!/usr/bin/env bash
# A throwaway PostgreSQL for the tests: a cluster in DIR, reached only
# through a Unix socket in DIR (no TCP), run as the postgres user when we are
# root (the server refuses to run as root). It trusts whoever connects, so
# the folder and the socket are private to the user that runs the server
# (root reaches them still); no other local user can open the socket.
#   pg_fixture.sh start DIR     initdb (when DIR holds none) and start
#   pg_fixture.sh stop DIR      fast stop, the data kept
#   pg_fixture.sh destroy DIR   stop and remove DIR
#   pg_fixture.sh standby PRIMARY DIR
#                               a streaming standby of the cluster in PRIMARY
#                               (running), made by pg_basebackup -R in DIR and
#                               started; PRIMARY then waits for it at every
#                               commit (synchronous_standby_names = '*')
#   pg_fixture.sh promote DIR   promotes the standby in DIR, and waits for it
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

# Starts the cluster in $dir/data, reached through a socket in $dir.
start_cluster() {
  durability="-c fsync=off -c synchronous_commit=off"
  if [[ ${PG_FIXTURE_DURABLE:-0} == 1 ]]; then durability=""; fi
  as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "-k $dir -c unix_socket_permissions=0700 -c listen_addresses='' $durability -c max_connections=100" \
    start >/dev/null || { cat "$dir/server.log"; exit 1; }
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
    start_cluster
    ;;
  standby)
    primary=$2
    dir=$3
    rm -rf "$dir"
    mkdir -p -m 700 "$dir"
    if ((EUID == 0)); then chown postgres: "$dir"; fi
    as_pg "$bin/pg_basebackup" -h "$primary" -U quorbel -D "$dir/data" -R -X stream -c fast \
      >"$dir/basebackup.log" 2>&1 || { cat "$dir/basebackup.log"; exit 1; }
    start_cluster
    as_pg "$bin/psql" -X -q -h "$primary" -U quorbel -d postgres \
      -c "ALTER SYSTEM SET synchronous_standby_names = '*'" -c "SELECT pg_reload_conf()" >/dev/null
    for _ in $(seq 300); do
      state=$(as_pg "$bin/psql" -X -At -h "$primary" -U quorbel -d postgres \
        -c "SELECT sync_state FROM pg_stat_replication")
      [[ $state == sync ]] && exit 0
      sleep 0.1
    done
    echo "the standby in $dir did not become synchronous" >&2
    exit 1
    ;;
  promote)
    as_pg "$bin/pg_ctl" -D "$dir/data" -w -t 30 promote >/dev/null
    ;;
  stop)
    as_pg "$bin/pg_ctl" -D "$dir/data" -w -m fast stop >/dev/null
    ;;
  destroy)
    if [[ -f $dir/data/postmaster.pid ]]; then
      as_pg "$bin/pg_ctl" -D "$dir/data" -w -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: pg_fixture.sh start|stop|destroy|promote DIR, or standby PRIMARY DIR" >&2
    exit 2
    ;;
esac
