/*
 * Builds HTTP answers that report a failure as a JSON problem document, and recasts some of them
 * as server-sent events. The status selects a type and title, these and the detail become a JSON
 * object, and the serialized text becomes a response body with its length set. The named refusals
 * are thin layers over this path that fix the status and wording, then add fields such as
 * Retry-After, ETag or Date. They hold no shared state; whatever a caller passes in is moved or
 * copied into the response.
 */
#include "http/problem.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>

#include "api/recipients.hpp"

namespace server {
namespace {

namespace json = boost::json;

constexpr std::string_view kProblemJson = "application/problem+json";

struct ProblemKind {
  std::string_view type;
  std::string_view title;
};

// Both views point at string literals, so the result may outlive the call. A status without a case
// gets the internal-error type and title, while typed_problem still writes the real status number
// into the body; a new status therefore needs a case here to be described correctly.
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
    case http::status::not_implemented:
      return {"/problems/not-implemented", "Not Implemented"};
    case http::status::expectation_failed:
      return {"/problems/expectation-failed", "Expectation Failed"};
    case http::status::precondition_failed:
      return {"/problems/precondition-failed", "Precondition Failed"};
    case http::status::unsupported_media_type:
      return {"/problems/unsupported-media-type", "Unsupported Media Type"};
    case http::status::not_acceptable:
      return {"/problems/not-acceptable", "Not Acceptable"};
    case http::status::gone:
      return {"/problems/position-gone", "Gone"};
    case http::status::unprocessable_entity:
      return {"/problems/idempotency-key-reused", "Unprocessable Content"};
    default:
      return {"/problems/internal", "Internal Server Error"};
  }
}

// The network layer's refusals: Date set, as finish() would.
Response dated(Response response) {
  // set replaces an existing field, so dating an answer twice still leaves one Date.
  response.set(http::field::date, http_date());
  return response;
}

}  // namespace

Response body_response(http::status status, std::string_view content_type, std::string body,
                       unsigned http_version) {
  Response response(status, http_version);
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  // Must come after the body is assigned, because it derives Content-Length from the body's size
  // at this moment.
  response.prepare_payload();
  return response;
}

Response problem(http::status status, std::string detail, unsigned http_version,
                 json::object extra) {
  // Only the type is taken from the table here; typed_problem looks the status up again for the
  // title. A caller with its own type thus keeps the status's usual title.
  return typed_problem(problem_kind(status).type, status, std::move(detail), http_version,
                       std::move(extra));
}

Response typed_problem(std::string_view type, http::status status, std::string detail,
                       unsigned http_version, json::object extra) {
  const ProblemKind kind = problem_kind(status);
  json::object body{{"type", type},
                    {"title", kind.title},
                    {"status", static_cast<unsigned>(status)},
                    {"detail", std::move(detail)}};
  // emplace leaves an existing key alone, so an extra member named type, title, status or detail
  // is dropped and cannot override the standard ones.
  for (auto& member : extra) body.emplace(member.key(), std::move(member.value()));
  return body_response(status, kProblemJson, json::serialize(body), http_version);
}

Response unavailable(std::string detail, unsigned http_version) {
  Response response = problem(http::status::service_unavailable, std::move(detail), http_version);
  response.set(http::field::retry_after, "1");
  return response;
}

Response store_failure(Backend& backend, const db::StoreError& error, unsigned http_version) {
  // Logged before the kind is examined, so both answers below leave a record of the error, whose
  // own text goes into neither of them.
  backend.log_store_failure(error);
  if (error.kind == db::StoreError::Kind::refused) {
    return problem(http::status::internal_server_error,
                   "the store refused the operation; the server's log says why", http_version);
  }
  return unavailable("the store is unavailable; try again shortly", http_version);
}

Response record_not_found(std::string_view kind, std::string_view id, unsigned http_version) {
  // Kind "package" and id "p1" give "package p1 not found".
  std::string detail(kind);
  detail.append(" ").append(id).append(" not found");
  return problem(http::status::not_found, std::move(detail), http_version);
}

Response recipient_not_found(std::string_view id, unsigned http_version) {
  return problem(http::status::not_found, service::api::not_found_message(id), http_version);
}

Response problem_response(http::status status, std::string detail, unsigned http_version) {
  Response response = dated(problem(status, std::move(detail), http_version));
  // Where the next request begins is uncertain once one could not be read whole, so the connection
  // is not reused.
  response.keep_alive(false);
  return response;
}

