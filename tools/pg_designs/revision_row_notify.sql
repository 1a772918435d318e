\set i random(0, 99999) * (1 - :hot) + random(0, 99) * :hot
BEGIN;
UPDATE items SET version = version + 1, written = nextval('w'), name = 'x' WHERE id = :i;
UPDATE revisions SET revision = nextval('w') WHERE recipient = :i / 100;
SELECT pg_notify('quorbel_revision', (:i / 100)::text);
COMMIT;
