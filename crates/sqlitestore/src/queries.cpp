/*
 * Turns the store's reads and writes into prepared SQL statements on a Connection, and rows back
 * into records. The record statements are composed per kind from its traits, and rely on one
 * layout: the same column order in each select and the same parameter numbers in each write. Each
 * function prepares a query, binds it and steps or runs it, handing a failure back as a
 * StoreError; none here begins or commits a transaction, so a caller that needs several calls to
 * agree holds one around them. Rows, counters, revisions and the change log are written by
 * separate functions, which the caller has to combine so that they stay in step.
 */
#include "queries.hpp"

#include <limits>
#include <type_traits>
#include <utility>

#include "codec.hpp"

namespace sqlitestore::detail {

namespace {

// Each kind's statements, written once for every kind from its traits: a
// kind with a parent keeps it and its place under it (parent, placed), an
// item its place among its package's active items (joined, NULL while
// inactive). Parameters: ?1 id, ?2 version, ?3 written, ?4 placed,
// ?5 parent, ?6 joined, ?7 fields. A row selected is (id, version, written,
// placed, joined, fields), with 0 and NULL for what the kind lacks.
struct KindStatements {
  // `first` has no ?1 but still calls its limit ?2, so that list binds the limit at one number for
  // `first` and `after` alike.
  std::string find, first, after, remove;
  // The text is made for every kind, but is prepared only for kinds with a parent: list picks
  // `children` under has_parent, and child_ids is used through children(), instantiated for
  // packages and items.
  std::string children, child_ids;  // a kind with a parent
  // store_row runs `insert` for a row that is new and `update` for one whose parent or place
  // changed.
  std::string insert, update;
  std::string rewrite;  // the version, write number and fields alone
};

// Builds the texts on the first call for a kind and keeps them for the life of the process, so
// views of them stay valid. The static's initialisation is run once even when several threads
// arrive together.
template <class Record>
const KindStatements& statements() {
  static const KindStatements made = [] {
    constexpr bool kPlaced = db::has_parent<Record>;
    constexpr bool kJoined = db::kind_of<Record> == db::RecordKind::item;
    const std::string table(db::KindTraits<Record>::plural);
    // row_of reads columns by position, 0 to 5, so a column the kind lacks is filled with a
    // constant and not left out. For a package the select begins "SELECT id, version, written,
    // placed, NULL, fields".
    const std::string select = std::string("SELECT id, version, written, ") +
                               (kPlaced ? "placed, " : "0, ") + (kJoined ? "joined" : "NULL") +
                               ", fields FROM " + table;
    // The columns a write sets, past the id, with their parameters.
    std::string columns = "version, written";
    std::string values = "?2, ?3";
    std::string sets = "version = ?2, written = ?3";
    // The numbers stay fixed and may have gaps: a package's insert gets "?1, ?2, ?3, ?4, ?5, ?7",
    // a recipient's "?1, ?2, ?3, ?7". So store_row binds the fields as ?7 without asking the kind.
    // The three strings must grow together, in the same order, or a value lands in the wrong
    // column.
    if constexpr (kPlaced) {
      columns += ", placed, parent";
      values += ", ?4, ?5";
      sets += ", placed = ?4, parent = ?5";
    }
    if constexpr (kJoined) {
      columns += ", joined";
      values += ", ?6";
      sets += ", joined = ?6";
    }
    // Designated initialisers must follow the order in which KindStatements declares its members.
    return KindStatements{
        .find = select + " WHERE id = ?1",
        .first = select + " ORDER BY id LIMIT ?2",
        .after = select + " WHERE id > ?1 ORDER BY id LIMIT ?2",
        .remove = "DELETE FROM " + table + " WHERE id = ?1",
        .children = select + " WHERE parent = ?1 AND placed > ?2 ORDER BY placed LIMIT ?3",
        .child_ids = "SELECT id, version FROM " + table + " WHERE parent = ?1 ORDER BY placed",
        .insert = "INSERT INTO " + table + "(id, " + columns + ", fields) VALUES (?1, " + values +
                  ", ?7)",
        .update = "UPDATE " + table + " SET " + sets + ", fields = ?7 WHERE id = ?1",
        .rewrite =
            "UPDATE " + table + " SET version = ?2, written = ?3, fields = ?7 WHERE id = ?1"};
  }();
  return made;
}

// Every active item of a recipient's packages, in one statement: package
// by package in their order under the recipient, each package's in their
// order among its active items (as the snapshot lists them).
constexpr const char* kActiveItemsOfRecipient =
    "SELECT i.id, i.version, i.written, i.placed, i.joined, i.fields FROM packages p "
    "JOIN items i ON i.parent = p.id AND i.joined IS NOT NULL WHERE p.parent = ?1 "
    "ORDER BY p.placed, i.joined";

// For content that was read but makes no sense, as opposed to a statement that failed. `what`
// completes the sentence: "no counters" becomes "the file holds no counters".
db::StoreError surprise(std::string_view what) {
  return {db::StoreError::Kind::refused, "the file holds " + std::string(what)};
}

// The row `q` is on, as the statements select it.
template <class Record>
db::StoreResult<Row<Record>> row_of(const Query& q) {
  // The id and version come from their own columns; the blob in column 5 holds the remaining
  // fields.
  auto record = decode_fields<Record>(q.bytes(0), q.int64(1), q.bytes(5));
  if (!record) return std::unexpected(surprise("a record whose fields do not decode"));
  // A NULL `joined` becomes 0 here and store_row turns 0 back into NULL, so 0 means inactive and
  // cannot be an active item's place.
  return Row<Record>{.record = std::move(*record),
                     .written = q.int64(2),
                     .placed = q.int64(3),
                     .joined = q.is_null(4) ? 0 : q.int64(4)};
}

// Drops `joined`, which StoredRecord is not given. Taking the row by value lets callers move the
// record through without a copy.
template <class Record>
db::StoredRecord stored_of(Row<Record> row) {
  return db::StoredRecord{
      .record = std::move(row.record), .written = row.written, .placed = row.placed};
}

// SQLite takes a negative LIMIT as no limit, so a count too large for a signed 64-bit integer
// becomes -1, while 50 stays 50.
std::int64_t sql_limit(std::size_t n) {
  return n >= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? -1
             : static_cast<std::int64_t>(n);
}

}  // namespace

// The counters are one row, `one` = 1. Its absence is an error rather than a set of zeros, since
// going on from zeros would hand out write numbers and positions again.
db::StoreResult<Counters> read_counters(Connection& c) {
  auto q = c.query(
      "SELECT last_write, last_revision, head, trimmed, recipients, packages, items FROM "
      "quorbel_counters WHERE one = 1");
  if (!q) return std::unexpected(std::move(q.error()));
  auto row = q->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(surprise("no counters"));
  Counters counters;
  counters.last_write = q->int64(0);
  counters.last_revision = q->int64(1);
  counters.head = q->int64(2);
  counters.trimmed = q->int64(3);
  // Kind k's count is column 4 + k, so the kinds' numbers must follow the order of recipients,
  // packages, items in the SELECT.
  for (int k = 0; k < static_cast<int>(db::kRecordKinds); ++k) {
    counters.stored[static_cast<std::size_t>(k)] = q->int64(4 + k);
  }
  return counters;
}

// Sets every counter column at once, so `counters` must be complete: read with read_counters and
// then changed, not filled in only where something differs.
db::StoreResult<void> write_counters(Connection& c, const Counters& counters) {
  auto q = c.query(
      "UPDATE quorbel_counters SET last_write = ?1, last_revision = ?2, head = ?3, trimmed = ?4, "
      "recipients = ?5, packages = ?6, items = ?7 WHERE one = 1");
  if (!q) return std::unexpected(std::move(q.error()));
  q->integer(1, counters.last_write)
      .integer(2, counters.last_revision)
      .integer(3, counters.head)
      .integer(4, counters.trimmed);
  // Parameters count from 1 and columns from 0, hence 5 + k here against 4 + k in read_counters.
  for (int k = 0; k < static_cast<int>(db::kRecordKinds); ++k) {
    q->integer(5 + k, counters.stored[static_cast<std::size_t>(k)]);
  }
  return q->run();
}

// A missing row is an empty optional, not an error; an error means that the statement failed or
// the row did not decode.
template <class Record>
db::StoreResult<std::optional<Row<Record>>> find(Connection& c, std::string_view id) {
  auto q = c.query(statements<Record>().find);
  if (!q) return std::unexpected(std::move(q.error()));
  // Ids are bound as blobs in every statement of this file. SQLite never finds a BLOB equal to a
  // TEXT of the same bytes, so an id bound as text would miss its row.
  q->blob(1, id);
  auto row = q->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Row<Record>>();
  auto got = row_of<Record>(*q);
  if (!got) return std::unexpected(std::move(got.error()));
  return std::optional<Row<Record>>(std::move(*got));
}
// The template's body is in this file alone, so other files link against these instantiations; a
// new kind needs its own line here and below.
template db::StoreResult<std::optional<Row<db::Recipient>>> find(Connection&, std::string_view);
template db::StoreResult<std::optional<Row<db::Package>>> find(Connection&, std::string_view);
template db::StoreResult<std::optional<Row<db::Item>>> find(Connection&, std::string_view);

// visit_kind turns the run-time kind into a type, and the lambda leaves its result in `out`; each
// of its three branches must assign it.
db::StoreResult<std::optional<db::StoredRecord>> read_record(Connection& c, db::RecordKind kind,
                                                             std::string_view id) {
  db::StoreResult<std::optional<db::StoredRecord>> out;
  db::visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    auto got = find<Record>(c, id);
    if (!got) {
      out = std::unexpected(std::move(got.error()));
    } else if (*got) {
      out = std::optional<db::StoredRecord>(stored_of(std::move(**got)));
    } else {
      out = std::optional<db::StoredRecord>();
    }
  });
  return out;
}

