// The routes, one row each: what a path names, the label its requests are
// counted under in the metrics, the path itself, the record kind it writes
// (for the write routes), and whether it calls the store. Everything that
// treats the routes alike (the target parser, admission, the dispatch to
// the answers, the metrics) reads this one table, so that a route added
// here is known everywhere, and the compiler finds the dispatch that lacks
// it.
//
// Compile-time data only: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/kinds.hpp"

namespace server {

// What a request's path names.
enum class Route : std::uint8_t {
  health,
  status,
  snapshot,
  watch,
  recipient,
  package,
  item,
  recipients,
  recipient_packages,
  package_items,
  packages,
  items,
  batch,
  changes,
  openapi,
  metrics
};

struct RouteInfo {
  Route route;
  std::string_view label;                // in the metrics
  std::array<std::string_view, 3> path;  // segments, "{id}" the percent-encoded id; unused empty
  // The kind of record a record route reads (GET, HEAD), writes (PUT,
  // PATCH) and removes (DELETE); none for the other routes, which are read
  // only (GET, HEAD).
  std::optional<service::db::RecordKind> writes;
  bool uses_store;
  // The kind of record a listing route lists; none for the others.
  std::optional<service::db::RecordKind> lists = std::nullopt;
};

inline constexpr auto kRoutes = std::to_array<RouteInfo>({
    {Route::health, "health", {"health"}, std::nullopt, false},
    {Route::status, "status", {"status"}, std::nullopt, false},
    {Route::snapshot, "snapshot", {"recipients", "{id}", "snapshot"}, std::nullopt, true},
    {Route::watch, "watch", {"recipients", "{id}", "watch"}, std::nullopt, true},
    {Route::recipient,
     "recipient",
     {"recipients", "{id}"},
     service::db::RecordKind::recipient,
     true},
    {Route::package, "package", {"packages", "{id}"}, service::db::RecordKind::package, true},
    {Route::item, "item", {"items", "{id}"}, service::db::RecordKind::item, true},
    {Route::recipients,
     "recipients",
     {"recipients"},
     std::nullopt,
     true,
     service::db::RecordKind::recipient},
    {Route::recipient_packages,
     "recipient_packages",
     {"recipients", "{id}", "packages"},
     std::nullopt,
     true,
     service::db::RecordKind::package},
    {Route::package_items,
     "package_items",
     {"packages", "{id}", "items"},
     std::nullopt,
     true,
     service::db::RecordKind::item},
    {Route::packages,
     "packages",
     {"packages"},
     std::nullopt,
     true,
     service::db::RecordKind::package},
    {Route::items, "items", {"items"}, std::nullopt, true, service::db::RecordKind::item},
    {Route::batch, "batch", {"batch"}, std::nullopt, true},
    {Route::changes, "changes", {"changes"}, std::nullopt, true},
    {Route::openapi, "openapi", {"openapi.yaml"}, std::nullopt, false},
    {Route::metrics, "metrics", {"metrics"}, std::nullopt, false},
});

// A row for every Route, in Route order, and each write route at its
// kind's plural.
static_assert(static_cast<std::size_t>(Route::metrics) + 1 == kRoutes.size());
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
[[nodiscard]] constexpr bool uses_store(Route route) noexcept { return info(route).uses_store; }
[[nodiscard]] constexpr std::string_view allowed_methods(Route route) noexcept {
  if (route == Route::batch) return "POST, OPTIONS";
  return is_record(route) ? "GET, HEAD, PUT, PATCH, DELETE, OPTIONS" : "GET, HEAD, OPTIONS";
}

// The metrics' route labels: one a route, by Route, then one for a request
// that names none (an unknown path, or a head refused before its route).
inline constexpr std::size_t kRouteLabels = kRoutes.size() + 1;
inline constexpr std::size_t kUnrouted = kRoutes.size();
[[nodiscard]] constexpr std::size_t label_of(Route route) noexcept {
  return static_cast<std::size_t>(route);
}
[[nodiscard]] constexpr std::string_view label_name(std::size_t label) noexcept {
  return label < kRoutes.size() ? kRoutes[label].label : "none";
}

}  // namespace server
