// The server's Store on PostgreSQL: each call borrows a connection from a
// pool, so that server threads never share one; the database isolates the
// writes, and no lock of the server's own surrounds them.
#pragma once

#include <memory>

#include "pg_store.hpp"
#include "store.hpp"

namespace server {

class PgBackedStore final : public Store {
 public:
  explicit PgBackedStore(std::unique_ptr<pgstore::PgPool> pool);

  [[nodiscard]] StoreResult<db::UpsertOutcome> upsert(db::Recipient record,
                                                      db::Version expected_version) override;
  [[nodiscard]] StoreResult<db::UpsertOutcome> upsert(db::Package record,
                                                      db::Version expected_version) override;
  [[nodiscard]] StoreResult<db::UpsertOutcome> upsert(db::Item record,
                                                      db::Version expected_version) override;
  [[nodiscard]] StoreResult<std::optional<db::RecipientBundle>> recipient_bundle(
      std::string_view recipient_id) override;
  [[nodiscard]] StoreResult<void> open() override;
  [[nodiscard]] bool may_block() const noexcept override { return true; }

 private:
  std::unique_ptr<pgstore::PgPool> pool_;
};

}  // namespace server
