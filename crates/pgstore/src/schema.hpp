// The schema, derived from the field descriptions (db/fields.hpp) and the
// record kinds (db/kinds.hpp): what each kind's table knows beyond its
// fields, the helpers that spell a kind's columns, and the DDL that creates
// the schema, migrates an older one and makes the write functions.
//
// Compile-time data and pure functions: safe from any thread.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/fields.hpp"
#include "db/kinds.hpp"
#include "pg_store.hpp"  // kSchemaVersion

namespace pgstore::detail {

namespace db = service::db;

template <class T>
constexpr std::string_view sql_type() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else {
    static_assert(std::is_same_v<T, db::Text> || std::is_same_v<T, db::OptionalText> ||
                  std::is_same_v<T, db::TextList>);
    return "bytea";
  }
}
template <class T>
constexpr bool nullable() {
  return std::is_same_v<T, db::OptionalText>;
}

// What the schema knows of each record kind beyond its fields: its table,
// and how its `joined` column follows a write (the join order of the store
// contract). `joined` is filled from the sequence quorbel_join; in the SQL
// below, p_<column> names the incoming value and a bare column the stored.
template <class Record>
struct Table;
// Its table is named after the kind's plural, its functions after the kind.
template <class Record>
constexpr std::string_view table_name = db::KindTraits<Record>::plural;

// The column of the kind's parent field (kinds.hpp); empty when it has none.
template <class Record>
constexpr std::string_view parent_column() {
  std::string_view column;
  if constexpr (db::has_parent<Record>) {
    using Parent = std::remove_const_t<decltype(db::KindTraits<Record>::parent)>;
    std::apply(
        [&](const auto&... row) {
          const auto one = [&](const auto& r) {
            if constexpr (std::is_same_v<decltype(r.member), Parent>) {
              if (r.member == db::KindTraits<Record>::parent) column = r.column_name();
            }
          };
          (one(row), ...);
        },
        db::fields_of<Record>);
  }
  return column;
}

// Every row also carries `written`, the number (from the sequence
// quorbel_write) of the write that stored it, which its tag is made of; and
// a kind with a parent a column that orders the parent's children for a
// listing (`placed_column`), drawn from quorbel_join when it is placed
// under its parent (a first write, or a move to another).
template <>
struct Table<db::Recipient> {
  static constexpr std::string_view join_on_insert = {};  // a recipient joins nothing
  static constexpr std::string_view join_on_update = {};
  static constexpr std::string_view placed_column = {};
  static constexpr std::string_view place_on_insert = {};
  static constexpr std::string_view place_on_update = {};
  // The recipients whose snapshots the write changes (prev: the row before
  // it, all NULL on a first write).
  static constexpr std::string_view concerned = "ARRAY[p_id]";
  // What keeps a rewrite in place, which joins nothing anew (an SQL
  // condition after AND, on the stored row), and the recipients whose
  // snapshots such a rewrite may change.
  static constexpr std::string_view stays = {};
  // Of the row `u` that such a rewrite left: the recipients concerned, as r.
  static constexpr std::string_view concerned_in_place = "SELECT u.id AS r FROM u";
  // Those whose snapshots removing the stored row `prev` changes.
  static constexpr std::string_view concerned_by_removal = "ARRAY[prev.id]";
};
template <>
struct Table<db::Package> {
  static constexpr std::string_view join_on_insert = "nextval('quorbel_join')";
  static constexpr std::string_view join_on_update =
      "CASE WHEN recipient_id = p_recipient_id THEN joined ELSE nextval('quorbel_join') END";
  // A package joins where it is placed, so its join order lists it.
  static constexpr std::string_view placed_column = "joined";
  static constexpr std::string_view place_on_insert = {};  // the join is the place
  static constexpr std::string_view place_on_update = {};
  static constexpr std::string_view concerned = "ARRAY[p_recipient_id, prev.recipient_id]";
  static constexpr std::string_view stays = " AND recipient_id = p_recipient_id";
  static constexpr std::string_view concerned_in_place = "SELECT u.recipient_id AS r FROM u";
  static constexpr std::string_view concerned_by_removal = "ARRAY[prev.recipient_id]";
};
template <>
struct Table<db::Item> {
  static constexpr std::string_view join_on_insert =
      "CASE WHEN p_active THEN nextval('quorbel_join') END";
  static constexpr std::string_view join_on_update =
      "CASE WHEN p_active AND NOT (active AND package_id = p_package_id)"
      " THEN nextval('quorbel_join') ELSE joined END";
  // An item joins its package's snapshot again when it turns active, but
  // keeps its place in the listing of all the package's items.
  static constexpr std::string_view placed_column = "placed";
  static constexpr std::string_view place_on_insert = "nextval('quorbel_join')";
  static constexpr std::string_view place_on_update =
      "CASE WHEN package_id = p_package_id THEN placed ELSE nextval('quorbel_join') END";
  static constexpr std::string_view concerned =
      "ARRAY(SELECT recipient_id FROM packages WHERE (id = p_package_id AND p_active)"
      " OR (id = prev.package_id AND prev.active))";
  // Active before, or not after, and in its package still; one rewritten
  // while inactive raises its recipient's revision too, which is allowed.
  static constexpr std::string_view stays =
      " AND package_id = p_package_id AND (active OR NOT p_active)";
  static constexpr std::string_view concerned_in_place =
      "SELECT p.recipient_id AS r FROM packages p JOIN u ON p.id = u.package_id";
  static constexpr std::string_view concerned_by_removal =
      "ARRAY(SELECT recipient_id FROM packages WHERE id = prev.package_id AND prev.active)";
};

