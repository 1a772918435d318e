/*
 * Counts HTTP requests and store calls while the server runs and writes them out in the Prometheus
 * text format. Recording threads add to relaxed atomics in a shard picked per thread, and only
 * statuses outside the fixed table go through a mutex and a map. Rendering sums the shards, adds
 * figures passed in, gauges read through callbacks and process figures from /proc. MeteredStore
 * feeds the store side by timing each call it forwards to the store it wraps.
 */
#include "metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

#ifndef QUORBEL_VERSION
// Ends up as a label value in the build info sample, so a definition from the build has to be a
// string literal.
#define QUORBEL_VERSION "0"
#endif

namespace server {

namespace {

// The shortest text that reads back as `value`.
void append_number(std::string& out, double value) {
  char text[32];
  int n = 0;
  // 17 significant digits bring back any finite double, but fewer often do: 0.1 passes at 15 as
  // "0.1", where 17 would print 0.10000000000000001. NaN equals nothing, so it runs through to the
  // last round and is still printed.
  for (int digits = 15; digits <= 17; ++digits) {
    n = std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  // A negative return from snprintf means failure; clamped to 0 it appends nothing instead of
  // becoming a huge length.
  out.append(text, static_cast<std::size_t>(std::max(n, 0)));
}

// Keeps integers out of the double overload, which would round counts above 2^53.
void append_number(std::string& out, std::uint64_t value) { out += std::to_string(value); }

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Number should be exactly double or std::uint64_t: an int converts equally well to both
// append_number overloads and the call would not compile. Hence the casts at the call sites.
template <class Number>
void sample(std::string& out, std::string_view name, std::string_view labels, Number value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  append_number(out, value);
  out += '\n';
}

std::string label(std::string_view key, std::string_view value) {
  std::string out(key);
  out += "=\"";
  out += value;  // our values are fixed words: nothing to escape
  out += '"';
  return out;
}

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: field 3 (the state) first.
std::vector<std::string> proc_stat_fields() {
  std::ifstream in("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching from the end is what copes with odd names: in "7 (a) b) S 1" the first ')' would
  // leave "b)" as the state, while the last one leaves "S".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// Field n of /proc/self/stat (as proc(5) numbers them), 0 when absent.
double proc_stat_field(const std::vector<std::string>& fields, std::size_t n) {
  // The vector starts at field 3, so field 22 is at index 19. Testing n >= 3 first keeps the
  // unsigned subtraction from wrapping.
  return n >= 3 && n - 3 < fields.size() ? std::strtod(fields[n - 3].c_str(), nullptr) : 0;
}

double boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    // Skips to the next line's key. A line longer than the limit is not skipped whole, but its
    // leftover numbers are read as keys and match nothing.
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

std::size_t open_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    // Leaves out the "." and ".." entries; descriptors are listed by number.
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

// Indexed by the value of StoreCall, so the order here has to follow the enumerators.
constexpr std::array<std::string_view, kStoreCalls> kStoreCallNames = {"upsert", "read_recipient",
                                                                       "revision", "load"};
// Indexed by the value of StoreError's kind, in the same way.
constexpr std::array<std::string_view, kFailureKinds> kFailureNames = {
    "unavailable", "version_overflow", "schema", "refused"};

}  // namespace

void Histogram::observe(std::chrono::nanoseconds elapsed) noexcept {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Finds the first bound not below the value, so a time equal to a bound counts in that bound's
  // bucket, as "le" demands. A time above the last bound gets index kBounds.size(), the +Inf
  // bucket.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0; cast directly to unsigned it would wrap and ruin the sum.
  sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                    std::memory_order_relaxed);
}

// Adds to the totals instead of replacing them, so a caller can pass one Totals through all the
// shards in turn.
void Histogram::add_to(Totals& totals) const noexcept {
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    totals.buckets[i] += buckets_[i].load(std::memory_order_relaxed);
  }
  totals.sum_ns += sum_ns_.load(std::memory_order_relaxed);
}

// Buckets are stored separately but written cumulatively: stored counts 2, 0, 3 come out as 2, 2,
// 5, and the last value serves as the count. The sum is kept in nanoseconds and written in
// seconds.
void Histogram::render(std::string& out, std::string_view name, std::string_view labels,
                       const Totals& totals) {
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= kBounds.size(); ++i) {
    cumulative += totals.buckets[i];
    std::string le = prefix + "le=\"";
    if (i < kBounds.size()) {
      append_number(le, kBounds[i]);
    } else {
      le += "+Inf";
    }
    le += '"';
    sample(out, bucket, le, cumulative);
  }
  sample(out, std::string(name) + "_sum", labels, static_cast<double>(totals.sum_ns) / 1e9);
  // The count is +Inf's, read in the same pass: an observation made
  // meanwhile shows in both or in neither.
  sample(out, std::string(name) + "_count", labels, cumulative);
}

