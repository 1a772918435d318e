#include "queries.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include "errors.hpp"

namespace pgstore::detail {
namespace {

// The bundle in one statement, so in one snapshot: the recipient, its
// packages, their active items, in join order. Every kind's fields sit in
// shared slots: kind, version, two order keys, id, then the boolean slots,
// then the bytea slots, each kind filling them in its fields' order and the
// rest NULL.
constexpr int kFirstSlot = 5;

// The slots the widest kind needs: {booleans, byteas}.
std::array<int, 2> slot_counts() {
  // The booleans and the byteas are maximised separately, so the two numbers may come from
  // different kinds. If one kind had 2 booleans and 3 byteas and another 1 and 5, the result would
  // be {2, 5}.
  std::array<int, 2> most{};
  const auto count = [&]<class Record>(const Record&) {
    std::array<int, 2> n{};
    // Every column that is not boolean counts as bytea, the same split that for_each_slot makes on
    // the C++ type of the field.
    for_each_column<Record>(
        [&](std::string_view, std::string_view type, bool) { ++n[type == "boolean" ? 0 : 1]; });
    for (std::size_t i = 0; i < n.size(); ++i) most[i] = std::max(most[i], n[i]);
  };
  count(db::Recipient{});
  count(db::Package{});
  count(db::Item{});
  return most;
}
const std::array<int, 2> kSlots = slot_counts();

// Calls each(column_index, member) for the fields of `record`, laid out in
// the bundle's slots.
template <class Record, class Each>
void for_each_slot(Record& record, Each&& each) {
  // Must walk the fields in the order bundle_arm walks the columns, or values land in the wrong
  // members. The bytea slots start after all the boolean slots, used or not: with kSlots {2, 5}, a
  // record's first bytea is column 5 + 2 = 7 even when it has no boolean.
  std::array<int, 2> used{};
  db::for_each_field(record, [&](const db::FieldName&, auto& v) {
    const bool flag = std::is_same_v<std::decay_t<decltype(v)>, bool>;
    const int col = kFirstSlot + (flag ? used[0] : kSlots[0] + used[1]);
    ++used[flag ? 0 : 1];
    each(col, v);
  });
}

// Builds only the SELECT list; the caller adds FROM and WHERE. `order` must hold exactly two
// bigint expressions, since they become columns 2 and 3 and every arm of a UNION ALL needs the
// same number of columns. `alias` may also be a parenthesised composite column, as in
// changes_query.
template <class Record>
std::string bundle_arm(std::string_view alias, std::string_view order) {
  const std::string kind = std::to_string(db::kind_index<Record>);
  // Slots the kind does not fill keep a typed NULL. The casts keep the column types equal across
  // the arms of a UNION ALL, where a bare NULL could be resolved as text.
  std::vector<std::string> slots(static_cast<std::size_t>(kSlots[0]), "NULL::boolean");
  slots.resize(static_cast<std::size_t>(kSlots[0]) + static_cast<std::size_t>(kSlots[1]),
               "NULL::bytea");
  std::array<int, 2> used{};
  for_each_column<Record>([&](std::string_view column, std::string_view type, bool) {
    const bool flag = type == "boolean";
    const int at = flag ? used[0] : kSlots[0] + used[1];
    ++used[flag ? 0 : 1];
    slots[static_cast<std::size_t>(at)] = cat({alias, ".", column});
  });
  std::string out =
      cat({"SELECT ", kind, "::int, ", alias, ".version, ", order, ", ", alias, ".id"});
  for (const std::string& s : slots) out += ", " + s;
  return out;
}

std::string bundle_query() {
  // The recipient's row carries its revision where the others' order keys are.
  return bundle_arm<db::Recipient>("r",
                                   "(SELECT sum(revision)::bigint FROM revisions WHERE "
                                   "recipient_id = $1), NULL::bigint") +
         " FROM recipients r WHERE r.id = $1\nUNION ALL\n" +
         bundle_arm<db::Package>("p", "p.joined, NULL::bigint") +
         " FROM packages p WHERE p.recipient_id = $1"
         " AND EXISTS (SELECT 1 FROM recipients WHERE id = $1)\nUNION ALL\n" +
         bundle_arm<db::Item>("i", "p.joined, i.joined") +
         " FROM packages p JOIN items i ON i.package_id = p.id AND i.active"
         " WHERE p.recipient_id = $1 AND EXISTS (SELECT 1 FROM recipients WHERE id = $1)\n"
         "ORDER BY 1, 3, 4, 5";
}

// Reads a bundle row's record; false when a value is malformed.
template <class Record>
bool read_record(const Row& row, Record& out) {
  // The column numbers are those of bundle_arm: version in 1, id in 4. Every slot is read even
  // after one fails, so on false `out` is partly filled and must be discarded.
  out.version = row.integer(1);
  out.id = std::string(row.raw(4));
  bool ok = true;
  for_each_slot(out, [&](int col, auto& v) { ok = row.read(col, v) && ok; });
  return ok;
}

// A page of the feed in one statement, so in one snapshot: first the feed's
// own row (kind NULL: the head where the version is, the last position
// forgotten where the op is), then the changes after $1 (NULL: after the
// last forgotten), at most $2 and ending at $3 bytes, in position order, in
// a bundle row's form with the position and the op in the order slots.
std::string changes_query() {
  std::string none;
  for (int i = 0; i < kSlots[0]; ++i) none += ", NULL::boolean";
  for (int i = 0; i < kSlots[1]; ++i) none += ", NULL::bytea";
  // The page ends before the first change with $3 bytes or more before it
  // (the records' sizes as stored, read without reading the records).
  std::string bytes = "0";
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    bytes += cat({" + coalesce(pg_column_size(c.", db::kind_name<Record>, "), 0)"});
  });
  const std::string window =
      " FROM quorbel_changes c, f, e WHERE c.position > f.after AND c.position - $2 <= f.after"
      " AND c.position < e.cut";
  std::string sql =
      "WITH f AS (SELECT head, trimmed, coalesce($1::bigint, trimmed) AS after FROM quorbel_feed),"
      "\ne AS (SELECT coalesce(min(s.position), 9223372036854775807) AS cut FROM (SELECT"
      " c.position, sum(" +
      bytes + ") OVER (ORDER BY c.position ROWS UNBOUNDED PRECEDING) - (" + bytes +
      ") AS before FROM quorbel_changes c, f WHERE c.position > f.after AND c.position - $2 <="
      " f.after) s WHERE s.before >= $3 AND s.before > 0)\n"
      "SELECT NULL::int, f.head, -1::bigint, f.trimmed, NULL::bytea" +
      none + " FROM f";
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    sql += "\nUNION ALL\n" +
           bundle_arm<Record>(cat({"(c.", db::kind_name<Record>, ")"}), "c.position, 0::bigint") +
           window + cat({" AND c.op = 0 AND c.kind = ", std::to_string(db::kind_index<Record>)});
  });
  sql +=
      "\nUNION ALL\nSELECT coalesce(c.kind, 0)::int, coalesce(c.version, 0), c.position,"
      " c.op::bigint, coalesce(c.id, ''::bytea)" +
      none + window + " AND c.op <> 0\nORDER BY 3";
  return sql;
}

