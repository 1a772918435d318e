// The Store on PostgreSQL: the store contract (db/store.hpp) on a database
// that several processes share. The database enforces the version check for
// all of them, and keeps the order in which records joined in a column
// filled from one sequence.
//
// A PgStore owns a fixed number of connections, each opened on first use:
// every call borrows a free one (waiting while all are busy) and gives it
// back, so that threads never share one. Safe to call from several threads
// at once. A database can fail: every operation answers a value or a
// StoreError, never a wrong outcome, and a failed operation changes
// nothing. A lost connection is opened anew by the next operation. Every
// operation has a deadline (the timeout given to the constructor), kept by
// the database (statement and lock timeouts) and by the client, which drops
// a connection that has not answered shortly after it; a read that lost its
// connection is retried once on a fresh one. A server that is no longer the
// writable primary (a failover, a primary fenced read-only) is left by
// every connection once one finds it (see PrimaryEpoch), and a write it
// refused goes once more on a connection to the primary the URI's hosts
// lead to now.
//
// Texts are stored as bytes (bytea), so every text round-trips exactly,
// embedded NUL and invalid UTF-8 included; ids compare as exact bytes. The
// schema (tables, functions, statements) is derived from db/fields.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "combiner.hpp"
#include "db/store.hpp"
#include "primary_epoch.hpp"

namespace pgstore {

namespace db = service::db;

// The schema version this build creates, migrates older ones to, and
// accepts.
inline constexpr int kSchemaVersion = 9;

namespace detail {
class Connection;
class Listener;
class Sequencer;
}  // namespace detail

class PgStore final : public db::Store {
 public:
  // `conninfo` is a libpq connection string or URI ("postgresql:///quorbel?
  // host=/run/postgresql"); up to `connections` connections (at least two,
  // so that a write never holds the last one), each call bounded by
  // `timeout`. Connects to nothing yet.
  PgStore(std::string conninfo, std::size_t connections,
          std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));
  ~PgStore() override;

