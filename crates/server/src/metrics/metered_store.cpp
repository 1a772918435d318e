#include "metered_store.hpp"

#include <chrono>
#include <utility>

namespace server {

template <class T, class Call>
MeteredStore::Result<T> MeteredStore::timed(StoreCall call, Call&& run) {
  const auto start = std::chrono::steady_clock::now();
  Result<T> result = std::forward<Call>(run)();
  metrics_.count_store_call(call, std::chrono::steady_clock::now() - start,
                            result ? nullptr : &result.error());
  return result;
}

MeteredStore::Result<service::db::UpsertOutcome> MeteredStore::upsert(service::db::AnyRecord record,
                                                                      Version expected) {
  return timed<service::db::UpsertOutcome>(
      StoreCall::upsert, [&] { return inner_->upsert(std::move(record), expected); });
}
MeteredStore::Result<service::db::RecipientRead> MeteredStore::read_recipient(std::string_view id) {
  return timed<service::db::RecipientRead>(StoreCall::read_recipient,
                                           [&] { return inner_->read_recipient(id); });
}
MeteredStore::Result<service::db::Revision> MeteredStore::revision(std::string_view id) {
  return timed<service::db::Revision>(StoreCall::revision, [&] { return inner_->revision(id); });
}
MeteredStore::Result<std::optional<service::db::AnyRecord>> MeteredStore::read_record(
    service::db::RecordKind kind, std::string_view id) {
  return timed<std::optional<service::db::AnyRecord>>(
      StoreCall::read_record, [&] { return inner_->read_record(kind, id); });
}
MeteredStore::Result<service::db::LoadOutcome> MeteredStore::load(const service::db::Batch& batch) {
  return timed<service::db::LoadOutcome>(StoreCall::load, [&] { return inner_->load(batch); });
}

}  // namespace server