Metrics::Metrics() {
  const auto fields = proc_stat_fields();
  // Field 22 is the start time in clock ticks since boot. With a boot time of 1000 s, 2500 ticks
  // and 100 ticks per second, the process started at 1025. It cannot change, so it is read once.
  start_time_seconds_ =
      boot_time_seconds() + proc_stat_field(fields, 22) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Metrics::Shard& Metrics::shard() noexcept {
  static std::atomic<std::size_t> next{0};
  // A thread takes the next number on its first call and keeps it, which spreads threads
  // round-robin. Beyond kShards threads, shards are shared, so their counters still have to be
  // atomic.
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return (*shards_)[mine];
}

void Metrics::count_request(std::size_t route, std::size_t method, unsigned status,
                            std::chrono::nanoseconds elapsed) noexcept {
  // Out-of-range indexes are folded into the unrouted label and the last method, which keeps the
  // array accesses below in bounds.
  route = std::min(route, kUnrouted);
  method = std::min(method, kMethods.size() - 1);
  Shard& s = shard();
  const auto known = std::find(kStatuses.begin(), kStatuses.end(), status);
  if (known != kStatuses.end()) {
    s.requests[route][method][static_cast<std::size_t>(known - kStatuses.begin())].fetch_add(
        1, std::memory_order_relaxed);
  } else {
    // Taking the lock or inserting into the map can throw, and an exception leaving this noexcept
    // function would end the process.
    try {
      const std::scoped_lock lock(other_mutex_);
      ++other_[{route, method, status}];
    } catch (...) {  // NOLINT(bugprone-empty-catch): a count lost, never the answer
    }
  }
  // Latency is kept by route alone, so it is recorded for both known and other statuses.
  s.latency[route].observe(elapsed);
}

// A null failure means the call succeeded. Failed calls count in the calls and the latency too, so
// failures are a subset of calls, not an addition to them.
void Metrics::count_store_call(StoreCall call, std::chrono::nanoseconds elapsed,
                               const service::db::StoreError* failure) noexcept {
  const auto c = static_cast<std::size_t>(call);
  Shard& s = shard();
  s.store_calls[c].fetch_add(1, std::memory_order_relaxed);
  s.store_latency[c].observe(elapsed);
  if (failure != nullptr) {
    s.store_failures[static_cast<std::size_t>(failure->kind)].fetch_add(1,
                                                                        std::memory_order_relaxed);
  }
}

// Runs while other threads keep counting. Each counter is read atomically, but the page as a whole
// is not a snapshot of one instant: figures from different families may differ by requests in
// progress.
std::string Metrics::render(const BackendFigures& figures) const {
  std::string out;
  out.reserve(16 << 10);

  header(out, "quorbel_http_requests_total", "counter",
         "HTTP requests answered, by route, method and status.");
  // Merges the map of other statuses with the shards' tables. The ordered key makes samples come
  // out by route, then method, then status, in the same order on every render.
  std::map<std::tuple<std::size_t, std::size_t, unsigned>, std::uint64_t> requests;
  {
    // The lock is held just for the copy, so requests with other statuses do not wait for the
    // formatting.
    const std::scoped_lock lock(other_mutex_);
    requests = other_;
  }
  for (const Shard& shard : *shards_) {
    for (std::size_t r = 0; r < kRouteLabels; ++r) {
      for (std::size_t m = 0; m < kMethods.size(); ++m) {
        for (std::size_t k = 0; k < kStatuses.size(); ++k) {
          const std::uint64_t n = shard.requests[r][m][k].load(std::memory_order_relaxed);
          // Combinations never seen are left out; otherwise each render would list every route,
          // method and status, nearly all at 0.
          if (n != 0) requests[{r, m, kStatuses[k]}] += n;
        }
      }
    }
  }
  for (const auto& [key, n] : requests) {
    const auto& [r, m, status] = key;
    sample(out, "quorbel_http_requests_total",
           label("route", kRouteNames[r]) + "," + label("method", kMethods[m]) + "," +
               label("status", std::to_string(status)),
           n);
  }
  header(out, "quorbel_http_request_duration_seconds", "histogram",
         "Time from a request's head to its answer handed to the socket, by route.");
  for (std::size_t r = 0; r < kRouteLabels; ++r) {
    Histogram::Totals totals;
    for (const Shard& shard : *shards_) shard.latency[r].add_to(totals);
    Histogram::render(out, "quorbel_http_request_duration_seconds", label("route", kRouteNames[r]),
                      totals);
  }

  const auto gauge = [&](std::string_view name, std::string_view help, std::size_t value) {
    header(out, name, "gauge", help);
    sample(out, name, "", static_cast<std::uint64_t>(value));
  };
  // A gauge whose callback is not set is omitted entirely, not reported as 0. The same holds for
  // the other callbacks below.
  if (gauges_.open_connections) {
    gauge("quorbel_http_connections_open", "Connections open now, watch streams included.",
          gauges_.open_connections());
  }
  if (gauges_.open_watchers) {
    gauge("quorbel_watch_streams_open", "Watch streams open now.", gauges_.open_watchers());
  }

  std::array<std::uint64_t, kStoreCalls> calls{};
  std::array<std::uint64_t, kFailureKinds> failures{};
  std::uint64_t deadlines = 0;
  std::array<Histogram::Totals, kStoreCalls> call_latency{};
  // One pass over the shards gathers all the store figures before any is written, because the
  // format wants each family's samples together under its header.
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
  header(out, "quorbel_store_calls_total", "counter", "Calls made to the store, by operation.");
  // Unlike requests, these are written even at 0, so each operation's series exists before its
  // first call.
  for (std::size_t c = 0; c < kStoreCalls; ++c) {
    sample(out, "quorbel_store_calls_total", label("operation", kStoreCallNames[c]), calls[c]);
  }
  header(out, "quorbel_store_failures_total", "counter",
         "Store calls that failed, by the kind of failure.");
  for (std::size_t k = 0; k < kFailureKinds; ++k) {
    sample(out, "quorbel_store_failures_total", label("kind", kFailureNames[k]), failures[k]);
  }
  header(out, "quorbel_store_deadline_answers_total", "counter",
         "Requests answered 503 at the store's deadline, their call unfinished or not begun.");
  sample(out, "quorbel_store_deadline_answers_total", "", deadlines);
  header(out, "quorbel_store_call_duration_seconds", "histogram",
         "Time a store call took, by operation.");
  for (std::size_t c = 0; c < kStoreCalls; ++c) {
    Histogram::render(out, "quorbel_store_call_duration_seconds",
                      label("operation", kStoreCallNames[c]), call_latency[c]);
  }
  if (gauges_.pool_queue_length) {
    gauge("quorbel_store_pool_queue_length",
          "Store calls waiting now for one of the store's threads.", gauges_.pool_queue_length());
  }
  if (gauges_.pool_waits) {
    header(out, "quorbel_store_pool_waits_total", "counter",
           "Store calls that found every store thread busy and waited.");
    sample(out, "quorbel_store_pool_waits_total", "", gauges_.pool_waits());
  }

  const auto counter = [&](std::string_view name, std::string_view help, std::uint64_t value) {
    header(out, name, "counter", help);
    sample(out, name, "", value);
  };
  counter("quorbel_snapshot_cache_hits_total", "Snapshots sent from the cache.",
          figures.cache.hits);
  counter("quorbel_snapshot_cache_misses_total",
          "Snapshots the cache did not hold at the revision.", figures.cache.misses);
  counter("quorbel_snapshot_cache_evictions_total", "Snapshots dropped from the cache for room.",
          figures.cache.evictions);
  gauge("quorbel_snapshot_cache_bytes", "Bytes the cache holds now.", figures.cache.bytes);
  // Record counts are optional: without them the family is absent, which a reader can tell apart
  // from an empty store.
  if (figures.records) {
    // The position in this table is also the index into the record counts.
    const auto& kKinds = service::db::kKindNames;
    header(out, "quorbel_records_stored", "gauge", "Records stored now, by kind.");
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      sample(out, "quorbel_records_stored", label("kind", kKinds[k]),
             static_cast<std::uint64_t>((*figures.records)[k]));
    }
  }

  // Read again on each render, since CPU time and memory change; one read serves the figures taken
  // from it below.
  const auto fields = proc_stat_fields();
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  header(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  // Fields 14 and 15 are user and system time in ticks: 250 and 50 at 100 ticks per second give 3
  // seconds.
  sample(out, "process_cpu_seconds_total", "",
         (proc_stat_field(fields, 14) + proc_stat_field(fields, 15)) / ticks);
  header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  // Field 24 counts pages, so it is multiplied by the page size: 2000 pages of 4096 bytes are
  // 8192000. Field 23, used next, is in bytes already.
  sample(out, "process_resident_memory_bytes", "",
         proc_stat_field(fields, 24) * static_cast<double>(sysconf(_SC_PAGESIZE)));
  header(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  sample(out, "process_virtual_memory_bytes", "", proc_stat_field(fields, 23));
  header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", "", static_cast<std::uint64_t>(open_fds()));
  rlimit limit{};
  header(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  // Reports the soft limit, the one the kernel enforces, or 0 if it cannot be read.
  sample(out, "process_max_fds", "",
         static_cast<std::uint64_t>(getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0));
  header(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  sample(out, "process_start_time_seconds", "", start_time_seconds_);
  header(out, "quorbel_build_info", "gauge", "The build that runs: always 1, with its version.");
  sample(out, "quorbel_build_info", label("version", QUORBEL_VERSION), std::uint64_t{1});
  return out;
}

// Runs the call on the current thread and records it once it has returned; a call that throws is
// not counted. The error pointer refers to the local result, so count_store_call may use it only
// during the call.
template <class T, class Call>
MeteredStore::Result<T> MeteredStore::timed(StoreCall call, Call&& run) {
  // The steady clock does not jump when the system time is set, so the difference stays a true
  // duration.
  const auto start = std::chrono::steady_clock::now();
  Result<T> result = std::forward<Call>(run)();
  metrics_.count_store_call(call, std::chrono::steady_clock::now() - start,
                            result ? nullptr : &result.error());
  return result;
}

MeteredStore::Result<service::db::UpsertOutcome> MeteredStore::upsert(service::db::AnyRecord record,
                                                                      Version expected) {
  // Capturing by reference works because timed runs the lambda before it returns, and runs it
  // once, so the record can be moved out of it.
  return timed<service::db::UpsertOutcome>(
      StoreCall::upsert, [&] { return inner_->upsert(std::move(record), expected); });
}
MeteredStore::Result<service::db::RecipientRead> MeteredStore::read_recipient(std::string_view id) {
  return timed<service::db::RecipientRead>(StoreCall::read_recipient,
                                           [&] { return inner_->read_recipient(id); });
}
MeteredStore::Result<service::db::Revision> MeteredStore::revision(std::string_view id) {
  return timed<service::db::Revision>(StoreCall::revision, [&] { return inner_->revision(id); });
}
MeteredStore::Result<service::db::LoadOutcome> MeteredStore::load(const service::db::Batch& batch) {
  return timed<service::db::LoadOutcome>(StoreCall::load, [&] { return inner_->load(batch); });
}

}  // namespace server