  // One statement when the record is rewritten in place (its parent the
  // same), else one function call. The writes that wait for a connection at once
  // share one transaction (a commit, and its flush, for all of them): the
  // caller that gets a connection makes every write queued by then, its own
  // included, up to kBatchMost, and hands each its answer. Writes that wait
  // together were all under way at once, so any order of theirs is one they
  // could have had; they go in (kind, id) order, so that two such
  // transactions take their rows in one order. Their statements wait at
  // most kBatchLockWait for each lock another holds, so that a write held
  // up by a row another session keeps locked holds the others up about
  // that long. When one of them fails, the transaction ends undone and
  // each goes again on its own, on its own thread and connection; when the
  // commit fails, every one of them has its outcome unknown, as a write
  // alone. Every write ends by its timeout, counted from this call, or by
  // the caller's db::CallDeadline when sooner (or kOverrunMost after it):
  // one whose time is up before it begins is not made, and none commits
  // later.
  [[nodiscard]] db::StoreResult<db::PutOutcome> put(db::AnyRecord record,
                                                    db::Expect expect) override;
  static constexpr std::size_t kBatchMost = 32;
  static constexpr std::chrono::milliseconds kBatchLockWait{100};
  // One function call, one transaction, a cascade included; ended by its
  // deadline as a write is.
  [[nodiscard]] db::StoreResult<db::RemoveOutcome> remove(db::RecordKind kind, std::string_view id,
                                                          db::Expect expect, bool cascade) override;
  // One statement over an index: the primary key in id order, or the
  // parent's index in the order of its children's places.
  [[nodiscard]] db::StoreResult<db::Page> list(const db::ListQuery& query) override;
  // One statement, so one snapshot of the database, the revision included.
  [[nodiscard]] db::StoreResult<db::RecipientRead> read_recipient(
      std::string_view recipient_id) override;
  // One indexed lookup, shared by the callers that ask at the same time.
  [[nodiscard]] db::StoreResult<db::Revision> revision(std::string_view recipient_id) override;
  // One indexed lookup in the kind's table.
  [[nodiscard]] db::StoreResult<std::optional<db::StoredRecord>> read_record(
      db::RecordKind kind, std::string_view id) override;
  // Kept in the database, so that every instance on it agrees.
  [[nodiscard]] std::string identity() const override;
  // One transaction: the batch is copied into staging tables, judged and
  // inserted by set-based statements, and the tables analysed, so that
  // queries run at their steady speed at once. Its deadline grows with the
  // batch.
  [[nodiscard]] db::StoreResult<db::LoadOutcome> load(const db::Batch& batch) override;
  // One transaction on one connection, its statements sent one at a time;
  // an idempotency key is claimed under a transaction lock of its own, which
  // every instance on the database takes. Ended by the caller's
  // db::CallDeadline, when it has one.
  [[nodiscard]] db::StoreResult<void> transact(const Work& work) override;
  // A bounded statement at a time, until fewer expired than it removes.
  [[nodiscard]] db::StoreResult<std::size_t> forget_expired_keys() override;
  // Opens a connection, if none is open, and so makes sure of the schema:
  // created when missing, migrated in place when older (once, under a lock
  // that every instance takes), refused (Kind::schema, the database left as
  // it is) when newer than this build.
  [[nodiscard]] db::StoreResult<void> open() override;
  [[nodiscard]] bool may_block() const noexcept override { return true; }
  [[nodiscard]] std::string_view kind_name() const noexcept override { return "postgresql"; }
  // False once a write failed with SQLSTATE 53100 or 58030, true again
  // once one is answered.
  [[nodiscard]] bool writable() const noexcept override { return writable_.load(); }
  // Shuts down the sockets of the connections lent out, and refuses every
  // later call.
  void interrupt() noexcept override;
  // A page of the feed in one statement, so one snapshot of it.
  [[nodiscard]] db::StoreResult<db::ChangesOutcome> changes(std::optional<db::Position> after,
                                                            std::size_t limit) override;
  [[nodiscard]] db::StoreResult<db::Position> feed_head() override;
  // The history the feed keeps while this instance numbers it (give every
  // instance on a database the same).
  void keep_changes(std::size_t history) override { history_.store(history); }
  // Told by the feed's keeper (detail::Sequencer, started by the first
  // open() that succeeds), which hears every instance's rounds.
  void on_feed(FeedListener listener) override {
    const std::scoped_lock lock(feed_mutex_);
    feed_listener_ = std::move(listener);
  }
  // LISTENs on a connection of its own, so that it hears the writes of every
  // instance on the database, and connects again when it loses it.
  void on_change(ChangeListener listener) override;

  // Runs `sql` (no parameters) on one connection, for tests and tools.
  [[nodiscard]] db::StoreResult<void> execute(const std::string& sql);

 private:
  // A connection taken from the pool for one call; an empty slot opens it.
  // Writes, which may wait on a row that another session holds, take at
  // most write_limit_ connections at once, so that reads always find one.
  class Lease;
  enum class Lane : std::uint8_t { read, write };
  // Runs f on a leased connection; an answer that came from a server no
  // longer the primary is unavailable instead (see answered_by_primary).
  template <class F>
  auto with(Lane lane, F&& f) -> decltype(f(std::declval<detail::Connection&>()));
  // Whether what `c` answered may stand under the store's identity: not
  // when the primary moved since it connected, nor when its database's
  // identity is no longer the store's (a restore under it); it is then
  // closed.
  bool answered_by_primary(detail::Connection& c);
  // The identity of a database that a connection (or the listener's check)
  // reached, which a new connection reads before any call runs on it: when
  // it is not the store's (a database promoted, or restored), it becomes
  // the store's, so every tag is new. True when it changed (then every
  // recipient is to be told changed), false also for the first.
  bool adopt_identity(const std::string& identity);

