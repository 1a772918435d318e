// What HTTP decides of one exchange, that the connection (net/session)
// carries out without deciding anything itself: what every answer to a
// head carries (its request id, its CORS fields, its form as an event
// stream), a coded body decoded, and where an admitted request's answer is
// made: here, on the store's threads, or as a stream.
//
// Plain functions of their arguments and of the Backend's thread-safe
// members: safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/backend.hpp"
#include "http/cors.hpp"
#include "http/message.hpp"
#include "http/problem.hpp"
#include "http/target.hpp"

namespace server {

// What a head says that every answer to it carries.
struct Exchange {
  std::string request_id;             // the client's X-Request-Id when sane, else a new one
  std::optional<std::string> origin;  // its one Origin field
  bool preflight = false;             // OPTIONS with Access-Control-Request-Method
  bool head_method = false;           // HEAD: the answer goes without its body
  bool events_wanted = false;         // an event stream asked of a route that streams

  // Ready for the next request, keeping the request id's room.
  void clear() noexcept {
    request_id.clear();
    origin.reset();
    preflight = head_method = events_wanted = false;
  }
};
// The exchange of `head`, or of a request whose head was not read (none),
// into `exchange`, reusing its room: one walk of the fields for those it
// reads.
void read_exchange(const RequestHead* head, Exchange& exchange);
// A new request id, 16 hex digits, into `out` (its room reused).
void new_request_id(std::string& out);
// Whether a GET of the route labelled `route_label` asks for server-sent
// events (Accept names text/event-stream, on a route that streams).
[[nodiscard]] bool wants_event_stream(const RequestHead& head, std::size_t route_label);

// The fields every answer to `exchange` carries, set on `response` (of the
// route labelled `route_label`): an error answer in the event stream's
// form when one was asked for, the request id, and the CORS fields, Vary
// joining what the answer varies with already.
void finish_answer(Response& response, const Exchange& exchange, std::size_t route_label,
                   const CorsOrigins& origins);
// The head of an event stream of `route` answering `exchange`, and unless
// `head_only` the first line of the stream: how long an EventSource waits
// to reconnect (`retry_ms`).
[[nodiscard]] std::string stream_head(const Exchange& exchange, Route route, unsigned http_version,
                                      bool head_only, const CorsOrigins& origins,
                                      long long retry_ms);

// A body sent gzip or zstd (admission took no other coding) decoded in
// place, held to `limit` bytes as it is decoded: a small body that decodes
// past it costs no more than the limit. The refusal when it does not decode.
[[nodiscard]] std::optional<Response> decode_body(Request& request, std::size_t limit);

// Where an admitted request's answer is made.
struct Course {
  enum class Way : std::uint8_t {
    refused,   // `answer`, a refusal made here: without its Date and connection yet
    answered,  // `answer`, made here, whole: an answer that cannot block
    taken,     // answered already by the connection, from what it kept (`answer_kept`)
    offload,   // on the store's threads (answer_on_store_threads)
    watch,     // the snapshot's watch stream
    feed,      // the change feed as an event stream
  };
  Way way = Way::answered;
  Response answer;  // refused or answered: the answer
  // A stream's: where the client's last stream ended (Last-Event-ID).
  std::optional<std::string> last_event_id;
};
// The course of `request` admitted as `target` (its body decoded or
// refused first). Then `answer_kept()` may answer it from what the
// connection kept of an answer like it (true: taken). A stream takes one of
// the streams the server lets open: `open_stream()` takes it, or says none
// is left (a 503).
template <class OpenStream, class AnswerKept>
[[nodiscard]] Course course_of(Backend& backend, Request& request, const Target& target,
                               std::size_t body_limit, OpenStream&& open_stream,
                               AnswerKept&& answer_kept);

// The answer to a request `course_of` sent to the store's threads, made on
// one of them: the send budget judged again, now that the answer is to be
// made (readers let in together before any answer was counted make no
// more than the store's threads can make at once), a page counted while
// it is made.
struct StoreThreadsAnswer {
  Response response;
  SendBudget::Pin making;  // the page's bytes while it is made: held until the answer's own pin
};
[[nodiscard]] StoreThreadsAnswer answer_on_store_threads(Backend& backend, const Request& request,
                                                         const Target& target);

// Course's parts that need no template.
namespace course {
[[nodiscard]] std::optional<Response> refusal(Backend& backend, Request& request,
                                              const Target& target, std::size_t body_limit);
[[nodiscard]] Course rest(Backend& backend, const Request& request, const Target& target);
}  // namespace course

template <class OpenStream, class AnswerKept>
Course course_of(Backend& backend, Request& request, const Target& target, std::size_t body_limit,
                 OpenStream&& open_stream, AnswerKept&& answer_kept) {
  if (auto refused = course::refusal(backend, request, target, body_limit)) {
    return {Course::Way::refused, std::move(*refused), {}};
  }
  if (answer_kept()) return {Course::Way::taken, {}, {}};
  Course course = course::rest(backend, request, target);
  const bool stream = course.way == Course::Way::watch || course.way == Course::Way::feed;
  if (stream && !open_stream()) {
    return {Course::Way::refused, too_many_watchers(request.version()), {}};
  }
  return course;
}

}  // namespace server
