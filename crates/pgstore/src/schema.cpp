#include <array>
#include <string>

#include "pg_store.hpp"
#include "schema.hpp"

namespace pgstore::detail {
namespace {

template <class Record>
std::string create_table() {
  const std::string columns =
      column_list<Record>([](std::string_view c, std::string_view type, bool is_nullable) {
        return cat({c, " ", type, is_nullable ? "" : " NOT NULL"});
      });
  return cat({"CREATE TABLE ", table_name<Record>,
              " (id bytea PRIMARY KEY, version bigint NOT NULL, written bigint NOT NULL, ",
              joins<Record>() ? "joined bigint, " : "",
              has_placed_column<Record>() ? "placed bigint NOT NULL, " : "", columns, ");\n"});
}

// The write as one function, one atomic step: the row is locked, the
// caller's expectations compared (p_written, the write number it saw, 0 for
// none stored, NULL for no check; then p_expected, the version, NULL for no
// check), and the record replaced or refused. A first write that loses a
// race with another first write of the same id looks again. A record that
// can join a parent takes the parent's join lock, until it commits, before
// it draws its place.
template <class Record>
std::string create_function() {
  using T = Table<Record>;
  const auto plain = [](std::string_view c, std::string_view, bool) { return std::string(c); };
  const auto param = [](std::string_view c, std::string_view type, bool) {
    return cat({"p_", c, " ", type});
  };
  const auto value = [](std::string_view c, std::string_view, bool) { return cat({"p_", c}); };
  const auto set = [](std::string_view c, std::string_view, bool) { return cat({c, " = p_", c}); };
  const std::string params = column_list<Record>(param);
  const std::string values = column_list<Record>(value);
  const std::string sets = column_list<Record>(set);
  const bool j = joins<Record>();
  const bool placed = has_placed_column<Record>();
  const std::string lock =
      j ? cat({"      PERFORM pg_advisory_xact_lock(",
               join_lock_key<Record>(cat({"p_", parent_column<Record>()})), ");\n"})
        : "";
  // The change, drawn once the row is locked (see kFeed), with the
  // recipients whose revisions it raises, whom the feed's round tells.
  const std::string raise =
      cat({"      number := cur.written; told := ", T::concerned,
           ";\n      INSERT INTO quorbel_changes (op, kind, id, version, told, ",
           db::kind_name<Record>, ") VALUES (0, ", std::to_string(db::kind_index<Record>),
           ", p_id, cur.version, told, cur);\n      PERFORM quorbel_raise(told);\n"});
  std::string sql;
  sql +=
      cat({"CREATE FUNCTION quorbel_upsert_", db::kind_name<Record>,
           "(p_id bytea, p_expected bigint, p_written bigint, ", params,
           ", OUT outcome text, OUT stored bigint, OUT number bigint)\nLANGUAGE plpgsql AS $$\n"});
  sql += cat({"DECLARE prev ", table_name<Record>, "%ROWTYPE; cur ", table_name<Record>,
              "%ROWTYPE; told bytea[];\nBEGIN\n"});
  // The row's lock, then the parent's (a rewrite in place that found the
  // row changed under it, earlier in the transaction, holds the row's
  // already): writers of one record wait on its row, not on each
  // other's parents. Only a cascade takes a parent's before rows, so a
  // cycle needs a move into a package whose recipient's cascade is under
  // way; the database ends it, and the write goes again.
  sql += "  LOOP\n";
  sql +=
      cat({"    SELECT * INTO prev FROM ", table_name<Record>, " WHERE id = p_id FOR UPDATE;\n"});
  sql += "    IF NOT FOUND THEN\n";
  sql += "      IF p_written IS NOT NULL AND p_written <> 0 THEN\n";
  sql += "        outcome := 'stale'; stored := 0; RETURN;\n";
  sql += "      ELSIF p_expected <> 0 THEN\n";
  sql += "        outcome := 'conflict'; stored := 0; RETURN;\n      END IF;\n";
  sql += lock;
  sql += cat({"      INSERT INTO ", table_name<Record>, " (id, version, written, ",
              j ? "joined, " : "", placed ? "placed, " : "", column_list<Record>(plain),
              ")\n        VALUES (p_id, 1, nextval('quorbel_write'), ", j ? T::join_on_insert : "",
              j ? ", " : "", placed ? cat({T::place_on_insert, ", "}) : "", values,
              ") ON CONFLICT (id) DO NOTHING RETURNING * INTO cur;\n      IF FOUND THEN\n"});
  sql += raise;
  sql += "        outcome := 'updated'; stored := 1; RETURN;\n      END IF;\n";
  sql += "      -- a first write of the same id committed meanwhile: look again\n";
  sql += "    ELSIF p_written IS NOT NULL AND prev.written <> p_written THEN\n";
  sql += "      outcome := 'stale'; stored := prev.version; RETURN;\n";
  sql += "    ELSIF p_expected IS NOT NULL AND prev.version <> p_expected THEN\n";
  sql += "      outcome := 'conflict'; stored := prev.version; RETURN;\n";
  sql += "    ELSIF prev.version = 9223372036854775807 THEN\n";
  sql += "      outcome := 'overflow'; stored := prev.version; RETURN;\n    ELSE\n";
  sql += lock;
  sql += cat({"      UPDATE ", table_name<Record>,
              " SET version = prev.version + 1, written = nextval('quorbel_write'), ",
              j ? "joined = " : "", j ? T::join_on_update : "", j ? ", " : "",
              placed ? cat({"placed = ", T::place_on_update, ", "}) : "", sets,
              " WHERE id = p_id RETURNING * INTO cur;\n"});
  sql += raise;
  sql += "      outcome := 'updated'; stored := prev.version + 1; RETURN;\n    END IF;\n";
  sql += "  END LOOP;\nEND $$;\n";
  return sql;
}

// The removal as one function, one atomic step, with the write's
// expectations. A recipient's removal with p_cascade also removes the
// packages naming it and their items: it takes the recipient's join lock,
// so that no package joins it meanwhile, and the packages' join locks, in
// id order, so that no item joins them; and raises the revision last, as a
// write does, so that it never waits on a join lock holding a revision.
template <class Record>
std::string create_remove_function() {
  using T = Table<Record>;
  const bool cascades = db::kind_of<Record> == db::RecordKind::recipient;
  std::string sql;
  sql += cat({"CREATE FUNCTION quorbel_remove_", db::kind_name<Record>,
              "(p_id bytea, p_expected bigint, p_written bigint, p_cascade boolean,"
              " OUT outcome text, OUT stored bigint, OUT packages bigint, OUT items bigint)\n"
              "LANGUAGE plpgsql AS $$\n"});
  sql += cat({"DECLARE prev ", table_name<Record>, "%ROWTYPE; told bytea[];\nBEGIN\n"});
  sql += "  packages := 0; items := 0;\n";
  if (cascades) {
    sql += cat({"  IF p_cascade THEN PERFORM pg_advisory_xact_lock(",
                join_lock_key<db::Package>("p_id"), "); END IF;\n"});
  }
  sql += cat({"  SELECT * INTO prev FROM ", table_name<Record>, " WHERE id = p_id FOR UPDATE;\n"});
  sql += "  IF NOT FOUND THEN\n";
  sql +=
      "    outcome := CASE WHEN p_written IS NOT NULL AND p_written <> 0"
      " THEN 'stale' ELSE 'absent' END; stored := 0; RETURN;\n";
  sql += "  ELSIF p_written IS NOT NULL AND prev.written <> p_written THEN\n";
  sql += "    outcome := 'stale'; stored := prev.version; RETURN;\n";
  sql += "  ELSIF p_expected IS NOT NULL AND prev.version <> p_expected THEN\n";
  sql += "    outcome := 'conflict'; stored := prev.version; RETURN;\n  END IF;\n";
  sql += cat({"  DELETE FROM ", table_name<Record>, " WHERE id = p_id;\n"});
  if (cascades) {
    sql += "  IF p_cascade THEN\n";
    sql += cat({"    PERFORM pg_advisory_xact_lock(", join_lock_key<db::Item>("id"),
                ") FROM (SELECT id FROM packages WHERE recipient_id = p_id ORDER BY id) o;\n"});
    sql +=
        cat({"    WITH gone AS (DELETE FROM items WHERE package_id IN (SELECT id FROM packages"
             " WHERE recipient_id = p_id) RETURNING id, version)\n"
             "    INSERT INTO quorbel_changes (op, kind, id, version) SELECT 1, ",
             std::to_string(db::kind_index<db::Item>), ", id, version FROM gone;\n"});
    sql += "    GET DIAGNOSTICS items = ROW_COUNT;\n";
    sql +=
        cat({"    WITH gone AS (DELETE FROM packages WHERE recipient_id = p_id"
             " RETURNING id, version)\n"
             "    INSERT INTO quorbel_changes (op, kind, id, version) SELECT 1, ",
             std::to_string(db::kind_index<db::Package>), ", id, version FROM gone;\n"});
    sql += "    GET DIAGNOSTICS packages = ROW_COUNT;\n";
    sql += "  END IF;\n";
  }
  sql += cat({"  told := ", T::concerned_by_removal,
              ";\n  INSERT INTO quorbel_changes (op, kind, id, version, told) VALUES (1, ",
              std::to_string(db::kind_index<Record>), ", p_id, prev.version, told);\n"});
  sql += "  PERFORM quorbel_raise(told);\n";
  sql += "  outcome := 'removed'; stored := prev.version;\nEND $$;\n";
  return sql;
}

// Raises the revision of each of `ids` (NULLs and repeats aside), in id
// order. A revision is the sum of a recipient's counts, one count for each
// shard (the session's quorbel.shard, which the store gives each of its
// connections; 0 for a session without one): a write adds one to its
// shard's, so that writers of one recipient on different connections never
// wait on each other, and a revision grows with every change that commits,
// in whatever order they commit. Nobody is told here: the feed's round
// tells every instance of the recipients its changes raised (kRound), so
// that a write's commit takes no lock that others' commits wait on.
constexpr const char* kRaiseHead = R"sql(
CREATE FUNCTION quorbel_raise(ids bytea[]) RETURNS void LANGUAGE plpgsql AS $$
DECLARE r bytea; s integer := )sql";
constexpr const char* kRaiseBody = R"sql(;
BEGIN
  FOR r IN SELECT DISTINCT x FROM unnest(ids) x WHERE x IS NOT NULL ORDER BY 1 LOOP
    UPDATE revisions SET revision = revision + 1 WHERE recipient_id = r AND shard = s;
    IF NOT FOUND THEN
      INSERT INTO revisions (recipient_id, shard, revision) VALUES (r, s, 1)
        ON CONFLICT (recipient_id, shard) DO UPDATE SET revision = revisions.revision + 1;
    END IF;
  END LOOP;
END $$;
)sql";

