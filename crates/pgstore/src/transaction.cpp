#include <algorithm>
#include <cstdint>
#include <string_view>

#include "connection.hpp"
#include "errors.hpp"

namespace pgstore::detail {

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
    claimed_.emplace(db::ClaimedKey{std::string(key), std::string(fingerprint), ttl, std::nullopt});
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
  Connection& c_;
  std::optional<db::StoreError> failed_;
  bool deadlocked_ = false;
  std::optional<db::ClaimedKey> claimed_;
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

}  // namespace pgstore::detail
