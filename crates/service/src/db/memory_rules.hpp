// How the memory store judges a write by what it stores: pure functions of
// a stored node (a Stored<Record>, nullptr when none) that give the answer
// of a put or a removal, where a put places its record, and what a
// cascade takes with it. A direct write judges by them on the repository,
// and a transaction's write on its overlay (the repository as the
// transaction's earlier writes leave it), so that each write of a
// transaction answers what its replay at the commit answers. Built on
// write_rules.hpp, the rules every store shares. Internal to the db module.
//
// Pure functions, but for cascade_of, which reads a Repository (under its
// owner's lock, shared at least); safe from any thread.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kinds.hpp"
#include "repository.hpp"
#include "store.hpp"
#include "write_rules.hpp"

namespace service::db::memory {

// The answer of a put over `before` under `expect`, as write number
// `number`: Written{V + 1, number}, V the stored version (0 when none);
// Conflict or Stale when `expect` does not hold; version_overflow when V
// is the largest Version. The record's own fields play no part.
template <class Record>
[[nodiscard]] StoreResult<PutOutcome> judge_put(const Stored<Record>* before, const Expect& expect,
                                                WriteNumber number) {
  const auto refused = before == nullptr ? refusal(false, 0, 0, expect)
                                         : refusal(true, before->version, before->written, expect);
  if (refused) return std::visit([](auto r) -> PutOutcome { return r; }, *refused);
  const Version version = before == nullptr ? 0 : before->version;
  if (version == std::numeric_limits<Version>::max()) {
    return std::unexpected(
        StoreError{StoreError::Kind::version_overflow, std::string(kVersionOverflow)});
  }
  return Written{version + 1, number};
}

// The write number under which an accepted put of `incoming` over `before`,
// as write `number`, leaves it placed under its parent: the stored one's
// while its parent stays, else `number`; 0 for a kind without a parent.
// Repository::upsert places so.
template <class Record>
[[nodiscard]] WriteNumber placed_by(const Stored<Record>* before, const Record& incoming,
                                    WriteNumber number) {
  if constexpr (has_parent<Record>) {
    constexpr auto parent = KindTraits<Record>::parent;
    const bool stays = before != nullptr && before->*parent == incoming.*parent;
    return stays ? before->placed : number;
  } else {
    return 0;
  }
}

// The answer of a removal of `stored` under `expect` when it does not go
// ahead: NotStored when nothing is stored (Stale when `expect` names a
// write other than none); Conflict or Stale when `expect` does not hold.
// None when it goes ahead.
template <class Record>
[[nodiscard]] std::optional<RemoveOutcome> judge_remove(const Stored<Record>* stored,
                                                        const Expect& expect) {
  if (stored == nullptr) {
    if (expect.written && *expect.written != 0) return Stale{};
    return NotStored{};
  }
  if (auto refused = refusal(true, stored->version, stored->written, expect)) {
    return std::visit([](auto r) -> RemoveOutcome { return r; }, *refused);
  }
  return std::nullopt;
}

// What the cascading removal of the recipient `recipient_id` takes with
// it: its packages and every item of each, active or not, in the order
// they were placed. Point into the repository: valid until its next write.
struct Cascade {
  std::vector<const Stored<Package>*> packages;
  std::vector<const Stored<Item>*> items;
};
[[nodiscard]] inline Cascade cascade_of(const Repository& repository,
                                        std::string_view recipient_id) {
  constexpr auto kAll = std::numeric_limits<std::size_t>::max();
  Cascade cascade;
  cascade.packages = repository.children_after<Package>(recipient_id, 0, kAll);
  for (const Stored<Package>* p : cascade.packages) {
    const auto of = repository.children_after<Item>(p->id, 0, kAll);
    cascade.items.insert(cascade.items.end(), of.begin(), of.end());
  }
  return cascade;
}

// The write numbers an applied removal takes: one for each record it
// removes (Repository::remove takes one), the named one last.
[[nodiscard]] inline WriteNumber removal_writes(const Removed& removed) noexcept {
  return static_cast<WriteNumber>(1 + removed.packages + removed.items);
}

// A stored node as a read hands it out.
template <class Record>
[[nodiscard]] StoredRecord stored_record(const Stored<Record>& stored) {
  return StoredRecord{.record = static_cast<const Record&>(stored),
                      .written = stored.written,
                      .placed = stored.placed};
}

}  // namespace service::db::memory