std::string create_functions() {
  std::string sql = cat({kRaiseHead, kShardSql, kRaiseBody});
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    sql += create_function<Record>();
    sql += create_remove_function<Record>();
  });
  return sql;
}
std::string drop_functions() {
  std::string sql = "DROP FUNCTION IF EXISTS ";
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    sql += cat({"quorbel_upsert_", db::kind_name<Record>, ", quorbel_remove_",
                db::kind_name<Record>, ", "});
  });
  return sql + "quorbel_raise;\n";
}
constexpr const char* kIndexes =
    "CREATE INDEX packages_by_recipient ON packages (recipient_id, joined);\n"
    "CREATE INDEX active_items_by_package ON items (package_id, joined) WHERE active;\n"
    "CREATE INDEX items_by_package ON items (package_id, placed);\n";

// The revisions (see Store::revision) and the store's identity.
constexpr std::string_view kRevisions =
    "CREATE SEQUENCE quorbel_revision;\n"
    "CREATE TABLE revisions (recipient_id bytea PRIMARY KEY, revision bigint NOT NULL);\n"
    "CREATE TABLE quorbel_identity (value text NOT NULL);\n"
    "INSERT INTO quorbel_identity VALUES (replace(gen_random_uuid()::text, '-', ''));\n";

// Every write rewrites a row, and every write raises a revision: a page with
// room for the new version keeps it on the page and out of the indexes.
constexpr const char* kFillFactors =
    "ALTER TABLE recipients SET (fillfactor = 90);\n"
    "ALTER TABLE packages SET (fillfactor = 90);\n"
    "ALTER TABLE items SET (fillfactor = 90);\n"
    "ALTER TABLE revisions SET (fillfactor = 90);\n";

