// One SQLite connection and its statements, with RAII for both: a
// Connection owns its sqlite3* and every statement it prepared (cached by
// SQL text, finalized before the handle closes); a Query lends one for a
// use and resets it after. Failures are db::StoreError values.
// One thread uses a Connection at a time; interrupt() is safe from any.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/store.hpp"

namespace sqlitestore::detail {

namespace db = service::db;
using Clock = std::chrono::steady_clock;

// The StoreError of SQLite's result `code` (extended or primary), with
// `what` and the connection's message: unavailable for what may pass (a
// full disk, an I/O error, a lock held past the timeout, the deadline),
// refused for the rest (a constraint, a schema it did not expect).
[[nodiscard]] db::StoreError error_of(int code, std::string_view what, sqlite3* handle);

class Connection;

// A prepared statement of a Connection, lent for one use: bind, step,
// read columns; reset (bindings cleared) when the Query ends.
class Query {
 public:
  Query(sqlite3_stmt* stmt, Connection& connection) noexcept
      : stmt_(stmt), connection_(&connection) {}
  Query(Query&& other) noexcept
      : stmt_(other.stmt_), connection_(other.connection_), bind_error_(other.bind_error_) {
    other.stmt_ = nullptr;
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query& operator=(Query&&) = delete;
  ~Query();

  // Parameters count from 1. Texts are bound as blobs, every byte kept.
  Query& blob(int index, std::string_view bytes);
  Query& integer(int index, std::int64_t value);
  Query& null(int index);
  // True for a row, false when done.
  [[nodiscard]] db::StoreResult<bool> step();
  // Steps to the end; for a statement that gives no rows.
  [[nodiscard]] db::StoreResult<void> run();

  // Columns of the current row, from 0.
  [[nodiscard]] std::int64_t int64(int column) const;
  [[nodiscard]] bool is_null(int column) const;
  [[nodiscard]] std::string_view bytes(int column) const;
  [[nodiscard]] std::string text(int column) const { return std::string(bytes(column)); }

 private:
  sqlite3_stmt* stmt_;
  Connection* connection_;
  int bind_error_ = SQLITE_OK;
};

class Connection {
 public:
  // Opens (and, with `create`, creates) the file at `path`. A lock another
  // connection holds is waited for up to `timeout` (the busy timeout), and
  // never past the deadline set by set_deadline() nor once `stop` is true;
  // a progress handler ends a statement past that deadline, or on `stop`.
  [[nodiscard]] static db::StoreResult<std::unique_ptr<Connection>> open(
      const std::string& path, bool create, std::chrono::milliseconds timeout,
      const std::atomic<bool>& stop);
  // Opens the file named by `uri` (a file: URI) read-only on the VFS `vfs`
  // (nullptr: the default), never to checkpoint when it closes; with
  // `exclusive`, in EXCLUSIVE locking mode, set before the first read, so
  // that a WAL's index is kept in the connection's memory, never in -shm.
  [[nodiscard]] static db::StoreResult<std::unique_ptr<Connection>> open_read_only(
      const std::string& uri, const char* vfs, bool exclusive, std::chrono::milliseconds timeout,
      const std::atomic<bool>& stop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The cached statement of `sql` (a literal, or text that outlives the
  // connection), prepared on first use.
  [[nodiscard]] db::StoreResult<Query> query(std::string_view sql);
  // Runs `sql`, one or more statements without parameters or rows.
  [[nodiscard]] db::StoreResult<void> exec(std::string_view sql);
  // Runs `sql` whose failure leaves nothing to do (a rollback: SQLite ends
  // what it could not, at the latest with the connection); whether it ran.
  bool attempt(const char* sql) noexcept {
    return sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // Statements end once `until` has passed.
  void set_deadline(Clock::time_point until) noexcept {
    deadline_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Ends the statement under way, from any thread.
  void interrupt() noexcept { sqlite3_interrupt(handle_); }
  // True when no transaction is open (SQLite may end one on an error).
  [[nodiscard]] bool autocommit() const noexcept { return sqlite3_get_autocommit(handle_) != 0; }
  [[nodiscard]] sqlite3* handle() const noexcept { return handle_; }
  // The rows the last statement changed.
  [[nodiscard]] std::int64_t changes() const noexcept { return sqlite3_changes64(handle_); }

  // A StoreError of `code` on this connection: an interrupt is told as
  // the deadline's (or the stop's) unavailability. A full disk or an I/O
  // error (SQLITE_FULL, SQLITE_IOERR_*: a write past RLIMIT_FSIZE is
  // SQLITE_IOERR_WRITE) is also remembered, for take_lack_of_room().
  [[nodiscard]] db::StoreError error(int code, std::string_view what);
  // Whether error() met a full disk or an I/O error since the last call.
  [[nodiscard]] bool take_lack_of_room() noexcept { return std::exchange(lacked_room_, false); }

 private:
  Connection(sqlite3* handle, std::chrono::milliseconds timeout,
             const std::atomic<bool>& stop) noexcept
      : handle_(handle), timeout_(timeout), stop_(stop) {}
  // Wraps `handle`, which sqlite3_open_v2 answered `rc` for `name`, and
  // runs `settings` on it.
  static db::StoreResult<std::unique_ptr<Connection>> adopt(int rc, sqlite3* handle,
                                                            const std::string& name,
                                                            std::string_view settings,
                                                            std::chrono::milliseconds timeout,
                                                            const std::atomic<bool>& stop);
  static int on_progress(void* self) noexcept;
  static int on_busy(void* self, int count) noexcept;
  [[nodiscard]] bool past_deadline() const noexcept;

  sqlite3* handle_;
  std::chrono::milliseconds timeout_;
  Clock::time_point busy_since_;  // when the lock waited for was first busy
  const std::atomic<bool>& stop_;
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
  bool lacked_room_ = false;  // see take_lack_of_room()
};

// A read transaction on a connection, rolled back when it ends: the
// statements between run on one snapshot.
class ReadTransaction {
 public:
  [[nodiscard]] static db::StoreResult<ReadTransaction> begin(Connection& connection);
  ReadTransaction(ReadTransaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ~ReadTransaction();

 private:
  explicit ReadTransaction(Connection& connection) noexcept : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace sqlitestore::detail
