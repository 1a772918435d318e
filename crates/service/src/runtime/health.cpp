/*
 * Builds the answer from two constants, so every call returns the same.
 */
#include "health.hpp"

namespace service::runtime {

HealthStatus health() noexcept { return {kStatusOk, kServiceName}; }

}  // namespace service::runtime
