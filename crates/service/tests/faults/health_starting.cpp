// Fault: the health endpoint answers "starting".
#include "runtime/health.hpp"

namespace service::runtime {
HealthStatus health() noexcept { return {kStatusStarting, kServiceName}; }
}  // namespace service::runtime
