/*
 * Reports "starting" until mark_started has set the flag, then defers to health().
 */
#include "startup.hpp"

namespace service::runtime {

HealthStatus ServiceRuntime::status() const noexcept {
  if (started_) return health();
  return {kStatusStarting, kServiceName};
}

}  // namespace service::runtime