// Gives the placeholder list of a call: 3 becomes "$1, $2, $3", and 0 an empty string.
std::string arguments(std::size_t n) {
  std::string args;
  for (std::size_t i = 1; i <= n; ++i) args += (i == 1 ? "$" : ", $") + std::to_string(i);
  return args;
}

template <class Record>
Statement make_upsert_statement() {
  // Three parameters come before the record's flattened fields. read_upsert reads the result
  // columns by position, in the order selected here.
  return {cat({"upsert_", db::kind_name<Record>}),
          cat({"SELECT outcome, stored, number FROM quorbel_upsert_", db::kind_name<Record>, "(",
               arguments(3 + db::flat_field_count<Record>()), ")"})};
}

// The rewrite in place of Record's kind as one statement, with the upsert's
// parameters ($1 the id, $2, $3 the expectations, then the fields): when the
// stored row stays where it is (Table::stays) and the expectations hold, the
// row is rewritten, its change row added and its recipients' counts raised
// in the session's shard, as the upsert's function would (see
// create_function); no row when anything else is to be done, for the
// function to do. One statement, no PL/pgSQL call: the write that most
// writes are.
template <class Record>
Statement make_rewrite_statement() {
  using T = Table<Record>;
  std::vector<std::string> columns;
  for_each_column<Record>(
      [&](std::string_view c, std::string_view, bool) { columns.emplace_back(c); });
  std::string sets;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sets += cat({", ", columns[i], " = $", std::to_string(4 + i)});
  }
  // The function's p_<column> in Table::stays as this statement's parameter.
  std::string stays(T::stays);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string name = "p_";
    name.append(columns[i]);
    std::string number = "$";
    number.append(std::to_string(4 + i));
    for (std::size_t at = stays.find(name); at != std::string::npos; at = stays.find(name, at)) {
      const bool whole = at + name.size() == stays.size() ||
                         (std::isalnum(static_cast<unsigned char>(stays[at + name.size()])) == 0 &&
                          stays[at + name.size()] != '_');
      if (!whole) {
        at += name.size();
        continue;
      }
      stays.replace(at, name.size(), number);
    }
  }
  constexpr std::string_view kChecks =
      " AND ($3::bigint IS NULL OR written = $3) AND ($2::bigint IS NULL OR version = $2)"
      " AND version < 9223372036854775807 RETURNING *), t AS (";
  constexpr std::string_view kRaise =
      ", 1 FROM t WHERE r IS NOT NULL ON CONFLICT (recipient_id, shard)"
      " DO UPDATE SET revision = revisions.revision + 1)"
      " SELECT 'updated'::text, version, written FROM u";
  const std::string table(table_name<Record>);
  return {cat({"rewrite_", db::kind_name<Record>}),
          cat({"WITH u AS (UPDATE ", table,
               " SET version = version + 1, written = nextval('quorbel_write')", sets,
               " WHERE id = $1", stays, kChecks, T::concerned_in_place,
               "), c AS (INSERT INTO quorbel_changes (op, kind, id, version, told, ",
               db::kind_name<Record>, ") SELECT 0, ", std::to_string(db::kind_index<Record>),
               ", u.id, u.version, ARRAY(SELECT r FROM t), ROW(u.*)::", table,
               " FROM u), v AS (INSERT INTO revisions (recipient_id, shard, revision) SELECT r, ",
               kShardSql, kRaise})};
}

