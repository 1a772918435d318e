\set i random(0, 99999) * (1 - :hot) + random(0, 99) * :hot
INSERT INTO versions (id, version, recipient, name)
  SELECT :i, max(version) + 1, :i / 100, 'x' FROM versions WHERE id = :i
  ON CONFLICT DO NOTHING;
