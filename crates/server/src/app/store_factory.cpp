/*
 * Picks a store class by the whole option or its prefix and builds it; text that matches no form
 * comes back as an error message.
 */
#include "app/store_factory.hpp"

#include "db/memory_store.hpp"
#include "pg_store.hpp"
#include "sqlite_store.hpp"

namespace server {

std::expected<std::unique_ptr<db::Store>, std::string> make_store(
    const std::string& option, unsigned connections, std::chrono::milliseconds timeout) {
  if (option == "memory") return std::make_unique<db::MemoryStore>();
  if (option.starts_with("postgresql://") || option.starts_with("postgres://")) {
    return std::make_unique<pgstore::PgStore>(option, connections, timeout);
  }
  // A file, relative to the working directory or absolute.
  if (option.starts_with("sqlite:") && option.size() > 7) {
    // "sqlite:" is seven characters: "sqlite:a.db" gives the path "a.db", and a bare "sqlite:"
    // falls through to the error.
    return std::make_unique<sqlitestore::SqliteStore>(option.substr(7), connections, timeout);
  }
  return std::unexpected("--store takes memory, sqlite:PATH or a postgresql:// connection URI");
}

}  // namespace server
