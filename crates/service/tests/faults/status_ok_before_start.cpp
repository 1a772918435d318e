// Fault: the runtime reports "ok" before mark_started.
#include "runtime/startup.hpp"

namespace service::runtime {
HealthStatus ServiceRuntime::status() const noexcept { return health(); }
}  // namespace service::runtime
