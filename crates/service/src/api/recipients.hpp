// The recipient snapshot: what the store holds about one recipient right now,
// condensed into one value.
//
// A snapshot owns copies only and stays valid whatever later happens to the
// store. recipient_snapshot reads the repository (shared access) and may run
// beside other reads, never beside a write.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "../db/records.hpp"
#include "../db/repository.hpp"
#include "errors.hpp"

namespace service::api {

using db::OptionalText;
using db::Text;
using db::TextList;
using Count = std::uint64_t;

struct SnapshotNote {
  Text code;            // empty when built by the snapshot
  Text message;         // the package's note
  OptionalText detail;  // absent when built by the snapshot
};

// "First" below means first in bundle order (see Repository::recipient_bundle).
// The current package is the first package with a shipping_status, or else
// the first package; there is none when the recipient has no packages.
struct RecipientSnapshot {
  Text recipient_id;
  Text recipient_name;  // display_name when present (even empty), else the id
  OptionalText display_name;
  OptionalText short_code;
  OptionalText detail_1;
  OptionalText detail_2;
  OptionalText reserved_text_1;     // always absent
  OptionalText shipping_status;     // the current package's shipping_status
  OptionalText reserved_text_2;     // always absent
  std::vector<SnapshotNote> notes;  // at most one: from the first package with a note
  TextList item_names;              // every bundle item's name, in bundle order
  bool stale = false;               // quality_flags holds exactly "stale"
  bool marked = false;
  OptionalText marked_text;
  bool partial_data = false;  // quality_flags holds any marker
  Count package_count = 0;
  Count item_count = 0;
  TextList quality_flags;
  TextList items;                       // equal to item_names
  OptionalText status_package_id;       // the current package's id, when it has a status
  TextList current_package_items;       // names of the current package's items
  OptionalText current_package_status;  // equal to shipping_status
};

// Builds the snapshot of the recipient stored under `recipient_id` (exact
// bytes) from one recipient_bundle call. Fails with
// NotFound{"recipient <recipient_id> not found"} when there is none; there is
// no other failure.
[[nodiscard]] std::expected<RecipientSnapshot, ApiError> recipient_snapshot(
    const db::Repository& repository, std::string_view recipient_id);

// "recipient <recipient_id> not found", the message of that NotFound.
[[nodiscard]] std::string not_found_message(std::string_view recipient_id);

// The snapshot of a bundle that another store's lookup delivered, with the
// same contract as db::Repository::recipient_bundle: what recipient_snapshot
// builds once it holds the bundle. Takes the bundle's recipient fields over.
[[nodiscard]] RecipientSnapshot snapshot_of_bundle(db::RecipientBundle bundle);

}  // namespace service::api
