// The routes, one row each: the path a route answers, the methods it takes,
// the query parameters it takes and what a read makes of a query, whether
// its answer may block (and so is made on the store's threads), and the
// record kind it reads and writes or lists. Everything that treats the
// routes alike (the target parser, admission and the Allow field, the
// dispatch to the answers, the store offload, the metrics' route label)
// reads this one table, so that a route added here is known everywhere;
// a Route without its name does not compile, nor one without its row.
//
// Compile-time data only: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/enumerators.hpp"
#include "base/route_names.hpp"
#include "db/kinds.hpp"

namespace server {

// The query parameters a route may take, each named as the query names it
// (how each parses: parse_query in target.cpp).
enum class Param : std::uint8_t { expected_version, cascade, limit, cursor, since, access_token };
[[nodiscard]] constexpr std::string_view param_name(Param param) noexcept {
  switch (param) {
    case Param::expected_version:
      return "expected_version";
    case Param::cascade:
      return "cascade";
    case Param::limit:
      return "limit";
    case Param::cursor:
      return "cursor";
    case Param::since:
      return "since";
    case Param::access_token:
      return "access_token";
  }
  return {};
}
inline constexpr std::size_t kParamCount = named_enumerators(param_name);
inline constexpr auto kParamNames = enumerator_names<Param, kParamCount>(param_name);

// A set of an enumeration's enumerators (at most 32 of them).
template <class Enum>
class Set {
 public:
  constexpr Set() noexcept = default;
  constexpr Set(std::initializer_list<Enum> members) noexcept {
    for (const Enum member : members) add(member);
  }
  constexpr void add(Enum member) noexcept { bits_ |= bit(member); }
  [[nodiscard]] constexpr bool has(Enum member) const noexcept {
    return (bits_ & bit(member)) != 0;
  }

 private:
  static constexpr std::uint32_t bit(Enum member) noexcept {
    return std::uint32_t{1} << static_cast<unsigned>(member);
  }
  std::uint32_t bits_ = 0;
};

inline constexpr Set<Method> kReads{Method::get, Method::head};
inline constexpr Set<Method> kRecordMethods{Method::get, Method::head, Method::put, Method::patch,
                                            Method::delete_};

// What a read (GET, HEAD) makes of its query. A write judges its query
// always, once its token is judged, before its body is read.
enum class ReadQuery : std::uint8_t {
  ignored,  // a parameter the route does not take, or a malformed one, is ignored
  judged,   // one is refused (400) before the token is judged
  refused,  // any query is refused (400): a record's read
};

// Whether a route's answer may block, and so where it is made.
enum class Blocks : std::uint8_t {
  never,       // no store call: on the thread that serves the connection
  with_store,  // a store call: on the store's threads when the store may block
  always,      // long on any store (a rendering, a page, a batch): on the store's threads
};

struct RouteInfo {
  Route route;
  std::array<std::string_view, 3> path;  // segments, "{id}" the percent-encoded id; unused empty
  Blocks blocks;                         // no default: each row says whether it calls the store
  Set<Method> methods = kReads;
  Set<Param> params = {};
  ReadQuery read_query = ReadQuery::ignored;
  // The kind of record a record route reads (GET, HEAD), writes (PUT,
  // PATCH) and removes (DELETE); none for the other routes.
  std::optional<service::db::RecordKind> writes = std::nullopt;
  // The kind of record a listing route lists; none for the others.
  std::optional<service::db::RecordKind> lists = std::nullopt;
  std::string_view label = route_name(route);  // in the metrics
};

namespace route_rows {
using service::db::RecordKind;
constexpr Set<Param> kListingParams{Param::limit, Param::cursor};
// A record route, at its kind's plural.
constexpr RouteInfo record(Route route, RecordKind kind, Set<Param> params) noexcept {
  return {.route = route,
          .path = {service::db::kKindPlurals[static_cast<std::size_t>(kind)], "{id}"},
          .blocks = Blocks::with_store,
          .methods = kRecordMethods,
          .params = params,
          .read_query = ReadQuery::refused,
          .writes = kind};
}
// A listing of `kind`, a page at a time: of every one in id order, or of a
// parent's (its path names the parent).
constexpr RouteInfo listing(Route route, std::array<std::string_view, 3> path,
                            RecordKind kind) noexcept {
  return {.route = route,
          .path = path,
          .blocks = Blocks::always,
          .params = kListingParams,
          .read_query = ReadQuery::judged,
          .lists = kind};
}
}  // namespace route_rows

inline constexpr std::array<RouteInfo, kRouteCount> kRoutes{{
    {.route = Route::health, .path = {"health"}, .blocks = Blocks::never},
    {.route = Route::status, .path = {"status"}, .blocks = Blocks::never},
    {.route = Route::snapshot,
     .path = {"recipients", "{id}", "snapshot"},
     .blocks = Blocks::always},
    {.route = Route::watch,
     .path = {"recipients", "{id}", "watch"},
     .blocks = Blocks::with_store,
     .params = {Param::access_token}},
    route_rows::record(Route::recipient, service::db::RecordKind::recipient,
                       {Param::expected_version, Param::cascade}),
    route_rows::record(Route::package, service::db::RecordKind::package, {Param::expected_version}),
    route_rows::record(Route::item, service::db::RecordKind::item, {Param::expected_version}),
    route_rows::listing(Route::recipients, {"recipients"}, service::db::RecordKind::recipient),
    route_rows::listing(Route::recipient_packages, {"recipients", "{id}", "packages"},
                        service::db::RecordKind::package),
    route_rows::listing(Route::package_items, {"packages", "{id}", "items"},
                        service::db::RecordKind::item),
    route_rows::listing(Route::packages, {"packages"}, service::db::RecordKind::package),
    route_rows::listing(Route::items, {"items"}, service::db::RecordKind::item),
    {.route = Route::batch, .path = {"batch"}, .blocks = Blocks::always, .methods = {Method::post}},
    {.route = Route::changes,
     .path = {"changes"},
     .blocks = Blocks::always,
     .params = {Param::since, Param::limit, Param::access_token},
     .read_query = ReadQuery::judged},
    {.route = Route::openapi, .path = {"openapi.yaml"}, .blocks = Blocks::never},
    {.route = Route::metrics, .path = {"metrics"}, .blocks = Blocks::never},
}};

// A row for every Route, in Route order (a Route without its row leaves a
// row of its own that names another), and each record route at its kind's
// plural.
static_assert([] {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (static_cast<std::size_t>(kRoutes[i].route) != i) return false;
    const auto writes = kRoutes[i].writes;
    if (writes &&
        kRoutes[i].path[0] != service::db::kKindPlurals[static_cast<std::size_t>(*writes)]) {
      return false;
    }
  }
  return true;
}());

