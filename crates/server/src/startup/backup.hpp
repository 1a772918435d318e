// The backup command: quorbel-service backup --store sqlite:PATH --output
// FILE (see commands.hpp and its --help).
//
// A function of the main thread, called before anything else runs.
#pragma once

namespace server::startup::commands {

// Runs backup with the options after argv[1]; the exit status as
// run_command() gives it. REQUIRES: argc >= 2.
[[nodiscard]] int backup(int argc, char** argv);

}  // namespace server::startup::commands
