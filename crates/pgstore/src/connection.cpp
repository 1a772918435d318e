#include "connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <variant>

#include "common/backoff.hpp"
#include "errors.hpp"
#include "schema.hpp"

namespace pgstore::detail {

void keep_serving(const std::stop_token& stop,
                  const std::function<bool(const std::stop_token&)>& serve) {
  service::Backoff backoff;
  while (!stop.stop_requested()) {
    if (serve(stop)) backoff.reset();
    // Lost or not reached: wait a little, then try again.
    const std::chrono::milliseconds pause = backoff.next();
    for (auto waited = std::chrono::milliseconds(0); waited < pause && !stop.stop_requested();
         waited += std::chrono::milliseconds(50)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

using db::StoreError;
using namespace std::chrono_literals;

namespace {

void ignore_notice(void* /*unused*/, const char* /*unused*/) {}

}  // namespace

PgConn connect(const std::string& conninfo, std::chrono::milliseconds timeout,
               const char* application_name, const std::string& options,
               const std::function<bool()>& cancelled) {
  const std::string connect_timeout =
      std::to_string(std::max<long long>(2, (timeout.count() + 999) / 1000));
  const std::string ms = std::to_string(timeout.count());
  const char* keys[] = {"connect_timeout",
                        "application_name",
                        "keepalives",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "tcp_user_timeout",
                        "options",
                        "dbname",
                        nullptr};
  const char* values[] = {
      connect_timeout.c_str(), application_name, "1",    "5", "2", "3", ms.c_str(),
      options.c_str(),         conninfo.c_str(), nullptr};
  // Connected step by step, so that the wait is bounded by `timeout` and
  // ends early once `cancelled` says so (a server stopping).
  PgConn conn(PQconnectStartParams(keys, values, 1));
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) return conn;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (state == PGRES_POLLING_OK || state == PGRES_POLLING_FAILED) break;
    // Given up: not connected, which the caller tells by its status.
    if ((cancelled && cancelled()) || std::chrono::steady_clock::now() >= deadline) break;
    pollfd ready{PQsocket(conn.get()),
                 static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int polled = poll(&ready, 1, 100);
    if (polled < 0 && errno != EINTR) break;
    if (polled > 0) state = PQconnectPoll(conn.get());
  }
  if (PQstatus(conn.get()) == CONNECTION_OK) {
    PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  }
  return conn;
}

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

Result<void> Connection::ensure_open() {
  if (alive() && opened_epoch_ == epoch_.now()) return {};
  drop();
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
        p.bytes(one.id).int8(expect.version).int8(expect.written).fields(one);
        // A rewrite in place first, unless the write expects no record.
        if (expect.version != db::Version{0} && expect.written != db::WriteNumber{0}) {
          auto rewritten = run(rewrite_statement<Record>(), p, false);
          if (!rewritten) return std::unexpected(std::move(rewritten.error()));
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
  const Clock::time_point give_up =
      std::min(Clock::now() + timeout_, within_.value_or(Clock::time_point::max()));
  constexpr std::chrono::milliseconds kLongestPause{5};  // half a round
  std::optional<std::int64_t> waiting_for;
  for (std::chrono::milliseconds pause{1};; pause = std::min(2 * pause, kLongestPause)) {
    Params p;
    p.int8(waiting_for);
    auto result = run(feed_head_statement(), p, true);
    if (!result) return std::unexpected(std::move(result.error()));
    if (PQntuples(result->get()) != 1) {
      return std::unexpected(unavailable("the feed answered no head"));
    }
    const Row row(result->get(), 0);
    if (row.null(1)) return row.integer(0);
    if (!waiting_for) waiting_for = row.integer(1);
    if (Clock::now() + pause >= give_up) {
      return std::unexpected(unavailable("the feed's changes were not numbered in time"));
    }
    std::this_thread::sleep_for(pause);
  }
}

Result<std::vector<db::Revision>> Connection::revisions(const std::vector<std::string_view>& ids) {
  Params p;
  p.bytes_array(ids);
  auto result = run(revisions_statement(), p, true);
  if (!result) return std::unexpected(std::move(result.error()));
  return read_revisions(result->get(), ids);
}

Result<db::LoadOutcome> Connection::load(const db::Batch& batch) {
  if (auto open = ensure_open(); !open) return std::unexpected(std::move(open.error()));
  // The deadline grows with the batch: about 20 µs a record on top.
  std::size_t records = 0;
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    records += batch.of<Record>().size();
  });
  const auto budget = timeout_ + std::chrono::milliseconds(records / 50);
  const std::string ms = std::to_string(budget.count());
  const std::string setup = "BEGIN; SET LOCAL statement_timeout = " + ms +
                            "; SET LOCAL lock_timeout = " + ms + ";\n" + staging_tables();
  // Any failure below drops the connection, which rolls the transaction back.
  if (auto begun = exec(setup.c_str(), budget); !begun) return lose(std::move(begun.error()));
  std::optional<StoreError> copy_failed;
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    if (copy_failed) return;
    if (auto copied = copy_in<Record>(batch.of<Record>(), budget); !copied) {
      copy_failed = std::move(copied.error());
    }
  });
  if (copy_failed) return lose(std::move(*copy_failed));
  if (auto analysed = exec(("ANALYZE " + table_list("staged_")).c_str(), budget); !analysed) {
    return lose(std::move(analysed.error()));
  }