Response body_too_large(std::size_t limit, unsigned http_version) {
  return problem_response(http::status::payload_too_large,
                          "the body is larger than " + std::to_string(limit) + " bytes",
                          http_version);
}

Response head_too_large(std::size_t limit, unsigned http_version) {
  return problem_response(http::status::request_header_fields_too_large,
                          "the request head, a chunk-size line or the trailers are larger than " +
                              std::to_string(limit) + " bytes",
                          http_version);
}

Response malformed_request(std::string_view why, unsigned http_version) {
  return problem_response(http::status::bad_request, "malformed request: " + std::string(why),
                          http_version);
}

Response store_queue_full(unsigned http_version) {
  // Unlike problem_response, this leaves keep-alive as it stands: the refusal concerns load, not a
  // request that could not be read.
  return dated(
      unavailable("the store has too many calls waiting; try again shortly", http_version));
}

Response store_deadline_passed(unsigned http_version) {
  return dated(unavailable("the store did not answer in time; try again shortly", http_version));
}

Response precondition_failed(std::string_view field, const std::string& tag,
                             unsigned http_version) {
  Response response =
      problem(http::status::precondition_failed,
              "the precondition " + std::string(field) + " does not hold", http_version);
  // An empty tag means there is no current representation to name, so the ETag field is left out
  // rather than sent empty.
  if (!tag.empty()) response.set(http::field::etag, tag);
  return response;
}

std::optional<Response> read_precondition(const RequestHead& request, const std::string& tag,
                                          const std::string& sent, unsigned http_version) {
  // If-Match is judged first, so when it fails the answer is 412 even if If-None-Match would have
  // given 304. The find guard lets a request without If-Match pass on to the second test. Matching
  // uses tag, while the answer carries sent.
  if (request.find(http::field::if_match) != request.end() && !if_match_hits(request, tag, true)) {
    return precondition_failed("If-Match", sent, http_version);
  }
  if (none_match_hits(request, tag, true)) return not_modified(sent, http_version);
  return std::nullopt;
}

Response not_acceptable(unsigned http_version) {
  // The codings are fixed text, so a change in what is offered has to be repeated here.
  return problem(http::status::not_acceptable,
                 "the request's Accept-Encoding takes none of the codings offered: zstd, gzip, "
                 "identity",
                 http_version);
}

Response as_event_stream(Response response) {
  const bool gone = response.result() == http::status::gone;
  if (!gone && response.result() != http::status::service_unavailable) return response;
  std::string events;
  if (!gone) {
    // from_chars leaves seconds untouched when the text does not start with a number or does not
    // fit, so such a Retry-After falls back to one second. A value of "1" becomes "retry: 1000",
    // since the event stream counts in milliseconds.
    std::uint64_t seconds = 1;
    if (const auto after = response.find(http::field::retry_after); after != response.end()) {
      const std::string_view text = after->value();
      std::from_chars(text.data(), text.data() + text.size(), seconds);
    }
    events = "retry: " + std::to_string(seconds * 1000) + "\n\n";
  }
  events += gone ? "event: gone\ndata: " : "event: unavailable\ndata: ";
  // One data line is enough for a body made by typed_problem, because serialized JSON escapes line
  // breaks inside strings and adds none of its own. The blank line ends the event; without it the
  // client would not dispatch it.
  events.append(response.body().view()).append("\n\n");
  Response out =
      body_response(http::status::ok, "text/event-stream", std::move(events), response.version());
  for (const auto& field : response) {
    const auto name = field.name();
    // Content-Type and Content-Length now describe the event text, and copying the old ones would
    // spoil them. Retry-After has already become the retry line for a 503, and Connection is
    // decided below. Other fields, such as Date, carry over.
    if (name != http::field::content_type && name != http::field::content_length &&
        name != http::field::retry_after && name != http::field::connection) {
      out.set(field.name_string(), field.value());
    }
  }
  out.set(http::field::cache_control, "no-cache");  // as a stream's
  out.keep_alive(false);
  return out;
}

Response store_moved(unsigned http_version) {
  return dated(unavailable("the store failed over during the request; try again", http_version));
}

Response too_many_watchers(unsigned http_version) {
  return dated(unavailable("too many watch streams are open; try again shortly", http_version));
}

Response send_budget_full(unsigned http_version) {
  return dated(
      unavailable("the server holds as many bytes waiting to be sent as it may; try again shortly",
                  http_version));
}

Response out_of_memory(unsigned http_version) {
  return dated(unavailable("the server is short of memory; try again shortly", http_version));
}

}  // namespace server
