// The store behind the server: the three versioned writes and the bundle
// lookup of db::Repository, with failures a database can have as values.
//
// A Store owns its records. Every member is safe to call from several
// threads at once: each implementation brings the isolation it needs (a
// reader-writer lock in memory, the database's own transactions elsewhere).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "db/records.hpp"
#include "db/repository.hpp"

namespace server {

namespace db = service::db;

// Why a store operation gave no answer. The store is unchanged by it.
struct StoreError {
  enum class Kind : std::uint8_t {
    unavailable,       // the store cannot be reached or did not answer in time
    version_overflow,  // the stored version is already the largest Version
    schema,            // the store holds data of a layout this build refuses
  };
  Kind kind = Kind::unavailable;
  std::string message;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

class Store {
 public:
  virtual ~Store() = default;

  // The versioned writes, with db::Repository's contract: Updated{1} for an
  // id not yet stored, Updated{V + 1} when `expected_version` equals the
  // stored V (replacing the whole record), otherwise Conflict{expected, V}
  // and nothing changed. Ids compare as exact bytes.
  [[nodiscard]] virtual StoreResult<db::UpsertOutcome> upsert(db::Recipient record,
                                                              db::Version expected_version) = 0;
  [[nodiscard]] virtual StoreResult<db::UpsertOutcome> upsert(db::Package record,
                                                              db::Version expected_version) = 0;
  [[nodiscard]] virtual StoreResult<db::UpsertOutcome> upsert(db::Item record,
                                                              db::Version expected_version) = 0;

  // Copies of the recipient, its packages and their active items, read in
  // one consistent state of the store; nullopt when no such recipient.
  [[nodiscard]] virtual StoreResult<std::optional<db::RecipientBundle>> recipient_bundle(
      std::string_view recipient_id) = 0;

  // Reaches the store and checks what it holds: Kind::unavailable while it
  // cannot be reached (try again later), Kind::schema when it must not be
  // used at all. The other members may be called before it succeeds (and
  // then fail as unavailable).
  [[nodiscard]] virtual StoreResult<void> open() { return {}; }

  // True when a call can wait on something outside the process (a database),
  // so that it must not run on a thread that serves connections.
  [[nodiscard]] virtual bool may_block() const noexcept { return false; }
};

// The in-memory store: one db::Repository behind one reader-writer lock
// (writes exclusive, lookups shared). Never unavailable.
class MemoryStore final : public Store {
 public:
  [[nodiscard]] StoreResult<db::UpsertOutcome> upsert(db::Recipient record,
                                                      db::Version expected_version) override;
  [[nodiscard]] StoreResult<db::UpsertOutcome> upsert(db::Package record,
                                                      db::Version expected_version) override;
  [[nodiscard]] StoreResult<db::UpsertOutcome> upsert(db::Item record,
                                                      db::Version expected_version) override;
  [[nodiscard]] StoreResult<std::optional<db::RecipientBundle>> recipient_bundle(
      std::string_view recipient_id) override;

  // The repository itself, for tests that compare its contents.
  // REQUIRES: no other thread uses the store meanwhile.
  [[nodiscard]] db::Repository& repository() noexcept { return repository_; }

 private:
  template <class Record>
  StoreResult<db::UpsertOutcome> write(Record record, db::Version expected_version);

  std::shared_mutex mutex_;
  db::Repository repository_;
};

}  // namespace server
