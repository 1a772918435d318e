// The HTTP face of the service: its state (the store, the runtime, the write
// token) and handle_request, a plain function from a parsed request to its
// response that knows nothing of sockets. admit() is its first half, for a
// server that wants to answer from the head before it reads a body.
//
// A Backend owns its store and runtime. handle_request and every member may
// be called from several threads at once.
#pragma once

#include <array>
#include <atomic>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/store.hpp"
#include "metrics.hpp"
#include "runtime/startup.hpp"
#include "snapshot_cache.hpp"
#include "watch_hub.hpp"

namespace server {

namespace db = service::db;

namespace http = boost::beast::http;
using RequestHead = http::request_header<>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class Backend {
 public:
  // Where the backend's lines for the operator go: one line a call, no
  // line break. Called from any thread, one call at a time.
  using LogSink = std::function<void(std::string_view line)>;

  // `write_token`: when given, every write needs "Authorization: Bearer
  // <write_token>"; reads and probes never do. `log`: stderr, each line
  // prefixed "quorbel-service: ", when not given.
  // `snapshot_cache_bytes`: how much of rendered snapshots to keep.
  explicit Backend(std::unique_ptr<db::Store> store,
                   std::optional<std::string> write_token = std::nullopt, LogSink log = {},
                   std::size_t snapshot_cache_bytes = kDefaultSnapshotCacheBytes);
  static constexpr std::size_t kDefaultSnapshotCacheBytes = std::size_t{64} << 20;

  // Completes start-up: /status turns 200 and the data routes open.
  void mark_started();
  [[nodiscard]] bool started() const noexcept { return started_.load(std::memory_order_acquire); }

  // The runtime's status and sync state, read together.
  [[nodiscard]] std::pair<service::runtime::HealthStatus, service::runtime::SyncStatus>
  runtime_status() const;

  // The store, behind the metrics' count of its calls.
  [[nodiscard]] db::Store& store() noexcept { return *store_; }
  [[nodiscard]] Metrics& metrics() noexcept { return metrics_; }
  // GET /metrics: the counters, the cache's and the store's figures. Takes
  // no lock of the store's and makes no call to it.
  [[nodiscard]] std::string metrics_text() const;
  // The store's identity, asked once it has one (after open()).
  [[nodiscard]] std::string store_identity();
  [[nodiscard]] SnapshotCache& snapshot_cache() noexcept { return snapshot_cache_; }
  // The watch streams, woken by the store's change feed.
  [[nodiscard]] WatchHub& watchers() noexcept { return watchers_; }

  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  [[nodiscard]] const std::optional<std::string>& write_token() const noexcept {
    return write_token_;
  }

  // Whether the store answered its last call. A failure is logged once, then at most once a second
  // with the count of those left out, and the recovery once.
  [[nodiscard]] bool store_reachable() const noexcept {
    return store_reachable_.load(std::memory_order_relaxed);
  }
  void store_failed(const db::StoreError& error);
  void store_answered();

 private:
  Metrics metrics_;  // before the store, which counts into it
  std::unique_ptr<db::Store> store_;
  std::optional<std::string> write_token_;
  LogSink log_;
  SnapshotCache snapshot_cache_;
  WatchHub watchers_;
  std::mutex identity_mutex_;
  std::string identity_;  // under identity_mutex_
  mutable std::mutex runtime_mutex_;
  service::runtime::ServiceRuntime runtime_;
  std::atomic<bool> started_{false};
  std::atomic<bool> store_reachable_{true};
  std::mutex failure_mutex_;
  std::uint64_t failures_ = 0;    // since the store last answered; under failure_mutex_
  std::uint64_t suppressed_ = 0;  // since the last line logged; under failure_mutex_
  std::optional<std::chrono::steady_clock::time_point> last_logged_;  // under failure_mutex_
};

// What a request's path names.
enum class Route : std::uint8_t {
  health,
  status,
  snapshot,
  watch,
  recipient,
  package,
  item,
  openapi,
  metrics
};

// The routes, one row each: the path (segments; "{id}" stands for the
// percent-encoded id), whether it is a write (PUT) or a read (GET, HEAD), and
// whether it calls the store.
struct RouteInfo {
  Route route;
  std::array<std::string_view, 3> path;  // unused segments empty
  bool write;
  bool uses_store;
};
inline constexpr std::array<RouteInfo, 9> kRoutes = {{
    {Route::health, {"health"}, false, false},
    {Route::status, {"status"}, false, false},
    {Route::snapshot, {"recipients", "{id}", "snapshot"}, false, true},
    {Route::watch, {"recipients", "{id}", "watch"}, false, true},
    {Route::recipient, {"recipients", "{id}"}, true, true},
    {Route::package, {"packages", "{id}"}, true, true},
    {Route::item, {"items", "{id}"}, true, true},
    {Route::openapi, {"openapi.yaml"}, false, false},
    {Route::metrics, {"metrics"}, false, false},
}};
static_assert(kRoutes.size() + 1 == Metrics::kRouteLabels);

[[nodiscard]] constexpr const RouteInfo& info(Route route) noexcept {
  return kRoutes[static_cast<std::size_t>(route)];
}
static_assert([] {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (static_cast<std::size_t>(kRoutes[i].route) != i) return false;
  }
  return true;
}());

