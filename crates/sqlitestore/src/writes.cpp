/*
 * Makes the writes of one SQLite transaction, together with the counters that number them.
 * Beginning takes the write lock and reads the counters into memory; puts, removes and loads then
 * change rows, raise recipients' revisions, append to the change feed and advance those counters,
 * and committing trims the feed, stores the counters and ends the transaction. Each put, remove or
 * load runs in a savepoint of its own, so one that fails gives back both its rows and its counter
 * values while the others stand. A transaction destroyed before its commit is rolled back.
 */
#include "writes.hpp"

#include <deque>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "codec.hpp"
#include "db/write_rules.hpp"

namespace sqlitestore::detail {
namespace {

// The recipient ids of stored packages, looked up for write_rules.hpp's
// rules; each answer stays valid as long as the lookup.
class RecipientLookup {
 public:
  explicit RecipientLookup(Connection& c) : connection_(c) {}
  // A null answer means either that there is no recipient to give or that the query failed; only
  // error() tells the two apart. So a caller checks error() once it has made its lookups, before
  // it lets the write stand. The first error is the one kept.
  const db::Text* operator()(std::string_view package_id) {
    auto got = recipient_of(connection_, package_id);
    if (!got) {
      if (!error_) error_ = std::move(got.error());
      return nullptr;
    }
    std::optional<db::Text> id = std::move(*got);
    if (!id) return nullptr;
    // A deque's emplace_back leaves references to its elements valid, so a pointer handed out
    // earlier survives later lookups. A vector could move its elements and leave that pointer
    // dangling.
    return &found_.emplace_back(std::move(id).value());
  }
  [[nodiscard]] std::optional<db::StoreError>& error() noexcept { return error_; }