// The idempotency keys: each with its request's fingerprint and the answer
// kept for it, until it expires.
constexpr const char* kKeys =
    "CREATE TABLE quorbel_keys (key bytea PRIMARY KEY, fingerprint bytea NOT NULL,"
    " answer bytea NOT NULL, expires timestamptz NOT NULL);\n"
    "CREATE INDEX quorbel_keys_by_expiry ON quorbel_keys (expires);\n";

// The change feed. Every write adds a change row in its own transaction,
// its seq drawn once the record's row is locked. One instance at a time (the
// holder of kFeedLock) gives the committed rows their positions, a round at a
// time: in the order of each transaction's last seq, then of seq. So a
// record's changes (whose writers waited on its row) and a write begun after
// another committed follow it; a transaction's changes are numbered together;
// and positions have no gap. quorbel_feed holds the last position given
// (head) and the last forgotten (trimmed). A change row holds a put's record
// in its kind's column, in the table's own row type.
constexpr const char* kFeed =
    "CREATE SEQUENCE quorbel_change;\n"
    "CREATE TABLE quorbel_changes (seq bigint PRIMARY KEY DEFAULT nextval('quorbel_change'),"
    " xid xid8 NOT NULL DEFAULT pg_current_xact_id(), position bigint UNIQUE,"
    " op smallint NOT NULL, kind smallint, id bytea, version bigint,"
    " recipient recipients, package packages, item items);\n"
    "CREATE INDEX quorbel_changes_unplaced ON quorbel_changes (seq) WHERE position IS NULL;\n"
    "CREATE TABLE quorbel_feed (head bigint NOT NULL, trimmed bigint NOT NULL);\n"
    "INSERT INTO quorbel_feed VALUES (0, 0);\n";