template <class Record>
Statement make_remove_statement() {
  // read_remove reads these four columns by position: outcome, stored version, then the counts of
  // packages and items removed.
  return {cat({"remove_", db::kind_name<Record>}),
          cat({"SELECT outcome, stored, packages, items FROM quorbel_remove_",
               db::kind_name<Record>, "($1, $2, $3, $4)"})};
}

// A stored record in a bundle row's form, its order slots holding its
// write number and its place.
template <class Record>
std::string stored_arm() {
  // A kind without a place column answers 0 for it, so read_stored can decode every kind the same
  // way.
  const std::string_view placed = Table<Record>::placed_column;
  return bundle_arm<Record>("t", cat({"t.written, ", placed.empty() ? "0::bigint" : "t.",
                                      placed.empty() ? "" : placed})) +
         cat({" FROM ", table_name<Record>, " t"});
}

// The bytes of text of Record's row `t` (its id and every bytea column), as
// db::record_bytes counts them.
template <class Record>
std::string text_bytes() {
  std::string sum = "octet_length(t.id)";
  for_each_column<Record>([&](std::string_view column, std::string_view type, bool) {
    if (type == "bytea") sum += cat({" + coalesce(octet_length(t.", column, "), 0)"});
  });
  return sum;
}

// A page of a listing of Record's rows `where`, in `order` (a column), at
// most `limit` rows, cut by bytes: the stored_arm's rows with the bytes of
// text before each as a last column, those with fewer than `max` before
// them, and the first with `max` or more (read as "more follow", never
// taken), so that a page of large records holds about `max` bytes, not
// `limit` records. (octet_length reads a value's size, not the value.)
template <class Record>
std::string cut_page(std::string_view where, std::string_view order, std::string_view limit,
                     std::string_view max) {
  const std::string_view placed = Table<Record>::placed_column;
  const std::string bytes = text_bytes<Record>();
  return cat({"SELECT * FROM (SELECT u.*, lag(u.before) OVER (ORDER BY u.",
              order,
              ") AS prior FROM (",
              bundle_arm<Record>("t", cat({"t.written, ", placed.empty() ? "0::bigint" : "t.",
                                           placed.empty() ? "" : placed})),
              ", sum(",
              bytes,
              ") OVER (ORDER BY t.",
              order,
              " ROWS UNBOUNDED PRECEDING) - (",
              bytes,
              ") AS before FROM ",
              table_name<Record>,
              " t",
              where,
              " ORDER BY t.",
              order,
              " LIMIT ",
              limit,
              ") u) v WHERE v.prior IS NULL OR v.prior < ",
              max,
              " ORDER BY v.",
              order});
}