 private:
  Connection& connection_;
  std::deque<db::Text> found_;
  std::optional<db::StoreError> error_;
};

// Wall clock, not steady: the expiry times made from it are stored in the file and must still mean
// the same after the process restarts.
std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

db::StoreError WriteTransaction::ended() {
  return {db::StoreError::Kind::unavailable,
          "the transaction was ended by a failure, and nothing of it lands"};
}

// BEGIN IMMEDIATE takes SQLite's write lock at once, so no other connection can write between what
// this transaction reads and what it decides from it.
db::StoreResult<WriteTransaction> WriteTransaction::begin(Connection& connection,
                                                          std::size_t history) {
  if (auto begun = run(connection, "BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  // Some SQLite errors end the transaction by themselves. Autocommit is then on again, and a
  // ROLLBACK would only fail for want of a transaction.
  const auto fail = [&](db::StoreError error) -> db::StoreResult<WriteTransaction> {
    if (!connection.autocommit()) connection.attempt("ROLLBACK");
    return std::unexpected(std::move(error));
  };
  // The outer savepoint, set before any write, is what undo_writes goes back to without giving up
  // the transaction or its lock.
  if (auto saved = run(connection, "SAVEPOINT work"); !saved) return fail(saved.error());
  auto counters = read_counters(connection);
  if (!counters) return fail(counters.error());
  return WriteTransaction(connection, *counters, history);
}

// The source is marked ended so that its destructor does not roll back the transaction the new
// object now holds.
WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : connection_(other.connection_),
      began_(other.began_),
      counters_(other.counters_),
      history_(other.history_),
      ended_(other.ended_) {
  other.ended_ = true;
}

WriteTransaction::~WriteTransaction() {
  if (!ended_ && !connection_->autocommit()) connection_->attempt("ROLLBACK");
}

// An unexpected result undoes the write; a value keeps it, and refusals such as Stale are values
// too. SQLite's rollback does not reach the counters in memory, so they are copied first and put
// back. With last_write at 41, a put that fails after taking 42 leaves it at 41 again, and the
// next write takes 42.
template <class Write>
auto WriteTransaction::in_savepoint(Write&& write) -> decltype(write()) {
  if (broken()) return std::unexpected(ended());
  if (auto saved = run(*connection_, "SAVEPOINT one"); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  const Counters kept = counters_;
  auto out = write();
  if (out) {
    // A release that fails turns a finished write into a failed one, which the branch below then
    // undoes like any other.
    if (auto released = run(*connection_, "RELEASE one"); !released) {
      out = std::unexpected(std::move(released.error()));
    }
  }
  // ROLLBACK TO undoes the work but leaves the savepoint open, hence the RELEASE after it; without
  // that, each failed write would leave the savepoints nested one deeper.
  if (!out) {
    // A savepoint that cannot be undone (the disk full, an I/O error)
    // may hold part of the write: the whole transaction goes instead, so
    // that broken() tells the others to go again without it.
    if (!broken() && !connection_->attempt("ROLLBACK TO one; RELEASE one")) {
      connection_->attempt("ROLLBACK");
    }
    counters_ = kept;
  }
  return out;
}

// Revisions come from one counter shared by all recipients: from 7, a move from A to B gives A 8
// and B 9. The id joins `told` before the revision is stored, so put and remove cut the list back
// when the write fails.
db::StoreResult<void> WriteTransaction::raise(std::string_view recipient_id,
                                              std::vector<db::Text>& told) {
  told.emplace_back(recipient_id);
  return set_revision(*connection_, recipient_id, ++counters_.last_revision);
}

// The feed's head moves first and the entry takes the new head as its position. `fields` is null
// for removals and resets, which carry no record.
db::StoreResult<void> WriteTransaction::change(db::Change::Op op, db::RecordKind kind,
                                               std::string_view id, db::Version version,
                                               const std::string* fields) {
  return append_change(*connection_, ++counters_.head, op, kind, id, version, fields);
}

// Judges the stored row against `expect`, then numbers and stores the new row, feeds the change
// and raises the recipients concerned. It may fail after the row is stored, so it must run within
// in_savepoint.
template <class Record>
db::StoreResult<db::PutOutcome> WriteTransaction::put_one(Record record, const db::Expect& expect,
                                                          std::vector<db::Text>& told) {
  Connection& c = *connection_;
  auto found = find<Record>(c, record.id);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::optional<Row<Record>> stored = std::move(*found);
  const Row<Record>* before = stored.has_value() ? &stored.value() : nullptr;
  // A record not stored is judged as version 0 and write number 0.
  if (auto refused = db::refusal(before != nullptr, before ? before->record.version : 0,
                                 before ? before->written : 0, expect)) {
    return std::visit([](auto r) -> db::PutOutcome { return r; }, *refused);
  }
  // Checked before any counter moves or row is written, since the version below is the stored one
  // plus one.
  if (before != nullptr && before->record.version == std::numeric_limits<db::Version>::max()) {
    return std::unexpected(
        db::StoreError{db::StoreError::Kind::version_overflow, std::string(db::kVersionOverflow)});
  }
  RecipientLookup lookup(c);
  // The recipient the record leaves is known only before the write.
  const db::Text* left = db::left_by<Record>(before ? &before->record : nullptr, record, lookup);
  const db::WriteNumber number = ++counters_.last_write;
  // `record` is moved from here on; the code below reads row.record.
  Row<Record> row{.record = std::move(record), .written = number, .placed = 0, .joined = 0};
  // The caller's version is overwritten: 1 for a new record, else one more than the stored one.
  row.record.version = before ? before->record.version + 1 : 1;
  if constexpr (db::has_parent<Record>) {
    constexpr auto parent = db::KindTraits<Record>::parent;
    // A row keeps its place while its parent stays the same. A package placed by write 5 and
    // rewritten by write 9 keeps 5; moved to another recipient by write 12, it gets 12.
    const bool stays = before != nullptr && before->record.*parent == row.record.*parent;
    row.placed = stays ? before->placed : number;
  }
  if constexpr (db::kind_of<Record> == db::RecordKind::item) {
    // An item joins its package's active ones by its first write as
    // active, a move, or turning active again; a rewrite keeps its place.
    const bool was_listed = before != nullptr && before->record.active;
    const bool relists =
        row.record.active && !(was_listed && before->record.package_id == row.record.package_id);
    // Reading before->joined needs a stored row, and there is one: an active item that does not
    // relist was listed already. An item that joined at 4 gets 0 when turned inactive, and 11 when
    // write 11 turns it active again.
    row.joined = !row.record.active ? 0 : relists ? number : before->joined;
  }
  // Encoded once, so that the row and its feed entry hold the same text.
  const std::string fields = encode_fields(row.record);
  if (auto stored = store_row(c, row, before, fields); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (before == nullptr) ++counters_.stored[db::kind_index<Record>];
  if (auto fed = change(db::Change::Op::put, db::kind_of<Record>, row.record.id, row.record.version,
                        &fields);
      !fed) {
    return std::unexpected(std::move(fed.error()));
  }
  if (left != nullptr) {
    if (auto raised = raise(*left, told); !raised) return std::unexpected(raised.error());
  }
  if (const db::Text* now = db::concerned_by(row.record, lookup)) {
    if (auto raised = raise(*now, told); !raised) return std::unexpected(raised.error());
  }
  // A failed lookup looked like "no recipient" above, so without this check the write would land
  // with a revision not raised. Returning the error makes in_savepoint undo the row already
  // stored.
  if (auto& failed = lookup.error()) return std::unexpected(std::move(failed).value());
  return db::Written{row.record.version, number};
}

template <class Record>
db::StoreResult<db::RemoveOutcome> WriteTransaction::remove_one(std::string_view id,
                                                                const db::Expect& expect,
                                                                bool cascade,
                                                                std::vector<db::Text>& told) {
  Connection& c = *connection_;
  auto found = find<Record>(c, id);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::optional<Row<Record>> row = std::move(*found);
  if (!row) {
    // Expecting a nonzero write number means the caller saw a row that has since gone, so its view
    // is stale. Expecting 0, or no write number, gives the plain answer that nothing is stored.
    if (expect.written && *expect.written != 0) return db::Stale{};
    return db::NotStored{};
  }
  const Row<Record>& stored = *row;
  if (auto refused = db::refusal(true, stored.record.version, stored.written, expect)) {
    return std::visit([](auto r) -> db::RemoveOutcome { return r; }, *refused);
  }
  std::vector<Child> packages;
  std::vector<Child> items;
  // Only a recipient gathers children here; for the other kinds `cascade` changes nothing in this
  // method and both lists stay empty.
  if constexpr (db::kind_of<Record> == db::RecordKind::recipient) {
    if (cascade) {
      auto got = children<db::Package>(c, id);
      if (!got) return std::unexpected(std::move(got.error()));
      packages = std::move(*got);
      for (const Child& p : packages) {
        auto of = children<db::Item>(c, p.id);
        if (!of) return std::unexpected(std::move(of.error()));
        items.insert(items.end(), of->begin(), of->end());
      }
    }
  }
  // Looked up while the rows are still there, and copied, since the answer may point into a record
  // or the lookup.
  RecipientLookup lookup(c);
  std::optional<db::Text> concerned;
  if (const db::Text* now = db::concerned_by(stored.record, lookup)) concerned = *now;
  if (auto& failed = lookup.error()) return std::unexpected(std::move(failed).value());
  // The children first, each list from its end; then the record itself.
  const auto gone = [&]<class Kind>(std::type_identity<Kind> /*unused*/, std::string_view gone_id,
                                    db::Version version) -> db::StoreResult<void> {
    if (auto removed = delete_row<Kind>(c, gone_id); !removed) return removed;
    return change(db::Change::Op::remove, db::kind_of<Kind>, gone_id, version, nullptr);
  };
  // With packages P1 (items a, b) and P2 (item c), the order is c, b, a, P2, P1, then the
  // recipient, so the feed shows each child going before its parent.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (auto done = gone(std::type_identity<db::Item>{}, it->id, it->version); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  for (auto it = packages.rbegin(); it != packages.rend(); ++it) {
    if (auto done = gone(std::type_identity<db::Package>{}, it->id, it->version); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  if (auto done = gone(std::type_identity<Record>{}, id, stored.record.version); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // Each record removed takes a write number, as in every store.
  counters_.last_write += static_cast<db::WriteNumber>(1 + packages.size() + items.size());
  // A recipient removed with 2 packages and 3 items takes 6 write numbers and lowers the counts by
  // 2, 3 and 1. Without a cascade the first two lines subtract zero.
  counters_.stored[db::kind_index<db::Package>] -= static_cast<std::int64_t>(packages.size());
  counters_.stored[db::kind_index<db::Item>] -= static_cast<std::int64_t>(items.size());
  counters_.stored[db::kind_index<Record>] -= 1;
  if (concerned) {
    if (auto raised = raise(*concerned, told); !raised) return std::unexpected(raised.error());
  }
  return db::Removed{
      .version = stored.record.version, .packages = packages.size(), .items = items.size()};
}

// `told` and `fed` may already hold the results of earlier writes, so a failure cuts `told` back
// to its former length and `fed` is only ever set, not cleared. A failed put gets its old head
// back, and a refused one never moved it, so neither sets `fed`.
db::StoreResult<db::PutOutcome> WriteTransaction::put(db::AnyRecord record, db::Expect expect,
                                                      std::vector<db::Text>& told, bool& fed) {
  const std::size_t told_before = told.size();
  const db::Position head = counters_.head;
  auto out = in_savepoint([&] {
    return std::visit([&](auto& one) { return put_one(std::move(one), expect, told); }, record);
  });
  if (!out) told.resize(told_before);
  fed = fed || counters_.head != head;
  return out;
}

db::StoreResult<db::RemoveOutcome> WriteTransaction::remove(db::RecordKind kind,
                                                            std::string_view id, db::Expect expect,
                                                            bool cascade,
                                                            std::vector<db::Text>& told,
                                                            bool& fed) {
  const std::size_t told_before = told.size();
  const db::Position head = counters_.head;
  auto out = in_savepoint([&] {
    // A starting value for the type's sake; visit_kind's call replaces it with the real outcome.
    db::StoreResult<db::RemoveOutcome> outcome = db::NotStored{};
    db::visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
      outcome = remove_one<Record>(id, expect, cascade, told);
    });
    return outcome;
  });
  if (!out) told.resize(told_before);
  fed = fed || counters_.head != head;
  return out;
}

// Works in two passes, judging and then writing. A stored record equal to the batch's is skipped,
// and one that differs refuses the whole load. The refusal is a value, so the savepoint is
// released with nothing in it.
db::StoreResult<db::LoadOutcome> WriteTransaction::load(const db::Batch& batch, bool& fed) {
  const db::Position head = counters_.head;
  auto out = in_savepoint([&]() -> db::StoreResult<db::LoadOutcome> {
    Connection& c = *connection_;
    // Every record judged before any is written, so that a refused load
    // writes nothing. fresh[k][i]: record i of kind k is to be written.
    db::LoadRefused refused;
    bool refuse = false;
    std::array<std::vector<bool>, db::kRecordKinds> fresh;
    std::optional<db::StoreError> failed;
    db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
      const std::vector<Record>& records = batch.of<Record>();
      auto& marks = fresh[db::kind_index<Record>];
      marks.reserve(records.size());
      // Returning leaves the lambda for one kind only. The test of `failed` keeps the loops of the
      // kinds that follow from doing any work.
      for (std::size_t i = 0; i < records.size() && !failed; ++i) {
        auto found = find<Record>(c, records[i].id);
        if (!found) {
          failed = std::move(found.error());
          return;
        }
        bool is_new = !*found;
        if (*found && encode_fields((*found)->record) != encode_fields(records[i])) {
          // Keeps the lowest index of each kind: if records 3 and 5 both differ, 3 is reported.
          if (!refused.first_differing[db::kind_index<Record>]) {
            refused.first_differing[db::kind_index<Record>] = i;
          }
          refuse = true;
        }
        // Pushed for differing records too, so that marks[i] stays in step with records[i].
        marks.push_back(is_new);
      }
    });
    if (failed) return std::unexpected(std::move(*failed));
    if (refuse) return refused;
    db::LoadReport report;
    bool any = false;
    std::vector<db::Text> told;  // a load tells every recipient at once
    db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
      const std::vector<Record>& records = batch.of<Record>();
      constexpr std::size_t k = db::kind_index<Record>;
      for (std::size_t i = 0; i < records.size() && !failed; ++i) {
        if (!fresh[k][i]) {
          ++report.skipped[k];
          continue;
        }
        // A loaded record starts afresh whatever the batch says: version 1, with its own write
        // number as its place under a parent and, for an active item, as its joining.
        const db::WriteNumber number = ++counters_.last_write;
        Row<Record> row{.record = records[i], .written = number, .placed = 0, .joined = 0};
        row.record.version = 1;
        if constexpr (db::has_parent<Record>) row.placed = number;
        if constexpr (db::kind_of<Record> == db::RecordKind::item) {
          row.joined = row.record.active ? number : 0;
        }
        if (auto stored = store_row<Record>(c, row, nullptr, encode_fields(row.record)); !stored) {
          failed = std::move(stored.error());
          return;
        }
        RecipientLookup lookup(c);
        if (const db::Text* now = db::concerned_by(row.record, lookup)) {
          if (auto raised = raise(*now, told); !raised) {
            failed = std::move(raised.error());
            return;
          }
        }
        if (auto& lost = lookup.error()) {
          failed = std::move(lost).value();
          return;
        }
        ++counters_.stored[k];
        ++report.written[k];
        any = true;
      }
    });
    if (failed) return std::unexpected(std::move(*failed));
    // One reset entry stands for the whole load, so writing 1000 records moves the head by one.
    // Loading the same batch again skips them all, adds no entry and leaves `fed` as it was.
    if (any) {
      if (auto reset = change(db::Change::Op::reset, db::RecordKind::recipient, "", 0, nullptr);
          !reset) {
        return std::unexpected(std::move(reset.error()));
      }
    }
    return report;
  });
  fed = fed || counters_.head != head;
  return out;
}

// Reads on the writing connection, so it sees this transaction's own uncommitted writes. The
// qualified name is needed because the method hides the free function.
db::StoreResult<std::optional<db::StoredRecord>> WriteTransaction::read_record(
    db::RecordKind kind, std::string_view id) {
  if (broken()) return std::unexpected(ended());
  return detail::read_record(*connection_, kind, id);
}

// Replay gives back the kept answer for the same key and fingerprint, KeyMismatch means the key
// was used with another fingerprint, and Fresh means there is no live key.
db::StoreResult<db::Claim> WriteTransaction::claim(std::string_view key,
                                                   std::string_view fingerprint) {
  if (broken()) return std::unexpected(ended());
  auto q = connection_->query(
      "SELECT fingerprint, answer, expires FROM idempotency_keys WHERE key = ?1");
  if (!q) return std::unexpected(std::move(q.error()));
  // Bound as a blob here and in keep_key alike: SQLite does not hold a blob equal to a text of the
  // same bytes. Parameters count from 1, the columns read below from 0.
  q->blob(1, key);
  auto row = q->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A key whose time has come counts as absent even while its row remains. The bound matches
  // forget_expired_keys, which deletes at `expires` equal to now.
  if (*row && q->int64(2) > now_micros()) {
    if (q->bytes(0) == fingerprint) return db::Replay{q->text(1)};
    return db::KeyMismatch{};
  }
  return db::Fresh{};
}

// Replaces an expired row that claim passed over. The key lands or is lost with the rest of the
// transaction, and undo_writes takes it back if it was kept before that call; kept after it, it
// stays.
db::StoreResult<void> WriteTransaction::keep_key(std::string_view key, std::string_view fingerprint,
                                                 std::string_view answer,
                                                 std::chrono::seconds ttl) {
  auto q = connection_->query(
      "INSERT INTO idempotency_keys(key, fingerprint, answer, expires) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(key) DO UPDATE SET fingerprint = excluded.fingerprint, answer = "
      "excluded.answer, expires = excluded.expires");
  if (!q) return std::unexpected(std::move(q.error()));
  const std::int64_t expires =
      now_micros() + std::chrono::duration_cast<std::chrono::microseconds>(ttl).count();
  q->blob(1, key).blob(2, fingerprint).blob(3, answer).integer(4, expires);
  return q->run();
}

db::StoreResult<std::size_t> WriteTransaction::forget_expired_keys() {
  auto q = connection_->query("DELETE FROM idempotency_keys WHERE expires <= ?1");
  if (!q) return std::unexpected(std::move(q.error()));
  q->integer(1, now_micros());
  if (auto done = q->run(); !done) return std::unexpected(std::move(done.error()));
  // Counts the rows of the statement just run, so no other write may come between.
  return static_cast<std::size_t>(connection_->changes());
}

// Going back to "work" keeps that savepoint and the transaction open, so more can be written and
// committed afterwards. The counters return to what begin read, to match the rows.
db::StoreResult<void> WriteTransaction::undo_writes() {
  if (broken()) return std::unexpected(ended());
  if (auto undone = run(*connection_, "ROLLBACK TO work"); !undone) return undone;
  counters_ = began_;
  return {};
}

// The order matters: trimming changes a counter, so it comes before the counters are stored, and
// both must precede COMMIT to land with the writes. An early return leaves ended_ false, and the
// destructor then rolls back.
db::StoreResult<void> WriteTransaction::commit() {
  if (broken()) return std::unexpected(ended());
  const auto history = static_cast<db::Position>(history_);
  // With the head at 1050, a history of 1000 and trimmed at 20, 50 is above 20, so trimmed moves
  // to 50. A head that has not moved since the last trim trims nothing, given the same history.
  if (counters_.head - history > counters_.trimmed) {
    counters_.trimmed = counters_.head - history;
    if (auto trimmed = trim_changes(*connection_, counters_.trimmed); !trimmed) return trimmed;
  }
  // A transaction that changed no counter skips this write.
  if (counters_ != began_) {
    if (auto kept = write_counters(*connection_, counters_); !kept) return kept;
  }
  auto committed = run(*connection_, "COMMIT");
  if (!committed) {
    // A commit that failed ends the transaction undone, whatever SQLite left.
    if (!connection_->autocommit()) connection_->attempt("ROLLBACK");
  }
  // Set after a failed COMMIT as well: the object is spent either way, and trying again takes a
  // new transaction.
  ended_ = true;
  return committed;
}

}  // namespace sqlitestore::detail
