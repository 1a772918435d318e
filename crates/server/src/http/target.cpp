#include "http/target.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <optional>

#include "common/utf8.hpp"
#include "http/problem.hpp"

namespace server {
namespace {

// The one query parameter of a write; none when it is not given.
std::expected<std::optional<db::Version>, std::string> expected_version_of(
    const boost::urls::url_view& url) {
  std::optional<db::Version> expected;
  for (const auto param : url.params()) {
    if (param.key != "expected_version") {
      // Echoed only when the answer's JSON can carry it.
      if (!service::is_valid_utf8(param.key)) return std::unexpected("unknown query parameter");
      return std::unexpected("unknown query parameter \"" + param.key + "\"");
    }
    if (expected) return std::unexpected("expected_version is given more than once");
    db::Version value = 0;
    const std::string& text = param.value;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!param.has_value || error != std::errc{} || end != text.data() + text.size()) {
      return std::unexpected(
          "expected_version must be a whole number from -9223372036854775808 to "
          "9223372036854775807");
    }
    expected = value;
  }
  return expected;
}

}  // namespace

std::expected<Target, Response> parse_target(std::string_view target, unsigned version) {
  // origin-form, or absolute-form ("http://host/path"), as a proxy sends it
  const auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                           : boost::urls::parse_absolute_uri(target);
  if (!url || (!target.starts_with('/') && !url->has_authority())) {
    return std::unexpected(
        problem(http::status::bad_request,
                "the request target is not a path with an optional query, percent-encoded as URLs "
                "are",
                version));
  }
  // No route has more than three segments; a longer path matches none.
  std::array<boost::urls::pct_string_view, 4> segments;
  std::size_t count = 0;
  for (const auto segment : url->encoded_segments()) {
    if (count == segments.size()) break;
    segments[count++] = segment;
  }

  const auto matches = [&](const RouteInfo& r) {
    for (std::size_t i = 0; i < r.path.size(); ++i) {
      if (r.path[i].empty()) return count == i;
      if (i >= count || (r.path[i] != "{id}" && segments[i] != r.path[i])) return false;
    }
    return count == r.path.size();
  };
  std::optional<Route> route;
  for (const RouteInfo& r : kRoutes) {
    if (matches(r)) {
      route = r.route;
      break;
    }
  }
  if (!route) {
    return std::unexpected(problem(http::status::not_found, "no route for this path", version));
  }
  Target out{*route, {}, std::nullopt, url->has_query(), false};
  if (is_record(*route)) out.expected_version = expected_version_of(*url);
  if (count > 1) {
    if (segments[1].empty()) {
      return std::unexpected(
          problem(http::status::bad_request, "the id in the path is empty", version));
    }
    out.id = segments[1].decode();
    if (!service::is_valid_utf8(out.id)) {
      return std::unexpected(problem(http::status::bad_request,
                                     "the id in the path does not decode to valid UTF-8", version));
    }
  }
  return out;
}

std::size_t route_label(std::string_view target) {
  const auto parsed = parse_target(target, 11);
  return parsed ? label_of(parsed->route) : kUnrouted;
}

}  // namespace server
