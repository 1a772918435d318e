// What the operator's commands (backup.hpp, export.hpp) share in a run: the
// options each reads from its command line alone, how a command ends early
// (its exit status and the line that says why, as a value), the watch for
// the signals that stop it, and the texts of its last line.
//
// All of it belongs to the main thread of a command, but a StopWatch: its
// stopped() and set_hook() may be called from any thread, and it calls its
// hook on a thread of its own. A StopWatch owns that thread and the hook.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/kinds.hpp"
#include "startup/option_table.hpp"

namespace server::startup::commands {

// Why a command ends early: its exit status (2 bad input, 1 a failure on
// the way) and the line that says why.
struct Failure {
  int status = 1;
  std::string message;
};
template <class T>
using Outcome = std::expected<T, Failure>;

// Bad input (status 2), and a failure on the way (status 1).
[[nodiscard]] std::unexpected<Failure> bad(std::string message);
[[nodiscard]] std::unexpected<Failure> failed(std::string message);
[[nodiscard]] std::string errno_text(int error);
// Logs the failure's line; its status.
[[nodiscard]] int fail(const Failure& failure);

// SIGINT, SIGTERM and SIGHUP, blocked for the process and waited for on a
// thread of its own: the first sets stopped() and calls the hook, so that a
// command under way fails (and cleans up) rather than dies half done.
class StopWatch {
 public:
  StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  ~StopWatch() = default;  // the thread ends first, as it was declared last

  [[nodiscard]] bool stopped() const noexcept { return stopped_.load(); }
  // Calls `hook` on a stop from now on (at once when one came already),
  // until it is set again; an empty hook for none.
  void set_hook(std::function<void()> hook);

 private:
  sigset_t signals_{};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::function<void()> hook_;
  std::jthread thread_;
};

// The options every command takes, read from its command line alone.
struct Common {
  bool help = false;  // --help was asked for, and shown
  std::string store;
  std::optional<std::string> output;
  std::chrono::milliseconds timeout{5'000};
};

// The options of the command argv[1] names, the options `taker` takes
// (kBackup or kExport), which requires --output for kBackup; only `help`
// when --help was asked for, then shown (`help`, then the options) on
// standard output.
[[nodiscard]] Outcome<Common> parse(int argc, char** argv, const char* help, Taker taker);

// "1.5 MiB".
[[nodiscard]] std::string mib(std::uint64_t bytes);

// "12 records (3 recipients, 4 packages, 5 items)", of counts by kind.
template <class Counts>
std::string counts_text(const Counts& counts) {
  namespace db = service::db;
  std::uint64_t all = 0;
  std::string each;
  for (std::size_t k = 0; k < db::kRecordKinds; ++k) {
    const auto n = static_cast<std::uint64_t>(counts[k]);
    all += n;
    if (k > 0) each += ", ";
    each += std::to_string(n) + " " + std::string(n == 1 ? db::kKindNames[k] : db::kKindPlurals[k]);
  }
  return std::to_string(all) + (all == 1 ? " record (" : " records (") + each + ")";
}

}  // namespace server::startup::commands
