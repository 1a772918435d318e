#include "repository.hpp"

#include <algorithm>

#include "versioned_write.hpp"

namespace service::db {
namespace {

template <class Record>
void unlink(detail::ChildIndex<Record>& index, std::string_view parent_id, const Record& node) {
  const auto it = index.find(parent_id);
  if (it == index.end()) return;
  std::erase(it->second, &node);
  if (it->second.empty()) index.erase(it);
}

template <class Record>
void link(detail::ChildIndex<Record>& index, const Text& parent_id, const Record& node) {
  index[parent_id].push_back(&node);
}

}  // namespace

UpsertOutcome Repository::upsert_recipient(Recipient recipient, Version expected_version) {
  return detail::versioned_write(recipients_, std::move(recipient), expected_version,
                                 [](const Recipient*, const Recipient&, const Recipient&) {});
}

UpsertOutcome Repository::upsert_package(Package package, Version expected_version) {
  return detail::versioned_write(
      packages_, std::move(package), expected_version,
      [this](const Package* previous, const Package& incoming, const Package& node) {
        if (previous != nullptr) {
          if (previous->recipient_id == incoming.recipient_id) return;
          unlink(packages_by_recipient_, previous->recipient_id, node);
        }
        link(packages_by_recipient_, incoming.recipient_id, node);
      });
}

UpsertOutcome Repository::upsert_item(Item item, Version expected_version) {
  return detail::versioned_write(
      items_, std::move(item), expected_version,
      [this](const Item* previous, const Item& incoming, const Item& node) {
        const bool was_listed = previous != nullptr && previous->active;
        if (was_listed && incoming.active && previous->package_id == incoming.package_id) return;
        if (was_listed) unlink(active_items_by_package_, previous->package_id, node);
        if (incoming.active) link(active_items_by_package_, incoming.package_id, node);
      });
}

}  // namespace service::db
