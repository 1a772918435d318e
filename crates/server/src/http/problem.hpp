// Every problem answer (application/problem+json: type, title, status,
// detail) the server gives, built here and nowhere else: the generic
// builder, the store's failures, and the named refusals of the network
// layer (bodies and heads too large, malformed requests, a full store
// queue, a store past its deadline, too many watch streams, too many bytes
// waiting to be sent, no memory for an answer).
//
// Pure functions (but store_failure, which logs through the Backend): safe
// from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/backend.hpp"
#include "http/message.hpp"

namespace server {

inline constexpr std::string_view kJson = "application/json";

// An answer of `status` with `body` of `content_type`, Content-Length set.
[[nodiscard]] Response body_response(http::status status, std::string_view content_type,
                                     std::string body, unsigned http_version);

// The problem of `status` with `detail` and any `extra` members.
[[nodiscard]] Response problem(http::status status, std::string detail, unsigned http_version,
                               boost::json::object extra = {});

// The same under a type of its own, beside the status's usual one.
[[nodiscard]] Response typed_problem(std::string_view type, http::status status, std::string detail,
                                     unsigned http_version, boost::json::object extra = {});
inline constexpr std::string_view kInFlightProblem = "/problems/request-in-flight";

// 503 with Retry-After: 1.
[[nodiscard]] Response unavailable(std::string detail, unsigned http_version);

// A store that gave no answer (503: try again) or refused the operation
// itself (500: trying again will not help). The client learns that much,
// the operator (through the backend's log) the store's own words, which
// may name hosts and paths.
[[nodiscard]] Response store_failure(Backend& backend, const db::StoreError& error,
                                     unsigned http_version);

// "recipient <id> not found".
[[nodiscard]] Response recipient_not_found(std::string_view id, unsigned http_version);
// "<kind> <id> not found", for a record's own route.
[[nodiscard]] Response record_not_found(std::string_view kind, std::string_view id,
                                        unsigned http_version);

// The refusals of the network layer, each with Date set. Those of a
// request that could not be read close the connection.
[[nodiscard]] Response body_too_large(std::size_t limit, unsigned http_version = 11);
[[nodiscard]] Response head_too_large(std::size_t limit, unsigned http_version = 11);
[[nodiscard]] Response malformed_request(std::string_view why, unsigned http_version = 11);
[[nodiscard]] Response store_queue_full(unsigned http_version);
[[nodiscard]] Response store_deadline_passed(unsigned http_version);
// A precondition that does not hold (`field` names it): 412, with the
// current tag when the resource exists (`tag` not empty).
[[nodiscard]] Response precondition_failed(std::string_view field, const std::string& tag,
                                           unsigned http_version);
// The preconditions of a read (RFC 9110 section 13.2.2) of a representation
// that exists with `tag` (its identity's): 412 when If-Match names none of
// it, else 304 when If-None-Match names it, each carrying `sent`, the tag of
// the coding the request gets; none when the read goes on.
[[nodiscard]] std::optional<Response> read_precondition(const RequestHead& request,
                                                        const std::string& tag,
                                                        const std::string& sent,
                                                        unsigned http_version);
// 406: the request's Accept-Encoding takes none of the codings offered.
[[nodiscard]] Response not_acceptable(unsigned http_version);
// The answer `response` to a request for server-sent events, as an
// EventSource can read it (it closes for good on any status but 200, and
// shows no body): a 410 as 200 with the event "gone" whose data is the
// problem; a 503 as 200 with "retry:" (its Retry-After in ms) and the event
// "unavailable", so that the client comes back by itself. Either ends its
// connection. Any other answer as it is.
[[nodiscard]] Response as_event_stream(Response response);
// The store's identity changed while the request read it (a database
// failed over): what it read is not told under the old one.
[[nodiscard]] Response store_moved(unsigned http_version);
[[nodiscard]] Response too_many_watchers(unsigned http_version);
[[nodiscard]] Response send_budget_full(unsigned http_version);
// A request whose answer could not be made for want of memory.
[[nodiscard]] Response out_of_memory(unsigned http_version);

// A problem answer outside the routes, with Date set; its connection closes.
[[nodiscard]] Response problem_response(http::status status, std::string detail,
                                        unsigned http_version = 11);

}  // namespace server
