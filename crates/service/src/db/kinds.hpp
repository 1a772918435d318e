// The record kinds, described once: each kind's RecordKind, its name, and
// its parent (the field naming the record it belongs to) where it has one;
// AnyRecord, one record of any kind; and the means to visit every kind, or
// the one a RecordKind names. Every place that treats the kinds alike goes
// through this header, so that a kind's index, name or order is written
// nowhere else. What a kind does differently (a package moving between
// recipients, an item turning inactive) is written where it is done,
// keyed by kind_of<Record>.
//
// Compile-time data only: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "fields.hpp"  // MemberOf
#include "records.hpp"

namespace service::db {

// The record kinds, in the order that every list and array by kind keeps.
enum class RecordKind : std::uint8_t { recipient, package, item };

// One record of any kind; its alternatives in RecordKind order.
using AnyRecord = std::variant<Recipient, Package, Item>;
inline constexpr std::size_t kRecordKinds = std::variant_size_v<AnyRecord>;

// What each kind is; specialised for each alternative of AnyRecord.
template <class Record>
struct KindTraits;

template <>
struct KindTraits<Recipient> {
  static constexpr RecordKind kind = RecordKind::recipient;
  static constexpr std::string_view name = "recipient";
  static constexpr std::string_view plural = "recipients";
  static constexpr std::nullptr_t parent = nullptr;  // a recipient belongs to nothing
};

template <>
struct KindTraits<Package> {
  static constexpr RecordKind kind = RecordKind::package;
  static constexpr std::string_view name = "package";
  static constexpr std::string_view plural = "packages";
  static constexpr MemberOf<Package, Text> parent = &Package::recipient_id;
  static constexpr std::string_view parent_key = "recipient_id";  // its JSON name
};

template <>
struct KindTraits<Item> {
  static constexpr RecordKind kind = RecordKind::item;
  static constexpr std::string_view name = "item";
  static constexpr std::string_view plural = "items";
  static constexpr MemberOf<Item, Text> parent = &Item::package_id;
  static constexpr std::string_view parent_key = "package_id";  // its JSON name
};

template <class Record>
inline constexpr RecordKind kind_of = KindTraits<Record>::kind;
template <class Record>
inline constexpr std::size_t kind_index = static_cast<std::size_t>(kind_of<Record>);
template <class Record>
inline constexpr std::string_view kind_name = KindTraits<Record>::name;
// True for the kinds that name a parent record.
template <class Record>
inline constexpr bool has_parent = !std::is_null_pointer_v<decltype(KindTraits<Record>::parent)>;

// The record type of a kind.
template <RecordKind Kind>
using RecordOf = std::variant_alternative_t<static_cast<std::size_t>(Kind), AnyRecord>;

namespace detail {
template <class Visit, std::size_t... I>
constexpr void visit_each(Visit& visit, std::index_sequence<I...> /*unused*/) {
  (visit(std::type_identity<std::variant_alternative_t<I, AnyRecord>>{}), ...);
}
}  // namespace detail

// Calls visit(std::type_identity<Record>{}) for every kind, in RecordKind order.
template <class Visit>
constexpr void for_each_kind(Visit&& visit) {
  detail::visit_each(visit, std::make_index_sequence<kRecordKinds>());
}

// Calls visit(std::type_identity<Record>{}) for the kind `kind` alone.
template <class Visit>
constexpr void visit_kind(RecordKind kind, Visit&& visit) {
  for_each_kind([&]<class Record>(std::type_identity<Record> type) {
    if (kind_of<Record> == kind) visit(type);
  });
}

// The kinds' names and plurals, by RecordKind.
inline constexpr std::array<std::string_view, kRecordKinds> kKindNames = [] {
  std::array<std::string_view, kRecordKinds> names{};
  for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    names[kind_index<Record>] = kind_name<Record>;
  });
  return names;
}();
inline constexpr std::array<std::string_view, kRecordKinds> kKindPlurals = [] {
  std::array<std::string_view, kRecordKinds> plurals{};
  for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    plurals[kind_index<Record>] = KindTraits<Record>::plural;
  });
  return plurals;
}();

// Each kind's traits agree with its place in AnyRecord.
static_assert([] {
  bool ok = true;
  for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    ok = ok && std::is_same_v<RecordOf<kind_of<Record>>, Record>;
  });
  return ok;
}());

}  // namespace service::db
