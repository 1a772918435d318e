// The Prometheus text exposition format, written into a string: the
// families a server exposes, each named, typed and described once in
// kFamilies, and a writer that puts out a family's HELP and TYPE lines and
// its samples by that description, so that no name is typed twice.
//
// kFamilies is compile-time data; a TextWriter is used by one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace server {

struct MetricFamily {
  std::string_view name;
  std::string_view type;  // "counter", "gauge" or "histogram"
  std::string_view help;
};

// Every family, in the order they are rendered.
enum class Family : std::uint8_t {
  http_requests,
  http_request_duration,
  http_connections_open,
  watch_streams_open,
  send_held_bytes,
  send_refusals,
  send_cuts,
  response_bytes,
  store_calls,
  store_failures,
  store_deadline_answers,
  store_call_duration,
  store_pool_queue_length,
  store_pool_waits,
  snapshot_cache_hits,
  snapshot_cache_misses,
  snapshot_cache_evictions,
  snapshot_cache_bytes,
  records_stored,
  store_writable,
  process_cpu_seconds,
  process_resident_memory,
  process_virtual_memory,
  process_open_fds,
  process_max_fds,
  process_start_time,
  build_info,
};

inline constexpr std::array<MetricFamily, 27> kFamilies = {{
    {"quorbel_http_requests_total", "counter",
     "HTTP requests answered, by route, method and status."},
    {"quorbel_http_request_duration_seconds", "histogram",
     "Time from a request's head to its answer handed to the socket, by route."},
    {"quorbel_http_connections_open", "gauge", "Connections open now, watch streams included."},
    {"quorbel_watch_streams_open", "gauge", "Watch streams open now."},
    {"quorbel_send_held_bytes", "gauge",
     "Bytes of answers waiting to be sent, each shared snapshot once."},
    {"quorbel_send_budget_refusals_total", "counter",
     "Reads answered 503 because the bytes waiting to be sent reached the budget."},
    {"quorbel_send_budget_cuts_total", "counter",
     "Stalled answers cut because the bytes waiting to be sent were past the budget."},
    {"quorbel_response_bytes_total", "counter",
     "Bytes of answers' bodies handed to the socket, by content coding."},
    {"quorbel_store_calls_total", "counter", "Calls made to the store, by operation."},
    {"quorbel_store_failures_total", "counter", "Store calls that failed, by the kind of failure."},
    {"quorbel_store_deadline_answers_total", "counter",
     "Requests answered 503 at the store's deadline, their call unfinished or not begun."},
    {"quorbel_store_call_duration_seconds", "histogram", "Time a store call took, by operation."},
    {"quorbel_store_pool_queue_length", "gauge",
     "Store calls waiting now for one of the store's threads."},
    {"quorbel_store_pool_waits_total", "counter",
     "Store calls that found every store thread busy and waited."},
    {"quorbel_snapshot_cache_hits_total", "counter", "Snapshots sent from the cache."},
    {"quorbel_snapshot_cache_misses_total", "counter",
     "Snapshots the cache did not hold at the revision."},
    {"quorbel_snapshot_cache_evictions_total", "counter",
     "Snapshots dropped from the cache for room."},
    {"quorbel_snapshot_cache_bytes", "gauge", "Bytes the cache holds now."},
    {"quorbel_records_stored", "gauge", "Records stored now, by kind."},
    {"quorbel_store_writable", "gauge",
     "0 from a write that failed for want of room or for an I/O error until a write lands, else "
     "1."},
    {"process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds."},
    {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes."},
    {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes."},
    {"process_open_fds", "gauge", "Number of open file descriptors."},
    {"process_max_fds", "gauge", "Maximum number of open file descriptors."},
    {"process_start_time_seconds", "gauge",
     "Start time of the process since unix epoch in seconds."},
    {"quorbel_build_info", "gauge", "The build that runs: always 1, with its version."},
}};
static_assert(static_cast<std::size_t>(Family::build_info) + 1 == kFamilies.size(),
              "every family needs its row");

// The shortest text that reads back as `value`.
[[nodiscard]] std::string number_text(double value);

// key="value"; our values are fixed words, so nothing is escaped.
[[nodiscard]] std::string label(std::string_view key, std::string_view value);

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // The family's HELP and TYPE lines.
  void header(Family family);
  // One sample of the family, its name followed by `suffix` ("_bucket",
  // say), with `labels` ("a=\"b\",c=\"d\"") when not empty.
  void sample(Family family, std::string_view labels, std::uint64_t value,
              std::string_view suffix = {});
  void sample(Family family, std::string_view labels, double value, std::string_view suffix = {});
  // A family of one unlabelled sample: its header and the sample.
  template <class Number>
  void single(Family family, Number value) {
    header(family);
    sample(family, {}, value);
  }

 private:
  void name(Family family, std::string_view suffix, std::string_view labels);
  std::string& out_;
};

}  // namespace server
