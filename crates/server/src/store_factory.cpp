/*
 * Matches the option text to a store implementation: exactly "memory", or either PostgreSQL scheme
 * as a prefix; anything else comes back as an error string. Only the PostgreSQL branch uses
 * `connections` and `timeout`.
 */
#include "store_factory.hpp"

#include "pg_backed_store.hpp"

namespace server {

std::expected<std::unique_ptr<Store>, std::string> make_store(const std::string& option,
                                                              unsigned connections,
                                                              std::chrono::milliseconds timeout) {
  if (option == "memory") return std::make_unique<MemoryStore>();
  if (option.starts_with("postgresql://") || option.starts_with("postgres://")) {
    return std::make_unique<PgBackedStore>(pgstore::PgPool::create(option, connections, timeout));
  }
  return std::unexpected("--store takes memory or a postgresql:// connection URI");
}

}  // namespace server
