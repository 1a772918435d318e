// What a running server counts, rendered in the Prometheus text exposition
// format for GET /metrics: requests by route, method and status with their
// latency, open connections and watch streams, store calls and failures
// with their latency, the store pool's waits and queue, and the process's
// own figures. The counters are relaxed atomics in fixed arrays, one set a
// shard and each thread counting into a shard of its own (while there are
// no more threads than shards), so that counting costs a request a few
// increments of cache lines no other thread writes, and no lock.
//
// A Metrics is owned by its Backend. Every member may be called from any
// thread at once; render() reads each counter once and never blocks on
// anything but the gauges' callbacks, which must not block either.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/codings.hpp"
#include "base/enumerators.hpp"
#include "base/route_names.hpp"
#include "db/store.hpp"
#include "metrics/prometheus_text.hpp"

namespace server {

// A latency histogram: counts per bucket (upper bounds from 100 us to 10 s,
// then +Inf), the count and the sum.
class Histogram {
 public:
  static constexpr auto kBounds =
      std::to_array<double>({0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                             0.25, 0.5, 1, 2.5, 5, 10});
  // The counts of several histograms summed.
  struct Totals {
    std::array<std::uint64_t, kBounds.size() + 1> buckets{};  // not cumulative
    std::uint64_t sum_ns = 0;
  };

  void observe(std::chrono::nanoseconds elapsed) noexcept;
  void add_to(Totals& totals) const noexcept;
  // Writes the _bucket, _sum and _count lines of `family` with `labels`
  // ("route=\"health\"", say).
  static void render(TextWriter& out, Family family, std::string_view labels, const Totals& totals);

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> sum_ns_{0};
};

// The store's calls, as counted by MeteredStore.
enum class StoreCall : std::uint8_t {
  upsert,
  read_recipient,
  revision,
  read_record,
  remove,
  list,
  load,
  transact,
  forget_expired_keys,
  changes,
  feed_head
};
// Each call's name, its metrics label; the one place a call is listed, its
// count and the arrays by call follow (see enumerators.hpp).
[[nodiscard]] constexpr std::string_view store_call_name(StoreCall call) noexcept {
  switch (call) {
    case StoreCall::upsert:
      return "upsert";
    case StoreCall::read_recipient:
      return "read_recipient";
    case StoreCall::revision:
      return "revision";
    case StoreCall::read_record:
      return "read_record";
    case StoreCall::remove:
      return "remove";
    case StoreCall::list:
      return "list";
    case StoreCall::load:
      return "load";
    case StoreCall::transact:
      return "transact";
    case StoreCall::forget_expired_keys:
      return "forget_expired_keys";
    case StoreCall::changes:
      return "changes";
    case StoreCall::feed_head:
      return "feed_head";
  }
  return {};
}
inline constexpr std::size_t kStoreCalls = named_enumerators(store_call_name);

// Each service::db::StoreError::Kind's name, its metrics label, the same way.
[[nodiscard]] constexpr std::string_view failure_name(service::db::StoreError::Kind kind) noexcept {
  using Kind = service::db::StoreError::Kind;
  switch (kind) {
    case Kind::unavailable:
      return "unavailable";
    case Kind::version_overflow:
      return "version_overflow";
    case Kind::schema:
      return "schema";
    case Kind::refused:
      return "refused";
  }
  return {};
}
inline constexpr std::size_t kFailureKinds = named_enumerators(failure_name);

class Metrics {
 public:
  // Figures read when rendered, from whoever keeps them.
  struct Gauges {
    std::function<std::size_t()> open_connections;
    std::function<std::size_t()> open_watchers;
    std::function<std::size_t()> pool_queue_length;  // unset: no pool
    std::function<std::uint64_t()> pool_waits;
  };

  Metrics();

  // The index count_request takes for a method as sent ("other" for any
  // but GET, HEAD, PUT, PATCH and OPTIONS).
  [[nodiscard]] static constexpr std::size_t method_index(std::string_view method) noexcept {
    std::size_t m = 0;
    while (m + 1 < kMethods.size() && kMethods[m] != method) ++m;
    return m;
  }
  // One answer: `route` a label of http/routes.hpp, `method` from
  // method_index(), `status` its code, `elapsed` since its head arrived.
  void count_request(std::size_t route, std::size_t method, unsigned status,
                     std::chrono::nanoseconds elapsed) noexcept;
  void count_store_call(StoreCall call, std::chrono::nanoseconds elapsed,
                        const service::db::StoreError* failure) noexcept;

  // `bytes` of an answer's body in `coding`, handed to the socket.
  void count_response_bytes(Coding coding, std::size_t bytes) noexcept {
    shard().response_bytes[static_cast<std::size_t>(coding)].fetch_add(bytes,
                                                                       std::memory_order_relaxed);
  }
  // A request answered 503 at the store's deadline, its call unfinished
  // or never begun.
  void count_store_deadline() noexcept {
    shard().store_deadlines.fetch_add(1, std::memory_order_relaxed);
  }

  // Set by a server before its threads run, and cleared once they have
  // ended: one server at a time on a backend.
  void set_gauges(Gauges gauges) { gauges_ = std::move(gauges); }

  // The backend's own figures, read for one rendering: its snapshot
  // cache's counts, and its store's records by kind when it can tell.
  struct CacheCounts {
    std::uint64_t hits = 0, misses = 0, evictions = 0;
    std::size_t bytes = 0;
  };
  struct BackendFigures {
    CacheCounts cache;
    std::size_t send_held = 0;
    std::uint64_t send_refusals = 0, send_cuts = 0;
    std::optional<std::array<std::size_t, service::db::kRecordKinds>> records;
    bool store_writable = true;
  };

  // The whole exposition.
  [[nodiscard]] std::string render(const BackendFigures& figures) const;

 private:
  static constexpr auto kMethods =
      std::to_array<std::string_view>({"GET", "HEAD", "PUT", "PATCH", "OPTIONS", "other"});
  // The statuses the server answers with; any other is counted apart.
  static constexpr auto kStatuses = std::to_array<unsigned>(
      {200, 204, 304, 400, 401, 404, 405, 408, 409, 412, 413, 415, 417, 431, 500, 501, 503});

  struct alignas(64) Shard {
    std::array<
        std::array<std::array<std::atomic<std::uint64_t>, kStatuses.size()>, kMethods.size()>,
        kRouteLabels>
        requests{};
    std::array<Histogram, kRouteLabels> latency{};
    std::array<std::atomic<std::uint64_t>, kStoreCalls> store_calls{};
    std::array<Histogram, kStoreCalls> store_latency{};
    std::array<std::atomic<std::uint64_t>, kFailureKinds> store_failures{};  // by StoreError::Kind
    std::atomic<std::uint64_t> store_deadlines{0};
    std::array<std::atomic<std::uint64_t>, kCodings> response_bytes{};  // by Coding
  };
  static constexpr std::size_t kShards = 8;
  // This thread's shard.
  Shard& shard() noexcept;

  std::unique_ptr<std::array<Shard, kShards>> shards_ =
      std::make_unique<std::array<Shard, kShards>>();
  // Answers with a status outside kStatuses: (route, method, status) -> count.
  mutable std::mutex other_mutex_;
  std::map<std::tuple<std::size_t, std::size_t, unsigned>, std::uint64_t> other_;  // under it
  Gauges gauges_;
  double start_time_seconds_;
};

}  // namespace server
