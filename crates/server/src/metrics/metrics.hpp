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

#include "db/store.hpp"
#include "http/encoding.hpp"
#include "http/routes.hpp"
#include "prometheus_text.hpp"
#include "snapshot_cache.hpp"

namespace server {

// A latency histogram: counts per bucket (upper bounds from 100 us to 10 s,
// then +Inf), the count and the sum.
class Histogram {
 public:
  static constexpr std::array<double, 16> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                     0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                     1,      2.5,     5,      10};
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
inline constexpr std::size_t kStoreCalls = static_cast<std::size_t>(StoreCall::feed_head) + 1;
// service::db::StoreError::Kind's values, counted apart.
inline constexpr std::size_t kFailureKinds =
    static_cast<std::size_t>(service::db::StoreError::Kind::refused) + 1;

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
  struct BackendFigures {
    SnapshotCache::Counts cache;
    std::size_t send_held = 0;
    std::uint64_t send_refusals = 0, send_cuts = 0;
    std::optional<std::array<std::size_t, service::db::kRecordKinds>> records;
  };

  // The whole exposition.
  [[nodiscard]] std::string render(const BackendFigures& figures) const;

 private:
  static constexpr std::array<std::string_view, 6> kMethods = {"GET",   "HEAD",    "PUT",
                                                               "PATCH", "OPTIONS", "other"};
  // The statuses the server answers with; any other is counted apart.
  static constexpr std::array<unsigned, 17> kStatuses = {
      200, 204, 304, 400, 401, 404, 405, 408, 409, 412, 413, 415, 417, 431, 500, 501, 503};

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
