/*
 * Counts are gathered in per-thread shards and summed only when they are rendered. count_request
 * and count_store_call take the calling thread's shard and raise its counters and histograms with
 * relaxed atomics; an answer whose status is outside kStatuses goes to a map under a mutex
 * instead. render() adds the shards up and writes family after family, along with the gauges'
 * callbacks, the figures its caller passes in and the process's own. Counting goes on while it
 * reads, so two families in one text may differ by the calls under way.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "metrics/process.hpp"

#ifndef QUORBEL_VERSION
// Used when the build defines no version. It must be a string literal, since render() passes it as
// a label's value.
#define QUORBEL_VERSION "0"
#endif

namespace server {

namespace {

// Indexed by the enumerator's value, as the counters in a shard are, so that one index finds both
// a count and its label.
constexpr auto kStoreCallNames = enumerator_names<StoreCall, kStoreCalls>(store_call_name);
constexpr auto kFailureNames =
    enumerator_names<service::db::StoreError::Kind, kFailureKinds>(failure_name);

}  // namespace

// Finds the first bound not less than the time, so a bound belongs to its own bucket, as "le"
// demands. 0.3 ms goes to index 2 (0.0005), exactly 0.25 ms to index 1, and anything over 10 s to
// index 16, the +Inf bucket.
void Histogram::observe(std::chrono::nanoseconds elapsed) noexcept {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative time adds 0; cast to unsigned as it stands, it would wrap to a huge sum.
  sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                    std::memory_order_relaxed);
}

// Adds to what `totals` already holds, so the caller starts from a fresh Totals and calls this
// once a shard. Buckets and sum are loaded one by one, so an observation made meanwhile may show
// in one and not yet in the other.
void Histogram::add_to(Totals& totals) const noexcept {
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    totals.buckets[i] += buckets_[i].load(std::memory_order_relaxed);
  }
  totals.sum_ns += sum_ns_.load(std::memory_order_relaxed);
}

void Histogram::render(TextWriter& out, Family family, std::string_view labels,
                       const Totals& totals) {
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  std::uint64_t cumulative = 0;
  // The format wants cumulative buckets while ours are kept apart: counts of 3, 0 and 2 are
  // written as 3, 3 and 5. The last turn, past the bounds, is +Inf.
  for (std::size_t i = 0; i <= kBounds.size(); ++i) {
    cumulative += totals.buckets[i];
    const std::string le =
        prefix + label("le", i < kBounds.size() ? number_text(kBounds[i]) : "+Inf");
    out.sample(family, le, cumulative, "_bucket");
  }
  // The sum is kept in whole nanoseconds and turned into seconds only here: 1500000000 is written
  // as 1.5.
  out.sample(family, labels, static_cast<double>(totals.sum_ns) / 1e9, "_sum");
  // The count is +Inf's, read in the same pass: an observation made
  // meanwhile shows in both or in neither.
  out.sample(family, labels, cumulative, "_count");
}

Metrics::Metrics() : start_time_seconds_(process_start_time_seconds()) {}

// A thread draws its number at its first call and keeps it. With 8 shards the ninth thread gets 8
// % 8 = 0 and shares the first one's shard; the counts stay right, since they are atomic, and only
// the cache lines are contended.
Metrics::Shard& Metrics::shard() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return (*shards_)[mine];
}

void Metrics::count_request(std::size_t route, std::size_t method, unsigned status,
                            std::chrono::nanoseconds elapsed) noexcept {
  // Both indexes are clamped before they reach the arrays: a method of 9 becomes 5, "other".
  route = std::min(route, kUnrouted);
  method = std::min(method, kMethods.size() - 1);
  Shard& s = shard();
  const auto known = std::find(kStatuses.begin(), kStatuses.end(), status);
  if (known != kStatuses.end()) {
    s.requests[route][method][static_cast<std::size_t>(known - kStatuses.begin())].fetch_add(
        1, std::memory_order_relaxed);
  } else {
    // The lock and the map's insertion can throw, and an exception leaving this noexcept function
    // would end the process.
    try {
      const std::scoped_lock lock(other_mutex_);
      ++other_[{route, method, status}];
    } catch (...) {  // NOLINT(bugprone-empty-catch): a count lost, never the answer
    }
  }
  // Observed whichever way the status was counted, as latency is kept by route alone.
  s.latency[route].observe(elapsed);
}

void Metrics::count_store_call(StoreCall call, std::chrono::nanoseconds elapsed,
                               const service::db::StoreError* failure) noexcept {
  const auto c = static_cast<std::size_t>(call);
  Shard& s = shard();
  s.store_calls[c].fetch_add(1, std::memory_order_relaxed);
  s.store_latency[c].observe(elapsed);
  // Null means that the call succeeded; the call and its time are counted either way.
  if (failure != nullptr) {
    const auto kind = std::min(static_cast<std::size_t>(failure->kind), kFailureKinds - 1);
    s.store_failures[kind].fetch_add(1, std::memory_order_relaxed);
  }
}

std::string Metrics::render(const BackendFigures& figures) const {
  std::string text;
  text.reserve(16 << 10);
  TextWriter out(text);

  out.header(Family::http_requests);
  std::map<std::tuple<std::size_t, std::size_t, unsigned>, std::uint64_t> requests;
  {
    // The lock is held for the copy alone, so that count_request doesn't wait while the text is
    // built. The shards' counts are then added to the copy, and the map's order sorts the samples
    // by route, method and status.
    const std::scoped_lock lock(other_mutex_);
    requests = other_;
  }
  for (const Shard& shard : *shards_) {
    for (std::size_t r = 0; r < kRouteLabels; ++r) {
      for (std::size_t m = 0; m < kMethods.size(); ++m) {
        for (std::size_t k = 0; k < kStatuses.size(); ++k) {
          const std::uint64_t n = shard.requests[r][m][k].load(std::memory_order_relaxed);
          // Combinations never seen are left out; otherwise each route would take 6 * 17 = 102
          // lines.
          if (n != 0) requests[{r, m, kStatuses[k]}] += n;
        }
      }
    }
  }
  for (const auto& [key, n] : requests) {
    const auto& [r, m, status] = key;
    out.sample(Family::http_requests,
               label("route", label_name(r)) + "," + label("method", kMethods[m]) + "," +
                   label("status", std::to_string(status)),
               n);
  }
  out.header(Family::http_request_duration);
  for (std::size_t r = 0; r < kRouteLabels; ++r) {
    // Must start at zero for each route, since add_to() accumulates.
    Histogram::Totals totals;
    for (const Shard& shard : *shards_) shard.latency[r].add_to(totals);
    Histogram::render(out, Family::http_request_duration, label("route", label_name(r)), totals);
  }

  // Calling an empty std::function throws, so a gauge nobody has set leaves its family out.
  if (gauges_.open_connections) {
    out.single(Family::http_connections_open,
               static_cast<std::uint64_t>(gauges_.open_connections()));
  }
  if (gauges_.open_watchers) {
    out.single(Family::watch_streams_open, static_cast<std::uint64_t>(gauges_.open_watchers()));
  }
  out.single(Family::send_held_bytes, static_cast<std::uint64_t>(figures.send_held));
  out.single(Family::send_refusals, figures.send_refusals);
  out.single(Family::send_cuts, figures.send_cuts);
  std::array<std::uint64_t, kCodings> coded{};
  for (const Shard& shard : *shards_) {
    for (std::size_t c = 0; c < kCodings; ++c) {
      coded[c] += shard.response_bytes[c].load(std::memory_order_relaxed);
    }
  }
  out.header(Family::response_bytes);
  for (std::size_t c = 0; c < kCodings; ++c) {
    out.sample(Family::response_bytes, label("coding", kCodingNames[c]), coded[c]);
  }

  std::array<std::uint64_t, kStoreCalls> calls{};
  std::array<std::uint64_t, kFailureKinds> failures{};
  std::uint64_t deadlines = 0;
  std::array<Histogram::Totals, kStoreCalls> call_latency{};
  // One pass gathers the figures of several families; they are written afterwards, because a
  // family's samples must follow its own header.
  for (const Shard& shard : *shards_) {
    for (std::size_t c = 0; c < kStoreCalls; ++c) {
      calls[c] += shard.store_calls[c].load(std::memory_order_relaxed);
      shard.store_latency[c].add_to(call_latency[c]);
    }
    for (std::size_t k = 0; k < kFailureKinds; ++k) {
      failures[k] += shard.store_failures[k].load(std::memory_order_relaxed);
    }
    deadlines += shard.store_deadlines.load(std::memory_order_relaxed);
  }
  out.header(Family::store_calls);
  for (std::size_t c = 0; c < kStoreCalls; ++c) {
    out.sample(Family::store_calls, label("operation", kStoreCallNames[c]), calls[c]);
  }
  out.header(Family::store_failures);
  for (std::size_t k = 0; k < kFailureKinds; ++k) {
    out.sample(Family::store_failures, label("kind", kFailureNames[k]), failures[k]);
  }
  out.single(Family::store_deadline_answers, deadlines);
  out.header(Family::store_call_duration);
  for (std::size_t c = 0; c < kStoreCalls; ++c) {
    Histogram::render(out, Family::store_call_duration, label("operation", kStoreCallNames[c]),
                      call_latency[c]);
  }
  if (gauges_.pool_queue_length) {
    out.single(Family::store_pool_queue_length,
               static_cast<std::uint64_t>(gauges_.pool_queue_length()));
  }
  if (gauges_.pool_waits) out.single(Family::store_pool_waits, gauges_.pool_waits());

  out.single(Family::snapshot_cache_hits, figures.cache.hits);
  out.single(Family::snapshot_cache_misses, figures.cache.misses);
  out.single(Family::snapshot_cache_evictions, figures.cache.evictions);
  out.single(Family::snapshot_cache_bytes, static_cast<std::uint64_t>(figures.cache.bytes));
  // Without counts the family is left out rather than shown as zeros.
  if (figures.records) {
    out.header(Family::records_stored);
    for (std::size_t k = 0; k < service::db::kRecordKinds; ++k) {
      out.sample(Family::records_stored, label("kind", service::db::kKindNames[k]),
                 static_cast<std::uint64_t>((*figures.records)[k]));
    }
  }
  out.single(Family::store_writable, std::uint64_t{figures.store_writable ? 1U : 0U});

  // Read afresh at each rendering, unlike the start time, which the constructor reads once.
  const ProcessFigures process = process_figures();
  out.single(Family::process_cpu_seconds, process.cpu_seconds);
  out.single(Family::process_resident_memory, process.resident_bytes);
  out.single(Family::process_virtual_memory, process.virtual_bytes);
  out.single(Family::process_open_fds, process.open_fds);
  out.single(Family::process_max_fds, process.max_fds);
  out.single(Family::process_start_time, start_time_seconds_);
  out.header(Family::build_info);
  out.sample(Family::build_info, label("version", QUORBEL_VERSION), std::uint64_t{1});
  return text;
}

}  // namespace server
