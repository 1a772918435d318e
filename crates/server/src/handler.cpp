#include "handler.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>
#include <vector>

#include "codec.hpp"
#include "runtime/health.hpp"

namespace server {
namespace {

namespace json = boost::json;
using service::api::RecipientSnapshot;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kProblemJson = "application/problem+json";

struct ProblemKind {
  std::string_view type;
  std::string_view title;
};

ProblemKind problem_kind(http::status status) {
  switch (status) {
    case http::status::bad_request:
      return {"/problems/bad-request", "Bad Request"};
    case http::status::unauthorized:
      return {"/problems/unauthorized", "Unauthorized"};
    case http::status::not_found:
      return {"/problems/not-found", "Not Found"};
    case http::status::method_not_allowed:
      return {"/problems/method-not-allowed", "Method Not Allowed"};
    case http::status::conflict:
      return {"/problems/version-conflict", "Conflict"};
    case http::status::payload_too_large:
      return {"/problems/content-too-large", "Content Too Large"};
    case http::status::request_header_fields_too_large:
      return {"/problems/header-fields-too-large", "Request Header Fields Too Large"};
    case http::status::service_unavailable:
      return {"/problems/unavailable", "Unavailable"};
    default:
      return {"/problems/internal", "Internal Server Error"};
  }
}

Response json_response(http::status status, std::string_view content_type, std::string body,
                       unsigned version) {
  Response response(status, version);
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

json::object problem_object(http::status status, std::string detail) {
  const ProblemKind kind = problem_kind(status);
  return json::object{{"type", kind.type},
                      {"title", kind.title},
                      {"status", static_cast<unsigned>(status)},
                      {"detail", std::move(detail)}};
}

Response problem(http::status status, std::string detail, unsigned version,
                 json::object extra = {}) {
  json::object body = problem_object(status, std::move(detail));
  for (auto& member : extra) body.emplace(member.key(), std::move(member.value()));
  return json_response(status, kProblemJson, json::serialize(body), version);
}

Response unavailable(std::string detail, unsigned version) {
  Response response = problem(http::status::service_unavailable, std::move(detail), version);
  response.set(http::field::retry_after, "1");
  return response;
}

// A store that gave no answer: the client learns that much, the operator
// (on stderr) the store's own words, which may name hosts and paths.
Response store_unavailable(const StoreError& error, unsigned version) {
  std::fprintf(stderr, "quorbel-service: store unavailable: %s\n", error.message.c_str());
  return unavailable("the store is unavailable; try again shortly", version);
}

// What the request's path names.
enum class Route : std::uint8_t { health, status, snapshot, recipient, package, item };

struct Target {
  Route route;
  std::string id;             // percent-decoded; empty for the probes
  boost::urls::url_view url;  // the request's target, parsed; refers into it
};

// The route of `target`, or the error answer when there is none.
std::expected<Target, Response> route_of(std::string_view target, unsigned version) {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) {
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

  const auto named = [&](std::size_t i, std::string_view name) {
    return count > i && segments[i] == name;
  };
  std::optional<Route> route;
  if (count == 1 && named(0, "health")) route = Route::health;
  if (count == 1 && named(0, "status")) route = Route::status;
  if (count == 3 && named(0, "recipients") && named(2, "snapshot")) route = Route::snapshot;
  if (count == 2 && named(0, "recipients")) route = Route::recipient;
  if (count == 2 && named(0, "packages")) route = Route::package;
  if (count == 2 && named(0, "items")) route = Route::item;
  if (!route) {
    return std::unexpected(problem(http::status::not_found, "no route for this path", version));
  }
  Target out{*route, {}, *url};
  if (count > 1) {
    out.id = segments[1].decode();
    if (!is_valid_utf8(out.id)) {
      return std::unexpected(problem(http::status::bad_request,
                                     "the id in the path does not decode to valid UTF-8", version));
    }
  }
  return out;
}

bool authorized(const Service& service, const Request& request) {
  const auto& token = service.write_token();
  if (!token) return true;
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) return false;
  const std::string_view value = header->value();
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return false;
  }
  return constant_time_equal(value.substr(kScheme.size()), *token);
}

// The one query parameter of a write.
std::expected<db::Version, std::string> expected_version_of(const boost::urls::url_view& url) {
  std::optional<db::Version> expected;
  for (const auto param : url.params()) {
    if (param.key != "expected_version") {
      // Echoed only when the answer's JSON can carry it.
      if (!is_valid_utf8(param.key)) return std::unexpected("unknown query parameter");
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
  if (!expected) return std::unexpected("the query parameter expected_version is required");
  return *expected;
}

template <class Record>
Response write(Service& service, const Request& request, const Target& target) {
  const unsigned version = request.version();
  const auto expected = expected_version_of(target.url);
  if (!expected) return problem(http::status::bad_request, expected.error(), version);

  boost::system::error_code ec;
  const json::value body = json::parse(request.body(), ec);
  if (ec) {
    return problem(http::status::bad_request, "the body is not valid JSON: " + ec.message(),
                   version);
  }
  if (!body.is_object()) {
    return problem(http::status::bad_request, "the body must be a JSON object", version);
  }
  auto record = record_from_json<Record>(body.get_object(), target.id);
  if (!record) return problem(http::status::bad_request, record.error(), version);

  const auto outcome = service.store().upsert(std::move(*record), *expected);
  if (!outcome) {
    if (outcome.error().kind == StoreError::Kind::version_overflow) {
      return problem(http::status::conflict,
                     std::string(kind_name<Record>()) +
                         " version overflow: the stored version is the largest there is, so "
                         "this record takes no more writes",
                     version);
    }
    return store_unavailable(outcome.error(), version);
  }
  if (const auto* conflict = std::get_if<db::Conflict>(&*outcome)) {
    return problem(http::status::conflict,
                   std::string(kind_name<Record>()) + " version conflict: expected version " +
                       std::to_string(conflict->expected) + ", stored version " +
                       std::to_string(conflict->actual),
                   version,
                   json::object{{"expected", conflict->expected}, {"actual", conflict->actual}});
  }
  const auto& updated = std::get<db::Updated>(*outcome);
  return json_response(http::status::ok, kJson,
                       json::serialize(json::object{{"new_version", updated.new_version}}),
                       version);
}

Response snapshot(Service& service, const std::string& id, unsigned version) {
  auto looked_up = service.store().recipient_bundle(id);
  if (!looked_up) return store_unavailable(looked_up.error(), version);
  std::optional<db::RecipientBundle>& bundle = *looked_up;
  if (!bundle) return problem(http::status::not_found, "recipient " + id + " not found", version);
  const RecipientSnapshot snap = service::api::snapshot_of_bundle(std::move(*bundle));
  // The JSON tree lives in one block on the stack (and more from the heap
  // only when a snapshot outgrows it), freed at once with the block.
  unsigned char block[16 << 10];
  json::monotonic_resource storage(block, sizeof block);
  return json_response(http::status::ok, kJson, json::serialize(snapshot_to_json(snap, &storage)),
                       version);
}

Response dispatch(Service& service, const Request& request) {
  const unsigned version = request.version();
  auto target = route_of(request.target(), version);
  if (!target) return std::move(target.error());

  const bool is_write = target->route == Route::recipient || target->route == Route::package ||
                        target->route == Route::item;
  const http::verb allowed = is_write ? http::verb::put : http::verb::get;
  if (request.method() != allowed) {
    Response response = problem(http::status::method_not_allowed,
                                "this route takes " + std::string(to_string(allowed)), version);
    response.set(http::field::allow, to_string(allowed));
    return response;
  }

  switch (target->route) {
    case Route::health: {
      // health() is a fixed answer, so its body is written once.
      static const std::string body = [] {
        const auto health = service::runtime::health();
        return json::serialize(
            json::object{{"status", health.status}, {"service", health.service}});
      }();
      return json_response(http::status::ok, kJson, body, version);
    }
    case Route::status: {
      const auto [status, sync] = service.runtime_status();
      const bool ok = status.status == service::runtime::kStatusOk;
      Response response =
          json_response(ok ? http::status::ok : http::status::service_unavailable, kJson,
                        json::serialize(status_to_json(status, sync)), version);
      if (!ok) response.set(http::field::retry_after, "1");
      return response;
    }
    default:
      break;
  }

  if (is_write && !authorized(service, request)) {
    Response response = problem(http::status::unauthorized,
                                "writes need the header Authorization: Bearer <token>", version);
    response.set(http::field::www_authenticate, "Bearer");
    return response;
  }
  if (!service.started()) return unavailable("the service is starting", version);

  switch (target->route) {
    case Route::snapshot:
      return snapshot(service, target->id, version);
    case Route::recipient:
      return write<db::Recipient>(service, request, *target);
    case Route::package:
      return write<db::Package>(service, request, *target);
    default:
      return write<db::Item>(service, request, *target);
  }
}

}  // namespace

Service::Service(std::unique_ptr<Store> store, std::optional<std::string> write_token)
    : store_(std::move(store)), write_token_(std::move(write_token)) {}

void Service::mark_started() {
  const std::scoped_lock lock(runtime_mutex_);
  runtime_.mark_started();
  started_.store(true, std::memory_order_release);
}

std::pair<service::runtime::HealthStatus, service::runtime::SyncStatus> Service::runtime_status()
    const {
  const std::scoped_lock lock(runtime_mutex_);
  return {runtime_.status(), runtime_.sync().status};
}

Response handle_request(Service& service, const Request& request) {
  Response response = dispatch(service, request);
  response.keep_alive(request.keep_alive());
  return response;
}

Response problem_response(http::status status, std::string detail, unsigned http_version) {
  Response response = problem(status, std::move(detail), http_version);
  response.keep_alive(false);
  return response;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  // Every byte of the longer text is visited, whatever matched before.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

}  // namespace server
