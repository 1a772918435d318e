// Small builders of records for the tests, and order-free comparison of the
// lists in a bundle, whose order the tests do not rely on.
#pragma once

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/debug.hpp"
#include "db/fields.hpp"
#include "db/records.hpp"
#include "db/repository.hpp"

namespace service::test_support {

inline db::Recipient recipient(std::string id, db::OptionalText display_name = std::nullopt,
                               db::TextList quality_flags = {}) {
  db::Recipient r;
  r.id = std::move(id);
  r.display_name = std::move(display_name);
  r.quality_flags = std::move(quality_flags);
  return r;
}

inline db::Package package(std::string id, std::string recipient_id,
                           db::OptionalText shipping_status = std::nullopt,
                           db::OptionalText note = std::nullopt) {
  return {.id = std::move(id),
          .recipient_id = std::move(recipient_id),
          .shipping_status = std::move(shipping_status),
          .note = std::move(note),
          .extra_list = {},
          .version = 0};
}

inline db::Item item(std::string id, std::string package_id, std::string name, bool active = true) {
  return {.id = std::move(id),
          .package_id = std::move(package_id),
          .name = std::move(name),
          .detail_1 = std::nullopt,
          .detail_2 = std::nullopt,
          .active = active,
          .version = 0};
}

// A record with every described field set to a value of its own, none the
// default: texts "<key>/<salt>", lists two texts (one empty), flags true.
// Any field a store or a codec drops or mixes up shows as a difference.
template <class Record>
Record every_field_set(std::string id, std::string_view salt = "1") {
  Record record{};
  record.id = std::move(id);
  db::for_each_field(record, [&](const db::FieldName& name, auto& value) {
    using T = std::decay_t<decltype(value)>;
    std::string text =
        std::string(name.group) + "." + std::string(name.key) + "/" + std::string(salt);
    if constexpr (std::is_same_v<T, bool>) {
      value = true;
    } else if constexpr (std::is_same_v<T, db::TextList>) {
      value = {std::move(text), ""};
    } else {
      value = std::move(text);
    }
  });
  return record;
}

// The records sorted by id: equal results mean equal multisets (ids are unique
// within a bundle's list).
template <class Record>
std::vector<Record> by_id(std::vector<Record> records) {
  std::ranges::sort(records, {}, &Record::id);
  return records;
}

template <class Record>
std::vector<std::string> ids_of(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  for (const Record& r : records) ids.push_back(r.id);
  std::ranges::sort(ids);
  return ids;
}

inline bool same_bundle(const db::RecipientBundle& a, const db::RecipientBundle& b) {
  return a.recipient == b.recipient && by_id(a.packages) == by_id(b.packages) &&
         by_id(a.items) == by_id(b.items);
}

}  // namespace service::test_support

namespace service::db {
// Readable GoogleTest messages for outcomes.
inline void PrintTo(const UpsertOutcome& outcome, std::ostream* os) {
  *os << debug_string(outcome);
}
}  // namespace service::db
