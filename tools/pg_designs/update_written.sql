\set i random(0, 99999) * (1 - :hot) + random(0, 99) * :hot
UPDATE items SET version = version + 1, written = nextval('w'), name = 'x' WHERE id = :i;
