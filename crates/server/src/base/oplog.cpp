/*
 * Formats operational messages as text or JSON lines and writes them straight to standard error.
 * writef() expands its arguments into a fixed buffer and passes the result to write(), which has
 * format_line() build the line and send_line() put it out. The format is the only state shared
 * between threads, held in an atomic, and no lock is taken.
 */
#include "base/oplog.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>

namespace server::oplog {
namespace {

std::atomic<Format> current{Format::text};

// Indexed by the value of Level, so the order here must follow the enumerators.
constexpr std::array<std::string_view, 3> kLevels{"info", "warn", "error"};

}  // namespace

std::string now_rfc3339() {
  const auto now = std::chrono::system_clock::now();
  // The milliseconds within the second, which strftime cannot give: 1234567 ms since the epoch
  // leaves 567, printed as ".567Z".
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  std::array<char, 8> millis{};
  std::snprintf(millis.data(), millis.size(), ".%03dZ", static_cast<int>(ms));
  return std::string(text.data(), n) + millis.data();
}

namespace {

// Writes `line` whole (a failed write is dropped: stderr has nowhere to say
// so).
void send_line(std::string_view line) noexcept {
  // Goes on after a partial write, and tries again when a signal interrupts one.
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

void set_format(Format format) noexcept { current.store(format, std::memory_order_relaxed); }
Format format() noexcept { return current.load(std::memory_order_relaxed); }

std::string format_line(Level level, std::string_view message) {
  const std::string_view name = kLevels[static_cast<std::size_t>(level)];
  if (current.load(std::memory_order_relaxed) == Format::json) {
    return boost::json::serialize(
        boost::json::object{{"time", now_rfc3339()}, {"level", name}, {"msg", message}});
  }
  std::string line = now_rfc3339();
  line += ' ';
  line += name;
  line += " quorbel-service: ";
  line += message;
  return line;
}

void write(Level level, std::string_view message) noexcept {
  try {
    std::string line = format_line(level, message);
    // The newline joins the line before sending, so that both go out in one write when the kernel
    // takes it whole, and other threads' lines stay apart.
    line += '\n';
    send_line(line);
  } catch (const std::exception&) {
    // Out of memory for the line: the message alone, unformatted.
    send_line(message);
    send_line("\n");
  }
}

void writef(Level level, const char* format, ...) noexcept {
  std::array<char, 1024> text{};
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had: for 2000 characters n is 2000, but
  // the buffer holds 1023 and a terminator, so the view is cut to 1023.
  write(level,
        std::string_view(text.data(), std::min(static_cast<std::size_t>(n), text.size() - 1)));
}

}  // namespace server::oplog
