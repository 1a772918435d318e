// The optimistic versioned write of one record into its own map, shared by
// the Repository's three writes. Internal to the db module.
#pragma once

#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "repository.hpp"

namespace service::db::detail {

// Applies `record` to `map` under the version check, as write number
// `number`. Before an accepted record replaces the stored one, calls
//   on_accept(const Stored<Record>* previous, const Record& incoming,
//             Stored<Record>& node, const Text& key)
// with the record it replaces (nullptr on a first write), the map node it
// will live in and that node's key, so that an index can follow. on_accept
// may throw, and must then have changed nothing itself.
//
// Strong guarantee: when anything throws (std::overflow_error when the stored
// version cannot grow, std::bad_alloc from the map or from on_accept), the
// map is as it was before the call and the exception propagates.
template <class Record, class OnAccept>
UpsertOutcome versioned_write(RecordMap<Stored<Record>>& map, Record record, Version expected,
                              WriteNumber number, OnAccept&& on_accept) {
  // The commit below moves the record into its node, which must not throw.
  static_assert(std::is_nothrow_move_assignable_v<Record>);

  // One hash: an existing key is found, a new one stored under a copy of the id.
  auto [it, inserted] = map.try_emplace(record.id);
  Stored<Record>& stored = it->second;
  if (inserted) {
    record.version = 1;
    try {
      on_accept(static_cast<const Stored<Record>*>(nullptr), record, stored, it->first);
    } catch (...) {
      map.erase(it);  // the default record inserted above
      throw;
    }
    static_cast<Record&>(stored) = std::move(record);
    stored.written = number;
    return Updated{1};
  }
  if (stored.version != expected) return Conflict{expected, stored.version};
  if (stored.version == std::numeric_limits<Version>::max()) {
    throw std::overflow_error("version counter overflow");
  }
  record.version = stored.version + 1;
  on_accept(&stored, record, stored, it->first);
  static_cast<Record&>(stored) = std::move(record);
  stored.written = number;
  return Updated{stored.version};
}

}  // namespace service::db::detail
