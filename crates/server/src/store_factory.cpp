#include "store_factory.hpp"

namespace server {

std::expected<std::unique_ptr<Store>, std::string> make_store(const std::string& spec,
                                                              unsigned connections) {
  (void)connections;
  if (spec == "memory") return std::make_unique<MemoryStore>();
  return std::unexpected("--store takes memory or a postgresql:// connection URI, not " + spec);
}

}  // namespace server
