\set i random(0, 99999) * (1 - :hot) + random(0, 99) * :hot
BEGIN;
UPDATE items SET version = version + 1, written = nextval('w'), name = 'x' WHERE id = :i;
INSERT INTO sequenced (seq, recipient, item) VALUES (currval('w'), :i / 100, :i);
COMMIT;
