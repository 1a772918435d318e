// The access log: one line a request on stdout, "<method> <target>
// <status> <bytes>" (or "... cut after <bytes> bytes: <why>" when the
// answer did not go out whole), the target's bytes escaped so that a line
// stays one line of plain text.
//
// An AccessLog is owned by its Server; line() may be called from any
// thread, and lines never interleave.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace server {

class AccessLog {
 public:
  explicit AccessLog(bool enabled) : enabled_(enabled) {}

  [[nodiscard]] bool enabled() const noexcept { return enabled_; }

  // "<method> <target>" as the log shows a request; "- -" when its request
  // line was never read.
  [[nodiscard]] static std::string request(std::string_view method, std::string_view target);

  // The line of an answer of `status` to `request`: `bytes` written, and
  // `error` when the write failed.
  void line(const std::string& request, unsigned status, std::size_t bytes,
            const std::string* error = nullptr);

 private:
  bool enabled_;
  std::mutex mutex_;
};

}  // namespace server
