// The routes' and methods' names: what a request's path names (Route) and
// the methods a route may take (Method), each named once by a switch, and
// the metrics' route labels they give. The route table (http/routes.hpp)
// describes each route; the metrics (metrics/) count by these names
// without knowing the table.
//
// Compile-time data only: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/enumerators.hpp"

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
// Each route's name, its label in the metrics: the one place a route is
// named, the count of routes follows (see enumerators.hpp).
[[nodiscard]] constexpr std::string_view route_name(Route route) noexcept {
  switch (route) {
    case Route::health:
      return "health";
    case Route::status:
      return "status";
    case Route::snapshot:
      return "snapshot";
    case Route::watch:
      return "watch";
    case Route::recipient:
      return "recipient";
    case Route::package:
      return "package";
    case Route::item:
      return "item";
    case Route::recipients:
      return "recipients";
    case Route::recipient_packages:
      return "recipient_packages";
    case Route::package_items:
      return "package_items";
    case Route::packages:
      return "packages";
    case Route::items:
      return "items";
    case Route::batch:
      return "batch";
    case Route::changes:
      return "changes";
    case Route::openapi:
      return "openapi";
    case Route::metrics:
      return "metrics";
  }
  return {};
}
inline constexpr std::size_t kRouteCount = named_enumerators(route_name);

// The methods a route may take besides OPTIONS, which every route takes, in
// the order the Allow field lists them; each named as a request line does.
enum class Method : std::uint8_t { get, head, post, put, patch, delete_ };
[[nodiscard]] constexpr std::string_view method_name(Method method) noexcept {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::head:
      return "HEAD";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::patch:
      return "PATCH";
    case Method::delete_:
      return "DELETE";
  }
  return {};
}
inline constexpr std::size_t kMethodCount = named_enumerators(method_name);
inline constexpr auto kMethodNames = enumerator_names<Method, kMethodCount>(method_name);

// The metrics' route labels: one a route, by Route, then one for a request
// that names none (an unknown path, or a head refused before its route).
inline constexpr std::size_t kRouteLabels = kRouteCount + 1;
inline constexpr std::size_t kUnrouted = kRouteCount;
[[nodiscard]] constexpr std::size_t label_of(Route route) noexcept {
  return static_cast<std::size_t>(route);
}
[[nodiscard]] constexpr std::string_view label_name(std::size_t label) noexcept {
  return label < kRouteCount ? route_name(static_cast<Route>(label)) : "none";
}

}  // namespace server
