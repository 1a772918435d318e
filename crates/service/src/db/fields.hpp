// The one description of each record's fields: its JSON key, its column in
// a database, whether JSON must name it, and the member that holds it. The
// JSON codec, the PostgreSQL schema and statements, and the tests' record
// builders are all derived from it, so adding a field to a record means the
// member, its row here and (for a database) a migration step.
//
// Every record also has `id` (the key) and `version` (set by the store);
// they are not rows of the description, since every reader treats them
// apart. A field's kind follows from its member's type: Text, OptionalText,
// TextList or bool. A group (marked_detail, extra_detail) is a nested object
// in JSON and flat columns in a database.
//
// Compile-time data only: safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "records.hpp"

namespace service::db {

// A pointer to a member of type T in Owner.
template <class Owner, class T>
using MemberOf = T Owner::*;

// One field: the member `member` of Owner.
template <class Owner, class T>
struct Field {
  std::string_view key;       // in JSON, within the group if any
  MemberOf<Owner, T> member;  //
  bool required = false;      // JSON must name it (Text and bool fields only)
  std::string_view column;    // in a database; the key when empty

  [[nodiscard]] constexpr std::string_view column_name() const {
    return column.empty() ? key : column;
  }
};

// A nested record `member` of Owner, described by its own fields.
template <class Owner, class T, class... Fields>
struct Group {
  std::string_view key;
  MemberOf<Owner, T> member;
  std::tuple<Fields...> fields;
};

template <class Owner, class T>
constexpr Field<Owner, T> field(std::string_view key, MemberOf<Owner, T> member) {
  return {key, member, false, {}};
}
template <class Owner, class T>
constexpr Field<Owner, T> required(std::string_view key, MemberOf<Owner, T> member) {
  return {key, member, true, {}};
}
template <class Owner, class T>
constexpr Field<Owner, T> field(std::string_view key, MemberOf<Owner, T> member,
                                std::string_view column) {
  return {key, member, false, column};
}
template <class Owner, class T, class... Fields>
constexpr Group<Owner, T, Fields...> group(std::string_view key, MemberOf<Owner, T> member,
                                           Fields... fields) {
  return {key, member, std::tuple<Fields...>(fields...)};
}

// The description of Record, in the order JSON readers report and databases
// lay out their columns. Specialised below for each record.
template <class Record>
inline constexpr auto fields_of = nullptr;

template <>
inline constexpr auto fields_of<MarkedDetail> = std::tuple{
    field("text", &MarkedDetail::text, "marked_text"),
    field("marked", &MarkedDetail::marked),
};

template <>
inline constexpr auto fields_of<ExtraDetail> = std::tuple{
    field("text", &ExtraDetail::text, "extra_text"),
};

template <>
inline constexpr auto fields_of<Recipient> = std::tuple{
    field("external_ref", &Recipient::external_ref),
    field("detail_1", &Recipient::detail_1),
    field("detail_2", &Recipient::detail_2),
    field("display_name", &Recipient::display_name),
    field("short_code", &Recipient::short_code),
    field("quality_flags", &Recipient::quality_flags),
    std::apply([](auto... f) { return group("marked_detail", &Recipient::marked_detail, f...); },
               fields_of<MarkedDetail>),
    std::apply([](auto... f) { return group("extra_detail", &Recipient::extra_detail, f...); },
               fields_of<ExtraDetail>),
    field("detail_3", &Recipient::detail_3),
    field("detail_4", &Recipient::detail_4),
    field("detail_5", &Recipient::detail_5),
    field("extra_list_1", &Recipient::extra_list_1),
    field("extra_list_2", &Recipient::extra_list_2),
};

template <>
inline constexpr auto fields_of<Package> = std::tuple{
    required("recipient_id", &Package::recipient_id),
    field("shipping_status", &Package::shipping_status),
    field("note", &Package::note),
    field("extra_list", &Package::extra_list),
};

template <>
inline constexpr auto fields_of<Item> = std::tuple{
    required("package_id", &Item::package_id), required("name", &Item::name),
    field("detail_1", &Item::detail_1),        field("detail_2", &Item::detail_2),
    required("active", &Item::active),
};

// What a visitor of the flattened fields is told of each.
struct FieldName {
  std::string_view key;     // the JSON key
  std::string_view group;   // the group's JSON key; empty at the top level
  std::string_view column;  // the database column
  bool required = false;
};

// Calls visit(const FieldName&, member&) for every field of `record`
// (Record or const Record), groups flattened in place.
template <class Record, class Visit>
constexpr void for_each_field(Record& record, Visit&& visit) {
  using Plain = std::remove_const_t<Record>;
  std::apply(
      [&](const auto&... row) {
        const auto one = [&](const auto& r) {
          if constexpr (requires { r.fields; }) {
            auto& nested = record.*(r.member);
            std::apply(
                [&](const auto&... inner) {
                  (visit(FieldName{inner.key, r.key, inner.column_name(), inner.required},
                         nested.*(inner.member)),
                   ...);
                },
                r.fields);
          } else {
            visit(FieldName{r.key, {}, r.column_name(), r.required}, record.*(r.member));
          }
        };
        (one(row), ...);
      },
      fields_of<Plain>);
}

namespace detail {

// Converts to anything: counts an aggregate's members in unevaluated context.
struct AnyMember {
  template <class T>
  operator T() const;  // NOLINT(google-explicit-constructor): never defined nor called
};

template <class T, std::size_t... I>
constexpr bool fills(std::index_sequence<I...> /*unused*/) {
  return requires { T{(void(I), AnyMember{})...}; };
}

// The number of members of the aggregate T.
template <class T, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (fills<T>(std::make_index_sequence<N + 1>())) {
    return member_count<T, N + 1>();
  } else {
    return N;
  }
}

// True when the description of Record (and of each group) has one row per
// member, id and version aside.
template <class Record>
constexpr bool described_completely() {
  constexpr bool keyed = requires(Record r) { r.id, r.version; };
  constexpr std::size_t keys = keyed ? 2 : 0;
  return std::tuple_size_v<std::remove_cvref_t<decltype(fields_of<Record>)>> + keys ==
         member_count<Record>();
}

}  // namespace detail

// A member added to a record must get its row above.
static_assert(detail::described_completely<Recipient>());
static_assert(detail::described_completely<MarkedDetail>());
static_assert(detail::described_completely<ExtraDetail>());
static_assert(detail::described_completely<Package>());
static_assert(detail::described_completely<Item>());

// The number of flattened fields of Record (columns besides id and version).
template <class Record>
constexpr std::size_t flat_field_count() {
  std::size_t n = 0;
  std::apply(
      [&](const auto&... row) {
        const auto one = [&](const auto& r) {
          if constexpr (requires { r.fields; }) {
            n += std::tuple_size_v<std::remove_cvref_t<decltype(r.fields)>>;
          } else {
            ++n;
          }
        };
        (one(row), ...);
      },
      fields_of<Record>);
  return n;
}

}  // namespace service::db
