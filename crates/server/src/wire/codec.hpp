// The JSON forms of the records, the snapshot and the runtime status, as the
// HTTP routes and the seed file use them. Pure functions, safe from any thread.
//
// A record's JSON is an object of its fields by name: texts as strings,
// optional texts as a string or null (left out: absent), lists as arrays of
// strings, flags as booleans, marked_detail and extra_detail as objects of
// their own fields. "version" is ignored, since the store sets it.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/recipients.hpp"
#include "db/kinds.hpp"
#include "db/records.hpp"
#include "runtime/startup.hpp"

namespace server {

// Decodes one record from `object`. With `path_id`, "id" may be left out and
// must equal it when given; without, "id" is required. Required beside it:
// a package's recipient_id, an item's package_id, name and active.
// Returns the record, or what is wrong with the object (an unknown field, a
// wrong type, a missing field, an id that differs from the path's, an id
// or a parent field over kLargestId bytes).
// The most bytes of an id that a request may name, in a path, a parent
// field or a batch write, the same on every store (an index row of a
// database has room for no more than a few KB).
inline constexpr std::size_t kLargestId = 1024;

template <class Record>
[[nodiscard]] std::expected<Record, std::string> record_from_json(
    const boost::json::object& object, std::optional<std::string_view> path_id);

// The record's JSON as record_from_json reads it: "id" and every field,
// absent optional texts as null; "version" left out. The tree is built in
// `storage`.
template <class Record>
[[nodiscard]] boost::json::object record_to_json(const Record& record,
                                                 boost::json::storage_ptr storage = {});

// A record as its read shows it: record_to_json's members, then "version",
// serialized (the tree built in one block on the stack).
[[nodiscard]] std::string record_read_text(const service::db::AnyRecord& record);

// Parses `text` as one JSON value and refuses any object that names a key
// twice (a plain parse would keep the last silently). Returns the value, or
// "not valid JSON: ..." / "duplicate key \"K\"".
[[nodiscard]] std::expected<boost::json::value, std::string> parse_json(std::string_view text);

// The snapshot's 22 fields by name, in declared order; absent texts are null,
// notes objects of code, message and detail.
// The tree is built in `storage`.
[[nodiscard]] boost::json::object snapshot_to_json(const service::api::RecipientSnapshot& snapshot,
                                                   boost::json::storage_ptr storage = {});

// {"status", "service", "sync": {"outdated", "last_success_at", "message"}};
// last_success_at in RFC 3339 UTC, or null.
// With `store_reachable`, also "store": "reachable" or "unreachable".
[[nodiscard]] boost::json::object status_to_json(const service::runtime::HealthStatus& status,
                                                 const service::runtime::SyncStatus& sync,
                                                 std::optional<bool> store_reachable = {});

// "2026-12-16T01:35:57.123456Z": UTC, microseconds.
[[nodiscard]] std::string rfc3339_utc(service::runtime::WallClockTime at);

}  // namespace server
