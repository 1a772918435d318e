/*
 * Passes store calls on to an inner store, timing and counting them and noting from each outcome
 * whether the store can be reached. The methods wrap their call in a lambda and hand it to
 * timed(), which returns the inner result unchanged. The exception is known_revision(), which goes
 * straight to the inner store and touches neither the metrics nor the reachability.
 */
#include "metrics/metered_store.hpp"

#include <chrono>
#include <utility>

namespace server {

// Runs the call exactly once, on the caller's thread. A call that throws is neither counted nor
// noted, as the exception passes straight through.
template <class T, class Call>
MeteredStore::Result<T> MeteredStore::timed(StoreCall call, Call&& run) {
  const auto start = std::chrono::steady_clock::now();
  Result<T> result = std::forward<Call>(run)();
  // The error pointer is null on success and otherwise points into the local `result`, so it is
  // good only until this function returns.
  metrics_.count_store_call(call, std::chrono::steady_clock::now() - start,
                            result ? nullptr : &result.error());
  reached(result || answered(result.error()));
  return result;
}

// These two kinds are the store's own verdict on a request, so it was reached even though the call
// failed. Any other kind, including one added later, counts as not reached until it is listed
// here.
bool MeteredStore::answered(const service::db::StoreError& error) noexcept {
  using Kind = service::db::StoreError::Kind;
  return error.kind == Kind::refused || error.kind == Kind::version_overflow;
}

// No call to the store (a value it keeps), so nothing of whether it can be
// reached: a cache hit must not turn a store that fails its calls back into
// a reachable one.
std::optional<service::db::Revision> MeteredStore::known_revision(std::string_view id) {
  return inner_->known_revision(id);
}

MeteredStore::Result<service::db::PutOutcome> MeteredStore::put(service::db::AnyRecord record,
                                                                service::db::Expect expect) {
  // The lambda moves the record away, so it can be run only once; a retry inside timed() would
  // pass on an emptied record.
  return timed<service::db::PutOutcome>(StoreCall::upsert,
                                        [&] { return inner_->put(std::move(record), expect); });
}
MeteredStore::Result<service::db::RemoveOutcome> MeteredStore::remove(service::db::RecordKind kind,
                                                                      std::string_view id,
                                                                      service::db::Expect expect,
                                                                      bool cascade) {
  return timed<service::db::RemoveOutcome>(
      StoreCall::remove, [&] { return inner_->remove(kind, id, expect, cascade); });
}
MeteredStore::Result<service::db::Page> MeteredStore::list(const service::db::ListQuery& query) {
  return timed<service::db::Page>(StoreCall::list, [&] { return inner_->list(query); });
}
MeteredStore::Result<service::db::RecipientRead> MeteredStore::read_recipient(std::string_view id) {
  return timed<service::db::RecipientRead>(StoreCall::read_recipient,
                                           [&] { return inner_->read_recipient(id); });
}
MeteredStore::Result<service::db::Revision> MeteredStore::revision(std::string_view id) {
  return timed<service::db::Revision>(StoreCall::revision, [&] { return inner_->revision(id); });
}
MeteredStore::Result<std::optional<service::db::StoredRecord>> MeteredStore::read_record(
    service::db::RecordKind kind, std::string_view id) {
  return timed<std::optional<service::db::StoredRecord>>(
      StoreCall::read_record, [&] { return inner_->read_record(kind, id); });
}
MeteredStore::Result<service::db::LoadOutcome> MeteredStore::load(const service::db::Batch& batch) {
  return timed<service::db::LoadOutcome>(StoreCall::load, [&] { return inner_->load(batch); });
}
MeteredStore::Result<void> MeteredStore::transact(const Work& work) {
  // One count and one duration cover the whole transaction, including the time that `work` takes
  // within it.
  return timed<void>(StoreCall::transact, [&] { return inner_->transact(work); });
}
MeteredStore::Result<std::size_t> MeteredStore::forget_expired_keys() {
  return timed<std::size_t>(StoreCall::forget_expired_keys,
                            [&] { return inner_->forget_expired_keys(); });
}
MeteredStore::Result<service::db::ChangesOutcome> MeteredStore::changes(
    std::optional<service::db::Position> after, std::size_t limit) {
  return timed<service::db::ChangesOutcome>(StoreCall::changes,
                                            [&] { return inner_->changes(after, limit); });
}
MeteredStore::Result<service::db::Position> MeteredStore::feed_head() {
  return timed<service::db::Position>(StoreCall::feed_head, [&] { return inner_->feed_head(); });
}

}  // namespace server
