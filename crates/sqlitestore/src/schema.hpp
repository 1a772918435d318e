// The layout of a store's file: its tables, the version of that layout
// (kept in a table of one row), the steps that migrate an older file, and
// the check that refuses a newer or unknown one before anything is written.
//
// Functions of one connection, called by SqliteStore::open: check_schema on
// a read-only look at the file, prepare_schema on its writer.
#pragma once

#include <string>

#include "connection.hpp"

namespace sqlitestore::detail {

// The layout this build creates, migrates older ones to, and accepts.
inline constexpr int kSchemaVersion = 1;

// Reads only (`connection` may be read-only): refuses (Kind::schema) a
// file whose layout this build must not use (another program's tables, a
// newer or unknown version); a file without tables, or of this build's
// version or an older one, passes.
[[nodiscard]] db::StoreResult<void> check_schema(Connection& connection);

// Creates the schema in a file that holds nothing (with incremental
// auto_vacuum and the WAL journal), migrates an older one, or refuses
// (Kind::schema) a file of a newer or unknown layout, leaving it as it
// was; then the store's identity: the random value kept in the file mixed
// with the file's device and inode (`path`), so that a copy has another.
[[nodiscard]] db::StoreResult<std::string> prepare_schema(Connection& connection,
                                                          const std::string& path);

}  // namespace sqlitestore::detail
