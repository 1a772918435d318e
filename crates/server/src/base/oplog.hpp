// The server's lines for the operator, on stderr: each starts with the time
// (RFC 3339, UTC, milliseconds) and a level, then "quorbel-service: " and
// the message; or, in the JSON format, one object a line with "time",
// "level" and "msg", for log collectors.
//
// Safe from any thread: a line goes out in one write, so lines never
// interleave. set_format() is for start-up, before other threads run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server::oplog {

enum class Level : std::uint8_t { info, warn, error };
enum class Format : std::uint8_t { text, json };

void set_format(Format format) noexcept;
[[nodiscard]] Format format() noexcept;

// "2026-12-17T21:46:32.123Z": now, as every line starts.
[[nodiscard]] std::string now_rfc3339();

// The line of `message` at `level`, as the format says, without its
// newline: what write() sends.
[[nodiscard]] std::string format_line(Level level, std::string_view message);

// Writes the line; a failed write is dropped (stderr has nowhere to say so).
void write(Level level, std::string_view message) noexcept;

// write() of a printf-formatted message.
void writef(Level level, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

}  // namespace server::oplog
