// One libpq connection of the store, with the statements prepared on it and
// the schema made sure of; opened anew when it was lost. Queries are sent
// without blocking and their results awaited under a deadline (through the
// wire, wire.hpp), so that a database that stops answering costs a caller
// its timeout, never more. Every connection of the store (the listener's
// and the sequencer's included) opens with connect() (connect.hpp).
//
// Its members are defined by concern: opening, the statements on their own,
// their deadlines and the socket in connection.cpp; transactions in
// transaction.cpp; the bulk load in load.cpp; the schema's creation and
// migration in migrations.cpp.
//
// A Connection owns its libpq connection and is used by one thread at a
// time (the pool lends it to one caller).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binary.hpp"
#include "db/store.hpp"
#include "primary_epoch.hpp"
#include "queries.hpp"

namespace pgstore::detail {

template <class T>
using Result = db::StoreResult<T>;

class Connection {
 public:
  // `shard`: the revisions' shard that this connection's writes count in
  // (see quorbel_raise), 1 to kShards.
  Connection(std::string conninfo, std::chrono::milliseconds timeout, PrimaryEpoch& epoch,
             unsigned shard)
      : conninfo_(std::move(conninfo)), timeout_(timeout), epoch_(epoch), shard_(shard) {}
  static constexpr unsigned kShards = 64;

  // Connects (when not connected, when the database closed the connection
  // meanwhile, as a restart does, or when it was opened before the primary
  // epoch began), makes sure of the schema and prepares the statements.
  [[nodiscard]] Result<void> ensure_open();

  [[nodiscard]] Result<db::PutOutcome> put(const db::AnyRecord& record, const db::Expect& expect);
  [[nodiscard]] Result<db::RemoveOutcome> remove(db::RecordKind kind, std::string_view id,
                                                 const db::Expect& expect, bool cascade);
  [[nodiscard]] Result<db::Page> list(const db::ListQuery& query);
  [[nodiscard]] Result<db::RecipientRead> read(std::string_view recipient_id);
  [[nodiscard]] Result<std::optional<db::StoredRecord>> read_record(db::RecordKind kind,
                                                                    std::string_view id);
  // A page of the feed, in one statement.
  [[nodiscard]] Result<db::ChangesOutcome> changes(std::optional<db::Position> after,
                                                   std::size_t limit);
  [[nodiscard]] Result<db::Position> feed_head();
  // The revisions of `ids`, in their order, in one indexed statement.
  [[nodiscard]] Result<std::vector<db::Revision>> revisions(
      const std::vector<std::string_view>& ids);
  [[nodiscard]] Result<db::LoadOutcome> load(const db::Batch& batch);
  // What bounds a transaction beyond the timeout. `until`: none begins
  // after it, its statement and lock timeouts are what is left of it once
  // it is open (a statement begun late in it is cut by the client's own
  // deadline for the transaction), and it rolls back rather than commit
  // once it has passed. `lock_wait`: at most this long a statement waits
  // for a lock that another holds.
  struct Bounds {
    std::optional<std::chrono::steady_clock::time_point> until;
    std::optional<std::chrono::milliseconds> lock_wait;
  };
  // For its lifetime, a write's statements on their own (outside a
  // transaction) go again (a deadlock, a primary that moved) or on (the
  // function after a rewrite in place that found nothing) only while their
  // timeout would end them by `by`; else the write fails, unmade, and
  // cut_short() says so.
  class Within {
   public:
    Within(Connection& c, std::chrono::steady_clock::time_point by) : c_(c) { c_.within_ = by; }
    ~Within() { c_.within_.reset(); }
    Within(const Within&) = delete;
    Within& operator=(const Within&) = delete;

   private:
    Connection& c_;
  };
  // Whether the last write on its own failed unmade only because going
  // again (or on) with a whole timeout would end after the Within bound:
  // with less time, in a transaction bounded by it, it may still land.
  [[nodiscard]] bool cut_short() const noexcept { return cut_short_; }
  // Whether a statement failed for want of room or for an I/O error
  // (SQLSTATE 53100 disk full, 58030 I/O error) since the last call.
  [[nodiscard]] bool take_lack_of_room() noexcept { return std::exchange(lacked_room_, false); }
  // Runs `work` in one transaction of this connection (see
  // Store::transact), within one timeout for the whole of it; tried again
  // from the start, up to twice, when the database ended it to break a
  // deadlock with another.
  [[nodiscard]] Result<void> transact(const db::Store::Work& work, const Bounds& bounds = {});
  // Removes up to `most` expired idempotency keys; the count.
  [[nodiscard]] Result<std::size_t> forget_expired_keys(std::int64_t most);
  [[nodiscard]] Result<void> execute(const std::string& sql);

