// Chooses the store from the command line's --store value.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "store.hpp"

namespace server {

// "memory": a MemoryStore. "postgresql://..." or "postgres://...": a store on
// that database, with up to `connections` connections. Returns the store, or
// why it cannot be had (an unknown kind, a database that refuses us).
[[nodiscard]] std::expected<std::unique_ptr<Store>, std::string> make_store(
    const std::string& option, unsigned connections);

}  // namespace server
