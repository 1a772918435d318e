// The store's statements, by record kind: the reads built on them (a
// record, a listing page, a bundle, a revision, the feed) and the writes'
// single steps (a row, a change, a revision). Each runs on the connection
// it is given, in whatever transaction that has open (the caller's).
// The caller owns the connection meanwhile; no state of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "db/store.hpp"

namespace sqlitestore::detail {

// A record as its table holds it. `joined` orders an active item among its
// package's active items (0 while inactive, and for other kinds).
template <class Record>
struct Row {
  Record record;
  db::WriteNumber written = 0;
  db::WriteNumber placed = 0;
  db::WriteNumber joined = 0;
};

// The store-wide numbers, a row of their own (quorbel_counters): the last
// write number, revision and feed position given, the positions trimmed
// from the feed, and the records stored by kind.
struct Counters {
  db::WriteNumber last_write = 0;
  db::Revision last_revision = 0;
  db::Position head = 0;
  db::Position trimmed = 0;
  std::array<std::int64_t, db::kRecordKinds> stored{};
  friend bool operator==(const Counters&, const Counters&) = default;
};

[[nodiscard]] db::StoreResult<Counters> read_counters(Connection& c);
[[nodiscard]] db::StoreResult<void> write_counters(Connection& c, const Counters& counters);

template <class Record>
[[nodiscard]] db::StoreResult<std::optional<Row<Record>>> find(Connection& c, std::string_view id);
[[nodiscard]] db::StoreResult<std::optional<db::StoredRecord>> read_record(Connection& c,
                                                                           db::RecordKind kind,
                                                                           std::string_view id);
// The recipient id the stored package `package_id` names; none when none.
[[nodiscard]] db::StoreResult<std::optional<db::Text>> recipient_of(Connection& c,
                                                                    std::string_view package_id);
[[nodiscard]] db::StoreResult<db::Revision> revision(Connection& c, std::string_view recipient_id);
[[nodiscard]] db::StoreResult<db::Page> list(Connection& c, const db::ListQuery& query);
// Several statements: call it in a read transaction.
[[nodiscard]] db::StoreResult<db::RecipientRead> read_recipient(Connection& c,
                                                                std::string_view recipient_id);
// Several statements: call it in a read transaction.
[[nodiscard]] db::StoreResult<db::ChangesOutcome> changes(Connection& c,
                                                          std::optional<db::Position> after,
                                                          std::size_t limit);

// The writes' statements, in the writer's transaction.
// Stores `row` (its record's version included) with `fields` (its
// encode_fields), over `before` (the row of its id) when there is one. A
// row that keeps its parent, its place and its listing is rewritten in
// place: the indexes over those are not written.
template <class Record>
[[nodiscard]] db::StoreResult<void> store_row(Connection& c, const Row<Record>& row,
                                              const Row<Record>* before, std::string_view fields);
// Runs the cached statement `sql`, which takes no parameters.
[[nodiscard]] db::StoreResult<void> run(Connection& c, std::string_view sql);
template <class Record>
[[nodiscard]] db::StoreResult<void> delete_row(Connection& c, std::string_view id);
// The packages naming a recipient (Record = Package), or the items of a
// package, active or not (Record = Item), in the order they were placed.
struct Child {
  db::Text id;
  db::Version version = 0;
};
template <class Record>
[[nodiscard]] db::StoreResult<std::vector<Child>> children(Connection& c,
                                                           std::string_view parent_id);
[[nodiscard]] db::StoreResult<void> set_revision(Connection& c, std::string_view recipient_id,
                                                 db::Revision revision);
// A change at `position`; `fields` of a put's record (encode_fields), none
// for a removal or a reset.
[[nodiscard]] db::StoreResult<void> append_change(Connection& c, db::Position position,
                                                  db::Change::Op op, db::RecordKind kind,
                                                  std::string_view id, db::Version version,
                                                  const std::string* fields);
[[nodiscard]] db::StoreResult<void> trim_changes(Connection& c, db::Position through);

}  // namespace sqlitestore::detail
