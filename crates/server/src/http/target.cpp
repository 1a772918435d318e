#include "http/target.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <limits>
#include <optional>

#include "common/utf8.hpp"
#include "http/problem.hpp"
#include "wire/codec.hpp"

namespace server {
namespace {

// "unknown query parameter", naming it when the answer's JSON can carry it.
std::string unknown_parameter(const std::string& key) {
  if (!service::is_valid_utf8(key)) return "unknown query parameter";
  return "unknown query parameter \"" + key + "\"";
}

// A whole number in [low, high] from `text`; none when it is not one.
template <class Number>
std::optional<Number> whole_number(std::string_view text, Number low, Number high) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// A query parameter of a plain query (see plain_query), as it is.
struct QueryParam {
  std::string_view key;
  std::string_view value;
  bool has_value = true;
};

// The query parameters of the route's row, into `out`; the first fault
// found in out.bad_query. A parameter the row does not take is one.
// `params`: a range of QueryParam, or the URL's own decoded parameters.
template <class Params>
void parse_query(const Params& params, Target& out) {
  const auto refuse = [&](std::string why) {
    if (!out.bad_query) out.bad_query = std::move(why);
  };
  const Set<Param> takes = info(out.route).params;
  Set<Param> seen;
  for (const auto& param : params) {
    const std::string_view key = param.key;
    const std::string_view text = param.value;
    const auto* const named = std::ranges::find(kParamNames, key);
    const auto which = static_cast<Param>(named - kParamNames.begin());
    if (named == kParamNames.end() || !takes.has(which)) {
      refuse(unknown_parameter(std::string(key)));
      continue;
    }
    if (seen.has(which)) refuse(std::string(key) + " is given more than once");
    seen.add(which);
    switch (which) {
      case Param::expected_version: {
        const auto value = whole_number<db::Version>(text, std::numeric_limits<db::Version>::min(),
                                                     std::numeric_limits<db::Version>::max());
        if (!param.has_value || !value) {
          refuse(
              "expected_version must be a whole number from -9223372036854775808 to "
              "9223372036854775807");
        }
        out.expected_version = value;
        break;
      }
      case Param::cascade:
        if (!param.has_value || (text != "true" && text != "false")) {
          refuse("cascade must be true or false");
        }
        out.cascade = text == "true";  // any value given, so that admit() can judge its method
        break;
      case Param::limit: {
        const auto value = whole_number<std::size_t>(text, 1, kLargestPage);
        if (!param.has_value || !value) {
          refuse("limit must be a whole number from 1 to " + std::to_string(kLargestPage));
        }
        out.limit = value.value_or(kDefaultPage);
        break;
      }
      case Param::cursor:
        out.cursor = std::string(text);
        break;
      case Param::since:
        out.since = std::string(text);
        break;
      case Param::access_token:
        // An EventSource sends no header: its page names the token here.
        out.access_token = std::string(text);
        break;
    }
  }
}

}  // namespace

namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A path of unreserved characters and slashes alone, as nearly every
// request's is: origin-form, its segments as they are, with nothing to
// decode. Any other path goes through the full grammar.
bool plain_path(std::string_view path) {
  return path.starts_with('/') &&
         std::ranges::all_of(path, [](char c) { return unreserved(c) || c == '/'; });
}

// The parameters of a query of `key=value` pairs joined by `&`, each key
// not empty and both of unreserved characters alone (nothing to decode),
// at most kMost of them; none for any other query, which goes through the
// full grammar.
constexpr std::size_t kMostPlainParams = 8;
struct PlainQuery {
  std::array<QueryParam, kMostPlainParams> params;
  std::size_t count = 0;
  [[nodiscard]] const QueryParam* begin() const { return params.data(); }
  [[nodiscard]] const QueryParam* end() const { return params.data() + count; }
};
std::optional<PlainQuery> plain_query(std::string_view query) {
  PlainQuery out;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq == 0 || eq == std::string_view::npos || out.count == kMostPlainParams) {
      return std::nullopt;
    }
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = pair.substr(eq + 1);
    if (!std::ranges::all_of(key, unreserved) || !std::ranges::all_of(value, unreserved)) {
      return std::nullopt;
    }
    out.params[out.count++] = QueryParam{key, value};
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

std::size_t decoded_size(std::string_view plain) { return plain.size(); }
std::size_t decoded_size(boost::urls::pct_string_view encoded) { return encoded.decoded_size(); }
std::string decoded(std::string_view plain) { return std::string(plain); }
std::string decoded(boost::urls::pct_string_view encoded) { return encoded.decode(); }

// The route of the path's first `count` segments (4: more than any route
// has), its id, and the query's parameters when there is a query
// (`params`, a range of them; nullptr for none).
template <class Segment, class Params>
std::expected<Target, Response> routed(const std::array<Segment, 4>& segments, std::size_t count,
                                       const Params* params, unsigned version) {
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
  Target out;
  out.route = *route;
  out.query = params != nullptr;
  if (params != nullptr) parse_query(*params, out);
  if (count > 1) {
    if (segments[1].empty()) {
      return std::unexpected(
          problem(http::status::bad_request, "the id in the path is empty", version));
    }
    if (decoded_size(segments[1]) > kLargestId) {
      return std::unexpected(problem(
          http::status::bad_request,
          "the id in the path is longer than " + std::to_string(kLargestId) + " bytes", version));
    }
    out.id = decoded(segments[1]);
    if (!service::is_valid_utf8(out.id)) {
      return std::unexpected(problem(http::status::bad_request,
                                     "the id in the path does not decode to valid UTF-8", version));
    }
  }
  return out;
}

}  // namespace

std::expected<Target, Response> parse_target(std::string_view target, unsigned version) {
  // No route has more than three segments; a longer path matches none.
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  std::optional<PlainQuery> query;
  if (mark != std::string_view::npos) query = plain_query(target.substr(mark + 1));
  if (plain_path(path) && (mark == std::string_view::npos || query)) {
    std::array<std::string_view, 4> segments;
    std::size_t count = 0;
    // "/" has no segment; "/a/" has "a" and "".
    std::string_view rest = path.substr(1);
    while (!path.substr(1).empty() && count < segments.size()) {
      const std::size_t slash = rest.find('/');
      segments[count++] = rest.substr(0, slash);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return routed(segments, count, query ? &*query : nullptr, version);
  }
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
  std::array<boost::urls::pct_string_view, 4> segments;
  std::size_t count = 0;
  for (const auto segment : url->encoded_segments()) {
    if (count == segments.size()) break;
    segments[count++] = segment;
  }
  const auto params = url->params();
  return routed(segments, count, url->has_query() ? &params : nullptr, version);
}

std::size_t route_label(std::string_view target) {
  // The version, 11, only shapes a refusal that is thrown away here. A target refused for its id
  // counts as kUnrouted too, although its path matched a route.
  const auto parsed = parse_target(target, 11);
  return parsed ? label_of(parsed->route) : kUnrouted;
}

}  // namespace server
