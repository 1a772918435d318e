// The rules of a write that every store keeps alike, as pure functions over
// what is stored: whether an Expect holds, and which recipients' snapshots
// (so revisions) a write or a removal concerns. Each store looks up what it
// stores its own way and passes the lookups in.
//
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "kinds.hpp"
#include "outcome.hpp"
#include "records.hpp"
#include "store.hpp"

namespace service::db {

// The refusal of a write or removal whose `expect` does not hold for the
// record stored (`stored`: whether one is, at `version`, last written by
// `written`); none when it holds.
[[nodiscard]] inline std::optional<std::variant<Conflict, Stale>> refusal(bool stored,
                                                                          Version version,
                                                                          WriteNumber written,
                                                                          const Expect& expect) {
  if (expect.written) {
    const bool holds = *expect.written == 0 ? !stored : stored && written == *expect.written;
    if (!holds) return Stale{};
  }
  if (expect.version) {
    // A version other than 0 expects a record: it never brings a removed
    // one back.
    if (stored ? version != *expect.version : *expect.version != 0) {
      return Conflict{*expect.version, stored ? version : 0};
    }
  }
  return std::nullopt;
}

// The recipient whose snapshot a write of `incoming` takes its record out
// of (a move, or an item turning inactive), from the record stored before
// it (`before`, nullptr when none). `recipient_of(package_id)` gives the
// recipient id that a stored package names (a pointer the caller keeps
// valid), nullptr when no such package is stored.
template <class Record, class RecipientOf>
[[nodiscard]] const Text* left_by(const Record* before, const Record& incoming,
                                  RecipientOf&& recipient_of) {
  if (before == nullptr) return nullptr;
  if constexpr (kind_of<Record> == RecordKind::package) {
    if (before->recipient_id != incoming.recipient_id) return &before->recipient_id;
  } else if constexpr (kind_of<Record> == RecordKind::item) {
    if (before->active && (!incoming.active || before->package_id != incoming.package_id)) {
      return recipient_of(std::string_view(before->package_id));
    }
  }
  return nullptr;
}

// The recipient whose snapshot the stored record `stored` is part of;
// nullptr when none. `recipient_of` as for left_by.
template <class Record, class RecipientOf>
[[nodiscard]] const Text* concerned_by(const Record& stored, RecipientOf&& recipient_of) {
  if constexpr (kind_of<Record> == RecordKind::recipient) {
    return &stored.id;
  } else if constexpr (kind_of<Record> == RecordKind::package) {
    return &stored.recipient_id;
  } else {
    static_assert(kind_of<Record> == RecordKind::item);
    if (!stored.active) return nullptr;
    return recipient_of(std::string_view(stored.package_id));
  }
}

}  // namespace service::db
