-- The write-path candidates' tables: 10^5 items over 1,000 recipients (10
-- packages of 10 items each), and a revision row a recipient.
SET client_min_messages = warning;
DROP TABLE IF EXISTS items, revisions, changes, versions, sequenced, feed_head, shards;
DROP SEQUENCE IF EXISTS w;
CREATE SEQUENCE w;
CREATE TABLE items (id integer PRIMARY KEY, recipient integer NOT NULL, version bigint NOT NULL,
                    written bigint NOT NULL, name text NOT NULL) WITH (fillfactor = 90);
INSERT INTO items SELECT i, i / 100, 1, nextval('w'), 'item ' || i FROM generate_series(0, 99999) i;
CREATE INDEX items_by_recipient ON items (recipient, written);
CREATE TABLE revisions (recipient integer PRIMARY KEY, revision bigint NOT NULL) WITH (fillfactor = 90);
INSERT INTO revisions SELECT r, nextval('w') FROM generate_series(0, 999) r;
-- An append-only log of changes, which instances would follow.
CREATE TABLE changes (seq bigint NOT NULL, recipient integer NOT NULL, item integer NOT NULL,
                      xid xid8 NOT NULL DEFAULT pg_current_xact_id());
CREATE INDEX changes_by_seq ON changes USING brin (seq);
VACUUM ANALYZE;
-- The log of changes that a sequencer orders (log_sequenced): a change
-- takes its place in the feed (position) after it committed, from one
-- session at a time, in the order of the last number its transaction drew.
DROP TABLE IF EXISTS sequenced, feed_head;
CREATE TABLE sequenced (seq bigint NOT NULL, recipient integer NOT NULL, item integer NOT NULL,
                        xid xid8 NOT NULL DEFAULT pg_current_xact_id(), position bigint);
CREATE INDEX sequenced_pending ON sequenced (seq) WHERE position IS NULL;
CREATE UNIQUE INDEX sequenced_by_position ON sequenced (position);
CREATE TABLE feed_head (last bigint NOT NULL);
INSERT INTO feed_head VALUES (0);
VACUUM ANALYZE;
-- Records as their versions (append): a write appends its record's next
-- version, which is both the current record and its entry in the log; the
-- key (id, version) is the version check.
DROP TABLE IF EXISTS versions;
CREATE TABLE versions (id integer NOT NULL, version bigint NOT NULL, recipient integer NOT NULL,
                       written bigint NOT NULL DEFAULT nextval('w'), name text NOT NULL,
                       PRIMARY KEY (id, version));
INSERT INTO versions SELECT i, 1, i / 100, nextval('w'), 'item ' || i FROM generate_series(0, 99999) i;
VACUUM ANALYZE;
-- Revisions counted by shard (sharded): a recipient's revision is the sum
-- of its counts, one a writer (pgbench's client_id), so that writers of one
-- recipient never wait on each other.
DROP TABLE IF EXISTS shards;
CREATE TABLE shards (recipient integer NOT NULL, shard integer NOT NULL, revision bigint NOT NULL,
                     PRIMARY KEY (recipient, shard)) WITH (fillfactor = 90);
INSERT INTO shards SELECT r, s, 1 FROM generate_series(0, 999) r, generate_series(0, 7) s;
VACUUM ANALYZE;
