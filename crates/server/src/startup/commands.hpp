// The operator's commands of the quorbel-service binary beside the server:
//
//   quorbel-service backup --store sqlite:PATH --output FILE
//   quorbel-service export --store URI [--output FILE]
//
// backup copies a SQLite store, consistent as of one read transaction,
// while servers go on writing to it; export writes every record of a
// SQLite or PostgreSQL store as a --seed file (JSON Lines). Each takes its
// own options (never the server's configuration file or QUORBEL_*
// variables), shows its progress on stderr (progress.hpp), and writes its
// output atomically: a temporary file in the output's folder, synced, then
// renamed, so that a run that fails or is stopped leaves nothing behind.
//
// Functions of the main thread, called before anything else runs: they
// block SIGINT, SIGTERM and SIGHUP for the process and watch for them on a
// thread of their own, which stops the command.
#pragma once

#include <string_view>

namespace server::startup {

// Whether `word` (argv[1]) names one of the commands.
[[nodiscard]] bool is_command(std::string_view word) noexcept;

// Runs the command argv[1] names with the options after it; the exit
// status: 0 done, 2 bad input (one line on stderr says why), 1 a failure
// on the way (a store that fails, a full disk, a stop).
// REQUIRES: argc >= 2 and is_command(argv[1]).
[[nodiscard]] int run_command(int argc, char** argv);

}  // namespace server::startup