// Reads just the parent column, so the package's fields are not decoded. Empty when there is no
// such package.
db::StoreResult<std::optional<db::Text>> recipient_of(Connection& c, std::string_view package_id) {
  auto q = c.query("SELECT parent FROM packages WHERE id = ?1");
  if (!q) return std::unexpected(std::move(q.error()));
  q->blob(1, package_id);
  auto row = q->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<db::Text>();
  return std::optional<db::Text>(q->text(0));
}

// A recipient without a row in `revisions` has revision 0, which KnownRevisions::keep in turn
// declines to hold.
db::StoreResult<db::Revision> revision(Connection& c, std::string_view recipient_id) {
  auto q = c.query("SELECT revision FROM revisions WHERE recipient_id = ?1");
  if (!q) return std::unexpected(std::move(q.error()));
  q->blob(1, recipient_id);
  auto row = q->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? q->int64(0) : db::Revision{0};
}

// Lists by id, from the start or after a given id, or by place under a parent. A page ends at
// `limit` records or once its records reach max_bytes, whichever is first. With limit 2 and three
// rows, LIMIT 3 is asked, and the third row only sets `more`.
db::StoreResult<db::Page> list(Connection& c, const db::ListQuery& query) {
  // One more than asked tells whether more follow.
  const std::size_t wanted =
      query.limit == std::numeric_limits<std::size_t>::max() ? query.limit : query.limit + 1;
  db::StoreResult<db::Page> out = db::Page{};
  db::visit_kind(query.kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    std::string_view sql;
    if (query.by_id()) {
      sql = query.after_id ? statements<Record>().after : statements<Record>().first;
    } else if constexpr (db::has_parent<Record>) {
      sql = statements<Record>().children;
    }
    auto q = c.query(sql);
    if (!q) {
      out = std::unexpected(std::move(q.error()));
      return;
    }
    if (query.by_id()) {
      // `first` mentions no ?1, so the id is bound only when `after` was chosen.
      if (query.after_id) q->blob(1, *query.after_id);
      q->integer(2, sql_limit(wanted));
    } else {
      q->blob(1, query.parent).integer(2, query.after_placed).integer(3, sql_limit(wanted));
    }
    // Refers into `out`: assigning an error to `out` destroys this page, so each error path
    // returns at once.
    db::Page& page = *out;
    std::size_t bytes = 0;
    for (std::size_t n = 0;; ++n) {
      auto row = q->step();
      if (!row) {
        out = std::unexpected(std::move(row.error()));
        return;
      }
      if (!*row) break;
      // Tested before the row is decoded, so the extra row costs no decoding. With n > 0 a first
      // record larger than max_bytes is still returned, and a reader paging through always moves
      // on; the last record may carry the page past max_bytes.
      if (n == query.limit || (n > 0 && bytes >= query.max_bytes)) {
        page.more = true;
        break;
      }
      auto got = row_of<Record>(*q);
      if (!got) {
        out = std::unexpected(std::move(got.error()));
        return;
      }
      page.records.push_back(stored_of(std::move(*got)));
      bytes += db::record_bytes(page.records.back().record);
    }
  });
  return out;
}