[[nodiscard]] constexpr const RouteInfo& info(Route route) noexcept {
  return kRoutes[static_cast<std::size_t>(route)];
}
// A route that names one record, which it reads and writes.
[[nodiscard]] constexpr bool is_record(Route route) noexcept {
  return info(route).writes.has_value();
}
// A route that lists records, a page at a time.
[[nodiscard]] constexpr bool is_listing(Route route) noexcept {
  return info(route).lists.has_value();
}
// A listing of every record of its kind, in id order: one that names no
// parent in its path.
[[nodiscard]] constexpr bool lists_by_id(Route route) noexcept {
  return is_listing(route) && info(route).path[1].empty();
}
[[nodiscard]] constexpr bool uses_store(Route route) noexcept {
  return info(route).blocks != Blocks::never;
}
// Whether a request of the route is answered on the store's threads.
[[nodiscard]] constexpr bool on_store_threads(Route route, bool store_may_block) noexcept {
  const Blocks blocks = info(route).blocks;
  return blocks == Blocks::always || (blocks == Blocks::with_store && store_may_block);
}

namespace route_rows {
// The Allow field of each route: its methods, then OPTIONS.
struct AllowText {
  std::array<char, 64> chars{};
  std::size_t size = 0;
};
inline constexpr auto kAllowTexts = [] {
  std::array<AllowText, kRouteCount> texts{};
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    AllowText& text = texts[r];
    const auto append = [&text](std::string_view part) {
      for (const char c : part) text.chars[text.size++] = c;
    };
    for (std::size_t m = 0; m < kMethodCount; ++m) {
      if (kRoutes[r].methods.has(static_cast<Method>(m))) {
        append(kMethodNames[m]);
        append(", ");
      }
    }
    append("OPTIONS");
  }
  return texts;
}();
}  // namespace route_rows

[[nodiscard]] constexpr std::string_view allowed_methods(Route route) noexcept {
  const auto& text = route_rows::kAllowTexts[static_cast<std::size_t>(route)];
  return {text.chars.data(), text.size};
}

static_assert(kRoutes.size() == kRouteCount);

}  // namespace server
