// What a versioned write answers, and what a recipient lookup hands out:
// plain values that every store (the in-memory Repository, the Store
// contract and its implementations) shares.
//
// Values own everything they hold; safe to copy and to use from any thread.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "records.hpp"

namespace service::db {

// The write was applied; the stored record now carries new_version.
struct Updated {
  Version new_version = 0;
  friend bool operator==(const Updated&, const Updated&) = default;
};

// The write was refused: the caller named `expected`, the store holds `actual`.
struct Conflict {
  Version expected = 0;
  Version actual = 0;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// Equal when the same variant with equal fields.
using UpsertOutcome = std::variant<Updated, Conflict>;

// "Updated { new_version: 1 }", "Conflict { expected: -1, actual: 1 }".
void write_debug(std::string& out, const UpsertOutcome& outcome);

// A recipient with copies of its packages and of their active items. Owns
// every record; later writes to the store do not change it.
struct RecipientBundle {
  Recipient recipient;
  std::vector<Package> packages;
  std::vector<Item> items;
};

}  // namespace service::db