// Revisions counted by shard (see quorbel_raise), each revision gone on
// as its sum; the change rows name the recipients they raised, and
// positions are indexed once given.
constexpr const char* kShards =
    "ALTER TABLE revisions ADD COLUMN shard integer NOT NULL DEFAULT 0;\n"
    "ALTER TABLE revisions ALTER COLUMN shard DROP DEFAULT, DROP CONSTRAINT revisions_pkey,"
    " ADD PRIMARY KEY (recipient_id, shard);\n"
    "DROP SEQUENCE quorbel_revision;\n"
    "ALTER TABLE quorbel_changes ADD COLUMN told bytea[],"
    " DROP CONSTRAINT quorbel_changes_position_key;\n"
    "CREATE UNIQUE INDEX quorbel_changes_by_position ON quorbel_changes (position)"
    " WHERE position IS NOT NULL;\n";

static_assert(db::kRecordKinds == 3,
              "a change row has a column of each kind's row type: add the new kind's to kFeed");

std::string create_tables() {
  std::string sql;
  db::for_each_kind(
      [&]<class Record>(std::type_identity<Record> /*unused*/) { sql += create_table<Record>(); });
  return sql;
}

}  // namespace

std::string table_list(std::string_view prefix) {
  std::string list;
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    list += cat({list.empty() ? "" : ", ", prefix, table_name<Record>});
  });
  return list;
}

std::string create_schema() {
  return cat({"CREATE TABLE quorbel_schema (version integer NOT NULL);\n",
              "INSERT INTO quorbel_schema VALUES (", std::to_string(kSchemaVersion), ");\n",
              "CREATE SEQUENCE quorbel_join;\nCREATE SEQUENCE quorbel_write;\n", kRevisions}) +
         create_tables() + kFillFactors + kIndexes + kKeys + kFeed + kShards + create_functions();
}

