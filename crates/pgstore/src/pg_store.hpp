// The versioned store on PostgreSQL: db::Repository's three writes and its
// bundle lookup, with the same contract, on a database that several
// processes share. The database enforces the version check for all of them.
//
// A PgStore owns one connection and is used by one thread at a time; give
// each thread its own (PgPool does). A database can fail: every operation
// answers a value or a StoreError, never a wrong outcome, and a failed
// operation changes nothing. A lost connection is opened anew by the next
// operation. Every operation has a deadline (the timeout given to open),
// kept by the database (statement and lock timeouts) and by the client,
// which drops a connection that has not answered shortly after it; a read
// that lost its connection is retried once on a fresh one.
//
// Texts are stored as bytes (bytea), so every text round-trips exactly,
// embedded NUL and invalid UTF-8 included; ids compare as exact bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "db/repository.hpp"

namespace pgstore {

namespace db = service::db;

struct StoreError {
  enum class Kind : std::uint8_t {
    unavailable,       // no connection, a lost one, a timeout, a failed query
    version_overflow,  // the stored version is already the largest Version
    schema,            // the database holds a schema this build does not know
  };
  Kind kind = Kind::unavailable;
  std::string message;
};

template <class T>
using Result = std::expected<T, StoreError>;

// The schema version this build creates and accepts.
inline constexpr int kSchemaVersion = 1;

namespace detail {
class Connection;
}

class PgStore {
 public:
  // Connects with a libpq connection string or URI ("postgresql:///quorbel?
  // host=/run/postgresql") and makes sure the schema is there: created when
  // missing, refused (Kind::schema, the database left as it is) when it
  // carries another schema version. `timeout` bounds every operation.
  [[nodiscard]] static Result<PgStore> open(
      std::string conninfo, std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));

  PgStore(PgStore&&) noexcept;
  PgStore& operator=(PgStore&&) noexcept;
  ~PgStore();

  // The versioned writes: Updated{1} for an id not yet stored, whatever the
  // expected version; Updated{V + 1} when it equals the stored V, replacing
  // the whole record; otherwise Conflict{expected, V}, nothing changed. Each
  // is one atomic step in the database: of several writers at the same
  // expected version exactly one wins. Kind::version_overflow when V is the
  // largest Version; Kind::unavailable when the database fails.
  [[nodiscard]] Result<db::UpsertOutcome> upsert_recipient(const db::Recipient& record,
                                                           db::Version expected_version);
  [[nodiscard]] Result<db::UpsertOutcome> upsert_package(const db::Package& record,
                                                         db::Version expected_version);
  [[nodiscard]] Result<db::UpsertOutcome> upsert_item(const db::Item& record,
                                                      db::Version expected_version);

  // The recipient, its packages (ordered by id bytes) and their active items
  // (package by package, each package's by id bytes), read in one statement,
  // so in one consistent snapshot; nullopt when no such recipient.
  [[nodiscard]] Result<std::optional<db::RecipientBundle>> recipient_bundle(
      std::string_view recipient_id);

  // Runs `sql` (no parameters), for tests and tools.
  [[nodiscard]] Result<void> execute(const std::string& sql);

 private:
  explicit PgStore(std::unique_ptr<detail::Connection> connection);
  std::unique_ptr<detail::Connection> connection_;
};

// A fixed number of PgStores shared by threads: each call borrows a free one
// (waiting while all are busy) and gives it back. Safe to call concurrently.
class PgPool {
 public:
  // Connects to nothing yet: each connection opens on first use.
  [[nodiscard]] static std::unique_ptr<PgPool> create(
      std::string conninfo, std::size_t size,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));

  // Opens a connection, if none is open, and so checks the schema.
  [[nodiscard]] Result<void> open();

  // Runs f(PgStore&) on a borrowed store and returns what it returns.
  template <class F>
  auto with(F&& f) -> decltype(f(std::declval<PgStore&>())) {
    Lease lease(*this);
    if (!lease.store) {
      auto opened = PgStore::open(conninfo_, timeout_);
      if (!opened) return std::unexpected(std::move(opened.error()));
      lease.store.emplace(std::move(*opened));
    }
    return f(*lease.store);
  }

 private:
  PgPool(std::string conninfo, std::size_t size, std::chrono::milliseconds timeout)
      : conninfo_(std::move(conninfo)), timeout_(timeout), free_(size) {}

  // A slot taken from the pool for one call; an empty one opens lazily.
  struct Lease {
    explicit Lease(PgPool& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PgPool& pool;
    std::optional<PgStore> store;
  };

  std::string conninfo_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::optional<PgStore>> free_;  // slots not lent out; empty ones not yet opened
};

}  // namespace pgstore
