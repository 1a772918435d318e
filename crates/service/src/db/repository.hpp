// The versioned in-memory store of recipients, packages and items.
//
// Every write names the version it believes is stored and is applied only if
// that is so (a first write of an id is always applied); the answer is an
// UpsertOutcome value. The one read, recipient_bundle, hands out deep copies,
// so no result refers into the store. Records passed in are moved in and
// owned by the Repository.
//
// Thread safety: no locks. Writes need exclusive access; recipient_bundle
// needs only shared access, so reads may run at once but never beside a write.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kinds.hpp"
#include "outcome.hpp"
#include "records.hpp"
#include "siphash.hpp"

namespace service::db {

// A record as the Repository keeps it: the record, and the numbers of the
// writes that stored it and that placed it under its parent.
template <class Record>
struct Stored : Record {
  // The number of the accepted write that stored this version of it.
  WriteNumber written = 0;
  // The number of the write that placed it under its parent (its first
  // write, or the write that moved it to another parent); 0 for a kind
  // without a parent. A parent's children list in the order of it.
  WriteNumber placed = 0;
};

namespace detail {
template <class Record>
using RecordMap = std::unordered_map<Text, Record, SipHasher, std::equal_to<>>;
// From a parent id to the stored children that name it.
template <class Record>
using ChildIndex =
    std::unordered_map<Text, std::vector<const Stored<Record>*>, SipHasher, std::equal_to<>>;
struct RepositoryTestAccess;  // defined by the tests only
}  // namespace detail

class Repository {
 public:
  // An empty store; each map draws its own random hash key.
  Repository() = default;

  // The index refers into the maps' nodes, which a move keeps and a copy
  // would not: a Repository moves but does not copy.
  Repository(Repository&&) noexcept = default;
  Repository& operator=(Repository&&) noexcept = default;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // The versioned writes. Each consumes its record whatever the outcome and
  // looks at no map but its own (a package need not name a stored recipient,
  // nor an item a stored package). The record's own `version` is ignored.
  //
  // Returns Updated{1} when the id is not yet stored, whatever
  // `expected_version` says; Updated{V + 1} when the stored version V equals
  // `expected_version`, replacing the whole record; otherwise
  // Conflict{expected_version, V} and the store is unchanged.
  // Throws std::overflow_error, having changed nothing, when V is already the
  // largest Version.
  // Each write is all-or-nothing: when anything in it throws (the overflow
  // above, or std::bad_alloc), maps and index are exactly as before the call
  // and the exception propagates, so a caller that catches it may go on
  // using the store.
  // REQUIRES: exclusive access.
  [[nodiscard]] UpsertOutcome upsert_recipient(Recipient recipient, Version expected_version);
  [[nodiscard]] UpsertOutcome upsert_package(Package package, Version expected_version);
  [[nodiscard]] UpsertOutcome upsert_item(Item item, Version expected_version);
  // The write of Record's kind: one of the three above.
  template <class Record>
  [[nodiscard]] UpsertOutcome upsert(Record record, Version expected_version);

  // Copies of the recipient stored under `recipient_id` (exact bytes), of
  // every package whose recipient_id equals it, and of every active item of
  // those packages; nullopt when no such recipient is stored.
  // Order: packages in the order they joined the recipient (their first
  // write, or the write that moved them to it); items package by package, in
  // that order, each package's items in the order they joined it (or turned
  // active). Cost: proportional to the size of the bundle.
  // REQUIRES: shared access.
  [[nodiscard]] std::optional<RecipientBundle> recipient_bundle(
      std::string_view recipient_id) const;

  // The record of kind Record stored under `id`, nullptr when none. Points
  // into the store: valid until the next write.
  // REQUIRES: shared access.
  template <class Record>
  [[nodiscard]] const Stored<Record>* stored(std::string_view id) const {
    const auto& map = map_of<Record>(*this);
    const auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
  }

  // Removes the record of kind Record stored under `id`, and it from the
  // index; false when none is stored. Takes a write number, as a write does.
  // Cannot throw. REQUIRES: exclusive access.
  template <class Record>
  bool remove(std::string_view id) noexcept;

  // The stored records of kind Record whose ids follow `after` (by bytes;
  // from the first when none), in id order, at most `limit` of them. Cost:
  // logarithmic in the records of the kind stored, then proportional to
  // `limit`. REQUIRES: shared access.
  template <class Record>
  [[nodiscard]] std::vector<const Stored<Record>*> records_after(
      std::optional<std::string_view> after, std::size_t limit) const;
  [[nodiscard]] std::vector<const Stored<Recipient>*> recipients_after(
      std::optional<std::string_view> after, std::size_t limit) const {
    return records_after<Recipient>(after, limit);
  }

  // The stored packages (Record = Package) naming recipient `parent_id`, or
  // the stored items, active or not (Record = Item), naming package
  // `parent_id`, placed after write number `after`, in the order they were
  // placed, at most `limit` of them. For packages, that is the bundle's
  // order. Cost: logarithmic in the parent's children, then proportional to
  // `limit`. REQUIRES: shared access.
  template <class Record>
  [[nodiscard]] std::vector<const Stored<Record>*> children_after(std::string_view parent_id,
                                                                  WriteNumber after,
                                                                  std::size_t limit) const;

  // The number of the last accepted write or removal; 0 before any.
  [[nodiscard]] WriteNumber last_write() const noexcept { return last_write_; }

 private:
  friend struct detail::RepositoryTestAccess;

  template <class Record, class Self>
  static auto& map_of(Self& self) {
    return std::get<kind_index<Record>>(std::tie(self.recipients_, self.packages_, self.items_));
  }

  detail::RecordMap<Stored<Recipient>> recipients_;
  detail::RecordMap<Stored<Package>> packages_;
  detail::RecordMap<Stored<Item>> items_;
  detail::RecordMap<std::vector<AuxEntry>> aux_entries_;  // kept, never read or written

  // The index beside the maps, kept by every accepted write; a refused or
  // overflowing write leaves it as it was. Invariants:
  //  - packages_by_recipient_[r] points once to each stored package whose
  //    recipient_id is r, in the order it joined r;
  //  - active_items_by_package_[p] points once to each stored active item
  //    whose package_id is p, in the order it joined p or turned active;
  //  - items_by_package_[p] points once to each stored item, active or
  //    not, whose package_id is p, in the order it was placed in p;
  //  - each list of packages_by_recipient_ and items_by_package_ is in
  //    increasing order of `placed` (a package joins in the order it is
  //    placed);
  //  - ids_[k] holds the id (the map's key) of each stored record of the
  //    kind k, in id order;
  //  - no list is empty: a key goes when its last record leaves.
  // The pointers name map nodes, which stay put until the Repository ends.
  detail::ChildIndex<Package> packages_by_recipient_;
  detail::ChildIndex<Item> active_items_by_package_;
  detail::ChildIndex<Item> items_by_package_;
  std::array<std::set<std::string_view>, kRecordKinds> ids_;
  WriteNumber last_write_ = 0;
};

}  // namespace service::db
