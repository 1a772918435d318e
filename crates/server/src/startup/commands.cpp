#include "startup/commands.hpp"

#include <csignal>
#include <exception>
#include <string_view>

#include "base/oplog.hpp"
#include "startup/backup.hpp"
#include "startup/export.hpp"

namespace server::startup {

bool is_command(std::string_view word) noexcept { return word == "backup" || word == "export"; }

int run_command(int argc, char** argv) {
  // A write past a file-size limit fails (EFBIG) rather than ending the
  // process with a half-written file.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return std::string_view(argv[1]) == "backup" ? commands::backup(argc, argv)
                                                 : commands::export_records(argc, argv);
  } catch (const std::exception& e) {
    // Nothing expected ends here: out of memory, say.
    oplog::write(oplog::Level::error, e.what());
  }
  return 1;
}

}  // namespace server::startup
