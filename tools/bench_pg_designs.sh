#!/usr/bin/env bash
# The write path's candidates, each one accepted write of one item, measured
# with pgbench (8 clients, 2 threads, prepared) on a throwaway PostgreSQL 15
# at its default durability (fsync and synchronous_commit on): 10^5 items
# over 1,000 recipients; "spread" writes any item, "hot" the 100 items of
# one recipient. The candidates (tools/pg_designs/*.sql):
#   update               the versioned UPDATE alone: the reference
#   update_written       the same drawing a write number from a sequence
#   revision_row         and a recipient's revision row rewritten, in one transaction
#   revision_row_notify  and pg_notify in that transaction (the design of schema 4 and 5)
#   log                  the UPDATE and a row appended to a log of changes
#   notify_after         the UPDATE, then pg_notify in a transaction of its own
#   log_notify_after     the log's transaction, then pg_notify in one of its own
#   log_sequenced        the UPDATE and a row appended to a log, beside a sequencer
#                        (sequencer.sql, one more client) that gives each committed
#                        change its place in the feed every 20 ms
#   append               no UPDATE: the record's next version appended, both the
#                        record and its log entry (its key (id, version) the check)
#   sharded              the UPDATE, a change row and the recipient's count in
#                        the writer's own shard, in one statement (the write as
#                        built: a revision is the sum of a recipient's counts)
#   bash tools/bench_pg_designs.sh [SECONDS_PER_RUN]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
pg_dir=/tmp/quorbel-bench-designs
fixture=crates/pgstore/tests/pg_fixture.sh
bash "$fixture" destroy "$pg_dir"
PG_FIXTURE_DURABLE=1 bash "$fixture" start "$pg_dir"
trap 'bash "$fixture" destroy "$pg_dir"' EXIT
uri="postgresql:///postgres?host=$pg_dir&user=quorbel"
pgbench=$(pg_config --bindir)/pgbench
echo "fsync=$(psql -X -A -t "$uri" -c 'SHOW fsync'), synchronous_commit=$(psql -X -A -t "$uri" -c 'SHOW synchronous_commit'); $seconds s a run"
printf '| candidate | spread tps | x update | hot tps | x update |\n|---|---:|---:|---:|---:|\n'
declare -A reference
for script in update update_written revision_row revision_row_notify log notify_after log_notify_after log_sequenced append sharded; do
  row="| $script"
  for hot in 0 1; do
    psql -q -X "$uri" -f tools/pg_designs/schema.sql >/dev/null
    sequencer=
    if [[ $script == log_sequenced ]]; then
      "$pgbench" -n -c 1 -T "$seconds" -f tools/pg_designs/sequencer.sql "$uri" >/dev/null 2>&1 &
      sequencer=$!
    fi
    tps=$("$pgbench" -n -M prepared -c 8 -j 2 -T "$seconds" -D hot=$hot \
      -f "tools/pg_designs/$script.sql" "$uri" 2>/dev/null | sed -n 's/^tps = \([0-9.]*\).*/\1/p')
    if [[ -n $sequencer ]]; then
      wait "$sequencer"
      # Every change placed once, in one run of positions.
      psql -q -X "$uri" -f tools/pg_designs/sequencer.sql >/dev/null 2>&1 || true
      check=$(psql -X -A -t "$uri" -c "SELECT count(*) = count(position) AND
        coalesce(max(position), 0) = count(*) FROM sequenced")
      [[ $check == t ]] || echo "log_sequenced: the positions are not one run of every change" >&2
    fi
    [[ $script == update ]] && reference[$hot]=$tps
    row+=" | ${tps%.*} | $(python3 -c "print(f'{$tps / ${reference[$hot]}:.2f}')")"
  done
  echo "$row |"
done
