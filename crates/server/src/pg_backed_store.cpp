/*
 * Forwards each store call to a PgStore lent by the pool, then translates the outcome into the
 * server's own result types. The translation sits in two overloads, one for errors and one for
 * whole results, which uses the first when a call failed.
 */
#include "pg_backed_store.hpp"

namespace server {
namespace {

StoreError converted(pgstore::StoreError error) {
  switch (error.kind) {
    case pgstore::StoreError::Kind::version_overflow:
      return {StoreError::Kind::version_overflow, std::move(error.message)};
    case pgstore::StoreError::Kind::schema:
      return {StoreError::Kind::schema, std::move(error.message)};
    // Every other kind is reported as unavailable, with its message kept.
    default:
      return {StoreError::Kind::unavailable, std::move(error.message)};
  }
}

template <class T>
StoreResult<T> converted(pgstore::Result<T> result) {
  if (!result) return std::unexpected(converted(std::move(result.error())));
  // A void result has no value to move out, so the other branch must not be compiled for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

PgBackedStore::PgBackedStore(std::unique_ptr<pgstore::PgPool> pool) : pool_(std::move(pool)) {}

StoreResult<db::UpsertOutcome> PgBackedStore::upsert(db::Recipient record, db::Version expected) {
  return converted(
      pool_->with([&](pgstore::PgStore& s) { return s.upsert_recipient(record, expected); }));
}
StoreResult<db::UpsertOutcome> PgBackedStore::upsert(db::Package record, db::Version expected) {
  return converted(
      pool_->with([&](pgstore::PgStore& s) { return s.upsert_package(record, expected); }));
}
StoreResult<db::UpsertOutcome> PgBackedStore::upsert(db::Item record, db::Version expected) {
  return converted(
      pool_->with([&](pgstore::PgStore& s) { return s.upsert_item(record, expected); }));
}
StoreResult<void> PgBackedStore::open() { return converted(pool_->open()); }

// A success holding an empty optional passes through as a success, distinct from an error.
StoreResult<std::optional<db::RecipientBundle>> PgBackedStore::recipient_bundle(
    std::string_view recipient_id) {
  return converted(
      pool_->with([&](pgstore::PgStore& s) { return s.recipient_bundle(recipient_id); }));
}

}  // namespace server