// Runs up to four statements: the recipient, its revision, its packages, their active items. They
// describe the same moment only within one transaction, which the caller must hold.
db::StoreResult<db::RecipientRead> read_recipient(Connection& c, std::string_view recipient_id) {
  db::RecipientRead read;
  auto recipient = find<db::Recipient>(c, recipient_id);
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  auto rev = revision(c, recipient_id);
  if (!rev) return std::unexpected(std::move(rev.error()));
  read.revision = *rev;
  std::optional<Row<db::Recipient>> found = std::move(*recipient);
  // An unknown recipient is answered with its revision and no bundle, not with an error.
  if (!found) return read;
  db::RecipientBundle& bundle = read.bundle.emplace();
  bundle.recipient = std::move(found->record);
  {
    auto q = c.query(statements<db::Package>().children);
    if (!q) return std::unexpected(std::move(q.error()));
    // After place 0 and with no limit (-1): every package whose place is 1 or more, in order.
    q->blob(1, recipient_id).integer(2, 0).integer(3, -1);
    for (;;) {
      auto row = q->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto got = row_of<db::Package>(*q);
      if (!got) return std::unexpected(std::move(got.error()));
      bundle.packages.push_back(std::move(got->record));
    }
  }
  // Items are reached by joining through packages, so without packages the query could find
  // nothing.
  if (!bundle.packages.empty()) {
    auto q = c.query(kActiveItemsOfRecipient);
    if (!q) return std::unexpected(std::move(q.error()));
    q->blob(1, recipient_id);
    for (;;) {
      auto row = q->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto got = row_of<db::Item>(*q);
      if (!got) return std::unexpected(std::move(got.error()));
      bundle.items.push_back(std::move(got->record));
    }
  }
  return read;
}