  // What is already stored is skipped; then whatever is stored with other
  // fields, by this load's start or by a writer that committed meanwhile
  // (the inserts waited for it), refuses the load.
  const auto counts = insert_counts(insert_staged_all(), budget);
  if (!counts) return lose(counts.error());
  auto differ = await(PQsendQueryParams(conn_.get(), differing_query().c_str(), 0, nullptr, nullptr,
                                        nullptr, nullptr, 1),
                      budget);
  if (!differ) return lose(std::move(differ.error()));
  db::LoadRefused refused;
  bool refuse = false;
  for (int i = 0; i < PQntuples(differ->get()); ++i) {
    const Row row(differ->get(), i);
    if (row.null(1)) continue;
    const auto kind = static_cast<std::size_t>(row.integer(0));
    if (kind >= db::kRecordKinds) return lose(unavailable("unexpected kind in a load"));
    refused.first_differing[kind] = static_cast<std::size_t>(row.integer(1));
    refuse = true;
  }
  if (refuse) {
    if (auto rolled = exec("ROLLBACK", budget); !rolled) return lose(std::move(rolled.error()));
    return refused;
  }

  db::LoadReport report;
  report.written = *counts;
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    report.skipped[db::kind_index<Record>] =
        batch.of<Record>().size() - report.written[db::kind_index<Record>];
  });
  const bool wrote = report.written != std::array<std::size_t, db::kRecordKinds>{};
  if (wrote) {
    if (auto raised = exec(kRaiseLoaded, budget); !raised) return lose(std::move(raised.error()));
  }
  // Fresh statistics in the same transaction, or the planner would take
  // the new rows for none.
  if (wrote) {
    if (auto analysed = exec(("ANALYZE " + table_list()).c_str(), budget); !analysed) {
      return lose(std::move(analysed.error()));
    }
  }
  if (auto committed = exec("COMMIT", budget); !committed) return lose(committed.error());
  // Then the work the first readers of new rows (hint bits) and
  // autovacuum would do, done before the load answers. It changes no
  // data, so its failure is not the load's.
  if (wrote) {
    bool done = static_cast<bool>(exec(("SET statement_timeout = " + ms).c_str(), budget));
    done = done && static_cast<bool>(exec(("VACUUM " + table_list()).c_str(), budget));
    const auto reset =
        exec(("SET statement_timeout = " + std::to_string(timeout_.count())).c_str(), timeout_);
    if (!done || !reset) lose_quietly();  // the session's settings are unknown: start afresh
  }
  return report;
}
Result<void> Connection::execute(const std::string& sql) {
  if (auto open = ensure_open(); !open) return open;
  return exec(sql.c_str(), timeout_);
}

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

bool Connection::in_time() {
  cut_short_ =
      !in_transaction_ && within_ && std::chrono::steady_clock::now() + timeout_ > *within_;
  return !cut_short_;
}

Result<PgResult> Connection::run_once(const Statement& statement, const Params& params) {
  lost_ = false;
  last_sqlstate_.clear();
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

std::chrono::milliseconds Connection::budget() const {
  if (!in_transaction_) return timeout_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), timeout_);
}

