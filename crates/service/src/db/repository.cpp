#include "repository.hpp"

#include <algorithm>

#include "versioned_write.hpp"

namespace service::db {
namespace {

// Removes `node` from the list of `parent_id`, and the list once empty.
// Cannot throw.
template <class Record>
void unlink(detail::ChildIndex<Record>& index, std::string_view parent_id,
            const Record& node) noexcept {
  const auto it = index.find(parent_id);
  if (it == index.end()) return;
  std::erase(it->second, &node);
  if (it->second.empty()) index.erase(it);
}

// Appends `node` to the list of `parent_id`. Strong guarantee: when an
// allocation throws, the index is as it was (a list created here goes again).
template <class Record>
void link(detail::ChildIndex<Record>& index, const Text& parent_id, const Record& node) {
  const auto [it, inserted] = index.try_emplace(parent_id);
  try {
    it->second.push_back(&node);
  } catch (...) {
    if (inserted) index.erase(it);
    throw;
  }
}

}  // namespace

// How each kind's index follows an accepted write: a recipient has none; a
// package is listed under its recipient; an item under its package while
// it is active.
template <class Record>
UpsertOutcome Repository::upsert(Record record, Version expected_version) {
  if constexpr (kind_of<Record> == RecordKind::recipient) {
    return detail::versioned_write(recipients_, std::move(record), expected_version,
                                   [](const Recipient*, const Recipient&, const Recipient&) {});
  } else if constexpr (kind_of<Record> == RecordKind::package) {
    return detail::versioned_write(
        packages_, std::move(record), expected_version,
        [this](const Package* previous, const Package& incoming, const Package& node) {
          if (previous != nullptr && previous->recipient_id == incoming.recipient_id) return;
          // Link first: only linking can throw, and then nothing has changed.
          link(packages_by_recipient_, incoming.recipient_id, node);
          if (previous != nullptr) unlink(packages_by_recipient_, previous->recipient_id, node);
        });
  } else {
    static_assert(kind_of<Record> == RecordKind::item);
    return detail::versioned_write(
        items_, std::move(record), expected_version,
        [this](const Item* previous, const Item& incoming, const Item& node) {
          const bool was_listed = previous != nullptr && previous->active;
          if (was_listed && incoming.active && previous->package_id == incoming.package_id) return;
          // Link first: only linking can throw, and then nothing has changed.
          if (incoming.active) link(active_items_by_package_, incoming.package_id, node);
          if (was_listed) unlink(active_items_by_package_, previous->package_id, node);
        });
  }
}

template UpsertOutcome Repository::upsert(Recipient, Version);
template UpsertOutcome Repository::upsert(Package, Version);
template UpsertOutcome Repository::upsert(Item, Version);

UpsertOutcome Repository::upsert_recipient(Recipient recipient, Version expected_version) {
  return upsert(std::move(recipient), expected_version);
}
UpsertOutcome Repository::upsert_package(Package package, Version expected_version) {
  return upsert(std::move(package), expected_version);
}
UpsertOutcome Repository::upsert_item(Item item, Version expected_version) {
  return upsert(std::move(item), expected_version);
}

}  // namespace service::db
