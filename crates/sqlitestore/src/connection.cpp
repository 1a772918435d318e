/*
 * Wraps SQLite's C interface so that failures come back as StoreError values. Both ways of opening
 * pass their handle to adopt, which installs the callbacks for lock waits and long statements; the
 * two callbacks share past_deadline, so one deadline and one stop flag end either. query lends a
 * cached statement as a Query, which is bound, stepped and read, then reset on destruction. The
 * cache is keyed by SQL text, so two live Queries of the same text would share one statement and
 * disturb each other.
 */
#include "connection.hpp"

#include <thread>
#include <utility>

namespace sqlitestore::detail {

db::StoreError error_of(int code, std::string_view what, sqlite3* handle) {
  std::string message(what);
  message += ": ";
  message += sqlite3_errstr(code);
  // The handle describes its latest failure only, so its message is used just when that failure is
  // still this code.
  if (handle != nullptr && sqlite3_errcode(handle) == code) {
    const char* detail = sqlite3_errmsg(handle);
    if (detail != nullptr && std::string_view(detail) != sqlite3_errstr(code)) {
      message += " (";
      message += detail;
      message += ")";
    }
  }
  // A full disk is SQLITE_FULL; a write past RLIMIT_FSIZE (EFBIG, with
  // SIGXFSZ ignored) is SQLITE_IOERR_WRITE: both pass once there is room.
  switch (code & 0xff) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR.
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_INTERRUPT:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_READONLY:
      return {db::StoreError::Kind::unavailable, std::move(message)};
    default:
      return {db::StoreError::Kind::refused, std::move(message)};
  }
}

Query::~Query() {
  // Null after a move: the Query moved to does the reset.
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  // A reset alone keeps the bindings, and blob() binds pointers to bytes that the caller may free
  // next.
  sqlite3_clear_bindings(stmt_);
}

