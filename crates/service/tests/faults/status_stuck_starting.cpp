// Fault: the runtime still reports "starting" after mark_started.
#include "runtime/startup.hpp"

namespace service::runtime {
HealthStatus ServiceRuntime::status() const noexcept { return {kStatusStarting, kServiceName}; }
}  // namespace service::runtime
