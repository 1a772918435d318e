// A request's target, parsed once: the route it names, the record id in its
// path (percent-decoded) and, for a record route, its expected_version
// query, which a write needs. The
// parse also gives the answer that refuses a target.
//
// Values and pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "db/records.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"

namespace server {

struct Target {
  Route route = Route::health;
  std::string id;  // percent-decoded, valid UTF-8; empty for the probes
  // A write's expected_version (none when not given: If-Match or
  // If-None-Match may stand instead), or what is wrong with its query
  // (judged after the method and the token, so that those are answered
  // first).
  std::expected<std::optional<service::db::Version>, std::string> expected_version;
  bool query = false;   // the target has a query
  bool writes = false;  // the method writes the record (set by admit())
};

// The target of a request (origin-form, or absolute-form as a proxy sends
// it), or the answer that refuses it: 400 for a malformed target or id,
// 404 for a path that names no route.
[[nodiscard]] std::expected<Target, Response> parse_target(std::string_view target,
                                                           unsigned http_version);

// The metrics label of the route `target` names; kUnrouted when none.
[[nodiscard]] std::size_t route_label(std::string_view target);

}  // namespace server
