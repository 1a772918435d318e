// The process's own figures as Prometheus names them, read from /proc and
// getrlimit when asked.
//
// Plain functions: safe from any thread.
#pragma once

#include <cstdint>

namespace server {

struct ProcessFigures {
  double cpu_seconds = 0;  // user and system
  double resident_bytes = 0;
  double virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;  // the soft limit
};

[[nodiscard]] ProcessFigures process_figures();

// When the process started, in seconds since the epoch.
[[nodiscard]] double process_start_time_seconds();

}  // namespace server
