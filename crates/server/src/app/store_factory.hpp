// Chooses the store from the command line's --store value.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "db/store.hpp"

namespace server {

namespace db = service::db;

// "memory": a MemoryStore. "postgresql://..." or "postgres://...": a store on
// that database, with up to `connections` connections, each call bounded by
// `timeout`; it connects on open(). Returns the store, or why the option
// names none.
[[nodiscard]] std::expected<std::unique_ptr<db::Store>, std::string> make_store(
    const std::string& option, unsigned connections,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));

}  // namespace server
