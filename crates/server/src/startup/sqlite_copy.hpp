// The consistent copy of a SQLite store file that backup makes and export
// reads: one read transaction on a read-only connection, so that servers
// go on writing to the file meanwhile, and nothing is written beside it.
//
// Functions of a command's main thread; they own nothing past their call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/progress.hpp"
#include "db/kinds.hpp"
#include "startup/command_run.hpp"

namespace server::startup::commands {

// What a copy made: its size, and the records it holds by kind.
struct Copied {
  std::uint64_t bytes = 0;
  std::array<std::int64_t, service::db::kRecordKinds> records{};
};

// Copies the store file `source` into `target` (empty, open as `target_fd`)
// by VACUUM INTO on a read-only connection: one read transaction, never a
// write to `source` nor a checkpoint of it.
[[nodiscard]] Outcome<Copied> copy_sqlite(const std::string& source, const std::string& target,
                                          int target_fd, std::chrono::milliseconds timeout,
                                          Progress& progress, const StopWatch& stop);

// The path of a sqlite: store option, or none for another store.
[[nodiscard]] std::optional<std::string> sqlite_path(const std::string& store);

}  // namespace server::startup::commands
