// The in-memory Store: one Repository, the recipients' revisions, the
// change feed (ChangeRing) and the idempotency keys (KeptKeys) behind one
// reader-writer lock (writes, transactions and loads exclusive, lookups
// shared). Never unavailable; its records last as long as the object, which
// owns all of them. A transaction (memory_tx.cpp) judges its writes on an
// overlay by the rules a direct write judges by (memory_rules.hpp), and
// replays them at its commit as direct writes.
//
// Safe to call from several threads at once, as every Store is.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "change_ring.hpp"
#include "kept_keys.hpp"
#include "repository.hpp"
#include "store.hpp"

namespace service::db {

class MemoryStore final : public Store {
 public:
  // Empty, with a random identity.
  MemoryStore();

  [[nodiscard]] StoreResult<PutOutcome> put(AnyRecord record, Expect expect) override;
  [[nodiscard]] StoreResult<RemoveOutcome> remove(RecordKind kind, std::string_view id,
                                                  Expect expect, bool cascade) override;
  [[nodiscard]] StoreResult<Page> list(const ListQuery& query) override;
  [[nodiscard]] StoreResult<RecipientRead> read_recipient(std::string_view recipient_id) override;
  [[nodiscard]] StoreResult<Revision> revision(std::string_view recipient_id) override;
  // revision(), which never fails nor waits but for a write's lock.
  [[nodiscard]] std::optional<Revision> known_revision(std::string_view recipient_id) override;
  [[nodiscard]] StoreResult<std::optional<StoredRecord>> read_record(RecordKind kind,
                                                                     std::string_view id) override;
  [[nodiscard]] std::string identity() const override { return identity_; }
  [[nodiscard]] StoreResult<LoadOutcome> load(const Batch& batch) override;
  // Under the exclusive lock throughout: the work's writes are judged on
  // a copy of what they touch, and applied for real only at its commit,
  // each as put() or remove() would apply it.
  [[nodiscard]] StoreResult<void> transact(const Work& work) override;
  [[nodiscard]] StoreResult<std::size_t> forget_expired_keys() override;
  // The bytes of idempotency keys kept at most: a claim past it, expired
  // keys forgotten, is refused as unavailable until some expire.
  static constexpr std::size_t kKeptKeyBytes = KeptKeys::kMaxBytes;
  // The feed is kept in memory: the last `history` changes of it, and at
  // most kFeedBytes of them (a store of large records keeps fewer); a page
  // also ends once it holds kChangePageBytes.
  static constexpr std::size_t kFeedBytes = ChangeRing::kMaxBytes;
  [[nodiscard]] StoreResult<ChangesOutcome> changes(std::optional<Position> after,
                                                    std::size_t limit) override;
  [[nodiscard]] StoreResult<Position> feed_head() override;
  void keep_changes(std::size_t history) override { feed_.keep(history); }
  void on_feed(FeedListener listener) override { feed_listener_ = std::move(listener); }
  void on_change(ChangeListener listener) override { listener_ = std::move(listener); }
  [[nodiscard]] std::optional<std::array<std::size_t, kRecordKinds>> record_counts() const override;

  // The repository itself, for tests that look inside it.
  // REQUIRES: no other thread uses the store meanwhile.
  [[nodiscard]] Repository& repository() noexcept { return repository_; }

 private:
  class Tx;
  // A put and a removal, the exclusive lock taken by the caller: what
  // put() and remove() do under it, and what a transaction's commit
  // replays. The recipients whose revisions they raised go to `told`, for
  // the listener, when there is one. REQUIRES: the exclusive lock.
  StoreResult<PutOutcome> put_locked(AnyRecord record, Expect expect, std::vector<Text>& told);
  StoreResult<RemoveOutcome> remove_locked(RecordKind kind, std::string_view id, Expect expect,
                                           bool cascade, std::vector<Text>& told);
  template <class Record>
  StoreResult<PutOutcome> write(Record record, Expect expect, std::vector<Text>& told);
  template <class Record>
  StoreResult<RemoveOutcome> erase(std::string_view id, Expect expect, bool cascade,
                                   std::vector<Text>& told);
  // Tells the listeners, the lock released: of the revisions raised, and
  // of the feed when it moved (`fed`).
  void tell(const std::vector<Text>& told, bool fed) const;
  // What load() does under the lock: judges every record of `batch`, then
  // writes the new ones, or none. REQUIRES: the exclusive lock.
  LoadOutcome load_locked(const Batch& batch);
  // The recipient whose snapshot a write of `record` takes it out of (a
  // move, or an item turning inactive), from what is stored before it.
  // REQUIRES: the lock.
  template <class Record>
  std::optional<Text> left_by(const Record& record) const;
  // The recipient whose snapshot the stored record `id` of kind Record is
  // part of; nullptr when none. REQUIRES: the lock.
  template <class Record>
  const Text* concerned_now(std::string_view id) const;
  // The recipient id the stored package `package_id` names; nullptr when
  // none is stored. REQUIRES: the lock.
  const Text* recipient_of(std::string_view package_id) const;
  // Raises the revision of `recipient_id`. REQUIRES: the exclusive lock.
  void raise(std::string_view recipient_id);
  template <class Record>
  void count_stored(std::size_t n) noexcept {
    stored_[kind_index<Record>].fetch_add(n, std::memory_order_relaxed);
  }

  std::string identity_;
  ChangeListener listener_;
  FeedListener feed_listener_;
  // What the lock guards.
  std::shared_mutex mutex_;
  Repository repository_;
  // Each recipient id's revision; an id absent has revision 0.
  detail::RecordMap<Revision> revisions_;
  Revision last_revision_ = 0;
  KeptKeys keys_;
  ChangeRing feed_;
  // Records stored by kind, readable without the lock.
  std::array<std::atomic<std::size_t>, kRecordKinds> stored_{};
};

}  // namespace service::db