// True for the routes that call the store.
[[nodiscard]] constexpr bool uses_store(Route route) noexcept { return info(route).uses_store; }

// What the head alone decides, before any body is read (`request` may hold
// its head only): the route, or the whole answer (a framing error, a bad
// Host, target or query, no such route, a method the route does not take,
// OPTIONS, a missing token, a backend still starting). An answer that
// refuses the framing has keep-alive off: the connection must close, since
// its body cannot be told from what follows.
[[nodiscard]] std::expected<Route, Response> admit(Backend& backend, const Request& request);

// The answer to `request`: JSON for the routes, application/problem+json
// (type, title, status, detail) for every error. Bad input changes nothing.
// The response keeps the request's HTTP version and keep-alive wish and
// carries Date and Content-Length; to HEAD it has the GET's head and no body.
[[nodiscard]] Response handle_request(Backend& backend, const Request& request);

// handle_request's second half: the answer to a request whose head admit()
// took, routed to `route`.
[[nodiscard]] Response handle_admitted(Backend& backend, const Request& request, Route route);

// The current snapshot of a recipient, as the snapshot route would send it.
struct CurrentSnapshot {
  std::string tag;  // the ETag, quoted
  SnapshotCache::Body body;
};

// The snapshot of `id` (from the cache while its revision holds), or the
// answer that stands instead: 404 for no such recipient, 503 when the store
// failed. May block on the store.
[[nodiscard]] std::expected<CurrentSnapshot, Response> current_snapshot(Backend& backend,
                                                                        const std::string& id,
                                                                        unsigned http_version);

// The watch stream's head (200, text/event-stream, the connection closing
// when the stream ends) and its events: "event: snapshot", "id: <tag>",
// "data: <json>", then a blank line.
[[nodiscard]] std::string watch_head(unsigned http_version);
[[nodiscard]] std::string watch_event(const CurrentSnapshot& snapshot);
inline constexpr std::string_view kWatchHeartbeat = ": keep-alive\n\n";

// The recipient id a watch request names; admit() took its target.
[[nodiscard]] std::string watched_id(const RequestHead& request);

// The route a request names, as an index into Metrics::kRouteNames
// (Metrics::kUnrouted when it names none).
[[nodiscard]] std::size_t route_label(const RequestHead& request);

// The API's description, served at GET /openapi.yaml (built in from
// docs/openapi.yaml), and the content type of GET /metrics.
extern const std::string_view kOpenApiDocument;
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A problem answer outside the routes (a request the parser refused, say),
// with the same shape as handle_request's; its connection closes.
[[nodiscard]] Response problem_response(http::status status, std::string detail,
                                        unsigned http_version = 11);

// 503 with Retry-After: 1, for a request the store could not take in time.
[[nodiscard]] Response unavailable_response(std::string detail, unsigned http_version = 11);

// Equal texts, compared in time that depends on their lengths only.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// The current time as an HTTP Date ("Wed, 16 Dec 2026 10:30:00 GMT").
[[nodiscard]] std::string http_date();

}  // namespace server
