// A Store that counts and times every call of the store it wraps into a
// Metrics, and forwards it unchanged.
//
// It owns the store it wraps and borrows the Metrics, which must outlive
// it; as safe to call from several threads at once as every Store.
#pragma once

#include <memory>

#include "db/store.hpp"
#include "metrics/metrics.hpp"

namespace server {

class MeteredStore final : public service::db::Store {
 public:
  MeteredStore(std::unique_ptr<service::db::Store> inner, Metrics& metrics)
      : inner_(std::move(inner)), metrics_(metrics) {}

  using Version = service::db::Version;
  template <class T>
  using Result = service::db::StoreResult<T>;

  [[nodiscard]] Result<service::db::PutOutcome> put(service::db::AnyRecord record,
                                                    service::db::Expect expect) override;
  [[nodiscard]] Result<service::db::RemoveOutcome> remove(service::db::RecordKind kind,
                                                          std::string_view id,
                                                          service::db::Expect expect,
                                                          bool cascade) override;
  [[nodiscard]] Result<service::db::Page> list(const service::db::ListQuery& query) override;
  [[nodiscard]] Result<service::db::RecipientRead> read_recipient(std::string_view id) override;
  [[nodiscard]] Result<service::db::Revision> revision(std::string_view id) override;
  [[nodiscard]] Result<std::optional<service::db::StoredRecord>> read_record(
      service::db::RecordKind kind, std::string_view id) override;
  [[nodiscard]] std::string identity() const override { return inner_->identity(); }
  [[nodiscard]] Result<service::db::LoadOutcome> load(const service::db::Batch& batch) override;
  [[nodiscard]] Result<void> transact(const Work& work) override;
  [[nodiscard]] Result<std::size_t> forget_expired_keys() override;
  [[nodiscard]] Result<service::db::ChangesOutcome> changes(
      std::optional<service::db::Position> after, std::size_t limit) override;
  [[nodiscard]] Result<service::db::Position> feed_head() override;
  void keep_changes(std::size_t history) override { inner_->keep_changes(history); }
  void on_feed(FeedListener listener) override { inner_->on_feed(std::move(listener)); }
  void on_change(ChangeListener listener) override { inner_->on_change(std::move(listener)); }
  [[nodiscard]] Result<void> open() override { return inner_->open(); }
  [[nodiscard]] bool may_block() const noexcept override { return inner_->may_block(); }
  void interrupt() noexcept override { inner_->interrupt(); }
  [[nodiscard]] std::string_view kind_name() const noexcept override { return inner_->kind_name(); }
  [[nodiscard]] bool writable() const noexcept override { return inner_->writable(); }
  [[nodiscard]] std::optional<service::db::Revision> known_revision(std::string_view id) override {
    return inner_->known_revision(id);
  }
  [[nodiscard]] std::optional<std::array<std::size_t, service::db::kRecordKinds>> record_counts()
      const override {
    return inner_->record_counts();
  }

  [[nodiscard]] service::db::Store& inner() noexcept { return *inner_; }

 private:
  template <class T, class Call>
  Result<T> timed(StoreCall call, Call&& run);

  std::unique_ptr<service::db::Store> inner_;
  Metrics& metrics_;
};

}  // namespace server
