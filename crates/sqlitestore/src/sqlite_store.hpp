// The Store on SQLite (db/store.hpp) in one file, which several stores of
// one process may open at once, and one process only of those that open it
// with a store (detail::FileLock; tools that only read it need no store).
// It owns one writing connection, a few reading ones and its share of the
// process's lock on the file. Safe to call from several threads: writes queued
// together commit in one transaction (each in a savepoint of its own, so one
// that fails fails alone), on disk before any is answered; reads borrow a
// reader and run on one snapshot (WAL).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "db/store.hpp"

namespace sqlitestore {

namespace db = service::db;

namespace detail {
class Connection;
class KnownRevisions;
class FileLock;
class WriteTransaction;
struct Counters;
}  // namespace detail

class SqliteStore : public db::Store {
 public:
  // The file at `path` (made by open() when missing), `readers` reading
  // connections (one at least), each call bounded by `timeout` (or the
  // caller's db::CallDeadline). Opens nothing yet.
  SqliteStore(std::string path, std::size_t readers, std::chrono::milliseconds timeout);
  ~SqliteStore() override;

  // Queued for the writer; the first queued leads, and makes every write
  // queued behind it (up to kGroupMost) in one transaction.
  [[nodiscard]] db::StoreResult<db::PutOutcome> put(db::AnyRecord record,
                                                    db::Expect expect) override;
  [[nodiscard]] db::StoreResult<db::RemoveOutcome> remove(db::RecordKind kind, std::string_view id,
                                                          db::Expect expect, bool cascade) override;
  static constexpr std::size_t kGroupMost = 64;
  [[nodiscard]] db::StoreResult<db::Page> list(const db::ListQuery& query) override;
  [[nodiscard]] db::StoreResult<db::RecipientRead> read_recipient(
      std::string_view recipient_id) override;
  // Known at once when this process's stores of the file read or wrote it
  // since their last write to it (see known_revisions.hpp); else a query.
  [[nodiscard]] db::StoreResult<db::Revision> revision(std::string_view recipient_id) override;
  [[nodiscard]] std::optional<db::Revision> known_revision(std::string_view recipient_id) override;
  [[nodiscard]] db::StoreResult<std::optional<db::StoredRecord>> read_record(
      db::RecordKind kind, std::string_view id) override;
  [[nodiscard]] std::string identity() const override;
  // A transaction of its own on the writer.
  [[nodiscard]] db::StoreResult<db::LoadOutcome> load(const db::Batch& batch) override;
  // The work runs on the writer, alone, in one transaction.
  [[nodiscard]] db::StoreResult<void> transact(const Work& work) override;
  [[nodiscard]] db::StoreResult<std::size_t> forget_expired_keys() override;
  [[nodiscard]] db::StoreResult<db::ChangesOutcome> changes(std::optional<db::Position> after,
                                                            std::size_t limit) override;
  [[nodiscard]] db::StoreResult<db::Position> feed_head() override;
  void keep_changes(std::size_t history) override { history_.store(history); }
  void on_feed(FeedListener listener) override { feed_listener_ = std::move(listener); }
  // Told of this store's writes, and ("") of another store's on the same
  // file once a write of this one finds that it wrote.
  void on_change(ChangeListener listener) override { change_listener_ = std::move(listener); }
  // Opens the file (making it when missing), and makes sure of its schema:
  // created, or migrated from an older version. Refused for good
  // (Kind::schema, the message naming the file and why) before any
  // connection that may write opens it, the file, its -wal and its -shm
  // left byte for byte as they were: a file another process's store holds,
  // one that cannot be made or written, one that is no SQLite database or
  // is truncated, one of a newer or unknown layout. Reads no more than the
  // header and the schema's rows: quick on a file of any size.
  [[nodiscard]] db::StoreResult<void> open() override;
  [[nodiscard]] bool may_block() const noexcept override { return true; }
  [[nodiscard]] std::string_view kind_name() const noexcept override { return "sqlite"; }
  // False once a write met a full disk or an I/O error (SQLITE_FULL,
  // SQLITE_IOERR_*), true again at the next commit.
  [[nodiscard]] bool writable() const noexcept override { return writable_.load(); }
  void interrupt() noexcept override;
  // As of this store's last commit.
  [[nodiscard]] std::optional<std::array<std::size_t, db::kRecordKinds>> record_counts()
      const override;

  // Runs `sql` (statements without parameters) in a write transaction of
  // its own, for tests and tools.
  [[nodiscard]] db::StoreResult<void> execute(const std::string& sql);
  // The file, as given.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  // The transactions this store committed, for tests of the group commit.
  [[nodiscard]] std::size_t commits() const noexcept { return commits_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  class Tx;
  class Lease;
  // A write waiting for the writer (see put). A grouped one runs in the
  // leader's transaction; a solo one (a transaction, a load) is run by its
  // own thread, alone, when it leads.
  struct Ask {
    // Makes the write in the leader's transaction; false when it failed.
    std::function<bool(detail::WriteTransaction&, Ask&)> grouped;
    std::function<void(Ask&)> solo;
    Clock::time_point deadline;
    std::vector<db::Text> told;  // the revisions it raised
    bool fed = false;            // it added to the feed
    // Set by the leader when the write did not land: not begun, or its
    // transaction failed.
    std::optional<db::StoreError> failed;
    // Set by the leader before it releases `wake`; read by the caller once
    // it acquired it.
    bool done = false;
    // Its caller's thread's own (so that it outlives the Ask): released once
    // for each Ask, when it is done or leads, by the leader before it.
    std::binary_semaphore* wake = nullptr;
  };
  // Queues `ask` and waits until it is made, leading when it comes first.
  void submit(Ask& ask);
  void run_group(const std::vector<Ask*>& group);
  // After a commit: the counters, and whether another store wrote since
  // this one's last commit (then every recipient is told).
  void committed(const detail::Counters& began, const detail::Counters& now);
  // Tells the listeners of `ask`, on the calling thread.
  void tell(const Ask& ask) const;
  [[nodiscard]] Clock::time_point deadline() const;
  [[nodiscard]] db::StoreResult<void> usable() const;
  [[nodiscard]] db::StoreResult<Lease> lease();
  // open(), its errors not yet naming the file.
  [[nodiscard]] db::StoreResult<void> open_file();

  std::string path_;
  std::size_t reader_count_;
  std::chrono::milliseconds timeout_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{false};
  std::mutex open_mutex_;
  std::string identity_;  // set once by open(), before open_
  // Before the connections, so that it goes after them.
  std::unique_ptr<detail::FileLock> lock_;
  std::shared_ptr<detail::KnownRevisions> known_;  // the lock's; set by open()
  std::unique_ptr<detail::Connection> writer_;
  std::vector<detail::Connection*> every_;  // for interrupt(); set by open()
  // The readers not lent out.
  std::mutex readers_mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<detail::Connection>> readers_;
  // The writes waiting, the leader first.
  std::mutex queue_mutex_;
  std::deque<Ask*> queue_;
  // Of the writer's last commit; only the leader touches it.
  std::unique_ptr<detail::Counters> last_committed_;
  std::array<std::atomic<std::size_t>, db::kRecordKinds> counts_{};
  std::atomic<std::size_t> commits_{0};
  std::atomic<bool> writable_{true};  // set by the leader; see writable()
  std::atomic<std::size_t> history_{db::kDefaultChangeHistory};
  FeedListener feed_listener_;
  ChangeListener change_listener_;
};

}  // namespace sqlitestore