// True for a kind whose table has a `placed` column of its own.
template <class Record>
constexpr bool has_placed_column() {
  return Table<Record>::placed_column == "placed";
}

// The lock a record that joins a parent takes on the parent's id before
// its row's, so that records joining one parent draw their places in the
// order they commit: SQL of the key, from `id_sql` (a bytea expression).
template <class Record>
std::string join_lock_key(std::string_view id_sql) {
  return "hashtextextended(encode(" + std::string(id_sql) + ", 'hex'), " +
         std::to_string(table_name<Record>.size()) + ")";
}

// Every kind's parent field is one of its described fields.
static_assert([] {
  bool found = true;
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    found = found && db::has_parent<Record> != parent_column<Record>().empty();
  });
  return found;
}());

template <class Record>
constexpr bool joins() {
  return !Table<Record>::join_on_insert.empty();
}

// `each(column, sql_type, nullable)` for every field column of Record.
template <class Record, class Each>
void for_each_column(Each&& each) {
  const Record record{};
  db::for_each_field(record, [&](const db::FieldName& name, const auto& v) {
    using T = std::decay_t<decltype(v)>;
    each(name.column, sql_type<T>(), nullable<T>());
  });
}

// "a, b, c" of `piece(column)` for every field column.
template <class Record, class Piece>
std::string column_list(Piece&& piece) {
  std::string out;
  for_each_column<Record>([&](std::string_view column, std::string_view type, bool is_nullable) {
    if (!out.empty()) out += ", ";
    out += piece(column, type, is_nullable);
  });
  return out;
}

inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out += p;
  return out;
}

// Every kind's table, "recipients, packages, items", each name after `prefix`.
[[nodiscard]] std::string table_list(std::string_view prefix = {});

// The whole schema at kSchemaVersion, for a database that holds none.
[[nodiscard]] std::string create_schema();

// One transaction that migrates schema version `from` (1 <= from <
// kSchemaVersion) to kSchemaVersion.
[[nodiscard]] std::string migrate_schema(int from);

// A migration rewrites every row: it gets minutes, not the store's timeout.
inline constexpr std::chrono::milliseconds kMigrationBudget = std::chrono::minutes(10);

// The store's identity as its tags carry it: the random value kept in the
// database, with what a restore cannot carry over (the identity table's
// own OID, which a restore into an empty database or with --clean makes
// anew; the cluster's system identifier; its timeline, which a promotion or
// a point-in-time recovery moves on), hashed. So a restored database, whose
// revisions may have gone back, never gives a tag that stood for another
// body, while every instance on one database agrees.
inline constexpr const char* kIdentityQuery =
    "SELECT md5(i.value || '/' || 'quorbel_identity'::regclass::oid || '/' || "
    "c.system_identifier || '/' || CASE WHEN pg_is_in_recovery() "
    "THEN (SELECT timeline_id FROM pg_control_checkpoint())::text "
    "ELSE ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int::text END) "
    "FROM quorbel_identity i, pg_control_system() c";

// The revisions' shard of the session (see quorbel_raise): its
// quorbel.shard, 0 for a session without one.
inline constexpr const char* kShardSql =
    "coalesce(nullif(current_setting('quorbel.shard', true), ''), '0')::integer";

// The session lock that every instance takes to create or migrate the schema.
inline constexpr const char* kSchemaLock = "SELECT pg_advisory_lock(7165834128305463298)";
inline constexpr const char* kSchemaUnlock = "SELECT pg_advisory_unlock(7165834128305463298)";

}  // namespace pgstore::detail
