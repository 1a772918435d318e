// The probes (/health, /status) and the documents (/openapi.yaml, /metrics).
#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>
#include <memory>

#include "base/shared_text.hpp"
#include "http/answers/answers.hpp"
#include "http/handler.hpp"
#include "http/problem.hpp"
#include "runtime/health.hpp"
#include "wire/codec.hpp"

namespace server::answers {

namespace json = boost::json;

Response health(unsigned http_version) {
  // health() is a fixed answer, so its body is written once, and shared by
  // every answer rather than copied into each.
  static const auto body = [] {
    const auto health = service::runtime::health();
    return std::make_shared<const SharedText>(
        json::serialize(json::object{{"status", health.status}, {"service", health.service}}));
  }();
  Response response(http::status::ok, http_version);
  response.set(http::field::content_type, kJson);
  response.body().share(body);
  response.prepare_payload();
  return response;
}

Response status(Backend& backend, unsigned http_version) {
  const auto [status, sync] = backend.runtime_status();
  const bool ok = status.status == service::runtime::kStatusOk;
  json::object body = status_to_json(status, sync, backend.store_reachable());
  // Read from the store's own state: no call to it, nothing that blocks.
  body["store_kind"] = backend.store().kind_name();
  body["store_writable"] = backend.store().writable();
  Response response = body_response(ok ? http::status::ok : http::status::service_unavailable,
                                    kJson, json::serialize(body), http_version);
  if (!ok) response.set(http::field::retry_after, "1");
  return response;
}

Response openapi(unsigned http_version) {
  return body_response(http::status::ok, "application/yaml", std::string(kOpenApiDocument),
                       http_version);
}

// The text is asked of the backend on each call, with nothing kept here between calls, unlike the
// body of health().
Response metrics(Backend& backend, unsigned http_version) {
  return body_response(http::status::ok, kMetricsContentType, backend.metrics_text(), http_version);
}

}  // namespace server::answers