  // The database's identity, read when the schema was made sure of.
  [[nodiscard]] const std::string& identity() const { return identity_; }
  // Whether it is connected, in the primary epoch it connected in; close()
  // ends the connection, so that the next call opens another.
  [[nodiscard]] bool connected() const noexcept { return conn_ != nullptr; }
  void close() { drop(); }
  [[nodiscard]] std::uint64_t opened_epoch() const noexcept { return opened_epoch_; }

  // From another thread: shuts its socket down, so that a call under way
  // on it fails at once (a frozen database past the server's grace). Safe
  // beside its own thread's calls: its socket is closed only under the same
  // lock.
  void interrupt() noexcept;

 private:
  // connection.cpp: opening, statements, their deadlines, the socket.

  // Whether the open connection is still good: what the server sent it
  // while idle (the notice of a restart, then the end of the stream) is
  // read first, so that a statement is never sent on a connection already
  // lost, where a write could not be told from one that ran.
  [[nodiscard]] bool alive() const;
  // The budget of the next statement: the timeout, or what is left of the
  // transaction's.
  [[nodiscard]] std::chrono::milliseconds budget() const;
  // Runs a prepared statement with binary parameters and results. A
  // statement that only reads (`read_only`) is tried once more on a fresh
  // connection when the first was lost under it.
  Result<PgResult> run(const Statement& statement, const Params& params, bool read_only);
  Result<PgResult> run_once(const Statement& statement, const Params& params);
  // Whether a statement on its own begun now ends by the Within bound;
  // when not, the write is cut short.
  [[nodiscard]] bool in_time();
  Result<void> exec(const char* sql, std::chrono::milliseconds budget);
  // Awaits, through the wire (wire.hpp), the results of what `sent` (a
  // PQsend* call's answer) put on the connection, until `budget` and a
  // second more have passed; returns the last, or the first that failed,
  // and shows each good one to `each_result`. A failure's SQLSTATE is kept
  // (last_sqlstate_, lacked_room_, a read-only session's end of the primary
  // epoch); on a timeout or a lost connection the connection is dropped.
  Result<PgResult> await(int sent, std::chrono::milliseconds budget,
                         const std::function<void(const PGresult*)>& each_result = {});
  Result<PgResult> await(int sent) { return await(sent, timeout_); }
  void lose_quietly();
  // Closes the connection, under socket_mutex_.
  void drop();
  std::unexpected<db::StoreError> lose(db::StoreError error);

  // transaction.cpp.
  class Tx;
  // `deadlocked`: a statement of it was ended for a deadlock.
  Result<void> transact_once(const db::Store::Work& work, const Bounds& bounds, bool& deadlocked);

  // load.cpp.
  // The rows each INSERT of `sql` (one per kind, in order) inserted.
  Result<std::array<std::size_t, db::kRecordKinds>> insert_counts(const std::string& sql,
                                                                  std::chrono::milliseconds budget);
  // COPY of `records` into their staging table.
  template <class Record>
  Result<void> copy_in(const std::vector<Record>& records, std::chrono::milliseconds budget);

  // migrations.cpp.
  Result<int> number(const char* sql);
  // The schema version the database holds; nullopt when it holds none.
  Result<std::optional<int>> schema_version();
  [[nodiscard]] db::StoreError refusal(int held) const;
  // Creates the schema when there is none and migrates an older one, under
  // a lock that every instance takes for it, then reads the identity. The
  // lock is the session's, and each step after it is a transaction of its
  // own, so that it sees what an instance before it committed. On failure
  // the caller drops the connection, which rolls back and unlocks.
  Result<void> ensure_schema();
  Result<void> ensure_schema_version();

  std::string conninfo_;
  std::chrono::milliseconds timeout_;
  PrimaryEpoch& epoch_;
  unsigned shard_;
  std::uint64_t opened_epoch_ = 0;        // the epoch it connected in
  std::mutex socket_mutex_;               // held while conn_ is set or closed, and by interrupt()
  std::atomic<bool> interrupted_{false};  // a connect under way gives up
  PgConn conn_;
  bool lost_ = false;  // the last operation lost its connection
  // In a transaction: statements never open a connection anew (the
  // transaction would be gone), and share its deadline.
  bool in_transaction_ = false;
  std::chrono::steady_clock::time_point deadline_;
  // Set by Within: when a statement on its own must have ended.
  std::optional<std::chrono::steady_clock::time_point> within_;
  bool cut_short_ = false;
  std::string last_sqlstate_;  // of the last statement that failed
  bool lacked_room_ = false;   // see take_lack_of_room()
  std::string identity_;
};

}  // namespace pgstore::detail