// A page of Record's listing: $1 the parent, $2 the place after which it
// starts, $3 the most rows (one more than the page, to tell whether more
// follow), $4 the bytes after which it is cut (see cut_page).
template <class Record>
Statement make_list_statement() {
  const std::string_view placed = Table<Record>::placed_column;
  return {
      cat({"list_", table_name<Record>}),
      cut_page<Record>(cat({" WHERE t.", parent_column<Record>(), " = $1 AND t.", placed, " > $2"}),
                       placed, "$3", "$4")};
}

template <class Record>
std::string staging_table() {
  // ON COMMIT DROP ties the table to the transaction, so creating, filling, comparing and
  // inserting must share one. Run outside a transaction block, the table would be gone as soon as
  // it was made.
  return cat({"CREATE TEMP TABLE staged_", table_name<Record>,
              " (ord bigint NOT NULL, id bytea NOT NULL, ",
              column_list<Record>([](std::string_view c, std::string_view type, bool) {
                return cat({c, " ", type});
              }),
              ") ON COMMIT DROP;\n"});
}

// The lowest ord of a staged record stored with other fields, per kind.
template <class Record>
std::string differing() {
  const std::string kind = std::to_string(db::kind_index<Record>);
  const auto of = [](std::string_view alias) {
    const auto qualified = [&](std::string_view c, std::string_view, bool) {
      return cat({alias, ".", c});
    };
    return column_list<Record>(qualified);
  };
  // IS DISTINCT FROM treats two NULLs as equal, where <> would yield NULL and miss a NULL that
  // became a value. min without GROUP BY always answers one row: differing records at ord 4 and 9
  // give 4, and none gives NULL.
  return cat({"SELECT ", kind, "::int, min(s.ord) FROM staged_", table_name<Record>, " s JOIN ",
              table_name<Record>, " t ON t.id = s.id WHERE (", of("s"), ") IS DISTINCT FROM (",
              of("t"), ")"});
}

