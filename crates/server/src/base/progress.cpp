/*
 * Turns running totals into progress lines on stderr. update() stores the figures and compares the
 * clock with next_, so most calls cost little; when a line is due, draw() builds it through
 * figures() and sets the next due time. Live lines go out raw through send(), periodic and final
 * ones through oplog. finished_ silences drawing after finish() or abandon(), and drawn_ records
 * whether a live line needs erasing.
 */
#include "base/progress.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "base/oplog.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;

constexpr auto kRedraw = 250ms;  // live: at most four lines a second
constexpr auto kLogEvery = 5s;   // otherwise: a line every 5 s
constexpr double kMiB = 1048576.0;

// "1,234,567".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets them at k = 1 (6
    // left) and k = 4 (3 left).
    if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

std::string one_decimal(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", value);
  return text.data();
}

// "42 s", "3 min 5 s", "2 h 10 min".
std::string duration_text(double seconds) {
  // Rounding comes before the unit is chosen, so 59.6 reads "1 min 0 s", not "60 s".
  const auto s = static_cast<std::uint64_t>(std::llround(seconds));
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

void send(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
    // An interrupted write is retried and a partial one resumes at `at`; other failures drop the
    // rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

double seconds_of(Progress::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// next_ reads mode_ and started_, so it must stay declared after them. A live line is due at once,
// a logged one only after 5 s.
Progress::Progress(std::string what, Unit unit, std::optional<Mode> mode)
    : what_(std::move(what)),
      unit_(unit),
      mode_(mode.value_or(::isatty(STDERR_FILENO) == 1 && oplog::format() == oplog::Format::text
                              ? Mode::live
                              : Mode::lines)),
      started_(Clock::now()),
      next_(mode_ == Mode::live ? started_ : started_ + kLogEvery) {}

Progress::~Progress() { clear(); }

std::string Progress::figures(Unit unit, std::uint64_t done, double seconds,
                              std::optional<double> fraction) {
  std::string out;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  if (unit == Unit::records) {
    out = grouped(done) + (done == 1 ? " record" : " records");
    if (seconds > 0) out += ", " + grouped(static_cast<std::uint64_t>(rate)) + "/s";
  } else {
    out = one_decimal(static_cast<double>(done) / kMiB) + " MiB";
    if (seconds > 0) out += ", " + one_decimal(rate / kMiB) + " MiB/s";
  }
  // A zero share would divide by zero below. The time left assumes a steady pace: 30 s at 0.25
  // gives 30 * 0.75 / 0.25, "1 min 30 s left".
  if (fraction && *fraction > 0 && *fraction <= 1 && seconds > 0) {
    out += ", " + std::to_string(static_cast<int>(*fraction * 100)) + "%";
    out += ", " + duration_text(seconds * (1 - *fraction) / *fraction) + " left";
  }
  return out;
}

void Progress::update(std::uint64_t done, std::optional<double> fraction) {
  done_ = done;
  fraction_ = fraction;
  if (finished_) return;
  const auto now = Clock::now();
  if (now >= next_) draw(now);
}

void Progress::note(std::string note) {
  note_ = std::move(note);
  if (!finished_ && mode_ == Mode::live) draw(Clock::now());
}

void Progress::draw(Clock::time_point now) {
  std::string line = what_ + ": " + figures(unit_, done_, seconds_of(now - started_), fraction_);
  if (!note_.empty()) line += ", " + note_;
  if (mode_ == Mode::live) {
    // Return to the first column and erase the row, so a shorter line leaves no tail of the longer
    // one.
    send("\r\x1b[K" + line);
    drawn_ = true;
    next_ = now + kRedraw;
  } else {
    oplog::write(oplog::Level::info, line);
    next_ = now + kLogEvery;
  }
}

void Progress::clear() {
  // In lines mode drawn_ stays false, which keeps escape codes out of the log.
  if (!drawn_) return;
  send("\r\x1b[K");
  drawn_ = false;
}

void Progress::finish(std::string_view summary) {
  if (finished_) return;
  // Set first, so a second finish(), or one after abandon(), writes nothing.
  finished_ = true;
  clear();
  std::string line = what_;
  line.append(": ").append(summary).append(" in ");
  line += one_decimal(seconds_of(elapsed())) + " s";
  oplog::write(oplog::Level::info, line);
}

void Progress::abandon() {
  finished_ = true;
  clear();
}

}  // namespace server
