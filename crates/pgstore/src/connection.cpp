/*
 * Runs the store's statements on one PostgreSQL connection, opened when first needed and again
 * after a loss. A call puts its arguments into Params in the order of the statement's
 * placeholders, hands them to run(), and has the binary result decoded by a read function. run()
 * goes through run_once(), which opens the connection unless a transaction is under way, and
 * await(), which records the SQLSTATE and any loss. From these run() decides whether the statement
 * may go again. interrupt() may come from another thread, so conn_ is replaced only under
 * socket_mutex_.
 */
#include "connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>
#include <variant>

#include "connect.hpp"
#include "errors.hpp"
#include "wire.hpp"

namespace pgstore::detail {

using db::StoreError;

// Looks at the socket without waiting. An idle connection normally has nothing to read, so
// readable input may be the server's goodbye: reading it brings out a closed connection before a
// statement is sent on it. Up to four reads are made, as other messages may come before the end of
// the stream.
bool Connection::alive() const {
  PGconn* c = conn_.get();
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) return false;
  for (int reads = 0; reads < 4; ++reads) {
    pollfd ready{PQsocket(c), POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) break;
    if (PQconsumeInput(c) != 1 || PQstatus(c) != CONNECTION_OK) return false;
  }
  return true;
}

// Keeps the connection only while it is alive and of the current epoch; otherwise opens, sets up
// and prepares a new one. A failure in the schema check or a prepare drops the connection, so a
// half-prepared one is not used later.
Result<void> Connection::ensure_open() {
  if (alive() && opened_epoch_ == epoch_.now()) return {};
  drop();
  // Noted before connecting: if the epoch moves on meanwhile, the next call sees a stale
  // connection and opens another.
  opened_epoch_ = epoch_.now();
  const std::string ms = std::to_string(timeout_.count());
  const std::string options = "-c statement_timeout=" + ms + " -c lock_timeout=" + ms +
                              " -c idle_in_transaction_session_timeout=" + ms +
                              " -c quorbel.shard=" + std::to_string(shard_);
  PgConn conn = connect(conninfo_, timeout_, "quorbel-service", options,
                        [this] { return interrupted_.load(std::memory_order_relaxed); });
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    return std::unexpected(
        unavailable(conn ? PQerrorMessage(conn.get()) : "out of memory for a connection"));
  }
  // Non-blocking, so that sending a large statement cannot hang outside the time limit of the
  // wait.
  if (PQsetnonblocking(conn.get(), 1) != 0) return std::unexpected(failure(nullptr, conn.get()));
  {
    const std::scoped_lock lock(socket_mutex_);
    conn_ = std::move(conn);
  }
  if (auto schema = ensure_schema(); !schema) {
    drop();
    return schema;
  }
  epoch_.connected(identity_);
  // Prepared statements belong to the session, so each new connection prepares them all again.
  for (const Statement* s : statements().every()) {
    auto prepared = await(PQsendPrepare(conn_.get(), s->name.c_str(), s->sql.c_str(), 0, nullptr));
    if (!prepared) {
      drop();
      return std::unexpected(std::move(prepared.error()));
    }
  }
  return {};
}

Result<db::PutOutcome> Connection::put(const db::AnyRecord& record, const db::Expect& expect) {
  return std::visit(
      [&]<class Record>(const Record& one) -> Result<db::PutOutcome> {
        Params p;
        // Both statements below take these same parameters, so their placeholders must keep one
        // order: id, version, write number, then the fields.
        p.bytes(one.id).int8(expect.version).int8(expect.written).fields(one);
        // A rewrite in place first, unless the write expects no record.
        if (expect.version != db::Version{0} && expect.written != db::WriteNumber{0}) {
          auto rewritten = run(rewrite_statement<Record>(), p, false);
          if (!rewritten) return std::unexpected(std::move(rewritten.error()));
          // One row means the rewrite settled the write. No row leaves it to the upsert, which
          // tells a new record from a refused one.
          if (PQntuples(rewritten->get()) == 1)
            return read_upsert(rewritten->get(), expect.version);
          if (!in_time())
            return std::unexpected(unavailable("no time was left to go on with the write"));
        }
        auto result = run(upsert_statement<Record>(), p, false);
        if (!result) return std::unexpected(std::move(result.error()));
        return read_upsert(result->get(), expect.version);
      },
      record);
}

Result<db::RemoveOutcome> Connection::remove(db::RecordKind kind, std::string_view id,
                                             const db::Expect& expect, bool cascade) {
  Params p;
  p.bytes(id).int8(expect.version).int8(expect.written).boolean(cascade);
  auto result = run(remove_statement(kind), p, false);
  if (!result) return std::unexpected(std::move(result.error()));
  return read_remove(result->get(), expect.version);
}