// Reads the log after a position, or from its oldest kept change when `after` is empty. With
// trimmed 10 and head 50, after 10 starts at 11 and after 50 gives an empty page, while 9 (its
// next change was trimmed) and 51 (not yet reached) give PositionGone.
db::StoreResult<db::ChangesOutcome> changes(Connection& c, std::optional<db::Position> after,
                                            std::size_t limit) {
  auto counters = read_counters(c);
  if (!counters) return std::unexpected(std::move(counters.error()));
  const db::Position from = after.value_or(counters->trimmed);
  if (from < counters->trimmed || from > counters->head) return db::PositionGone{};
  db::ChangePage page{.changes = {}, .head = counters->head};
  auto q = c.query(
      "SELECT position, op, kind, id, version, fields FROM changes WHERE position > ?1 ORDER BY "
      "position LIMIT ?2");
  if (!q) return std::unexpected(std::move(q.error()));
  q->integer(1, from).integer(2, sql_limit(limit));
  std::size_t bytes = 0;
  // The size is tested before each step, so a page may exceed kChangePageBytes by its last change,
  // and one change is returned however large it is.
  while (bytes < db::kChangePageBytes || bytes == 0) {
    auto row = q->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    db::Change change;
    change.position = q->int64(0);
    const std::int64_t op = q->int64(1);
    const std::int64_t kind = q->int64(2);
    // Checked before the casts, so that a number outside the enums never becomes an Op or a
    // RecordKind.
    if (op < 0 || op > 2 || kind < 0 || kind >= static_cast<std::int64_t>(db::kRecordKinds)) {
      return std::unexpected(surprise("a change it cannot read"));
    }
    change.op = static_cast<db::Change::Op>(op);
    // A reset is passed on with its position alone; its kind, id and version columns are ignored,
    // though the kind must still be in range.
    if (change.op != db::Change::Op::reset) {
      change.kind = static_cast<db::RecordKind>(kind);
      change.id = q->text(3);
      change.version = q->int64(4);
    }
    if (change.op == db::Change::Op::put) {
      change.record = decode_any(change.kind, change.id, change.version, q->bytes(5));
      if (!change.record) return std::unexpected(surprise("a change whose record does not decode"));
    }
    // The encoded fields' length stands in for the decoded record's size. This must come before
    // the move below, which may empty change.id.
    bytes += sizeof(db::Change) + change.id.size() + q->bytes(5).size();
    page.changes.push_back(std::move(change));
  }
  return page;
}

