/*
 * Brings the database's schema to kSchemaVersion, then reads the store's identity. The version is
 * read first without the lock, so that a current schema costs no locking, and again under it,
 * since another instance may have created or migrated the schema in between. A version above
 * kSchemaVersion or below 1 is refused and left unchanged.
 */
#include <cstdlib>

#include "connection.hpp"
#include "errors.hpp"
#include "schema.hpp"

namespace pgstore::detail {

using db::StoreError;

// The query must give one row whose first column is an integer: atoi reads a null or other text as
// 0.
Result<int> Connection::number(const char* sql) {
  auto result = await(PQsendQuery(conn_.get(), sql));
  if (!result) return std::unexpected(std::move(result.error()));
  if (PQntuples(result->get()) != 1) {
    return std::unexpected(unavailable("no row where one was expected"));
  }
  return std::atoi(PQgetvalue(result->get(), 0, 0));
}

Result<std::optional<int>> Connection::schema_version() {
  auto exists = number("SELECT (to_regclass('quorbel_schema') IS NOT NULL)::int");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists == 0) return std::optional<int>();
  // A table without rows gives -1, not nullopt, so it is refused rather than taken for a database
  // without a schema.
  auto version = number("SELECT coalesce(max(version), -1) FROM quorbel_schema");
  if (!version) return std::unexpected(std::move(version.error()));
  return std::optional<int>(*version);
}

StoreError Connection::refusal(int held) const {
  return {StoreError::Kind::schema,
          "the database holds quorbel schema version " + std::to_string(held) +
              ", and this build knows versions 1 to " + std::to_string(kSchemaVersion) +
              " only; refusing to use or change it"};
}

Result<void> Connection::ensure_schema() {
  auto ensured = ensure_schema_version();
  if (!ensured) return ensured;
  // Only now, since a new database has no identity to read until its schema is created.
  auto result = await(PQsendQuery(conn_.get(), kIdentityQuery));
  if (!result) return std::unexpected(std::move(result.error()));
  if (PQntuples(result->get()) != 1) {
    return std::unexpected(unavailable("no store identity where one was expected"));
  }
  identity_ = PQgetvalue(result->get(), 0, 0);
  return {};
}

Result<void> Connection::ensure_schema_version() {
  auto version = schema_version();
  if (!version) return std::unexpected(std::move(version.error()));
  if (const std::optional<int> found = *version; found) {
    if (*found == kSchemaVersion) return {};
    if (*found > kSchemaVersion || *found < 1) return std::unexpected(refusal(*found));
  }
  if (auto locked = exec(kSchemaLock, timeout_); !locked) return locked;
  version = schema_version();
  if (!version) return std::unexpected(std::move(version.error()));
  // Were kSchemaVersion 3, a held 2 would migrate, 3 would go straight to the unlock, and 4 or -1
  // would be refused.
  const std::optional<int> held = *version;
  if (!held) {
    if (auto created = exec(create_schema().c_str(), timeout_); !created) return created;
  } else if (*held < kSchemaVersion && *held >= 1) {
    // One transaction.
    if (auto migrated = exec(migrate_schema(*held).c_str(), kMigrationBudget); !migrated) {
      return migrated;
    }
  } else if (*held != kSchemaVersion) {
    return std::unexpected(refusal(*held));
  }
  return exec(kSchemaUnlock, timeout_);
}

}  // namespace pgstore::detail
