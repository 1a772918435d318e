// The in-memory Store: one Repository behind one reader-writer lock (writes
// and loads exclusive, lookups shared). Never unavailable; its records last
// as long as the object.
//
// Safe to call from several threads at once, as every Store is.
#pragma once

#include <shared_mutex>

#include "repository.hpp"
#include "store.hpp"

namespace service::db {

class MemoryStore final : public Store {
 public:
  [[nodiscard]] StoreResult<UpsertOutcome> upsert(Recipient record,
                                                  Version expected_version) override;
  [[nodiscard]] StoreResult<UpsertOutcome> upsert(Package record,
                                                  Version expected_version) override;
  [[nodiscard]] StoreResult<UpsertOutcome> upsert(Item record, Version expected_version) override;
  [[nodiscard]] StoreResult<std::optional<RecipientBundle>> recipient_bundle(
      std::string_view recipient_id) override;
  [[nodiscard]] StoreResult<LoadOutcome> load(const Batch& batch) override;

  // The repository itself, for tests that look inside it.
  // REQUIRES: no other thread uses the store meanwhile.
  [[nodiscard]] Repository& repository() noexcept { return repository_; }

 private:
  template <class Record>
  StoreResult<UpsertOutcome> write(Record record, Version expected_version);

  std::shared_mutex mutex_;
  Repository repository_;
};

}  // namespace service::db
