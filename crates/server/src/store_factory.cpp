#include "store_factory.hpp"

#include "pg_backed_store.hpp"

namespace server {

std::expected<std::unique_ptr<Store>, std::string> make_store(const std::string& option,
                                                              unsigned connections) {
  if (option == "memory") return std::make_unique<MemoryStore>();
  if (option.starts_with("postgresql://") || option.starts_with("postgres://")) {
    auto pool = pgstore::PgPool::open(option, connections);
    if (!pool) return std::unexpected("cannot use the store: " + pool.error().message);
    return std::make_unique<PgBackedStore>(std::move(*pool));
  }
  return std::unexpected("--store takes memory or a postgresql:// connection URI");
}

}  // namespace server
