// The service runtime as start-up leaves it: fixed settings, the sync state,
// a started flag and a counter.
//
// A ServiceRuntime owns everything in it by value. `status` only reads and
// may run on several threads at once; `mark_started` needs exclusive access.
// There are no locks: the owner provides that exclusion.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "health.hpp"

namespace service::runtime {

// A span of time: whole seconds and nanoseconds below 1'000'000'000.
struct Span {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  [[nodiscard]] static constexpr Span from_seconds(std::uint64_t seconds) noexcept {
    return {seconds, 0};
  }
  friend constexpr bool operator==(const Span&, const Span&) = default;
};

using WallClockTime = std::chrono::system_clock::time_point;

struct SpanGroup {
  Span span_d;
  Span span_e;
  std::uint32_t count = 0;
};

struct RuntimeConfig {
  Span span_a;
  Span span_b;
  Span span_c;
  SpanGroup group;
};

struct RuntimeSettings {
  RuntimeConfig config;
  Span derived_span;  // the config's span_a as it was when the settings were built

  // Takes the configuration over whole and adds derived_span.
  [[nodiscard]] static RuntimeSettings from_config(const RuntimeConfig& config) noexcept;
};

struct SyncStatus {
  bool outdated = true;
  std::optional<WallClockTime> last_success_at;
  std::optional<std::string> message;  // absent once a sync succeeded; never empty
};

struct SyncState {
  Span span;
  SyncStatus status;

  // A sync state that has never seen a sync: outdated, no success time, and
  // the message "sync has not run yet".
  explicit SyncState(Span span);

  // Records a successful sync at `at`: present success time, no message, not
  // outdated. Changes only `status`. REQUIRES: exclusive access.
  void record_success(WallClockTime at) noexcept;
};

class ServiceRuntime {
 public:
  // The runtime as start-up leaves it: not started, the start-up settings
  // (spans of 300, 240, 900, 15 and 120 s, count 3), a 12-hour sync span that
  // has never synced, and counter 0.
  ServiceRuntime();

  // Completes start-up: sets started and records a successful sync at the
  // system clock's current time, read once. Cannot fail.
  // REQUIRES: exclusive access.
  void mark_started() noexcept;

  // health() once started, {"starting", "quorbel-service"} before. Reads
  // nothing else; cannot fail, allocate or block.
  [[nodiscard]] HealthStatus status() const noexcept;

  [[nodiscard]] bool started() const noexcept { return started_; }
  [[nodiscard]] const RuntimeSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] const SyncState& sync() const noexcept { return sync_; }
  [[nodiscard]] std::uint64_t counter() const noexcept { return counter_; }

 private:
  // Invariant: only started_ (false to true) and sync_.status change after
  // construction.
  bool started_ = false;
  RuntimeSettings settings_;
  SyncState sync_;
  std::uint64_t counter_ = 0;
};

}  // namespace service::runtime
