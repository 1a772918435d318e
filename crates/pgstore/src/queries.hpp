// The statements a connection prepares and the SQL of a load, derived from
// the schema (schema.hpp), with the readers of their results: the upsert's
// outcome, the bundle's rows, the revisions.
//
// Pure functions over immutable data: safe from any thread.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binary.hpp"
#include "db/store.hpp"
#include "schema.hpp"

namespace pgstore::detail {

struct Statement {
  std::string name;
  std::string sql;
};

// The idempotency keys' statements: $1 the key throughout. Each has its
// row in queries.cpp's table, which a static_assert holds to this list.
enum class KeyStatement : std::uint8_t {
  lock,    // the key's transaction lock, if free: one boolean
  find,    // the unexpired key's fingerprint and answer: no row or one
  keep,    // $2 the fingerprint, $3 the answer, $4 the seconds to keep them
  forget,  // ($1 the most to remove) the expired keys
  count_,  // not a statement: their number (stays last)
};
inline constexpr std::size_t kKeyStatements = static_cast<std::size_t>(KeyStatement::count_);

// Every statement a connection prepares, each a member found by its name
// in the code (a kind's by RecordKind, a key's by KeyStatement), never by
// its place in a list.
struct Statements {
  template <class T>
  using PerKind = std::array<T, db::kRecordKinds>;
  PerKind<Statement> upsert;   // see upsert_statement
  PerKind<Statement> rewrite;  // see rewrite_statement
  PerKind<Statement> record;   // see record_statement
  PerKind<Statement> remove;   // see remove_statement
  PerKind<Statement> lock;     // see lock_statement
  // Every record of a kind in id order: the first page, and those after an id.
  PerKind<Statement> by_id_first;
  PerKind<Statement> by_id_after;
  // A package's or an item's listing under its parent (none for recipients).
  PerKind<std::optional<Statement>> by_parent;
  Statement bundle;
  Statement revisions;
  std::array<Statement, kKeyStatements> key;
  Statement changes;
  Statement feed_head;

  // Each of them once, to prepare.
  [[nodiscard]] std::vector<const Statement*> every() const;
};
[[nodiscard]] const Statements& statements();

// The versioned write of Record's kind: $1 the id, $2 the expected version,
// $3 the expected write number (each NULL for no check), then every field
// in the description's order.
template <class Record>
[[nodiscard]] const Statement& upsert_statement() {
  return statements().upsert[db::kind_index<Record>];
}
// The rewrite in place of Record's kind, with the upsert's parameters: a
// row ("updated", the version, the write number) when it was made, none
// when the upsert is to decide.
template <class Record>
[[nodiscard]] const Statement& rewrite_statement() {
  return statements().rewrite[db::kind_index<Record>];
}
// The bundle of recipient $1, in one statement.
[[nodiscard]] const Statement& bundle_statement();
// The revisions of the recipients $1 (a bytea[]).
[[nodiscard]] const Statement& revisions_statement();
// The record of `kind` stored under $1, in a bundle row's form, with its
// write number and place in the order slots.
[[nodiscard]] const Statement& record_statement(db::RecordKind kind);
// The removal of the record of `kind`: $1 the id, $2 the expected version,
// $3 the expected write number (both NULL for none), $4 the cascade.
[[nodiscard]] const Statement& remove_statement(db::RecordKind kind);
// A page of a listing, rows as record_statement's. By id (every record of
// the kind, as recipients always are): the first page ($1 the most rows),
// or those after id $1 ($2 the most rows); else under the parent, as
// make_list_statement says.
[[nodiscard]] const Statement& list_statement(db::RecordKind kind, bool by_id, bool first);

[[nodiscard]] const Statement& key_statement(KeyStatement which);
// The row locks of the records of `kind` stored under the ids $1 (a
// bytea[]), taken in id order.
[[nodiscard]] const Statement& lock_statement(db::RecordKind kind);

// The feed's page: $1 the position after which it starts (NULL: the
// oldest kept), $2 the most changes.
[[nodiscard]] const Statement& changes_statement();
// The feed's last position, and the last change up to seq $1 (NULL: any)
// not numbered yet (NULL: none).
[[nodiscard]] const Statement& feed_head_statement();
// changes_statement's rows, for the position `after` asked.
[[nodiscard]] db::StoreResult<db::ChangesOutcome> read_changes(const PGresult* result,
                                                               std::optional<db::Position> after);

// The upsert's one row: its outcome, given the version the write expected.
[[nodiscard]] db::StoreResult<db::PutOutcome> read_upsert(const PGresult* result,
                                                          std::optional<db::Version> expected);
// The removal's one row.
[[nodiscard]] db::StoreResult<db::RemoveOutcome> read_remove(const PGresult* result,
                                                             std::optional<db::Version> expected);
// A listing's rows: at most `limit` of them, and whether more followed.
[[nodiscard]] db::StoreResult<db::Page> read_page(db::RecordKind kind, const PGresult* result,
                                                  std::size_t limit, std::size_t max_bytes);
// The bundle's rows: no bundle when there are none; unavailable when a
// value is malformed (not written by this store).
[[nodiscard]] db::StoreResult<db::RecipientRead> read_bundle(const PGresult* result);
// record_statement's row: none when there is none; unavailable when a value
// is malformed.
[[nodiscard]] db::StoreResult<std::optional<db::StoredRecord>> read_one(db::RecordKind kind,
                                                                        const PGresult* result);
// The revisions of `ids`, in their order, 0 for an id the rows lack.
[[nodiscard]] std::vector<db::Revision> read_revisions(const PGresult* result,
                                                       const std::vector<std::string_view>& ids);

// ---------------------------------------------------------------------------
// The load: staging tables, binary COPY, set-based judging and inserting.

// The staging tables of every kind, dropped at commit.
[[nodiscard]] std::string staging_tables();

template <class Record>
std::string copy_into_staging() {
  return cat({"COPY staged_", table_name<Record>, " FROM STDIN (FORMAT binary)"});
}

// One row a kind of a staged record stored with other fields: the kind
// and the lowest ord of such a record, NULL when none.
[[nodiscard]] std::string differing_query();

// The inserts of the staged records not yet stored, one statement a kind in
// RecordKind order.
[[nodiscard]] std::string insert_staged_all();

// After a load: the revisions of every recipient it may concern, in one
// statement, and one notification that tells listeners to look again at
// every recipient they watch.
inline constexpr const char* kRaiseLoaded =
    "INSERT INTO revisions (recipient_id, shard, revision) SELECT r, 0, 1 FROM ("
    "SELECT id AS r FROM staged_recipients UNION SELECT recipient_id FROM staged_packages"
    " UNION SELECT p.recipient_id FROM staged_items i JOIN packages p ON p.id = i.package_id"
    " WHERE i.active ORDER BY 1) c"
    " ON CONFLICT (recipient_id, shard) DO UPDATE SET revision = revisions.revision + 1;"
    "SELECT pg_notify('quorbel_revision', '*');"
    "INSERT INTO quorbel_changes (op) VALUES (2);";

inline constexpr std::string_view kCopyHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};

template <class Record>
std::string copy_data(const std::vector<Record>& records) {
  std::string out(kCopyHeader);
  for (std::size_t i = 0; i < records.size(); ++i) {
    Params row;
    row.int8(static_cast<std::int64_t>(i)).bytes(records[i].id).fields(records[i]);
    row.append_copy_tuple(out);
  }
  append_be(out, 0xFFFF, 2);  // the trailer
  return out;
}

}  // namespace pgstore::detail
