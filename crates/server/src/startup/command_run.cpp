/*
 * Gives the commands their option parsing, their error values and their handling of signals. A
 * Failure made by bad() or failed() travels up as the error of an Outcome until fail() logs it and
 * yields the exit status. A StopWatch shares its flag and its hook between its own thread and its
 * callers: the flag is atomic, the hook is guarded by the mutex.
 */
#include "startup/command_run.hpp"

#include <pthread.h>

#include <array>
#include <boost/program_options.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <utility>

#include "base/oplog.hpp"

namespace server::startup::commands {

namespace po = boost::program_options;

std::unexpected<Failure> bad(std::string message) {
  return std::unexpected(Failure{2, std::move(message)});
}
std::unexpected<Failure> failed(std::string message) {
  return std::unexpected(Failure{1, std::move(message)});
}

std::string errno_text(int error) { return std::strerror(error); }

int fail(const Failure& failure) {
  oplog::write(oplog::Level::error, failure.message);
  return failure.status;
}

StopWatch::StopWatch() {
  sigemptyset(&signals_);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, s);
  // Blocked before the thread starts, as a new thread inherits the mask; one started earlier with
  // the signals unblocked could still receive them.
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  thread_ = std::jthread([this](const std::stop_token& done) {
    const timespec pause{0, 100'000'000};
    while (!done.stop_requested()) {
      // Gives up after 100 ms to look at `done` again, so that the destructor's join need not wait
      // for a signal.
      if (sigtimedwait(&signals_, nullptr, &pause) <= 0) continue;
      stopped_.store(true);
      const std::lock_guard lock(mutex_);
      if (hook_) hook_();
    }
  });
}

void StopWatch::set_hook(std::function<void()> hook) {
  const std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
  // The watcher sets the flag before it takes the lock, so a stop at this moment may run the hook
  // twice; a hook must bear that.
  if (hook_ && stopped_.load()) hook_();
}

Outcome<Common> parse(int argc, char** argv, const char* help, Taker taker) {
  const bool backup = taker == kBackup;
  const po::options_description options = describe(taker, "Options");
  po::variables_map vm;
  const std::string command = argv[1];
  try {
    // Dropping argv[0] puts the command's name where the parser expects the program's, which it
    // skips.
    po::store(po::command_line_parser(argc - 1, argv + 1).options(options).run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    return bad(command + ": " + e.what() + " (see quorbel-service " + command + " --help)");
  }
  if (vm.contains("help")) {
    std::cout << help << '\n' << options << '\n';
    Common shown;
    shown.help = true;
    return shown;
  }
  const auto& format = vm["log-format"].as<std::string>();
  if (format == "json") {
    oplog::set_format(oplog::Format::json);
  } else if (format != "text") {
    return bad(command + ": --log-format takes text or json, not \"" + format + "\"");
  }
  Common common;
  if (!vm.contains("store")) return bad(command + ": --store is required");
  common.store = vm["store"].as<std::string>();
  if (vm.contains("output")) common.output = vm["output"].as<std::string>();
  if (backup && !common.output) return bad(command + ": --output is required");
  const unsigned ms = vm["store-timeout-ms"].as<unsigned>();
  const auto& range = row_of("store-timeout-ms", taker)->range;
  if (range &&
      (static_cast<long long>(ms) < range->low || static_cast<long long>(ms) > range->high)) {
    return bad(command + ": --store-timeout-ms must be " + range_text(*range, true));
  }
  common.timeout = std::chrono::milliseconds(ms);
  return common;
}

std::string mib(std::uint64_t bytes) {
  std::array<char, 32> text{};
  // 1572864 bytes / 1048576 = 1.5, shown as "1.5 MiB".
  std::snprintf(text.data(), text.size(), "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return text.data();
}

}  // namespace server::startup::commands