// New records at version 1, joining in batch order: the sequence is drawn
// row by row over the staged rows sorted by ord. A first write of the same
// id that another session makes meanwhile wins (the insert waits for it),
// and the check after the inserts judges it.
template <class Record>
std::string insert_staged() {
  // The column list and the SELECT list below are assembled from the same conditions in the same
  // order; a column added to one must be added to the other at the same point.
  const std::string plain = column_list<Record>(
      [](std::string_view c, std::string_view, bool) { return std::string(c); });
  // An inactive item draws no number and is stored with a NULL `joined`; other kinds that join
  // draw one for every row.
  const std::string joined = db::kind_of<Record> == db::RecordKind::item
                                 ? "CASE WHEN active THEN nextval('quorbel_join') END, "
                             : joins<Record>() ? "nextval('quorbel_join'), "
                                               : "";
  // Places come from the same sequence as `joined`, so an active item with a place draws two
  // numbers. Numbers drawn for a row that ON CONFLICT then drops are lost. Both leave gaps, so
  // only the order of these values means anything, not their distance.
  const bool placed = has_placed_column<Record>();
  return cat({"INSERT INTO ", table_name<Record>, " (id, version, written, ",
              joins<Record>() ? "joined, " : "", placed ? "placed, " : "", plain,
              ") SELECT id, 1, nextval('quorbel_write'), ", joined,
              placed ? "nextval('quorbel_join'), " : "", plain, " FROM (SELECT * FROM staged_",
              table_name<Record>, " s WHERE NOT EXISTS (SELECT 1 FROM ", table_name<Record>,
              " t WHERE t.id = s.id) ORDER BY ord) n ON CONFLICT (id) DO NOTHING;\n"});
}

// The idempotency keys' statements, a row for each KeyStatement in its
// order (see the static_assert).
struct KeyRow {
  KeyStatement which;
  std::string_view name;
  std::string_view sql;
};
constexpr std::array<KeyRow, kKeyStatements> kKeyRows{{
    {KeyStatement::lock, "key_lock",
     "SELECT pg_try_advisory_xact_lock(hashtextextended(encode($1::bytea, 'hex'), 1048576))"},
    {KeyStatement::find, "key_find",
     "SELECT fingerprint, answer FROM quorbel_keys"
     " WHERE key = $1 AND expires > clock_timestamp()"},
    {KeyStatement::keep, "key_keep",
     "INSERT INTO quorbel_keys VALUES ($1, $2, $3, clock_timestamp() + $4::bigint * "
     "interval '1 second') ON CONFLICT (key) DO UPDATE SET fingerprint = EXCLUDED.fingerprint,"
     " answer = EXCLUDED.answer, expires = EXCLUDED.expires"
     " WHERE quorbel_keys.expires <= clock_timestamp()"},
    {KeyStatement::forget, "key_forget",
     "DELETE FROM quorbel_keys WHERE key IN (SELECT key FROM quorbel_keys"
     " WHERE expires <= clock_timestamp() ORDER BY expires LIMIT $1)"
     // judged again on a row kept anew meanwhile
     " AND expires <= clock_timestamp()"},
}};
// An enumerator without its row leaves a row empty.
static_assert([] {
  for (std::size_t i = 0; i < kKeyRows.size(); ++i) {
    const KeyRow& row = kKeyRows[i];
    if (static_cast<std::size_t>(row.which) != i || row.name.empty() || row.sql.empty()) {
      return false;
    }
  }
  return true;
}());

}  // namespace

std::vector<const Statement*> Statements::every() const {
  std::vector<const Statement*> out;
  for (const PerKind<Statement>* each :
       {&upsert, &rewrite, &record, &remove, &lock, &by_id_first, &by_id_after}) {
    for (const Statement& s : *each) out.push_back(&s);
  }
  for (const std::optional<Statement>& s : by_parent) {
    if (s) out.push_back(&*s);
  }
  for (const Statement* s : {&bundle, &revisions, &changes, &feed_head}) out.push_back(s);
  for (const Statement& s : key) out.push_back(&s);
  return out;
}

