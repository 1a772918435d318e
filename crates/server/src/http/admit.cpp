// admit(): what the head alone decides, before any body is read.
#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "http/encoding.hpp"
#include "http/handler.hpp"
#include "http/problem.hpp"

namespace server {
namespace {

constexpr std::string_view kMergePatch = "application/merge-patch+json";

// Whether a Content-Type names a JSON merge patch (its parameters, such as
// charset, aside; the type compared as RFC 9110 says, without case).
bool is_merge_patch(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return boost::beast::iequals(type, kMergePatch);
}

// "Bearer", case-insensitive, then one or more spaces, then the token.
// The bearer token a request presents: "Bearer", in any case, one or
// more spaces, then the token; none when it presents none.
std::optional<std::string_view> bearer_token(const RequestHead& request) {
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) return std::nullopt;
  std::string_view value = header->value();
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || value[kScheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

// The transfer codings of a request: exactly "chunked", or none. Anything
// else cannot be framed the way the client meant, so it is refused and the
// connection closes.
std::optional<Response> refuse_framing(const RequestHead& head) {
  const auto fields = head.equal_range(http::field::transfer_encoding);
  if (fields.first == fields.second) return std::nullopt;
  const unsigned version = head.version();
  std::string codings;
  for (auto field = fields.first; field != fields.second; ++field) {
    if (!codings.empty()) codings += ',';
    codings += field->value();
  }
  if (version < 11) {
    return problem(http::status::bad_request, "HTTP/1.0 has no Transfer-Encoding", version);
  }
  std::vector<std::string> list;
  for (const auto coding : http::token_list(codings)) {
    std::string lower(coding);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    list.push_back(std::move(lower));
  }
  if (list.size() == 1 && list.front() == "chunked") return std::nullopt;
  constexpr std::array<std::string_view, 7> kKnown{"chunked",  "gzip",       "x-gzip",  "deflate",
                                                   "compress", "x-compress", "identity"};
  for (const auto& coding : list) {
    if (std::find(kKnown.begin(), kKnown.end(), coding) == kKnown.end()) {
      return problem(http::status::not_implemented,
                     "the only transfer coding taken is chunked, alone", version);
    }
  }
  return problem(http::status::bad_request, "the only transfer coding taken is chunked, alone",
                 version);
}

// RFC 9112 section 3.2: exactly one Host in HTTP/1.1, at most one before;
// its value an authority without user information.
// A name or an IPv4 address, with a port or without: letters, digits,
// dots and dashes, then ":" and digits. What most clients send, and a host
// with an optional port; anything else is judged by the full grammar.
bool plain_host(std::string_view value) {
  const std::size_t colon = value.find(':');
  const std::string_view name = value.substr(0, colon);
  const auto in_name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return !name.empty() && std::ranges::all_of(name, in_name) &&
         (colon == std::string_view::npos || std::ranges::all_of(value.substr(colon + 1), digit));
}

std::optional<Response> refuse_host(const RequestHead& head) {
  const auto hosts = head.equal_range(http::field::host);
  const auto count = std::distance(hosts.first, hosts.second);
  const unsigned version = head.version();
  if (count > 1 || (count == 0 && version >= 11)) {
    return problem(http::status::bad_request, "an HTTP/1.1 request carries exactly one Host",
                   version);
  }
  if (count == 1 && !hosts.first->value().empty() && !plain_host(hosts.first->value())) {
    const auto authority = boost::urls::parse_authority(hosts.first->value());
    if (!authority || authority->has_userinfo()) {
      return problem(http::status::bad_request,
                     "the Host header is not a host with an optional "
                     "port",
                     version);
    }
  }
  return std::nullopt;
}

// A write's Idempotency-Key: at most one, of 1 to kLongestKey visible
// ASCII characters.
std::optional<Response> refuse_idempotency_key(const RequestHead& head) {
  const auto keys = head.equal_range(kIdempotencyKey);
  if (keys.first == keys.second) return std::nullopt;
  if (std::next(keys.first) != keys.second) {
    return problem(http::status::bad_request, "a write carries at most one Idempotency-Key field",
                   head.version());
  }
  if (!is_idempotency_key(keys.first->value())) {
    return problem(http::status::bad_request,
                   "the Idempotency-Key is 1 to " + std::to_string(service::db::kLongestKey) +
                       " visible ASCII characters",
                   head.version());
  }
  return std::nullopt;
}

// `label` is set once the target was parsed: its route's metrics label.
std::expected<Target, Response> admit_target(Backend& backend, const RequestHead& head,
                                             std::optional<std::size_t>& label) {
  const unsigned version = head.version();
  if (auto refused = refuse_host(head)) return std::unexpected(std::move(*refused));
  if (const auto expect = head.find(http::field::expect);
      expect != head.end() && !boost::beast::iequals(expect->value(), "100-continue")) {
    return std::unexpected(problem(http::status::expectation_failed,
                                   "the only expectation met is 100-continue", version));
  }
  auto target = parse_target(head.target(), version);
  label = target ? label_of(target->route) : kUnrouted;
  if (!target) return std::unexpected(std::move(target.error()));
  const Route route = target->route;

  const http::verb method = head.method();
  if (method == http::verb::options) {
    Response response(http::status::no_content, version);
    response.set(http::field::allow, allowed_methods(route));
    return std::unexpected(std::move(response));
  }
  const RouteInfo& row = info(route);
  const auto* const named = std::ranges::find(kMethodNames, std::string_view(head.method_string()));
  if (named == kMethodNames.end() ||
      !row.methods.has(static_cast<Method>(named - kMethodNames.begin()))) {
    Response response = problem(http::status::method_not_allowed,
                                "this route takes " + std::string(allowed_methods(route)), version);
    response.set(http::field::allow, allowed_methods(route));
    return std::unexpected(std::move(response));
  }
  const bool reads = method == http::verb::get || method == http::verb::head;
  target->writes = !reads;
  // A record's read takes no query (expected_version is a write's).
  if (reads && row.read_query == ReadQuery::refused && target->query) {
    return std::unexpected(
        problem(http::status::bad_request, "a record's read takes no query", version));
  }
  const std::optional<std::string>& bad_query = target->bad_query;
  if (reads && row.read_query == ReadQuery::judged && bad_query) {
    return std::unexpected(problem(http::status::bad_request, *bad_query, version));
  }
  // Writes need a write token; the data routes' reads, and the metrics, a
  // read token (or a write token) when the server has read tokens.
  const bool guarded = target->writes || uses_store(route) || route == Route::metrics;
  const auto access = target->writes ? Backend::Access::write : Backend::Access::read;
  // Two tokens cannot be told apart by which comes first.
  if (guarded && head.count(http::field::authorization) > 1 &&
      (target->writes || backend.needs_token(access))) {
    return std::unexpected(problem(http::status::bad_request,
                                   target->writes
                                       ? "a write carries at most one Authorization field"
                                       : "a request carries at most one Authorization field",
                                   version));
  }
  std::optional<std::string_view> token = bearer_token(head);
  if (const std::optional<std::string>& in_query = target->access_token) {
    if (head.find(http::field::authorization) != head.end()) {
      return std::unexpected(problem(
          http::status::bad_request,
          "a request carries its token once: in Authorization or in access_token", version));
    }
    token = *in_query;
  }
  if (guarded && !backend.admits(access, token)) {
    Response response =
        problem(http::status::unauthorized,
                target->writes ? "writes need the header Authorization: Bearer <token>"
                               : "reads need the header Authorization: Bearer <token>",
                version);
    response.set(http::field::www_authenticate, "Bearer");
    return std::unexpected(std::move(response));
  }
  // A write's query is judged here too, so that a bad one is answered before
  // its body is sent.
  if (target->writes && bad_query) {
    return std::unexpected(problem(http::status::bad_request, *bad_query, version));
  }
  if (target->writes) {
    if (auto refused = refuse_idempotency_key(head)) return std::unexpected(std::move(*refused));
    // A body in a coding the server does not decode: refused before it is sent.
    if (method != http::verb::delete_ && !body_coding(head)) {
      Response response = problem(http::status::unsupported_media_type,
                                  "a body's Content-Encoding is gzip or zstd, or none", version);
      response.set(http::field::accept_encoding, "gzip, zstd");
      return std::unexpected(std::move(response));
    }
  }
  if (target->cascade.has_value() && method != http::verb::delete_) {
    return std::unexpected(
        problem(http::status::bad_request, "cascade is taken by a DELETE only", version));
  }
  // A PUT says what it expects; a PATCH or a DELETE applies to what is
  // stored now unless it says otherwise.
  if (method == http::verb::put && !target->expected_version &&
      head.find(http::field::if_match) == head.end() &&
      head.find(http::field::if_none_match) == head.end()) {
    return std::unexpected(problem(http::status::bad_request,
                                   "the query parameter expected_version is required", version));
  }
  if (method == http::verb::patch) {
    const auto type = head.find(http::field::content_type);
    if (type == head.end() || !is_merge_patch(type->value())) {
      Response response =
          problem(http::status::unsupported_media_type,
                  "a PATCH takes Content-Type: application/merge-patch+json", version);
      response.set(http::field::accept_patch, kMergePatch);
      return std::unexpected(std::move(response));
    }
  }
  if (uses_store(route) && !backend.started()) {
    return std::unexpected(unavailable("the service is starting", version));
  }
  return target;
}

}  // namespace

std::expected<Target, Refusal> admit(Backend& backend, const Request& request) {
  const RequestHead& head = request.base();
  if (auto refused = refuse_framing(head)) {
    // A refused framing leaves the connection's bytes unaccounted for.
    finish(*refused, head, false);
    return std::unexpected(Refusal{std::move(*refused), route_label(head.target())});
  }
  std::optional<std::size_t> label;
  auto target = admit_target(backend, head, label);
  if (target) return std::move(*target);
  finish(target.error(), head, request.keep_alive());
  return std::unexpected(
      Refusal{std::move(target.error()), label ? *label : route_label(head.target())});
}

bool is_idempotency_key(std::string_view key) noexcept {
  return !key.empty() && key.size() <= service::db::kLongestKey &&
         std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

}  // namespace server
