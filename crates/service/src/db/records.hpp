// The entity records of the store: recipients, their packages and the items
// in those packages, keyed by id and related by id only.
//
// Records are plain values that own all their texts and lists; a copy is deep
// and equality compares every field.
// A record handed to the Repository is moved in and owned by it; a lookup
// hands out independent copies. Absent and empty optional texts differ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace service::db {

using Text = std::string;
using OptionalText = std::optional<std::string>;
using TextList = std::vector<std::string>;
// Set only by the Repository: 1 on a first write, then +1 per accepted write.
using Version = std::int64_t;
// A store-wide count of accepted writes: each accepted write of a store
// takes the next one, so that one never stands for two writes of a store.
using WriteNumber = std::int64_t;

struct MarkedDetail {
  OptionalText text = {};
  bool marked = false;

  friend bool operator==(const MarkedDetail&, const MarkedDetail&) = default;
};

struct ExtraDetail {
  OptionalText text = {};

  friend bool operator==(const ExtraDetail&, const ExtraDetail&) = default;
};

// A person to whom packages are sent.
struct Recipient {
  Text id = {};
  OptionalText external_ref = {};
  OptionalText detail_1 = {};
  OptionalText detail_2 = {};
  OptionalText display_name = {};  // shown for the recipient; the id stands in when absent
  OptionalText short_code = {};
  TextList quality_flags = {};  // "stale" marks the data stale; any marker marks it partial
  MarkedDetail marked_detail = {};
  ExtraDetail extra_detail = {};
  Version version = 0;
  OptionalText detail_3 = {};
  OptionalText detail_4 = {};
  OptionalText detail_5 = {};
  TextList extra_list_1 = {};
  TextList extra_list_2 = {};

  friend bool operator==(const Recipient&, const Recipient&) = default;
};

// A shipment to one recipient, named by id; that recipient need not be stored.
struct Package {
  Text id = {};
  Text recipient_id = {};
  OptionalText shipping_status = {};
  OptionalText note = {};
  TextList extra_list = {};
  Version version = 0;

  friend bool operator==(const Package&, const Package&) = default;
};

// An article in one package, named by id; that package need not be stored.
struct Item {
  Text id = {};
  Text package_id = {};
  Text name = {};
  OptionalText detail_1 = {};
  OptionalText detail_2 = {};
  bool active = false;  // only active items are gathered by a lookup
  Version version = 0;

  friend bool operator==(const Item&, const Item&) = default;
};

// The element type of the repository's auxiliary map; nothing reads or writes it.
struct AuxEntry {
  Text id = {};
  Text parent_id = {};
  OptionalText detail_1 = {};
  OptionalText detail_2 = {};
  Text value = {};

  friend bool operator==(const AuxEntry&, const AuxEntry&) = default;
};

}  // namespace service::db