const Statements& statements() {
  static const Statements all = [] {
    Statements made;
    db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
      constexpr std::size_t k = db::kind_index<Record>;
      const std::string_view plural = table_name<Record>;
      made.upsert[k] = make_upsert_statement<Record>();
      made.rewrite[k] = make_rewrite_statement<Record>();
      made.record[k] = {cat({"record_", db::kind_name<Record>}),
                        stored_arm<Record>() + " WHERE t.id = $1"};
      made.remove[k] = make_remove_statement<Record>();
      made.lock[k] = {cat({"lock_", plural}), cat({"SELECT 1 FROM ", plural,
                                                   " WHERE id = ANY($1) ORDER BY id FOR UPDATE"})};
      made.by_id_first[k] = {cat({"list_", plural, "_first"}),
                             cut_page<Record>("", "id", "$1", "$2")};
      made.by_id_after[k] = {cat({"list_", plural, "_after"}),
                             cut_page<Record>(" WHERE t.id > $1", "id", "$2", "$3")};
      if constexpr (db::has_parent<Record>) made.by_parent[k] = make_list_statement<Record>();
    });
    made.bundle = {"recipient_bundle", bundle_query()};
    made.revisions = {"revisions",
                      "SELECT recipient_id, sum(revision)::bigint FROM revisions"
                      " WHERE recipient_id = ANY($1) GROUP BY recipient_id"};
    for (const KeyRow& row : kKeyRows) {
      made.key[static_cast<std::size_t>(row.which)] = {std::string(row.name), std::string(row.sql)};
    }
    made.changes = {"changes", changes_query()};
    // The head, and whether a change up to $1 (NULL: any) that this
    // snapshot sees is not numbered yet; then the last such change.
    made.feed_head = {"feed_head",
                      "SELECT f.head, (SELECT max(seq) FROM quorbel_changes WHERE position IS NULL"
                      " AND seq <= coalesce($1::bigint, 9223372036854775807)) FROM quorbel_feed f"};
    return made;
  }();
  return all;
}

const Statement& bundle_statement() { return statements().bundle; }
const Statement& revisions_statement() { return statements().revisions; }
const Statement& record_statement(db::RecordKind kind) {
  return statements().record[static_cast<std::size_t>(kind)];
}
const Statement& remove_statement(db::RecordKind kind) {
  return statements().remove[static_cast<std::size_t>(kind)];
}
const Statement& list_statement(db::RecordKind kind, bool by_id, bool first) {
  const auto k = static_cast<std::size_t>(kind);
  // A recipient has no parent: its listing is by id.
  const std::optional<Statement>& by_parent = statements().by_parent[k];
  if (by_id || !by_parent) return first ? statements().by_id_first[k] : statements().by_id_after[k];
  return *by_parent;
}

const Statement& lock_statement(db::RecordKind kind) {
  return statements().lock[static_cast<std::size_t>(kind)];
}

const Statement& key_statement(KeyStatement which) {
  return statements().key[static_cast<std::size_t>(which)];
}

const Statement& changes_statement() { return statements().changes; }
const Statement& feed_head_statement() { return statements().feed_head; }

namespace {
// A stored_arm row; false when a value is malformed.
bool read_stored(db::RecordKind kind, const Row& row, db::StoredRecord& out) {
  // Stays false unless the visitor runs and every field reads well. The record is moved into `out`
  // either way, so callers must check the result before using it.
  bool ok = false;
  db::visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    Record record;
    ok = read_record(row, record);
    out.record = std::move(record);
  });
  out.written = row.integer(2);
  // A NULL place is reported as 0, the same value a kind without places gives.
  out.placed = row.null(3) ? 0 : row.integer(3);
  return ok;
}
}  // namespace

db::StoreResult<std::optional<db::StoredRecord>> read_one(db::RecordKind kind,
                                                          const PGresult* result) {
  // No row is a normal answer, an empty optional; only a value that cannot be read is an error.
  if (PQntuples(result) == 0) return std::optional<db::StoredRecord>();
  db::StoredRecord found;
  if (!read_stored(kind, Row(result, 0), found)) {
    return std::unexpected(unavailable("the database holds a malformed value"));
  }
  return found;
}

