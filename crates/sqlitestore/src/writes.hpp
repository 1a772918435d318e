// A write transaction on the writer connection: the store's writes in it
// (put, remove, load, idempotency keys), each in a savepoint of its own so
// that one that fails leaves the others, with the store-wide Counters read
// at its start and written back at its commit; the rules of a write are
// db/write_rules.hpp's. Owned by the thread that holds the writer; not shared.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "db/store.hpp"
#include "queries.hpp"

namespace sqlitestore::detail {

class WriteTransaction {
 public:
  // BEGIN IMMEDIATE (the file's write lock, waited for up to the busy
  // timeout) and the counters. `history`: the feed's changes kept.
  [[nodiscard]] static db::StoreResult<WriteTransaction> begin(Connection& connection,
                                                               std::size_t history);
  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  // Rolls back what was not committed.
  ~WriteTransaction();

  // The store's writes. The recipients whose revisions a write raised go
  // to `told`; `fed` is set when it added to the feed. A write that fails
  // changed nothing (its savepoint rolled back) and told nothing.
  [[nodiscard]] db::StoreResult<db::PutOutcome> put(db::AnyRecord record, db::Expect expect,
                                                    std::vector<db::Text>& told, bool& fed);
  [[nodiscard]] db::StoreResult<db::RemoveOutcome> remove(db::RecordKind kind, std::string_view id,
                                                          db::Expect expect, bool cascade,
                                                          std::vector<db::Text>& told, bool& fed);
  [[nodiscard]] db::StoreResult<db::LoadOutcome> load(const db::Batch& batch, bool& fed);
  // Reads of this transaction, which see its own writes.
  [[nodiscard]] db::StoreResult<std::optional<db::StoredRecord>> read_record(db::RecordKind kind,
                                                                             std::string_view id);

  // The idempotency key `key` unexpired, as Transaction::claim tells it.
  [[nodiscard]] db::StoreResult<db::Claim> claim(std::string_view key,
                                                 std::string_view fingerprint);
  // Keeps `answer` under `key` until `ttl` from now (call it at the commit).
  [[nodiscard]] db::StoreResult<void> keep_key(std::string_view key, std::string_view fingerprint,
                                               std::string_view answer, std::chrono::seconds ttl);
  // Forgets the keys whose time has run out; the count.
  [[nodiscard]] db::StoreResult<std::size_t> forget_expired_keys();

  // Undoes every write since begin().
  [[nodiscard]] db::StoreResult<void> undo_writes();
  // Trims the feed to its history, writes the counters back and commits.
  [[nodiscard]] db::StoreResult<void> commit();

  // True when SQLite ended the transaction itself (on a failure that rolls
  // back everything, a full disk say): nothing of it can land.
  [[nodiscard]] bool broken() const noexcept { return connection_->autocommit(); }
  // The counters at begin() and now.
  [[nodiscard]] const Counters& began_with() const noexcept { return began_; }
  [[nodiscard]] const Counters& counters() const noexcept { return counters_; }

 private:
  WriteTransaction(Connection& connection, Counters counters, std::size_t history) noexcept
      : connection_(&connection), began_(counters), counters_(counters), history_(history) {}
  // Runs `write` in a savepoint: released when it answers, rolled back
  // (the counters with it) when it fails.
  template <class Write>
  auto in_savepoint(Write&& write) -> decltype(write());
  template <class Record>
  db::StoreResult<db::PutOutcome> put_one(Record record, const db::Expect& expect,
                                          std::vector<db::Text>& told);
  template <class Record>
  db::StoreResult<db::RemoveOutcome> remove_one(std::string_view id, const db::Expect& expect,
                                                bool cascade, std::vector<db::Text>& told);
  db::StoreResult<void> raise(std::string_view recipient_id, std::vector<db::Text>& told);
  db::StoreResult<void> change(db::Change::Op op, db::RecordKind kind, std::string_view id,
                               db::Version version, const std::string* fields);

  static db::StoreError ended();

  Connection* connection_;
  Counters began_;
  Counters counters_;
  std::size_t history_;
  bool ended_ = false;
};

}  // namespace sqlitestore::detail
