/*
 * Gathers copies of a recipient, its packages and their items by following the repository's
 * indexes. Items come out grouped in package order.
 */
#include "repository.hpp"

namespace service::db {

std::optional<RecipientBundle> Repository::recipient_bundle(std::string_view recipient_id) const {
  const auto recipient = recipients_.find(recipient_id);
  if (recipient == recipients_.end()) return std::nullopt;

  RecipientBundle bundle{.recipient = recipient->second, .packages = {}, .items = {}};
  const auto packages = packages_by_recipient_.find(recipient_id);
  // A known recipient without packages still yields a bundle; only an unknown id gives nullopt.
  if (packages == packages_by_recipient_.end()) return bundle;

  bundle.packages.reserve(packages->second.size());
  for (const Package* package : packages->second) {
    bundle.packages.push_back(*package);
    const auto items = active_items_by_package_.find(package->id);
    // A package without indexed items stays in the bundle.
    if (items == active_items_by_package_.end()) continue;
    for (const Item* item : items->second) bundle.items.push_back(*item);
  }
  return bundle;
}

}  // namespace service::db