db::StoreResult<db::Page> read_page(db::RecordKind kind, const PGresult* result, std::size_t limit,
                                    std::size_t max_bytes) {
  const auto rows = static_cast<std::size_t>(PQntuples(result));
  // The bytes before each row, cut_page's next to last column.
  const int before = PQnfields(result) - 2;
  db::Page page;
  page.more = rows > limit;
  const std::size_t n = page.more ? limit : rows;
  page.records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Row row(result, static_cast<int>(i));
    if (i > 0 && static_cast<std::uint64_t>(row.integer(before)) >= max_bytes) {
      page.more = true;
      break;
    }
    if (!read_stored(kind, row, page.records.emplace_back())) {
      return std::unexpected(unavailable("the database holds a malformed value"));
    }
  }
  return page;
}

// `expected` takes no part in the decision, which the database has already made; it only fills in
// the Conflict answer, as 0 when the caller named no version.
db::StoreResult<db::RemoveOutcome> read_remove(const PGresult* result,
                                               std::optional<db::Version> expected) {
  if (PQntuples(result) != 1)
    return std::unexpected(unavailable("the removal answered no outcome"));
  const Row row(result, 0);
  const std::string_view outcome = row.raw(0);
  const db::Version stored = row.integer(1);
  if (outcome == "removed") {
    return db::Removed{.version = stored,
                       .packages = static_cast<std::size_t>(row.integer(2)),
                       .items = static_cast<std::size_t>(row.integer(3))};
  }
  if (outcome == "absent") return db::NotStored{};
  if (outcome == "stale") return db::Stale{};
  if (outcome == "conflict") return db::Conflict{expected.value_or(0), stored};
  return std::unexpected(unavailable("the removal answered an unknown outcome"));
}

std::string staging_tables() {
  std::string sql;
  db::for_each_kind(
      [&]<class Record>(std::type_identity<Record> /*unused*/) { sql += staging_table<Record>(); });
  return sql;
}

// Answers one row per kind, the kind's index first, so the caller can tell which kind a differing
// ord belongs to. A kind with no difference still has its row, with a NULL ord.
std::string differing_query() {
  std::string sql;
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    sql += (sql.empty() ? "" : "\nUNION ALL\n") + differing<Record>();
  });
  return sql;
}

std::string insert_staged_all() {
  std::string sql;
  db::for_each_kind(
      [&]<class Record>(std::type_identity<Record> /*unused*/) { sql += insert_staged<Record>(); });
  return sql;
}

db::StoreResult<db::PutOutcome> read_upsert(const PGresult* result,
                                            std::optional<db::Version> expected) {
  if (PQntuples(result) != 1) return std::unexpected(unavailable("the write answered no outcome"));
  const Row row(result, 0);
  const std::string_view outcome = row.raw(0);
  const db::Version stored = row.integer(1);
  if (outcome == "updated") return db::Written{stored, row.integer(2)};
  if (outcome == "stale") return db::Stale{};
  if (outcome == "conflict") return db::Conflict{expected.value_or(0), stored};
  // An overflow is reported as an error, not as an outcome, unlike a stale or conflicting write.
  if (outcome == "overflow") {
    return std::unexpected(
        db::StoreError{db::StoreError::Kind::version_overflow, std::string(db::kVersionOverflow)});
  }
  return std::unexpected(unavailable("the write answered an unknown outcome"));
}

