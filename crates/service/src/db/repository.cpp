/*
 * Applies versioned writes and removals to the hash maps of records, keeps ordered indexes beside
 * them in step, and reads pages from those indexes. A write hands detail::versioned_write a
 * callback that updates the id set and the parent lists; when a step in it throws, the earlier
 * index steps are undone. The lists point to map nodes and the id sets view map keys, so a removal
 * clears both before it erases the node. Writes and removals share one counter, whose growing
 * numbers keep a parent's full child list sorted by `placed` for binary search.
 */
#include "repository.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

#include "versioned_write.hpp"

namespace service::db {
namespace {

// Removes `node` from the list of `parent_id`, and the list once empty.
// Looks from the back, where a removal in reverse list order finds it at
// once. Cannot throw.
template <class Record>
void unlink(detail::ChildIndex<Record>& index, std::string_view parent_id,
            const Stored<Record>& node) noexcept {
  const auto it = index.find(parent_id);
  if (it == index.end()) return;
  auto& list = it->second;
  const auto found = std::find(list.rbegin(), list.rend(), &node);
  // A reverse iterator's base() is one element past the one it names, so it is advanced first: in
  // [a, b, c] with b found, found.base() is at c and std::next(found).base() is at b.
  if (found != list.rend()) list.erase(std::next(found).base());
  if (list.empty()) index.erase(it);
}

// Appends `node` to the list of `parent_id`. Strong guarantee: when an
// allocation throws, the index is as it was (a list created here goes again).
template <class Record>
void link(detail::ChildIndex<Record>& index, const Text& parent_id, const Stored<Record>& node) {
  const auto [it, inserted] = index.try_emplace(parent_id);
  try {
    it->second.push_back(&node);
  } catch (...) {
    // Left behind, the new empty list would break the rule that a parent without children has no
    // key.
    if (inserted) index.erase(it);
    throw;
  }
}

}  // namespace

namespace {

// `place(previous, incoming, node)` as a versioned write's on_accept, with a
// first write's id put in `ids` before it and taken out again when it
// throws, so that a failed write changes nothing.
template <class Record, class Place>
auto listed(std::set<std::string_view>& ids, Place place) {
  return [&ids, place](const Stored<Record>* previous, const Record& incoming, Stored<Record>& node,
                       const Text& key) {
    const bool first = previous == nullptr;
    // The set keeps only a view, so `key` must be the text the map node owns, not a temporary
    // copy. If the insert itself throws, there is nothing to undo yet.
    if (first) ids.insert(key);
    try {
      place(previous, incoming, node);
    } catch (...) {
      if (first) ids.erase(key);
      throw;
    }
  };
}

}  // namespace

// How each kind's index follows an accepted write: every id is in its
// kind's ordered set of ids; a package is listed under its recipient; an
// item under its package, and also in the active list while it is active.
template <class Record>
UpsertOutcome Repository::upsert(Record record, Version expected_version) {
  // Only a candidate: with last_write_ at 7 this write is 8, but a conflict or a throw leaves the
  // counter at 7 and the next write tries 8 again.
  const WriteNumber number = last_write_ + 1;
  UpsertOutcome outcome;
  auto& ids = ids_[kind_index<Record>];
  if constexpr (kind_of<Record> == RecordKind::recipient) {
    outcome = detail::versioned_write(
        recipients_, std::move(record), expected_version, number,
        listed<Recipient>(ids,
                          [](const Stored<Recipient>*, const Recipient&, Stored<Recipient>&) {}));
  } else if constexpr (kind_of<Record> == RecordKind::package) {
    outcome = detail::versioned_write(
        packages_, std::move(record), expected_version, number,
        listed<Package>(ids, [this, number](const Stored<Package>* previous,
                                            const Package& incoming, Stored<Package>& node) {
          // A rewrite under the same recipient keeps both its place in the list and its `placed`
          // number.
          if (previous != nullptr && previous->recipient_id == incoming.recipient_id) return;
          // Link first: only linking can throw, and then nothing has changed.
          link(packages_by_recipient_, incoming.recipient_id, node);
          if (previous != nullptr) unlink(packages_by_recipient_, previous->recipient_id, node);
          // The node was appended at the back and `number` exceeds every number used before, so
          // the list stays in increasing order of `placed`.
          node.placed = number;
        }));
  } else {
    static_assert(kind_of<Record> == RecordKind::item);
    outcome = detail::versioned_write(
        items_, std::move(record), expected_version, number,
        listed<Item>(ids, [this, number](const Stored<Item>* previous, const Item& incoming,
                                         Stored<Item>& node) {
          const bool moves = previous == nullptr || previous->package_id != incoming.package_id;
          const bool was_listed = previous != nullptr && previous->active;
          // True when the item must be appended to the active list of its new package. Turning
          // active within p gives moves false, relists true; an active item going from p to q
          // gives both true; an active item rewritten within p gives both false and keeps its
          // place.
          const bool relists =
              incoming.active && !(was_listed && previous->package_id == incoming.package_id);
          // Link first: only linking can throw, and then nothing has changed.
          if (moves) link(items_by_package_, incoming.package_id, node);
          if (relists) {
            try {
              link(active_items_by_package_, incoming.package_id, node);
            } catch (...) {
              if (moves) unlink(items_by_package_, incoming.package_id, node);
              throw;
            }
          }
          if (moves && previous != nullptr) unlink(items_by_package_, previous->package_id, node);
          // With was_listed true, relists can only mean a change of package, so the old entry goes
          // in two cases: the item moved while active, or it is now inactive.
          if (was_listed && (relists || !incoming.active)) {
            unlink(active_items_by_package_, previous->package_id, node);
          }
          // Turning active or inactive does not renumber the item, so the active list, unlike the
          // full one, need not be in order of `placed`.
          if (moves) node.placed = number;
        }));
  }
  if (std::holds_alternative<Updated>(outcome)) last_write_ = number;
  return outcome;
}

// Only the record itself goes: packages naming a removed recipient, or items naming a removed
// package, stay stored and listed under that parent id.
template <class Record>
bool Repository::remove(std::string_view id) noexcept {
  auto& map = map_of<Record>(*this);
  const auto it = map.find(id);
  if (it == map.end()) return false;
  const Stored<Record>& node = it->second;
  // The set compares through views of the map's keys, so this entry must go while the node still
  // owns its text.
  ids_[kind_index<Record>].erase(std::string_view(it->first));
  if constexpr (kind_of<Record> == RecordKind::package) {
    unlink(packages_by_recipient_, node.recipient_id, node);
  } else if constexpr (kind_of<Record> == RecordKind::item) {
    unlink(items_by_package_, node.package_id, node);
    if (node.active) unlink(active_items_by_package_, node.package_id, node);
  }
  // Last of the index steps, because `node` and the parent id read from it refer into this map
  // node.
  map.erase(it);
  ++last_write_;
  return true;
}

template <class Record>
std::vector<const Stored<Record>*> Repository::records_after(std::optional<std::string_view> after,
                                                             std::size_t limit) const {
  const auto& ids = ids_[kind_index<Record>];
  const auto& map = map_of<Record>(*this);
  std::vector<const Stored<Record>*> page;
  // upper_bound skips `after` itself and does not need it to be stored: with ids a, c, e, both "b"
  // and "a" start the page at c.
  auto it = after ? ids.upper_bound(*after) : ids.begin();
  // The lookup is dereferenced unchecked, relying on the id set and the map holding the same ids.
  // A limit of 0 gives an empty page.
  for (; it != ids.end() && page.size() < limit; ++it) page.push_back(&map.find(*it)->second);
  return page;
}
// The template bodies are in this source file, so other translation units can link only to the
// kinds instantiated explicitly here and below.
template std::vector<const Stored<Recipient>*> Repository::records_after(
    std::optional<std::string_view>, std::size_t) const;
template std::vector<const Stored<Package>*> Repository::records_after(
    std::optional<std::string_view>, std::size_t) const;
template std::vector<const Stored<Item>*> Repository::records_after(std::optional<std::string_view>,
                                                                    std::size_t) const;

template <class Record>
std::vector<const Stored<Record>*> Repository::children_after(std::string_view parent_id,
                                                              WriteNumber after,
                                                              std::size_t limit) const {
  static_assert(has_parent<Record>);
  // The spelled-out reference return type matters: with a deduced one the lambda would return a
  // copy of the whole index.
  const auto& index = [&]() -> const detail::ChildIndex<Record>& {
    if constexpr (kind_of<Record> == RecordKind::package) {
      return packages_by_recipient_;
    } else {
      return items_by_package_;
    }
  }();
  std::vector<const Stored<Record>*> page;
  const auto found = index.find(parent_id);
  if (found == index.end()) return page;
  const auto& list = found->second;
  // Finds the first child placed later than `after`: with placed numbers 3, 5, 9, after 5 starts
  // at 9 and after 0 starts at 3.
  auto it = std::upper_bound(list.begin(), list.end(), after,
                             [](WriteNumber n, const Stored<Record>* r) { return n < r->placed; });
  for (; it != list.end() && page.size() < limit; ++it) page.push_back(*it);
  return page;
}

template bool Repository::remove<Recipient>(std::string_view) noexcept;
template bool Repository::remove<Package>(std::string_view) noexcept;
template bool Repository::remove<Item>(std::string_view) noexcept;
template std::vector<const Stored<Package>*> Repository::children_after<Package>(std::string_view,
                                                                                 WriteNumber,
                                                                                 std::size_t) const;
template std::vector<const Stored<Item>*> Repository::children_after<Item>(std::string_view,
                                                                           WriteNumber,
                                                                           std::size_t) const;
template UpsertOutcome Repository::upsert(Recipient, Version);
template UpsertOutcome Repository::upsert(Package, Version);
template UpsertOutcome Repository::upsert(Item, Version);

// The argument's type selects the kind, so this and the two writes below share the one upsert
// template.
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
