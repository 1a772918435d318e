// Each route's answer, one function a route, grouped in a file each: the
// probes and documents (probes.cpp), the snapshot and the watch
// (snapshot.cpp, watch.cpp), the records' reads, listings and writes
// (records.cpp, listings.cpp, writes.cpp and batch.cpp, of the pieces
// writing.hpp declares). handle_admitted
// dispatches to them by Route; each gets a request admit() took.
//
// Safe from several threads at once; those that reach the store may block.
#pragma once

#include <optional>
#include <utility>

#include "app/backend.hpp"
#include "db/kinds.hpp"
#include "http/message.hpp"
#include "http/problem.hpp"
#include "http/routes.hpp"
#include "http/target.hpp"

namespace server::answers {

[[nodiscard]] Response health(unsigned http_version);
[[nodiscard]] Response status(Backend& backend, unsigned http_version);
[[nodiscard]] Response openapi(unsigned http_version);
[[nodiscard]] Response metrics(Backend& backend, unsigned http_version);
[[nodiscard]] Response snapshot(Backend& backend, const Request& request, const Target& target);
// Outside a connection (tests, the fuzzer): the stream's first event, and
// the end of it.
[[nodiscard]] Response watch(Backend& backend, const Request& request, const Target& target);
// `answer(std::type_identity<Record>)` for the kind of record the target's
// route names; a 500 for a route that names none (not reached: the
// dispatch sends record routes only).
template <class Answer>
Response per_kind(const Request& request, const Target& target, Answer&& answer) {
  std::optional<Response> response;
  if (const auto kind = info(target.route).writes) {
    service::db::visit_kind(*kind, [&](auto record) { response = answer(record); });
  }
  if (!response) {
    return problem(http::status::internal_server_error, "no such route", request.version());
  }
  return std::move(*response);
}

// The GET (and HEAD) of the record the target names, with its ETag.
[[nodiscard]] Response record(Backend& backend, const Request& request, const Target& target);
// The PUT, PATCH or DELETE of the kind the target's route writes.
[[nodiscard]] Response write(Backend& backend, const Request& request, const Target& target);
// POST /batch: writes of any kind applied together, or none of them.
[[nodiscard]] Response batch(Backend& backend, const Request& request, const Target& target);
// 410: the feed no longer holds what follows the position asked for.
[[nodiscard]] Response position_gone(unsigned http_version);
// Where the target asks the feed to start: none for the oldest change
// kept; the head for "now"; or the position given; else the refusal
// (400 for a malformed one, 410 for one of another store).
[[nodiscard]] std::expected<std::optional<service::db::Position>, Response> since_of(
    Backend& backend, const std::optional<std::string>& since, std::string_view identity,
    unsigned http_version);
// A page of a listing or of the change feed stops growing once its JSON
// passes this many bytes (it holds one record or change at least), so that
// no answer grows with `limit` times the largest record.
inline constexpr std::size_t kPageBytes = std::size_t{4} << 20;
// What a read of the feed for its event stream gave: the events of the
// changes after the position the stream was at, and the position after them.
struct FeedEvents {
  enum class Outcome : std::uint8_t { changes, failed, gone };
  Outcome outcome = Outcome::changes;
  service::db::Position at = 0;
  std::string events;
  std::uint64_t count = 0;  // of events
  bool more = false;        // changes follow those read
  std::string identity;     // the store's, whose positions these are
  // The first read's: where the stream starts, when a position names it
  // (since=now, a position, Last-Event-ID, or the head of an empty feed).
  std::optional<service::db::Position> start;
};
// The changes after `at` (none: the first read, from where `since` says),
// as events, while the store is the one `followed` (its identity); on the
// store's threads when it may block. The first read's failure is the
// stream's answer; a later one's, an outcome the stream ends or waits on.
[[nodiscard]] std::expected<FeedEvents, Response> feed_events(
    Backend& backend, std::optional<service::db::Position> at,
    const std::optional<std::string>& since, const std::string& followed, unsigned http_version);
// A page of the change feed (the stream is the connection's, net/).
[[nodiscard]] Response changes(Backend& backend, const Request& request, const Target& target);
// A page of the listing the target's route names.
[[nodiscard]] Response list(Backend& backend, const Request& request, const Target& target);

// The coding the request gets for an answer whose identity body has
// `bytes` bytes, or the 406 when it takes none (answers/coding.cpp).
[[nodiscard]] std::expected<Coding, Response> answer_coding(const Backend& backend,
                                                            const Request& request,
                                                            std::size_t bytes);
// A 200 of JSON `body` in that coding (compressed here: on the store's
// threads), with its Content-Encoding; or the 406.
[[nodiscard]] Response coded_response(const Backend& backend, const Request& request,
                                      std::string body);

// The headers of a cascading removal's answer: what it removed with the
// recipient.
inline constexpr std::string_view kRemovedPackages = "Removed-Packages";
inline constexpr std::string_view kRemovedItems = "Removed-Items";

}  // namespace server::answers
