// The tests' seam into a Repository: its maps, for the reference lookup and
// for reaching states (such as the largest version) that writes alone would
// take too long to reach. Tests only.
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "db/repository.hpp"

namespace service::db::detail {

struct RepositoryTestAccess {
  static const RecordMap<Stored<Recipient>>& recipients(const Repository& r) {
    return r.recipients_;
  }
  static const RecordMap<Stored<Package>>& packages(const Repository& r) { return r.packages_; }
  static const RecordMap<Stored<Item>>& items(const Repository& r) { return r.items_; }
  static const RecordMap<std::vector<AuxEntry>>& aux_entries(const Repository& r) {
    return r.aux_entries_;
  }

  static const ChildIndex<Package>& packages_by_recipient(const Repository& r) {
    return r.packages_by_recipient_;
  }
  static const ChildIndex<Item>& active_items_by_package(const Repository& r) {
    return r.active_items_by_package_;
  }
  static const ChildIndex<Item>& items_by_package(const Repository& r) {
    return r.items_by_package_;
  }

  // Sets the version of a stored record. REQUIRES: the id is stored.
  static void set_recipient_version(Repository& r, std::string_view id, Version v) {
    r.recipients_.find(id)->second.version = v;
  }
  static void set_package_version(Repository& r, std::string_view id, Version v) {
    r.packages_.find(id)->second.version = v;
  }
  static void set_item_version(Repository& r, std::string_view id, Version v) {
    r.items_.find(id)->second.version = v;
  }
};

}  // namespace service::db::detail

namespace service::test_support {

using RepositoryAccess = db::detail::RepositoryTestAccess;

// The lookup as the store's data model defines it, without the index: walk
// every package, then every item with a linear search of the gathered ids.
// The reference that the indexed lookup is compared with.
inline std::optional<db::RecipientBundle> full_walk_bundle(const db::Repository& repository,
                                                           std::string_view recipient_id) {
  const auto& recipients = RepositoryAccess::recipients(repository);
  const auto recipient = recipients.find(recipient_id);
  if (recipient == recipients.end()) return std::nullopt;
  db::RecipientBundle bundle{.recipient = recipient->second, .packages = {}, .items = {}};
  std::vector<std::string_view> package_ids;
  for (const auto& [id, package] : RepositoryAccess::packages(repository)) {
    if (package.recipient_id != recipient_id) continue;
    bundle.packages.push_back(package);
    package_ids.push_back(package.id);
  }
  for (const auto& [id, item] : RepositoryAccess::items(repository)) {
    const bool gathered = std::ranges::find(package_ids, item.package_id) != package_ids.end();
    if (gathered && item.active) bundle.items.push_back(item);
  }
  return bundle;
}

}  // namespace service::test_support
