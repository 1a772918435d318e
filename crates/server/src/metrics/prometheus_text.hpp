// The Prometheus text exposition format, written into a string: the
// families a server exposes, each named, typed and described once in
// family_row, and a writer that puts out a family's HELP and TYPE lines and
// its samples by that description, so that no name is typed twice.
//
// kFamilies is compile-time data; a TextWriter is used by one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/enumerators.hpp"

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

// Each family's row: its name, type and help (the one place a family is
// listed, and the only place its name is written: see enumerators.hpp).
[[nodiscard]] constexpr MetricFamily family_row(Family family) noexcept {
  switch (family) {
    case Family::http_requests:
      return {"quorbel_http_requests_total", "counter",
              "HTTP requests answered, by route, method and status."};
    case Family::http_request_duration:
      return {"quorbel_http_request_duration_seconds", "histogram",
              "Time from a request's head to its answer handed to the socket, by route."};
    case Family::http_connections_open:
      return {"quorbel_http_connections_open", "gauge",
              "Connections open now, watch streams included."};
    case Family::watch_streams_open:
      return {"quorbel_watch_streams_open", "gauge", "Watch streams open now."};
    case Family::send_held_bytes:
      return {"quorbel_send_held_bytes", "gauge",
              "Bytes of answers waiting to be sent, each shared snapshot once."};
    case Family::send_refusals:
      return {"quorbel_send_budget_refusals_total", "counter",
              "Reads answered 503 because the bytes waiting to be sent reached the budget."};
    case Family::send_cuts:
      return {"quorbel_send_budget_cuts_total", "counter",
              "Stalled answers cut because the bytes waiting to be sent were past the budget."};
    case Family::response_bytes:
      return {"quorbel_response_bytes_total", "counter",
              "Bytes of answers' bodies handed to the socket, by content coding."};
    case Family::store_calls:
      return {"quorbel_store_calls_total", "counter", "Calls made to the store, by operation."};
    case Family::store_failures:
      return {"quorbel_store_failures_total", "counter",
              "Store calls that failed, by the kind of failure."};
    case Family::store_deadline_answers:
      return {"quorbel_store_deadline_answers_total", "counter",
              "Requests answered 503 at the store's deadline, their call unfinished or not begun."};
    case Family::store_call_duration:
      return {"quorbel_store_call_duration_seconds", "histogram",
              "Time a store call took, by operation."};
    case Family::store_pool_queue_length:
      return {"quorbel_store_pool_queue_length", "gauge",
              "Store calls waiting now for one of the store's threads."};
    case Family::store_pool_waits:
      return {"quorbel_store_pool_waits_total", "counter",
              "Store calls that found every store thread busy and waited."};
    case Family::snapshot_cache_hits:
      return {"quorbel_snapshot_cache_hits_total", "counter", "Snapshots sent from the cache."};
    case Family::snapshot_cache_misses:
      return {"quorbel_snapshot_cache_misses_total", "counter",
              "Snapshots the cache did not hold at the revision."};
    case Family::snapshot_cache_evictions:
      return {"quorbel_snapshot_cache_evictions_total", "counter",
              "Snapshots dropped from the cache for room."};
    case Family::snapshot_cache_bytes:
      return {"quorbel_snapshot_cache_bytes", "gauge", "Bytes the cache holds now."};
    case Family::records_stored:
      return {"quorbel_records_stored", "gauge", "Records stored now, by kind."};
    case Family::store_writable:
      return {"quorbel_store_writable", "gauge",
              "0 from a write that failed for want of room or for an I/O error until a write "
              "lands, else 1."};
    case Family::process_cpu_seconds:
      return {"process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds."};
    case Family::process_resident_memory:
      return {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes."};
    case Family::process_virtual_memory:
      return {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes."};
    case Family::process_open_fds:
      return {"process_open_fds", "gauge", "Number of open file descriptors."};
    case Family::process_max_fds:
      return {"process_max_fds", "gauge", "Maximum number of open file descriptors."};
    case Family::process_start_time:
      return {"process_start_time_seconds", "gauge",
              "Start time of the process since unix epoch in seconds."};
    case Family::build_info:
      return {"quorbel_build_info", "gauge", "The build that runs: always 1, with its version."};
  }
  return {};
}
[[nodiscard]] constexpr std::string_view family_name(Family family) noexcept {
  return family_row(family).name;
}
inline constexpr std::size_t kFamilyCount = named_enumerators(family_name);
// The same rows, by Family.
inline constexpr std::array<MetricFamily, kFamilyCount> kFamilies = [] {
  std::array<MetricFamily, kFamilyCount> rows{};
  for (std::size_t f = 0; f < kFamilyCount; ++f) rows[f] = family_row(static_cast<Family>(f));
  return rows;
}();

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