// Writes a row by the narrowest statement that will do: `insert` without `before`, `rewrite` when
// parent, placed and joined are all unchanged, else `update`. `before` must therefore be the row
// as the file holds it now: a stale one could choose `rewrite` and leave an old place standing.
// `fields` is the record already encoded.
template <class Record>
db::StoreResult<void> store_row(Connection& c, const Row<Record>& row, const Row<Record>* before,
                                std::string_view fields) {
  // For a recipient this stays the whole test: it has no parent or place to compare, so any
  // existing row is rewritten.
  bool in_place = before != nullptr;
  if constexpr (db::has_parent<Record>) {
    constexpr auto parent = db::KindTraits<Record>::parent;
    in_place = in_place && before->record.*parent == row.record.*parent &&
               before->placed == row.placed && before->joined == row.joined;
  }
  const KindStatements& sql = statements<Record>();
  auto q = c.query(in_place ? sql.rewrite : before != nullptr ? sql.update : sql.insert);
  if (!q) return std::unexpected(std::move(q.error()));
  q->blob(1, row.record.id).integer(2, row.record.version).integer(3, row.written);
  if constexpr (db::has_parent<Record>) {
    // `rewrite` has no ?4, ?5 or ?6, so these are bound only for the other two statements.
    if (!in_place) q->integer(4, row.placed).blob(5, row.record.*(db::KindTraits<Record>::parent));
  }
  if constexpr (db::kind_of<Record> == db::RecordKind::item) {
    // Inactive items must be stored as NULL, not 0, because kActiveItemsOfRecipient picks the
    // active ones by "joined IS NOT NULL".
    if (!in_place && row.joined == 0) q->null(6);
    if (!in_place && row.joined != 0) q->integer(6, row.joined);
  }
  q->blob(7, fields);
  return q->run();
}
template db::StoreResult<void> store_row(Connection&, const Row<db::Recipient>&,
                                         const Row<db::Recipient>*, std::string_view);
