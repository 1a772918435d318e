/*
 * Guards an in-memory repository with a reader-writer lock. The upsert overloads all funnel into
 * one template, which holds the lock exclusively and turns a version overflow exception into an
 * error result, while bundle reads share the lock and so run side by side.
 */
#include <mutex>
#include <stdexcept>
#include <utility>

#include "store.hpp"

namespace server {

template <class Record>
StoreResult<db::UpsertOutcome> MemoryStore::write(Record record, db::Version expected_version) {
  const std::unique_lock lock(mutex_);
  try {
    // The branch is picked at compile time, and the last one takes every type that is neither
    // Recipient nor Package, so a new record type needs its own branch here.
    if constexpr (std::is_same_v<Record, db::Recipient>) {
      return repository_.upsert_recipient(std::move(record), expected_version);
    } else if constexpr (std::is_same_v<Record, db::Package>) {
      return repository_.upsert_package(std::move(record), expected_version);
    } else {
      return repository_.upsert_item(std::move(record), expected_version);
    }
  } catch (const std::overflow_error&) {
    // The repository changed nothing.
    return std::unexpected(StoreError{StoreError::Kind::version_overflow,
                                      "the stored version is the largest there is"});
  }
}

StoreResult<db::UpsertOutcome> MemoryStore::upsert(db::Recipient record, db::Version expected) {
  return write(std::move(record), expected);
}
StoreResult<db::UpsertOutcome> MemoryStore::upsert(db::Package record, db::Version expected) {
  return write(std::move(record), expected);
}
StoreResult<db::UpsertOutcome> MemoryStore::upsert(db::Item record, db::Version expected) {
  return write(std::move(record), expected);
}

StoreResult<std::optional<db::RecipientBundle>> MemoryStore::recipient_bundle(
    std::string_view recipient_id) {
  const std::shared_lock lock(mutex_);
  return repository_.recipient_bundle(recipient_id);
}

}  // namespace server
