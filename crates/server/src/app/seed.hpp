// The seed file: JSON Lines, one object per line with exactly one key,
// "recipient", "package" or "item", whose value is the record (with its "id").
// The records are stored as first writes, joining in file order, in one
// step of the store: a bad file writes nothing, and a file already loaded
// loads again as a no-op, so that a server started with it can restart.
//
// Stateless functions; load_seed writes through the store, which is safe to
// share with threads that serve requests meanwhile.
#pragma once

#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>

#include "db/store.hpp"

namespace server {

namespace db = service::db;

// Written and skipped, by record kind.
using SeedCounts = db::LoadReport;

// Reads and checks the whole file at `path`, then loads it with
// Store::load. A record already stored with exactly the file's fields is
// skipped.
// Returns the counts, or "PATH:LINE: reason" for the first bad line
// (malformed JSON, not one known key, a bad record, an id that an earlier
// line already seeded, a record the store holds with other fields), or
// "PATH: reason" when the file cannot be read or the store fails. Once
// `stop` is requested it stops before the next line ("PATH:LINE: stopped
// before this line") or before the load ("PATH: stopped before loading");
// either way nothing is written.
[[nodiscard]] std::expected<SeedCounts, std::string> load_seed(db::Store& store,
                                                               const std::string& path,
                                                               const std::stop_token& stop = {});

}  // namespace server
