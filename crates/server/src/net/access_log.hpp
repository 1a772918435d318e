// The access log: one line a request on stdout, in the operator log's
// format (oplog: text, or one JSON object a line). A text line is
// "<time> <client> <method> <target> <status> <bytes> <ms>ms <request id>",
// with "cut after <bytes> bytes: <why>" in place of the bytes when the
// answer did not go out whole, and "stream of <n> events, <bytes> bytes"
// for a watch or feed stream, logged when it ends; the target's bytes
// escaped so that a line stays one line of plain text. A JSON line has
// "time", "client", "method", "target", "status", "bytes", "ms",
// "request_id", and "cut" or "events" when they apply.
//
// An AccessLog is owned by its Server; line() may be called from any
// thread, and lines never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace server {

class AccessLog {
 public:
  explicit AccessLog(bool enabled) : enabled_(enabled) {}

  [[nodiscard]] bool enabled() const noexcept { return enabled_; }

  // What the log says of one request.
  struct Entry {
    std::string method;           // "-" when the request line was never read
    std::string target;           // escaped; "-" likewise
    std::string client;           // "address:port"
    std::string request_id;       // as echoed in X-Request-Id
    std::int64_t started_ns = 0;  // steady clock, when its head came
  };
  // `method` and `target` as the log shows them.
  static void name_request(Entry& entry, std::string_view method, std::string_view target);

  // The answer of `status` went out (`bytes` written; `error` when the write
  // failed), or the stream that began with it ended after `events`.
  struct Outcome {
    unsigned status = 0;
    std::size_t bytes = 0;
    const std::string* error = nullptr;
    std::optional<std::uint64_t> events;  // a stream's
  };
  void line(const Entry& entry, const Outcome& outcome, std::int64_t ended_ns);

 private:
  bool enabled_;
  std::mutex mutex_;
};

}  // namespace server