db::StoreResult<db::RecipientRead> read_bundle(const PGresult* result) {
  const int rows = PQntuples(result);
  // No rows means the recipient is not stored, and the default RecipientRead says so without an
  // error.
  if (rows == 0) return db::RecipientRead{};
  db::RecipientBundle bundle;
  const Row first(result, 0);
  // Relies on the query's sort: row 0 is the recipient's, whose first order slot holds the
  // revision. A recipient without a row in `revisions` reads as revision 0.
  const db::Revision revision = first.null(2) ? 0 : first.integer(2);
  bundle.packages.reserve(static_cast<std::size_t>(rows));
  bool ok = true;
  for (int i = 0; i < rows; ++i) {
    const Row row(result, i);
    const std::int64_t kind = row.integer(0);
    // Checked before the cast to the enum. One bad row fails the whole bundle, so a caller never
    // gets a partial one.
    if (kind < 0 || kind >= static_cast<std::int64_t>(db::kRecordKinds)) {
      ok = false;
      continue;
    }
    switch (static_cast<db::RecordKind>(kind)) {
      case db::RecordKind::recipient:
        // The read stands left of && so that it runs even after an earlier failure; the same holds
        // for the packages and items below.
        ok = read_record(row, bundle.recipient) && ok;
        break;
      case db::RecordKind::package:
        ok = read_record(row, bundle.packages.emplace_back()) && ok;
        break;
      case db::RecordKind::item:
        ok = read_record(row, bundle.items.emplace_back()) && ok;
        break;
      default:
        ok = false;
    }
  }
  if (!ok) return std::unexpected(unavailable("the database holds a malformed value"));
  return db::RecipientRead{std::move(bundle), revision};
}

std::vector<db::Revision> read_revisions(const PGresult* result,
                                         const std::vector<std::string_view>& ids) {
  // The keys are views of the ids in `result`, which must outlive this map.
  std::unordered_map<std::string_view, db::Revision> found;
  for (int i = 0; i < PQntuples(result); ++i) {
    const Row row(result, i);
    found.emplace(row.raw(0), row.integer(1));
  }
  std::vector<db::Revision> out;
  out.reserve(ids.size());
  // The answer lines up with `ids` index by index: an id asked twice gets its revision twice, and
  // one the database did not return gets 0.
  for (const std::string_view id : ids) {
    const auto it = found.find(id);
    out.push_back(it == found.end() ? 0 : it->second);
  }
  return out;
}

db::StoreResult<db::ChangesOutcome> read_changes(const PGresult* result,
                                                 std::optional<db::Position> after) {
  const int rows = PQntuples(result);
  if (rows < 1 || !Row(result, 0).null(0)) {
    return std::unexpected(unavailable("the feed answered no head"));
  }
  const Row feed(result, 0);
  const db::Position head = feed.integer(1);
  const db::Position trimmed = feed.integer(3);
  const db::Position from = after.value_or(trimmed);
  // With trimmed = 100 and head = 120, starting after 100 is fine because 101 is still kept, while
  // 99 has lost a change and 121 was never reached. After 120 gives an empty page, not
  // PositionGone.
  if (from < trimmed || from > head) return db::PositionGone{};
  db::ChangePage page{.changes = {}, .head = head};
  page.changes.reserve(static_cast<std::size_t>(rows - 1));
  for (int i = 1; i < rows; ++i) {
    const Row row(result, i);
    db::Change& change = page.changes.emplace_back();
    change.position = row.integer(2);
    const std::int64_t op = row.integer(3);
    const std::int64_t kind = row.integer(0);
    // Row i must hold position from + i: after 100, row 1 is 101 and row 2 is 102. A gap fails the
    // page, because a reader that moved past it would miss a change without knowing.
    if (op < 0 || op > 2 || kind < 0 || kind >= static_cast<std::int64_t>(db::kRecordKinds) ||
        change.position != from + i) {
      return std::unexpected(unavailable("the database holds a malformed change"));
    }
    change.op = static_cast<db::Change::Op>(op);
    if (change.op == db::Change::Op::reset) continue;
    change.kind = static_cast<db::RecordKind>(kind);
    change.version = row.integer(1);
    change.id = std::string(row.raw(4));
    // Only a put has a record to decode; the remaining op is told by kind, id and version alone.
    if (change.op != db::Change::Op::put) continue;
    bool ok = false;
    db::visit_kind(change.kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
      Record record;
      ok = read_record(row, record);
      change.record = std::move(record);
    });
    if (!ok) return std::unexpected(unavailable("the database holds a malformed change"));
  }
  return page;
}

}  // namespace pgstore::detail
