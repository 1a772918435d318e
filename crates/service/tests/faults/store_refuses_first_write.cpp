// Fault: the store refuses every write, a first write included.
#include "db/repository.hpp"

namespace service::db {
UpsertOutcome Repository::upsert_recipient(Recipient, Version e) { return Conflict{e, 0}; }
UpsertOutcome Repository::upsert_package(Package, Version e) { return Conflict{e, 0}; }
UpsertOutcome Repository::upsert_item(Item, Version e) { return Conflict{e, 0}; }
}  // namespace service::db
