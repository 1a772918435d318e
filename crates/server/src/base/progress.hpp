// The progress of a long run for the operator (a seed's load, a backup, an
// export), on stderr. When stderr is a terminal and the log format is text
// (oplog), one line redrawn in place at most four times a second: what is
// done, the rate, and the time left when the share done is known. Otherwise
// an info line (oplog) every 5 s once the run has lasted that long. Either
// way finish() writes one final info line with the counts and the time
// taken.
//
// A Progress is used by one thread at a time (the one doing the work);
// update() is cheap enough to call for every record. It owns nothing but
// its figures; the lines go out through oplog, one write each.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

class Progress {
 public:
  // What `done` counts: records, or bytes (shown in MiB).
  enum class Unit : std::uint8_t { records, bytes };
  // How the lines go out: redrawn in place, or periodic info lines.
  enum class Mode : std::uint8_t { live, lines };

  using Clock = std::chrono::steady_clock;

  // `what` begins every line ("export", "seed records.jsonl"). The mode is
  // chosen from stderr and the log format, unless given.
  explicit Progress(std::string what, Unit unit = Unit::records,
                    std::optional<Mode> mode = std::nullopt);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` so far, and the share of the whole it is (0 to 1) when known,
  // for the time left. Draws or logs when it is time to.
  void update(std::uint64_t done, std::optional<double> fraction = std::nullopt);
  // What the run is doing now ("loading into the store"), shown after the
  // figures until the next note; drawn at once in live mode.
  void note(std::string note);
  // Clears the live line and writes the final info line: "WHAT: SUMMARY in
  // T s". Later updates draw nothing.
  void finish(std::string_view summary);
  // Clears the live line, for a run that ends with an error line of its own.
  void abandon();

  [[nodiscard]] Mode mode() const noexcept { return mode_; }
  // The time since the Progress was made.
  [[nodiscard]] Clock::duration elapsed() const { return Clock::now() - started_; }

  // "12,345 records, 2,000/s, 6 s left": the figures of a line, for tests.
  [[nodiscard]] static std::string figures(Unit unit, std::uint64_t done, double seconds,
                                           std::optional<double> fraction);

 private:
  void draw(Clock::time_point now);
  void clear();

  std::string what_;
  Unit unit_;
  Mode mode_;
  Clock::time_point started_;
  Clock::time_point next_;  // when the next line is due
  std::uint64_t done_ = 0;
  std::optional<double> fraction_;
  std::string note_;
  bool drawn_ = false;  // a live line is on the terminal
  bool finished_ = false;
};

}  // namespace server
