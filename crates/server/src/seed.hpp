// The seed file: JSON Lines, one object per line with exactly one key,
// "recipient", "package" or "item", whose value is the record (with its "id").
// Each record is stored as a first write, in file order.
//
// Stateless functions; load_seed writes through the store, which is safe to
// share with threads that serve requests meanwhile.
#pragma once

#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>

#include "store.hpp"

namespace server {

struct SeedCounts {
  std::size_t recipients = 0;
  std::size_t packages = 0;
  std::size_t items = 0;
};

// Reads the whole file at `path` and checks every line before it writes
// anything, so a bad file leaves the store untouched. Then stores each record
// as a first write (expected version 0).
// Returns the counts written, or "PATH:LINE: reason" for the first bad line
// (malformed JSON, not one known key, a bad record, an id that an earlier
// line already seeded, a record the store already holds), or "PATH: reason"
// when the file cannot be read or the store fails. Once `stop` is requested
// it stops before the next line ("PATH:LINE: stopped before this line"),
// keeping what it wrote.
[[nodiscard]] std::expected<SeedCounts, std::string> load_seed(Store& store,
                                                               const std::string& path,
                                                               const std::stop_token& stop = {});

}  // namespace server