namespace {

// The step from each older schema version to the next, run in order in the
// migration's one transaction; the functions are made anew after the last.
// Add a field: ALTER TABLE ... ADD COLUMN in a new step, and raise
// kSchemaVersion.
constexpr std::array<const char*, kSchemaVersion - 1> kMigrations = {
    // 1 -> 2: the join order. Records already stored join in id order, the
    // order version 1 answered in, so that no snapshot changes.
    "CREATE SEQUENCE quorbel_join;\n"
    "ALTER TABLE packages ADD COLUMN joined bigint;\n"
    "ALTER TABLE items ADD COLUMN joined bigint;\n"
    "UPDATE packages p SET joined = o.n FROM"
    " (SELECT id, row_number() OVER (ORDER BY id) AS n FROM packages) o WHERE p.id = o.id;\n"
    "UPDATE items i SET joined = o.n FROM"
    " (SELECT id, row_number() OVER (ORDER BY id) AS n FROM items) o WHERE i.id = o.id;\n"
    "SELECT setval('quorbel_join', 1 + greatest((SELECT count(*) FROM packages),"
    " (SELECT count(*) FROM items)), false);\n"
    "DROP INDEX packages_by_recipient;\n"
    "DROP INDEX active_items_by_package;\n"
    "CREATE INDEX packages_by_recipient ON packages (recipient_id, joined);\n"
    "CREATE INDEX active_items_by_package ON items (package_id, joined) WHERE active;\n",
    // 2 -> 3: the revisions, every stored recipient at one of its own.
    "CREATE SEQUENCE quorbel_revision;\n"
    "CREATE TABLE revisions (recipient_id bytea PRIMARY KEY, revision bigint NOT NULL);\n"
    "INSERT INTO revisions SELECT id, nextval('quorbel_revision') FROM recipients;\n"
    "CREATE TABLE quorbel_identity (value text NOT NULL);\n"
    "INSERT INTO quorbel_identity VALUES (replace(gen_random_uuid()::text, '-', ''));\n",
    // 3 -> 4: room in each page for a row's next version, and revisions
    // drawn under the row's lock (in the functions, made anew below).
    kFillFactors,
    // 4 -> 5: the write numbers that tags are made of, and the items' places
    // for their listing: items already stored are placed in their join
    // order, those never active after them, each in id order.
    "CREATE SEQUENCE quorbel_write;\n"
    "ALTER TABLE recipients ADD COLUMN written bigint;\n"
    "ALTER TABLE packages ADD COLUMN written bigint;\n"
    "ALTER TABLE items ADD COLUMN written bigint, ADD COLUMN placed bigint;\n"
    "UPDATE recipients SET written = nextval('quorbel_write');\n"
    "UPDATE packages SET written = nextval('quorbel_write');\n"
    "UPDATE items i SET written = nextval('quorbel_write'),"
    " placed = o.n + (SELECT last_value FROM quorbel_join) FROM"
    " (SELECT id, row_number() OVER (ORDER BY joined NULLS LAST, id) AS n FROM items) o"
    " WHERE i.id = o.id;\n"
    "SELECT setval('quorbel_join', greatest((SELECT last_value FROM quorbel_join),"
    " (SELECT max(placed) FROM items)));\n"
    "ALTER TABLE recipients ALTER COLUMN written SET NOT NULL;\n"
    "ALTER TABLE packages ALTER COLUMN written SET NOT NULL;\n"
    "ALTER TABLE items ALTER COLUMN written SET NOT NULL, ALTER COLUMN placed SET NOT NULL;\n"
    "CREATE INDEX items_by_package ON items (package_id, placed);\n",
    // 5 -> 6: the idempotency keys.
    kKeys,
    // 6 -> 7: the change feed, from an empty history.
    kFeed,
    // 7 -> 8: revisions counted by shard, and the feed's round telling.
    kShards,
    // 8 -> 9: a write expecting a version other than 0 refused when no record is
    // stored (in the functions, made anew below).
    "SELECT 1;\n",
};

// Raising kSchemaVersion without a step for the version before it leaves
// the last entry empty.
static_assert(kMigrations.back() != nullptr, "every schema version needs its migration step");

}  // namespace

std::string migrate_schema(int from) {
  std::string sql =
      "BEGIN; SET LOCAL statement_timeout = " + std::to_string(kMigrationBudget.count()) + ";\n";
  for (int v = from; v < kSchemaVersion; ++v) sql += kMigrations[static_cast<std::size_t>(v - 1)];
  return sql + drop_functions() + create_functions() +
         "UPDATE quorbel_schema SET version = " + std::to_string(kSchemaVersion) + ";\nCOMMIT;\n";
}

}  // namespace pgstore::detail
