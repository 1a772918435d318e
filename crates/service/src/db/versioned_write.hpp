// The optimistic versioned write of one record into its own map, shared by
// the Repository's three writes. Internal to the db module.
#pragma once

#include <limits>
#include <stdexcept>
#include <utility>

#include "repository.hpp"

namespace service::db::detail {

// Applies `record` to `map` under the version check. Before an accepted
// record replaces the stored one, calls
//   on_accept(const Record* previous, const Record& incoming, const Record& node)
// with the record it replaces (nullptr on a first write) and the map node it
// will live in, so that an index can follow. Throws std::overflow_error
// before anything is changed when the stored version cannot grow.
template <class Record, class OnAccept>
UpsertOutcome versioned_write(RecordMap<Record>& map, Record record, Version expected,
                              OnAccept&& on_accept) {
  // One hash: an existing key is found, a new one stored under a copy of the id.
  auto [it, inserted] = map.try_emplace(record.id);
  Record& stored = it->second;
  if (inserted) {
    record.version = 1;
    on_accept(static_cast<const Record*>(nullptr), record, stored);
    stored = std::move(record);
    return Updated{1};
  }
  if (stored.version != expected) return Conflict{expected, stored.version};
  if (stored.version == std::numeric_limits<Version>::max()) {
    throw std::overflow_error("version counter overflow");
  }
  record.version = stored.version + 1;
  on_accept(&stored, record, stored);
  stored = std::move(record);
  return Updated{stored.version};
}

}  // namespace service::db::detail
