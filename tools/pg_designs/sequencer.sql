-- One round of the sequencer, beside log_sequenced's writers: every change
-- committed by now and not yet placed takes the next positions, in the
-- order of its transaction's last number, then its own; then a pause.
BEGIN;
SELECT pg_advisory_xact_lock(42);
WITH pending AS (
  SELECT ctid AS at, seq, max(seq) OVER (PARTITION BY xid) AS last_seq
  FROM sequenced WHERE position IS NULL),
ordered AS (SELECT at, row_number() OVER (ORDER BY last_seq, seq) AS n FROM pending),
head AS (SELECT last FROM feed_head),
placed AS (
  UPDATE sequenced s SET position = head.last + ordered.n FROM ordered, head
  WHERE s.ctid = ordered.at RETURNING position)
UPDATE feed_head SET last = coalesce((SELECT max(position) FROM placed), last);
COMMIT;
\sleep 20 ms
