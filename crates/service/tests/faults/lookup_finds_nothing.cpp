// Fault: the bundle lookup finds no recipient, so the snapshot query fails.
#include "db/repository.hpp"

namespace service::db {
std::optional<RecipientBundle> Repository::recipient_bundle(std::string_view) const {
  return std::nullopt;
}
}  // namespace service::db
