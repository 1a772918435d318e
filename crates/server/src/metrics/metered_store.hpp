// A Store that counts and times every call of the store it wraps into a
// Metrics, tells from each call's result whether the store is reachable,
// and forwards it unchanged.
//
// It owns the store it wraps and its reachability sink, and borrows the
// Metrics, which must outlive it; as safe to call from several threads at
// once as every Store (the sink is called from each caller's thread).
#pragma once

#include <functional>
#include <memory>

#include "db/store.hpp"
#include "metrics/metrics.hpp"

namespace server {

class MeteredStore final : public service::db::Store {
 public:
  // Told after every call that returns a result whether the call found the
  // store reachable: a value, or a refusal the store answered with
  // (Kind::refused, Kind::version_overflow), says it is; a failure to reach
  // it (Kind::unavailable, Kind::schema) that it is not. open() tells
  // nothing: its caller judges it.
  using ReachabilitySink = std::function<void(bool reachable)>;

  MeteredStore(std::unique_ptr<service::db::Store> inner, Metrics& metrics,
               ReachabilitySink reachability = {})
      : inner_(std::move(inner)), metrics_(metrics), reachability_(std::move(reachability)) {}

  // Whether a store that failed with `error` is reachable (see
  // ReachabilitySink).
  [[nodiscard]] static bool answered(const service::db::StoreError& error) noexcept;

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
  // A revision known tells that the store answered, as revision() would.
  [[nodiscard]] std::optional<service::db::Revision> known_revision(std::string_view id) override;
  [[nodiscard]] std::optional<std::array<std::size_t, service::db::kRecordKinds>> record_counts()
      const override {
    return inner_->record_counts();
  }

  // Calls made through this reference bypass timed() and are not counted. Ownership stays here, so
  // the reference must not be used after this object is gone.
  [[nodiscard]] service::db::Store& inner() noexcept { return *inner_; }

 private:
  // Calls `run` once, on the calling thread, before returning; that is why the lambdas may capture
  // their arguments by reference.
  template <class T, class Call>
  Result<T> timed(StoreCall call, Call&& run);

  void reached(bool reachable) const {
    if (reachability_) reachability_(reachable);
  }

  std::unique_ptr<service::db::Store> inner_;
  Metrics& metrics_;
  ReachabilitySink reachability_;
};

}  // namespace server