template db::StoreResult<void> store_row(Connection&, const Row<db::Package>&,
                                         const Row<db::Package>*, std::string_view);
template db::StoreResult<void> store_row(Connection&, const Row<db::Item>&, const Row<db::Item>*,
                                         std::string_view);

// For statements that take no parameters and whose rows, if any, are not wanted.
db::StoreResult<void> run(Connection& c, std::string_view sql) {
  auto q = c.query(sql);
  if (!q) return std::unexpected(std::move(q.error()));
  return q->run();
}

// Issues the one DELETE by id; the counters, the recipient's revision and the change log are
// written by their own functions.
template <class Record>
db::StoreResult<void> delete_row(Connection& c, std::string_view id) {
  auto q = c.query(statements<Record>().remove);
  if (!q) return std::unexpected(std::move(q.error()));
  q->blob(1, id);
  return q->run();
}
template db::StoreResult<void> delete_row<db::Recipient>(Connection&, std::string_view);
template db::StoreResult<void> delete_row<db::Package>(Connection&, std::string_view);
template db::StoreResult<void> delete_row<db::Item>(Connection&, std::string_view);

// `Record` is the children's kind, while parent_id names a record of the kind above. Returns all
// of them in order of place, without a limit, and reads no fields, so a child that would not
// decode is listed too.
template <class Record>
db::StoreResult<std::vector<Child>> children(Connection& c, std::string_view parent_id) {
  auto q = c.query(statements<Record>().child_ids);
  if (!q) return std::unexpected(std::move(q.error()));
  q->blob(1, parent_id);
  std::vector<Child> out;
  for (;;) {
    auto row = q->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back(Child{.id = q->text(0), .version = q->int64(1)});
  }
}
template db::StoreResult<std::vector<Child>> children<db::Package>(Connection&, std::string_view);
template db::StoreResult<std::vector<Child>> children<db::Item>(Connection&, std::string_view);

// Inserts the recipient's row or overwrites it. The value is stored as given, without comparing it
// with the old one, so keeping revisions rising is up to the caller.
db::StoreResult<void> set_revision(Connection& c, std::string_view recipient_id,
                                   db::Revision revision) {
  auto q = c.query(
      "INSERT INTO revisions(recipient_id, revision) VALUES (?1, ?2) ON CONFLICT(recipient_id) DO "
      "UPDATE SET revision = excluded.revision");
  if (!q) return std::unexpected(std::move(q.error()));
  q->blob(1, recipient_id).integer(2, revision);
  return q->run();
}

// The enums' numbers go into the file and changes() casts them back, so renumbering Op or
// RecordKind would change the meaning of stored logs. A null `fields` is stored as NULL; a put
// needs its fields, since changes() decodes a record for it.
db::StoreResult<void> append_change(Connection& c, db::Position position, db::Change::Op op,
                                    db::RecordKind kind, std::string_view id, db::Version version,
                                    const std::string* fields) {
  auto q = c.query(
      "INSERT INTO changes(position, op, kind, id, version, fields) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6)");
  if (!q) return std::unexpected(std::move(q.error()));
  q->integer(1, position)
      .integer(2, static_cast<std::int64_t>(op))
      .integer(3, static_cast<std::int64_t>(kind))
      .blob(4, id)
      .integer(5, version);
  if (fields != nullptr) {
    q->blob(6, *fields);
  } else {
    q->null(6);
  }
  return q->run();
}

// Deletes up to and including `through`. The `trimmed` counter must move to the same position in
// the same transaction: changes() compares against it, and if it lagged, a reader behind it would
// skip the deleted changes instead of getting PositionGone.
db::StoreResult<void> trim_changes(Connection& c, db::Position through) {
  auto q = c.query("DELETE FROM changes WHERE position <= ?1");
  if (!q) return std::unexpected(std::move(q.error()));
  q->integer(1, through);
  return q->run();
}

}  // namespace sqlitestore::detail
