// A record's fields (db/fields.hpp, id and version aside) as the bytes of
// one column, and back: every text byte for byte, an absent text apart
// from an empty one. The layout is part of the schema: a change to it (a
// field added) is a migration.
//
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/kinds.hpp"
#include "db/records.hpp"

namespace sqlitestore::detail {

namespace db = service::db;

// The fields of `record` (not its id nor its version).
template <class Record>
[[nodiscard]] std::string encode_fields(const Record& record);

// The record of kind Record with `id`, `version` and the fields `bytes`
// hold; none when they are not what encode_fields makes.
template <class Record>
[[nodiscard]] std::optional<Record> decode_fields(std::string_view id, db::Version version,
                                                  std::string_view bytes);

// The same for a record of the kind `kind`.
[[nodiscard]] std::string encode_any(const db::AnyRecord& record);
[[nodiscard]] std::optional<db::AnyRecord> decode_any(db::RecordKind kind, std::string_view id,
                                                      db::Version version, std::string_view bytes);

}  // namespace sqlitestore::detail