Result<db::Page> Connection::list(const db::ListQuery& query) {
  Params p;
  const auto rows = static_cast<std::int64_t>(query.limit) + 1;  // one more tells of more
  const bool by_id = query.by_id();
  // The number of parameters varies: by id without a start there are two, with one there are
  // three, and by parent there are four. The statement is picked below by the same conditions, and
  // the two must agree.
  if (by_id) {
    if (query.after_id) p.bytes(*query.after_id);
  } else {
    p.bytes(query.parent).int8(query.after_placed);
  }
  p.int8(rows);
  // The cut in the database's int8, which the largest size_t does not fit.
  p.int8(static_cast<std::int64_t>(
      std::min<std::size_t>(query.max_bytes, std::numeric_limits<std::int64_t>::max())));
  auto result = run(list_statement(query.kind, by_id, !query.after_id), p, true);
  if (!result) return std::unexpected(std::move(result.error()));
  return read_page(query.kind, result->get(), query.limit, query.max_bytes);
}

Result<db::RecipientRead> Connection::read(std::string_view recipient_id) {
  Params p;
  p.bytes(recipient_id);
  auto result = run(bundle_statement(), p, true);
  if (!result) return std::unexpected(std::move(result.error()));
  return read_bundle(result->get());
}

Result<std::optional<db::StoredRecord>> Connection::read_record(db::RecordKind kind,
                                                                std::string_view id) {
  Params p;
  p.bytes(id);
  auto result = run(record_statement(kind), p, true);
  if (!result) return std::unexpected(std::move(result.error()));
  return read_one(kind, result->get());
}

Result<db::ChangesOutcome> Connection::changes(std::optional<db::Position> after,
                                               std::size_t limit) {
  Params p;
  // No position is sent as NULL. The limit is cut to 2147483647, the largest int32.
  p.int8(after)
      .int8(static_cast<std::int64_t>(
          std::min<std::size_t>(limit, std::numeric_limits<std::int32_t>::max())))
      .int8(static_cast<std::int64_t>(db::kChangePageBytes));
  auto result = run(changes_statement(), p, true);
  if (!result) return std::unexpected(std::move(result.error()));
  return read_changes(result->get(), after);
}

Result<db::Position> Connection::feed_head() {
  // Changes are numbered by the feed's round a little after they commit: the
  // head is read once the changes committed before the call are numbered, so
  // that every one of them is at or before it, never sent after it.
  using Clock = std::chrono::steady_clock;
  // Whichever comes first: one timeout from now, or the caller's own limit when it has one.
  const Clock::time_point give_up =
      std::min(Clock::now() + timeout_, within_.value_or(Clock::time_point::max()));
  constexpr std::chrono::milliseconds kLongestPause{5};  // half a round
  std::optional<std::int64_t> waiting_for;
  // Pauses of 1, 2 and 4 ms, then 5 ms each.
  for (std::chrono::milliseconds pause{1};; pause = std::min(2 * pause, kLongestPause)) {
    Params p;
    p.int8(waiting_for);
    auto result = run(feed_head_statement(), p, true);
    if (!result) return std::unexpected(std::move(result.error()));
    if (PQntuples(result->get()) != 1) {
      return std::unexpected(unavailable("the feed answered no head"));
    }
    const Row row(result->get(), 0);
    // A NULL second column means that nothing is left to wait for, and the first column is the
    // head.
    if (row.null(1)) return row.integer(0);
    // Only the first answer sets the mark. Were it moved with each round, steady writing could
    // keep the call waiting until it gave up.
    if (!waiting_for) waiting_for = row.integer(1);
    if (Clock::now() + pause >= give_up) {
      return std::unexpected(unavailable("the feed's changes were not numbered in time"));
    }
    std::this_thread::sleep_for(pause);
  }
}

// The ids go as one array parameter, so a single prepared statement serves lists of different
// lengths; they are also passed to the reader to match the answer to them.
Result<std::vector<db::Revision>> Connection::revisions(const std::vector<std::string_view>& ids) {
  Params p;
  p.bytes_array(ids);
  auto result = run(revisions_statement(), p, true);
  if (!result) return std::unexpected(std::move(result.error()));
  return read_revisions(result->get(), ids);
}

Result<void> Connection::execute(const std::string& sql) {
  if (auto open = ensure_open(); !open) return open;
  return exec(sql.c_str(), timeout_);
}