Query& Query::blob(int index, std::string_view bytes) {
  // A zero-length blob needs a pointer that is not null (null binds NULL).
  const char* data = bytes.empty() ? "" : bytes.data();
  // SQLITE_STATIC makes no copy: the bytes must stay alive and unchanged until this Query ends.
  const int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC);
  // Binds can be chained because the first failure is kept here and reported by step().
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Query& Query::integer(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Query& Query::null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

db::StoreResult<bool> Query::step() {
  // After a failed bind the statement is not run at all, since the parameter would still be NULL.
  if (bind_error_ != SQLITE_OK) return std::unexpected(connection_->error(bind_error_, "bind"));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(connection_->error(rc, sqlite3_sql(stmt_)));
}

db::StoreResult<void> Query::run() {
  // Rows, if there are any, are stepped over and dropped.
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

std::int64_t Query::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Query::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// The view points into SQLite's own memory and ends with the next step or the reset; text() makes
// a copy. NULL and a zero-length value both come back empty, and is_null() tells them apart.
std::string_view Query::bytes(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

db::StoreResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, bool create,
                                                              std::chrono::milliseconds timeout,
                                                              const std::atomic<bool>& stop) {
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
                    (create ? SQLITE_OPEN_CREATE : 0);
  // Without SQLITE_OPEN_CREATE a missing file fails with SQLITE_CANTOPEN, which error_of reports
  // as unavailable.
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // Connection settings only: nothing here writes to the file.
  return adopt(rc, handle, path, "PRAGMA foreign_keys = OFF; PRAGMA synchronous = FULL;", timeout,
               stop);
}

db::StoreResult<std::unique_ptr<Connection>> Connection::open_read_only(
    const std::string& uri, const char* vfs, bool exclusive, std::chrono::milliseconds timeout,
    const std::atomic<bool>& stop) {
  sqlite3* handle = nullptr;
  const int flags =
      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(uri.c_str(), &handle, flags, vfs);
  // Closing the last connection of a WAL file would checkpoint it.
  if (rc == SQLITE_OK) sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Before any statement that reads the file (PRAGMA synchronous does).
  return adopt(rc, handle, uri, exclusive ? "PRAGMA locking_mode = EXCLUSIVE;" : "", timeout, stop);
}

// Takes over the handle whatever `rc` says: it is closed here on failure, or belongs to the
// Connection.
db::StoreResult<std::unique_ptr<Connection>> Connection::adopt(int rc, sqlite3* handle,
                                                               const std::string& name,
                                                               std::string_view settings,
                                                               std::chrono::milliseconds timeout,
                                                               const std::atomic<bool>& stop) {
  if (rc != SQLITE_OK) {
    db::StoreError error = error_of(rc, "open " + name, handle);
    // SQLite usually gives a handle even when opening fails, and it must be closed; the error is
    // built first because its message is read from that handle.
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(error));
  }
  std::unique_ptr<Connection> connection(new Connection(handle, timeout, stop));
  // The callbacks keep this raw address, so the Connection lives on the heap and cannot be copied.
  // They are set before the settings run, so those obey the timeout and the stop flag too.
  sqlite3_busy_handler(handle, &Connection::on_busy, connection.get());
  sqlite3_progress_handler(handle, 1000, &Connection::on_progress, connection.get());
  sqlite3_extended_result_codes(handle, 1);
  if (settings.empty()) return connection;
  if (auto done = connection->exec(settings); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return connection;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  // Closed last: with statements still open, sqlite3_close_v2 would put off the real close until
  // they are finalized.
  sqlite3_close_v2(handle_);
}

bool Connection::past_deadline() const noexcept {
  if (stop_.load(std::memory_order_relaxed)) return true;
  const Clock::rep deadline = deadline_.load(std::memory_order_relaxed);
  // The deadline starts out as the clock's maximum, so none applies until set_deadline() is
  // called.
  return Clock::now().time_since_epoch().count() > deadline;
}

int Connection::on_progress(void* self) noexcept {
  // A non-zero answer makes SQLite end the statement with SQLITE_INTERRUPT, which error() then
  // words.
  return static_cast<const Connection*>(self)->past_deadline() ? 1 : 0;
}

int Connection::on_busy(void* self, int count) noexcept {
  auto* connection = static_cast<Connection*>(self);
  const Clock::time_point now = Clock::now();
  // SQLite counts its earlier calls for the same lock, so 0 marks the start of a new wait.
  if (count == 0) connection->busy_since_ = now;
  if (connection->past_deadline() || now - connection->busy_since_ >= connection->timeout_) {
    return 0;  // SQLITE_BUSY: unavailable
  }
  // Short sleeps first: a writer of another store usually commits soon.
  std::this_thread::sleep_for(std::chrono::microseconds(count < 10 ? 200 : 2'000));
  return 1;
}

db::StoreError Connection::error(int code, std::string_view what) {
  // Set only here: a failure of attempt(), or of opening the file, is not remembered.
  if ((code & 0xff) == SQLITE_FULL || (code & 0xff) == SQLITE_IOERR) lacked_room_ = true;
  if ((code & 0xff) == SQLITE_INTERRUPT) {
    return {db::StoreError::Kind::unavailable,
            std::string(stop_.load() ? "the store was interrupted: " : "past the deadline: ") +
                std::string(what)};
  }
  return error_of(code, what, handle_);
}

db::StoreResult<Query> Connection::query(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles the first statement in `sql` and ignores what follows it; several statements belong
    // in exec(). A failed prepare is not cached, so the next call tries again.
    const int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error(rc, sql));
    it = statements_.emplace(std::string(sql), stmt).first;
  }
  return Query(it->second, *this);
}

db::StoreResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  // Stops at the first statement that fails; those before it have already run.
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc, sql));
  return {};
}

db::StoreResult<ReadTransaction> ReadTransaction::begin(Connection& connection) {
  // A plain BEGIN is deferred: the snapshot is taken by the first statement that reads, not here.
  if (auto begun = connection.exec("BEGIN"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return ReadTransaction(connection);
}

ReadTransaction::~ReadTransaction() {
  // SQLite may already have ended the transaction after an error, and a ROLLBACK with none open
  // would itself fail. A destructor has nowhere to report to, hence attempt().
  if (connection_ != nullptr && !connection_->autocommit()) connection_->attempt("ROLLBACK");
}

}  // namespace sqlitestore::detail
