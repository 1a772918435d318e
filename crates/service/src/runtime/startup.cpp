/*
 * Sets up the runtime from compile-time settings and takes it from not started to started. The
 * constructor copies the fixed configuration and gives the sync state its span. After that,
 * mark_started sets the flag and stamps the sync state through record_success.
 */
#include "startup.hpp"

namespace service::runtime {
namespace {

constexpr RuntimeConfig kStartupConfig{
    .span_a = Span::from_seconds(300),
    .span_b = Span::from_seconds(240),
    .span_c = Span::from_seconds(900),
    .group = {.span_d = Span::from_seconds(15), .span_e = Span::from_seconds(120), .count = 3},
};

// Multiplied together in the constructor: 12 * 60 * 60 = 43,200 seconds.
constexpr std::uint64_t kHoursPerSync = 12;
constexpr std::uint64_t kMinutesPerHour = 60;
constexpr std::uint64_t kSecondsPerMinute = 60;

}  // namespace

RuntimeSettings RuntimeSettings::from_config(const RuntimeConfig& config) noexcept {
  // A copy, so changing config.span_a afterwards leaves derived_span alone.
  return {.config = config, .derived_span = config.span_a};
}

SyncState::SyncState(Span span)
    : span(span),
      status{.outdated = true, .last_success_at = {}, .message = "sync has not run yet"} {}

void SyncState::record_success(WallClockTime at) noexcept {
  status.last_success_at = at;
  status.message.reset();
  status.outdated = false;
}

ServiceRuntime::ServiceRuntime()
    : settings_(RuntimeSettings::from_config(kStartupConfig)),
      sync_(Span::from_seconds(kHoursPerSync * kMinutesPerHour * kSecondsPerMinute)) {}

void ServiceRuntime::mark_started() noexcept {
  started_ = true;
  sync_.record_success(std::chrono::system_clock::now());
}

}  // namespace service::runtime
