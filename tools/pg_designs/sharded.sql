\set i random(0, 99999) * (1 - :hot) + random(0, 99) * :hot
WITH u AS (UPDATE items SET version = version + 1, written = nextval('w'), name = 'x'
           WHERE id = :i RETURNING id, recipient, version, written),
     c AS (INSERT INTO changes (seq, recipient, item) SELECT written, recipient, id FROM u),
     r AS (UPDATE shards SET revision = revision + 1
           WHERE recipient = :i / 100 AND shard = :client_id % 8)
SELECT version FROM u;
