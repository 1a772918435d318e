/*
 * Copies a SQLite store into a new file and turns each way the run can end into an exit status.
 * Options are parsed first, then the signals are blocked, then the output's temporary file is
 * made, so that a stop cannot end the process with that file left over. copy_sqlite() fills the
 * temporary file and commit() gives it its final name; a return before that leaves the removal to
 * AtomicFile's destructor.
 */
#include "startup/backup.hpp"

#include <string>

#include "base/progress.hpp"
#include "startup/command_files.hpp"
#include "startup/command_run.hpp"
#include "startup/sqlite_copy.hpp"

namespace server::startup::commands {
namespace {

constexpr const char* kBackupHelp =
    R"(Usage: quorbel-service backup --store sqlite:PATH --output FILE

Copies the SQLite store PATH to FILE, consistent as of one moment, while
servers go on writing to PATH (one read transaction: the copy finishes
however busy the writers are, and their WAL grows meanwhile). PATH is
opened read-only and never checkpointed. FILE is written under a temporary
name in its folder, synced, then renamed into place, so that a backup that
fails or is stopped (SIGINT, SIGTERM) leaves no file. A server opens FILE
as its store (--store sqlite:FILE), with an identity of its own: its tags
are new and followers of PATH's change feed are told 410 (gone).
For PostgreSQL, use pg_dump.

Progress goes to stderr: redrawn in place on a terminal (text log format),
else an info line every 5 s; a final line gives the records and the time.
Exit status: 0 done; 2 bad input (no --store, a store that is not a
SQLite file of this service, an output that exists or cannot be written);
1 a failure on the way (an I/O error, a stop).
)";

}  // namespace

int backup(int argc, char** argv) {
  auto parsed = parse(argc, argv, kBackupHelp, kBackup);
  if (!parsed) return fail(parsed.error());
  const Common& options = *parsed;
  if (options.help) return 0;
  const auto source = sqlite_path(options.store);
  if (!source) {
    return fail({2, "backup: --store takes sqlite:PATH, not \"" + options.store +
                        "\" (for PostgreSQL, use pg_dump)"});
  }
  StopWatch stop;
  const std::string target = options.output.value_or("");  // parse() requires it for backup
  // `true` asks that the -wal and -shm names be free too, as SQLite would take such files for the
  // copy's own.
  auto output = AtomicFile::make(target, true);
  if (!output) return fail(output.error());
  Progress progress("backup", Progress::Unit::bytes);
  auto copied =
      copy_sqlite(*source, (*output)->temp(), (*output)->fd(), options.timeout, progress, stop);
  if (!copied) {
    progress.abandon();
    return fail(copied.error());
  }
  // A stop may come once the copy is done. One that comes after this test is not acted on: the
  // commit goes ahead, and the status is 0 if it succeeds.
  if (stop.stopped()) return fail({1, "stopped before the copy was in place"});
  if (auto done = (*output)->commit(); !done) {
    progress.abandon();
    return fail(done.error());
  }
  progress.finish(*source + " copied to " + target + ": " + counts_text(copied->records) + ", " +
                  mib(copied->bytes));
  return 0;
}

}  // namespace server::startup::commands