// A transaction's calls: the connection's own statements, each failure
// remembered, so that a transaction whose statement failed never commits.
class Connection::Tx final : public db::Transaction {
 public:
  explicit Tx(Connection& c) : c_(c) {}
  ~Tx() = default;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<std::optional<db::StoredRecord>> read_record(db::RecordKind kind,
                                                      std::string_view id) override {
    return noted(c_.read_record(kind, id));
  }
  Result<void> lock_rows(const std::vector<std::pair<db::RecordKind, std::string>>& rows) override {
    // A statement a kind, in kind order; the rows in id order within it.
    for (std::size_t k = 0; k < db::kRecordKinds; ++k) {
      std::vector<std::string_view> ids;
      for (const auto& [kind, id] : rows) {
        if (static_cast<std::size_t>(kind) == k) ids.push_back(id);
      }
      if (ids.empty()) continue;
      Params p;
      p.bytes_array(ids);
      auto locked = noted(c_.run(lock_statement(static_cast<db::RecordKind>(k)), p, false));
      if (!locked) return std::unexpected(std::move(locked.error()));
    }
    return {};
  }
  Result<db::PutOutcome> put(db::AnyRecord record, db::Expect expect) override {
    return noted(c_.put(record, expect));
  }
  Result<db::RemoveOutcome> remove(db::RecordKind kind, std::string_view id, db::Expect expect,
                                   bool cascade) override {
    return noted(c_.remove(kind, id, expect, cascade));
  }
  Result<db::Claim> claim(std::string_view key, std::string_view fingerprint,
                          std::chrono::seconds ttl) override {
    Params p;
    p.bytes(key);
    // The key's lock first, then a look in a snapshot taken after it: a
    // transaction that kept the key has committed by the time it is free.
    auto locked = noted(c_.run(key_statement(KeyStatement::lock), p, false));
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (PQntuples(locked->get()) != 1 ||
        Row(locked->get(), 0).raw(0) != std::string_view("\1", 1)) {
      return db::InFlight{};
    }
    auto found = noted(c_.run(key_statement(KeyStatement::find), p, false));
    if (!found) return std::unexpected(std::move(found.error()));
    if (PQntuples(found->get()) == 1) {
      const Row row(found->get(), 0);
      if (row.raw(0) != fingerprint) return db::KeyMismatch{};
      return db::Replay{std::string(row.raw(1))};
    }
    // The writes start here: undo_writes() goes back to it.
    if (auto saved = noted(c_.exec("SAVEPOINT quorbel_writes", c_.budget())); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    claimed_.emplace(Claimed{std::string(key), std::string(fingerprint), ttl, std::nullopt});
    return db::Fresh{};
  }
  void keep(std::string answer) override {
    if (claimed_) claimed_->answer = std::move(answer);
  }
  Result<void> undo_writes() override {
    if (!claimed_) {
      return std::unexpected(
          db::StoreError{db::StoreError::Kind::refused, "no claim to go back to"});
    }
    return noted(c_.exec("ROLLBACK TO SAVEPOINT quorbel_writes", c_.budget()));
  }

  // What a commit needs first: no statement failed, and the claimed key's
  // answer is written.
  Result<void> ready() {
    if (failed_) return std::unexpected(std::move(*failed_));
    if (!claimed_ || !claimed_->answer) return {};
    Params p;
    p.bytes(claimed_->key)
        .bytes(claimed_->fingerprint)
        .bytes(*claimed_->answer)
        .int8(static_cast<std::int64_t>(claimed_->ttl.count()));
    auto kept = c_.run(key_statement(KeyStatement::keep), p, false);
    if (!kept) return std::unexpected(std::move(kept.error()));
    // The key's lock keeps every other transaction from it.
    if (std::string_view(PQcmdTuples(kept->get())) != "1") {
      return std::unexpected(
          db::StoreError{db::StoreError::Kind::refused, "the idempotency key was kept by another"});
    }
    return {};
  }

  // Whether a statement failed because the database ended the transaction
  // to break a deadlock: the whole transaction goes again.
  [[nodiscard]] bool deadlocked() const noexcept { return deadlocked_; }

 private:
  // A statement's failure, remembered; an overflow is an answer the
  // statement gave, not one.
  template <class T>
  Result<T> noted(Result<T> result) {
    if (!result && result.error().kind != db::StoreError::Kind::version_overflow) {
      if (!failed_) failed_ = result.error();
      if (c_.last_sqlstate_ == "40P01") deadlocked_ = true;
    }
    return result;
  }
  struct Claimed {
    std::string key;
    std::string fingerprint;
    std::chrono::seconds ttl;
    std::optional<std::string> answer;
  };
  Connection& c_;
  std::optional<db::StoreError> failed_;
  bool deadlocked_ = false;
  std::optional<Claimed> claimed_;
};

Result<void> Connection::transact(const db::Store::Work& work, const Bounds& bounds) {
  for (int attempt = 0;; ++attempt) {
    bool deadlocked = false;
    auto done = transact_once(work, bounds, deadlocked);
    // The database rolled this one back to break a deadlock, whatever the
    // work made of the failure: it goes again.
    if (!deadlocked || attempt == 2) return done;
  }
}

Result<void> Connection::transact_once(const db::Store::Work& work, const Bounds& bounds,
                                       bool& deadlocked) {
  using std::chrono::milliseconds;
  if (auto open = ensure_open(); !open) return open;
  const auto now = std::chrono::steady_clock::now();
  deadline_ = now + timeout_;
  std::string begin = "BEGIN";
  std::optional<milliseconds> lock_wait = bounds.lock_wait;
  if (bounds.until) {
    const auto left = std::chrono::duration_cast<milliseconds>(*bounds.until - now);
    if (left <= milliseconds::zero()) {
      return std::unexpected(unavailable("no time was left to begin the transaction"));
    }
    deadline_ = std::min(deadline_, *bounds.until);
    begin.append("; SET LOCAL statement_timeout = ")
        .append(std::to_string(std::min(left, timeout_).count()));
    lock_wait = std::min(lock_wait.value_or(left), left);
  }
  if (lock_wait)
    begin.append("; SET LOCAL lock_timeout = ").append(std::to_string(lock_wait->count()));
  if (auto begun = exec(begin.c_str(), timeout_); !begun) return lose(std::move(begun.error()));
  in_transaction_ = true;
  // Whatever way this ends before its COMMIT or ROLLBACK was answered, the
  // connection goes, and with it the transaction.
  struct Ending {
    Connection& c;
    bool ended = false;
    ~Ending() {
      c.in_transaction_ = false;
      if (!ended) c.lose_quietly();
    }
  } ending{*this};
  // A failure of the work's own: undone, and the connection kept.
  const auto undone = [&](db::StoreError error) -> Result<void> {
    if (conn_ && exec("ROLLBACK", budget())) ending.ended = true;
    return std::unexpected(std::move(error));
  };
  Tx tx(*this);
  auto finish = work(tx);
  deadlocked = tx.deadlocked();
  if (deadlocked) return std::unexpected(unavailable("the transaction was ended by a deadlock"));
  if (!finish) return undone(std::move(finish.error()));
  if (!conn_) return std::unexpected(unavailable("the transaction lost its connection"));
  if (*finish == db::Finish::roll_back) {
    if (auto rolled = exec("ROLLBACK", budget()); !rolled) return rolled;
    ending.ended = true;
    return {};
  }
  if (auto ready = tx.ready(); !ready) return undone(std::move(ready.error()));
  if (bounds.until && std::chrono::steady_clock::now() >= *bounds.until) {
    return undone(unavailable("the transaction's time ran out before its commit"));
  }
  auto committed = exec("COMMIT", budget());
  if (!committed) {
    return std::unexpected(
        unavailable("the commit's outcome is unknown: " + committed.error().message));
  }
  ending.ended = true;
  return {};
}

Result<std::size_t> Connection::forget_expired_keys(std::int64_t most) {
  Params p;
  p.int8(most);
  auto result = run(key_statement(KeyStatement::forget), p, false);
  if (!result) return std::unexpected(std::move(result.error()));
  return static_cast<std::size_t>(std::strtoull(PQcmdTuples(result->get()), nullptr, 10));
}

Result<void> Connection::exec(const char* sql, std::chrono::milliseconds budget) {
  if (!conn_) return std::unexpected(unavailable("the connection was lost"));
  auto result = await(PQsendQuery(conn_.get(), sql), budget);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

Result<std::array<std::size_t, db::kRecordKinds>> Connection::insert_counts(
    const std::string& sql, std::chrono::milliseconds budget) {
  std::array<std::size_t, db::kRecordKinds> counts{};
  std::size_t at = 0;
  auto done = await(PQsendQuery(conn_.get(), sql.c_str()), budget, [&](const PGresult* r) {
    if (at < counts.size())
      counts[at++] = std::strtoull(PQcmdTuples(const_cast<PGresult*>(r)), nullptr, 10);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return counts;
}

template <class Record>
Result<void> Connection::copy_in(const std::vector<Record>& records,
                                 std::chrono::milliseconds budget) {
  if (records.empty()) return {};
  const auto deadline = std::chrono::steady_clock::now() + budget + 1s;
  PGconn* conn = conn_.get();
  if (PQsendQuery(conn, copy_into_staging<Record>().c_str()) == 0) {
    return std::unexpected(failure(nullptr, conn));
  }
  // Wait for the server to enter COPY IN.
  for (;;) {
    while (PQisBusy(conn) != 0) {
      if (auto error = wait(deadline, POLLIN)) return std::unexpected(std::move(*error));
    }
    PgResult r(PQgetResult(conn));
    if (!r) return std::unexpected(unavailable("COPY did not start"));
    if (PQresultStatus(r.get()) == PGRES_COPY_IN) break;
    return std::unexpected(failure(r.get(), conn));
  }
  const std::string data = copy_data(records);
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    const int put = PQputCopyData(conn, data.data() + at, static_cast<int>(n));
    if (put < 0) return std::unexpected(failure(nullptr, conn));
    if (put == 0) {
      if (auto error = wait(deadline, POLLOUT)) return std::unexpected(std::move(*error));
      continue;
    }
    at += n;
    // Hand each chunk to the socket before the next, so that libpq's
    // buffer stays at about a chunk.
    for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
      if (flushed < 0) return std::unexpected(failure(nullptr, conn));
      if (auto error = wait(deadline, POLLOUT)) return std::unexpected(std::move(*error));
    }
  }
  for (int ended = PQputCopyEnd(conn, nullptr); ended != 1; ended = PQputCopyEnd(conn, nullptr)) {
    if (ended < 0) return std::unexpected(failure(nullptr, conn));
    if (auto error = wait(deadline, POLLOUT)) return std::unexpected(std::move(*error));
  }
  auto finished = await(1, budget);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

std::optional<StoreError> Connection::wait(std::chrono::steady_clock::time_point deadline,
                                           short events) {
  PGconn* conn = conn_.get();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return unavailable("no answer within the deadline");
  pollfd fd{PQsocket(conn), events, 0};
  if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
    return unavailable(std::strerror(errno));
  }
  if ((fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(conn) == 0) {
    return failure(nullptr, conn);
  }
  if ((events & POLLOUT) != 0 && PQflush(conn) < 0) return failure(nullptr, conn);
  return std::nullopt;
}

template <class Each>
Result<PgResult> Connection::await(int sent, std::chrono::milliseconds budget, Each each_result) {
  PGconn* conn = conn_.get();
  if (sent == 0) return lose(failure(nullptr, conn));
  // The database enforces the budget itself; this is for one that stopped
  // answering altogether.
  const auto deadline = std::chrono::steady_clock::now() + budget + 1s;
  const auto timed_out = [&] {
    return unavailable("no answer within " + std::to_string(budget.count()) + " ms");
  };
  for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
    if (flushed < 0) return lose(failure(nullptr, conn));
    if (auto error = wait(deadline, POLLIN | POLLOUT)) {
      return lose(std::chrono::steady_clock::now() >= deadline ? timed_out() : *error);
    }
  }
  PgResult kept;
  std::optional<StoreError> failed;
  bool stale = false;  // the failure is the connection's: it goes
  for (;;) {
    while (PQisBusy(conn) != 0) {
      if (auto error = wait(deadline, POLLIN)) {
        return lose(std::chrono::steady_clock::now() >= deadline ? timed_out() : *error);
      }
    }
    PgResult next(PQgetResult(conn));
    if (!next) break;
    const auto status = PQresultStatus(next.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (!failed) {
        failed = failure(next.get(), conn);
        const char* sqlstate = PQresultErrorField(next.get(), PG_DIAG_SQLSTATE);
        last_sqlstate_ = sqlstate != nullptr ? sqlstate : "";
        lacked_room_ = lacked_room_ || last_sqlstate_ == "53100" || last_sqlstate_ == "58030";
        stale = sqlstate != nullptr && stale_connection(sqlstate);
        if (sqlstate != nullptr && std::string_view(sqlstate) == kReadOnlySession) {
          epoch_.lost(opened_epoch_);
        }
      }
    } else if (!failed) {
      each_result(next.get());
      kept = std::move(next);
    }
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    return lose(failed ? std::move(*failed) : failure(nullptr, conn));
  }
  if (failed && stale) return lose(std::move(*failed));
  if (failed) return std::unexpected(std::move(*failed));
  return kept;
}

void Connection::drop() {
  const std::scoped_lock lock(socket_mutex_);
  conn_.reset();
}

void Connection::interrupt() noexcept {
  interrupted_.store(true, std::memory_order_relaxed);
  const std::scoped_lock lock(socket_mutex_);
  if (conn_) ::shutdown(PQsocket(conn_.get()), SHUT_RDWR);
}

void Connection::lose_quietly() {
  drop();
  lost_ = true;
}

std::unexpected<StoreError> Connection::lose(StoreError error) {
  drop();
  lost_ = true;
  return std::unexpected(std::move(error));
}

Result<int> Connection::number(const char* sql) {
  auto result = await(PQsendQuery(conn_.get(), sql));
  if (!result) return std::unexpected(std::move(result.error()));
  if (PQntuples(result->get()) != 1) {
    return std::unexpected(unavailable("no row where one was expected"));
  }
  return std::atoi(PQgetvalue(result->get(), 0, 0));
}

Result<std::optional<int>> Connection::schema_version() {
  auto exists = number("SELECT (to_regclass('quorbel_schema') IS NOT NULL)::int");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists == 0) return std::optional<int>();
  auto version = number("SELECT coalesce(max(version), -1) FROM quorbel_schema");
  if (!version) return std::unexpected(std::move(version.error()));
  return std::optional<int>(*version);
}

StoreError Connection::refusal(int held) const {
  return {StoreError::Kind::schema,
          "the database holds quorbel schema version " + std::to_string(held) +
              ", and this build knows versions 1 to " + std::to_string(kSchemaVersion) +
              " only; refusing to use or change it"};
}

Result<void> Connection::ensure_schema() {
  auto ensured = ensure_schema_version();
  if (!ensured) return ensured;
  auto result = await(PQsendQuery(conn_.get(), kIdentityQuery));
  if (!result) return std::unexpected(std::move(result.error()));
  if (PQntuples(result->get()) != 1) {
    return std::unexpected(unavailable("no store identity where one was expected"));
  }
  identity_ = PQgetvalue(result->get(), 0, 0);
  return {};
}

Result<void> Connection::ensure_schema_version() {
  auto version = schema_version();
  if (!version) return std::unexpected(std::move(version.error()));
  if (const std::optional<int> found = *version; found) {
    if (*found == kSchemaVersion) return {};
    if (*found > kSchemaVersion || *found < 1) return std::unexpected(refusal(*found));
  }
  if (auto locked = exec(kSchemaLock, timeout_); !locked) return locked;
  version = schema_version();
  if (!version) return std::unexpected(std::move(version.error()));
  const std::optional<int> held = *version;
  if (!held) {
    if (auto created = exec(create_schema().c_str(), timeout_); !created) return created;
  } else if (*held < kSchemaVersion && *held >= 1) {
    // One transaction.
    if (auto migrated = exec(migrate_schema(*held).c_str(), kMigrationBudget); !migrated) {
      return migrated;
    }
  } else if (*held != kSchemaVersion) {
    return std::unexpected(refusal(*held));
  }
  return exec(kSchemaUnlock, timeout_);
}

}  // namespace pgstore::detail