// Other writes that lose their connection are not repeated: the server may have committed them
// before the answer was lost, and a second run could apply them twice or report a false conflict.
Result<PgResult> Connection::run(const Statement& statement, const Params& params, bool read_only) {
  cut_short_ = false;
  auto result = run_once(statement, params);
  // A read that lost its connection goes again on a fresh one; so does a
  // write that a server no longer the primary refused (it never ran), on
  // one that reaches the primary now.
  if (!result && lost_ && (read_only || (!in_transaction_ && last_sqlstate_ == kReadOnlySession)) &&
      (read_only || in_time())) {
    result = run_once(statement, params);
  }
  // A write on its own that the database rolled back to break a deadlock
  // (with a transaction's writes, which take their rows in another order)
  // did nothing: it goes again, twice at most, while a whole timeout fits
  // (else it is cut short: see Within). In a transaction the whole
  // transaction goes again instead (transact).
  for (int again = 0; again < 2 && !result && !read_only && !in_transaction_ &&
                      last_sqlstate_ == "40P01" && in_time();
       ++again) {
    result = run_once(statement, params);
  }
  return result;
}

// Whether another whole timeout fits before the caller's limit: with 3 s left and a timeout of 5 s
// it does not, and cut_short_ is set. Without a limit, or in a transaction, the answer is true.
bool Connection::in_time() {
  cut_short_ =
      !in_transaction_ && within_ && std::chrono::steady_clock::now() + timeout_ > *within_;
  return !cut_short_;
}

Result<PgResult> Connection::run_once(const Statement& statement, const Params& params) {
  // Cleared for each attempt, since run() judges the next step by what this one left here.
  lost_ = false;
  last_sqlstate_.clear();
  // A transaction lives in its session, so a lost connection fails it here; reopening would run
  // the rest of its statements outside it.
  if (in_transaction_) {
    if (!conn_) return std::unexpected(unavailable("the transaction lost its connection"));
  } else if (auto open = ensure_open(); !open) {
    return std::unexpected(std::move(open.error()));
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  params.pointers(values, lengths, formats);
  return await(PQsendQueryPrepared(conn_.get(), statement.name.c_str(), params.size(),
                                   values.data(), lengths.data(), formats.data(), 1),
               budget());
}

// In a transaction the statements share one deadline: with 300 ms left and a timeout of 5 s, a
// statement gets 300 ms. Past the deadline it still gets 1 ms, never zero or a negative wait.
std::chrono::milliseconds Connection::budget() const {
  if (!in_transaction_) return timeout_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), timeout_);
}

Result<std::size_t> Connection::forget_expired_keys(std::int64_t most) {
  Params p;
  p.int8(most);
  auto result = run(key_statement(KeyStatement::forget), p, false);
  if (!result) return std::unexpected(std::move(result.error()));
  // libpq gives the count of affected rows as text.
  return static_cast<std::size_t>(std::strtoull(PQcmdTuples(result->get()), nullptr, 10));
}

// Does not open a connection, unlike execute(), which does so first.
Result<void> Connection::exec(const char* sql, std::chrono::milliseconds budget) {
  if (!conn_) return std::unexpected(unavailable("the connection was lost"));
  auto result = await(PQsendQuery(conn_.get(), sql), budget);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

Result<PgResult> Connection::await(int sent, std::chrono::milliseconds budget,
                                   const std::function<void(const PGresult*)>& each_result) {
  auto answered = detail::await(conn_.get(), sent, Patience(budget), each_result);
  if (answered) return std::move(*answered);
  WireFailure& failed = answered.error();
  if (failed.sqlstate) {
    last_sqlstate_ = std::move(*failed.sqlstate);
    // Kept once set, through later statements: 53100 is a full disk and 58030 an I/O error.
    lacked_room_ = lacked_room_ || last_sqlstate_ == "53100" || last_sqlstate_ == "58030";
    // A read-only session means that this server is not the primary. The report carries the epoch
    // this connection was opened in, which may no longer be the current one.
    if (last_sqlstate_ == kReadOnlySession) epoch_.lost(opened_epoch_);
  }
  if (failed.lost) return lose(std::move(failed.error));
  return std::unexpected(std::move(failed.error));
}

void Connection::drop() {
  const std::scoped_lock lock(socket_mutex_);
  conn_.reset();
}

// The flag comes first, so that a connect under way gives up; the shutdown then wakes a thread
// waiting on an open socket. The handle is left in place, because the thread using it must be the
// one to free it.
void Connection::interrupt() noexcept {
  interrupted_.store(true, std::memory_order_relaxed);
  const std::scoped_lock lock(socket_mutex_);
  if (conn_) ::shutdown(PQsocket(conn_.get()), SHUT_RDWR);
}

void Connection::lose_quietly() {
  drop();
  lost_ = true;
}

// Drops the connection and marks the loss for run(), passing the error through so that a caller
// can return it directly.
std::unexpected<StoreError> Connection::lose(StoreError error) {
  drop();
  lost_ = true;
  return std::unexpected(std::move(error));
}

}  // namespace pgstore::detail
