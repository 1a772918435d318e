// The HTTP face of the service: a plain function from a parsed request to
// its response that knows nothing of sockets, in two halves for a server
// that wants to answer from the head before it reads a body: admit() the
// head, then handle_admitted() the whole request. Also the pieces of the
// watch stream that a server writes itself.
//
// Every function may be called from several threads at once; those that
// reach the store may block on it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/backend.hpp"
#include "app/snapshot_cache.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "http/target.hpp"

namespace server {

// A head admit() refused: the whole answer, and the metrics label of the
// route its request line named (kUnrouted when none).
struct Refusal {
  Response response;
  std::size_t route_label = kUnrouted;
};

// What the head alone decides, before any body is read (`request` may hold
// its head only): the target, or the whole answer (a framing error, a bad
// Host, target or query, no such route, a method the route does not take,
// OPTIONS, a missing token, a backend still starting). An answer that
// refuses the framing has keep-alive off: the connection must close, since
// its body cannot be told from what follows.
[[nodiscard]] std::expected<Target, Refusal> admit(Backend& backend, const Request& request);

// The answer to `request`: JSON for the routes, application/problem+json
// (type, title, status, detail) for every error. Bad input changes nothing.
// The response keeps the request's HTTP version and keep-alive wish and
// carries Date and Content-Length; to HEAD it has the GET's head and no body.
[[nodiscard]] Response handle_request(Backend& backend, const Request& request);

// handle_request's second half: the answer to a request whose head admit()
// took, at `target`.
[[nodiscard]] Response handle_admitted(Backend& backend, const Request& request,
                                       const Target& target);

// The current snapshot of a recipient, as the snapshot route would send it.
struct CurrentSnapshot {
  std::string tag;  // the ETag, quoted
  SnapshotCache::Body body;
  service::db::Revision revision = 0;  // the tag's
};

// The snapshot of `id` (from the cache while its revision holds), or the
// answer that stands instead: 404 for no such recipient, 503 (or 500) when
// the store failed. May block on the store.
[[nodiscard]] std::expected<CurrentSnapshot, Response> current_snapshot(Backend& backend,
                                                                        const std::string& id,
                                                                        unsigned http_version);

// For a store that never blocks, on a connection's thread: the snapshot
// when the cache alone has it; nullopt when it takes a rendering (or the
// store failed), which then belongs on a thread that may take long.
[[nodiscard]] std::optional<CurrentSnapshot> cached_snapshot(Backend& backend,
                                                             const std::string& id);
// On a connection's thread, for any store: the snapshot route's whole
// answer when the cache keeps the snapshot at the revision that the store
// knows at once (Store::known_revision); nullopt when the store would have
// to be asked, or the snapshot rendered.
[[nodiscard]] std::optional<Response> cached_snapshot_answer(Backend& backend,
                                                             const Request& request,
                                                             const Target& target);

// For a connection's thread, the two answers of the cache that differ from
// one request to the next in Date and X-Request-Id alone: a 304 to an
// If-None-Match that names the kept revision, or the kept body in identity
// to a request with no precondition; nullopt for any other (the request
// names a coding or If-Match, or the cache keeps nothing at the revision
// the store knows at once), which cached_snapshot_answer then judges.
// kept_response is the whole answer, as cached_snapshot_answer gives it.
struct KeptAnswer {
  bool not_modified = false;
  std::string tag;           // the ETag, quoted
  SnapshotCache::Body body;  // of a 200
};
[[nodiscard]] std::optional<KeptAnswer> kept_snapshot_answer(Backend& backend,
                                                             const Request& request,
                                                             const Target& target);
[[nodiscard]] Response kept_response(const KeptAnswer& kept, const Request& request);

// The watch stream's head (200, text/event-stream, the connection closing
// when the stream ends) and its events: "event: snapshot", "id: <tag>",
// "data: <json>", then a blank line. An event is sent in three pieces, the
// snapshot's body shared, never copied.
[[nodiscard]] std::string watch_head(unsigned http_version, const HeadFields& fields);
struct WatchEvent {
  std::string head;  // up to "data: "
  SnapshotCache::Body body;
  static constexpr std::string_view kTail = "\n\n";
};
[[nodiscard]] WatchEvent watch_event(const CurrentSnapshot& snapshot);
inline constexpr std::string_view kWatchHeartbeat = ": keep-alive\n\n";
// The event that ends the stream of a recipient that was removed:
// "event: removed", and the recipient's id as JSON.
[[nodiscard]] std::string watch_removed_event(std::string_view recipient_id);

// The API's description, served at GET /openapi.yaml (built in from
// docs/openapi.yaml), and the content type of GET /metrics.
extern const std::string_view kOpenApiDocument;
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The header of a write that may be retried, and of the answer that was
// kept for it and is sent again ("true").
inline constexpr std::string_view kIdempotencyKey = "Idempotency-Key";
inline constexpr std::string_view kIdempotentReplayed = "Idempotent-Replayed";
// An Idempotency-Key's value: 1 to db::kLongestKey visible ASCII characters.
[[nodiscard]] bool is_idempotency_key(std::string_view key) noexcept;

}  // namespace server
