\set i random(0, 99999) * (1 - :hot) + random(0, 99) * :hot
BEGIN;
UPDATE items SET version = version + 1, written = nextval('w'), name = 'x' WHERE id = :i;
INSERT INTO changes (seq, recipient, item) VALUES (currval('w'), :i / 100, :i);
COMMIT;
SELECT pg_notify('quorbel_revision', (:i / 100)::text);
