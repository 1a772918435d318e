// The health endpoint: a stateless answer that the service is up.
//
// HealthStatus refers to text constants that live for the whole program; it
// owns nothing and copies cheaply. `health` touches no state and may be called
// from any thread at any time.
#pragma once

#include <string_view>

namespace service::runtime {

// A status word and the service's name. Compare the fields by content; the
// record has no equality of its own.
struct HealthStatus {
  std::string_view status;   // "ok" or "starting"
  std::string_view service;  // always "quorbel-service"
};

inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kServiceName = "quorbel-service";

// Returns {"ok", "quorbel-service"}. Cannot fail, allocate or block.
[[nodiscard]] HealthStatus health() noexcept;

}  // namespace service::runtime
