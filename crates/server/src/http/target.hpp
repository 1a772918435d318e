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

// A listing's default and largest page.
inline constexpr std::size_t kDefaultPage = 100;
inline constexpr std::size_t kLargestPage = 1000;

struct Target {
  Route route = Route::health;
  std::string id;  // percent-decoded, valid UTF-8; empty for the probes
  // A write's or removal's expected_version (none when not given: If-Match
  // or If-None-Match may stand instead).
  std::optional<service::db::Version> expected_version;
  // A recipient's removal takes its packages and their items with it.
  std::optional<bool> cascade;
  // A listing's page size and where it starts (a cursor as given).
  std::size_t limit = kDefaultPage;
  std::optional<std::string> cursor;
  // The change feed's position to follow from, as given ("now" included).
  std::optional<std::string> since;
  // A stream route's read token in the query (RFC 6750 section 2.3), for
  // an EventSource, which sends no Authorization field.
  std::optional<std::string> access_token;
  // What is wrong with the query, when anything is (judged after the method
  // and the token, so that those are answered first).
  std::optional<std::string> bad_query;
  bool query = false;   // the target has a query
  bool writes = false;  // the method writes or removes the record (set by admit())
};

// The target of a request (origin-form, or absolute-form as a proxy sends
// it), or the answer that refuses it: 400 for a malformed target or id,
// 404 for a path that names no route.
[[nodiscard]] std::expected<Target, Response> parse_target(std::string_view target,
                                                           unsigned http_version);

// The metrics label of the route `target` names; kUnrouted when none.
[[nodiscard]] std::size_t route_label(std::string_view target);

}  // namespace server