  std::string conninfo_;
  std::chrono::milliseconds timeout_;
  detail::PrimaryEpoch primary_epoch_;  // before the connections and the listener
  std::mutex change_mutex_;
  ChangeListener change_listener_;  // a copy of the listener's; under change_mutex_
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<detail::Connection>> free_;  // not lent out; nullptr: not yet made
  std::vector<detail::Connection*> lent_;                  // under mutex_
  std::size_t write_limit_;
  // A write waiting to be made (see put). The first queued leads (see
  // Combiner): it alone waits for a connection, and hands the lead to the
  // next when it takes its batch; the others sleep until they are answered
  // or lead.
  struct PutAsk : detail::Combined {
    PutAsk(const db::AnyRecord& r, db::Expect e, std::chrono::steady_clock::time_point by)
        : record(&r), expect(e), deadline(by) {}
    const db::AnyRecord* record;
    db::Expect expect;
    std::chrono::steady_clock::time_point deadline;  // not begun after it
    // Its answer, or (none) whether it goes alone.
    std::optional<db::StoreResult<db::PutOutcome>> answer;
    bool alone = false;
  };
  detail::Combiner<PutAsk> puts_{mutex_, returned_, kBatchMost};
  // Makes `batch` (make_batch): answers each of its writes, or tells each
  // to go alone, whatever happened.
  void make_writes(std::span<PutAsk*> batch) noexcept;
  void make_batch(std::span<PutAsk*> batch);
  // One write on a connection of its own, unless its deadline has passed
  // by the time it has one open; ended by its deadline (kOverrunMost after
  // it at most, well inside the server's own margin): `direct` makes it
  // when nearly all its time is left, else `in_transaction` in a
  // transaction bounded by the deadline.
  template <class Answer, class Direct, class InTransaction>
  Answer write_by(std::chrono::steady_clock::time_point deadline, const Direct& direct,
                  const InTransaction& in_transaction);
  db::StoreResult<db::PutOutcome> put_alone(const PutAsk& ask);
  static constexpr std::chrono::milliseconds kOverrunMost{100};
  // The timeout from now, or the caller's deadline (db::CallDeadline) when sooner.
  [[nodiscard]] std::chrono::steady_clock::time_point write_deadline() const;
  [[nodiscard]] db::StoreError not_begun() const;  // a write's time up before it began
  // The next connection's shard of the revisions, from a random start, so
  // that the connections of one instance count in shards of their own and
  // those of two instances seldom share one.
  std::atomic<unsigned> next_shard_;
  std::size_t writing_ = 0;  // connections lent to writes; under mutex_
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> writable_{true};  // see writable()
  // Revision lookups waiting for an answer: one lookup at a time, for
  // every ask queued by the time it begins (see Combiner).
  struct RevisionAsk : detail::Combined {
    explicit RevisionAsk(std::string_view recipient) : id(recipient) {}
    std::string_view id;
    std::optional<db::StoreResult<db::Revision>> answer;
  };
  std::mutex asks_mutex_;
  std::condition_variable looked_up_;
  detail::Combiner<RevisionAsk> revisions_{asks_mutex_, looked_up_,
                                           detail::Combiner<RevisionAsk>::kUnbounded, 1};
  // Answers every ask of `batch` in one lookup, whatever happened.
  void look_up(std::span<RevisionAsk*> batch) noexcept;
  std::unique_ptr<detail::Listener> listener_;  // stopped first, by the destructor
  std::atomic<std::size_t> history_{db::kDefaultChangeHistory};
  // Set by on_feed, which may come after open() started the Sequencer.
  std::mutex feed_mutex_;
  FeedListener feed_listener_;  // under feed_mutex_
  std::mutex sequencer_mutex_;
  std::unique_ptr<detail::Sequencer> sequencer_;  // under sequencer_mutex_; stopped first too
  mutable std::mutex identity_mutex_;
  std::string identity_;  // from open(); under identity_mutex_
};

}  // namespace pgstore
