#include "startup/sqlite_copy.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

namespace server::startup::commands {
namespace {

namespace db = service::db;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Sqlite {
  sqlite3* db = nullptr;
  Sqlite() = default;
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  ~Sqlite() { sqlite3_close_v2(db); }
  [[nodiscard]] std::string message() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

// `path` as a file: URI, for the parameters that follow it.
std::string file_uri(const std::string& path) {
  std::string out = "file:";
  for (const unsigned char c : fs::absolute(path).string()) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::array<char, 4> hex{};
      std::snprintf(hex.data(), hex.size(), "%%%02X", c);
      out += hex.data();
    }
  }
  return out;
}

// The first row's integer columns of `sql`; an error when there is none.
Outcome<std::vector<std::int64_t>> integers(const Sqlite& handle, const char* sql,
                                            const std::string& path, std::size_t columns) {
  Statement q;
  const auto refused = [&](int code) -> std::unexpected<Failure> {
    if (code == SQLITE_NOTADB) {
      return bad(path + " is not a store of this service: " + handle.message());
    }
    return failed(path + ": " + handle.message());
  };
  if (const int rc = sqlite3_prepare_v2(handle.db, sql, -1, &q.stmt, nullptr); rc != SQLITE_OK) {
    return refused(rc);
  }
  const int rc = sqlite3_step(q.stmt);
  if (rc != SQLITE_ROW) return refused(rc);
  std::vector<std::int64_t> out;
  out.reserve(columns);
  for (std::size_t k = 0; k < columns; ++k) {
    out.push_back(sqlite3_column_int64(q.stmt, static_cast<int>(k)));
  }
  return out;
}

// What the copy's progress handler sees.
struct CopyWatch {
  Progress* progress = nullptr;
  int fd = -1;
  double total = 0;
  const StopWatch* stop = nullptr;
  Progress::Clock::time_point next{};
};

int on_copy_progress(void* context) {
  auto& watch = *static_cast<CopyWatch*>(context);
  if (watch.stop->stopped()) return 1;  // interrupts the copy
  const auto now = Progress::Clock::now();
  if (now < watch.next) return 0;
  watch.next = now + 100ms;
  struct stat file = {};
  if (::fstat(watch.fd, &file) == 0) {
    const auto done = static_cast<std::uint64_t>(file.st_size);
    watch.progress->update(
        done, watch.total > 0
                  ? std::optional(std::min(1.0, static_cast<double>(done) / watch.total))
                  : std::nullopt);
  }
  return 0;
}

}  // namespace

// Copies the store file `source` into `target` (empty, open as `target_fd`)
// by VACUUM INTO on a read-only connection: one read transaction, never a
// write to `source` nor a checkpoint of it.
Outcome<Copied> copy_sqlite(const std::string& source, const std::string& target, int target_fd,
                            std::chrono::milliseconds timeout, Progress& progress,
                            const StopWatch& stop) {
  struct stat found = {};
  if (::stat(source.c_str(), &found) != 0) return bad(source + ": " + errno_text(errno));
  if (!S_ISREG(found.st_mode)) return bad(source + " is not a file");
  // A read-only connection makes a -wal and a -shm beside a file that has
  // none, and leaves them: it is opened as the file's state allows. With
  // its -shm (a server may be writing), as a reader that takes its part in
  // the file's locks, so that no checkpoint overtakes the copy; without,
  // no connection has the file open: with no WAL the file is all there is
  // (immutable), and with a WAL alone its index is built in memory (the
  // unix-none VFS, in EXCLUSIVE mode).
  struct stat beside = {};
  const bool has_shm = ::stat((source + "-shm").c_str(), &beside) == 0;
  const bool has_wal = ::stat((source + "-wal").c_str(), &beside) == 0 && beside.st_size > 0;
  const bool alone = !has_shm && has_wal;
  const std::string uri =
      file_uri(source) + (has_shm || alone ? "?mode=ro" : "?mode=ro&immutable=1");
  Sqlite handle;
  if (sqlite3_open_v2(uri.c_str(), &handle.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      alone ? "unix-none" : nullptr) != SQLITE_OK) {
    return bad(source + ": cannot open it: " + handle.message());
  }
  sqlite3_db_config(handle.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (alone && sqlite3_exec(handle.db, "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr,
                            nullptr) != SQLITE_OK) {
    return bad(source + ": cannot open it: " + handle.message());
  }
  sqlite3_busy_timeout(handle.db, static_cast<int>(timeout.count()));
  auto tables = integers(handle,
                         "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                         "('quorbel_schema', 'quorbel_counters')",
                         source, 1);
  if (!tables) return std::unexpected(std::move(tables.error()));
  if ((*tables)[0] != 2) return bad(source + " is not a store of this service");
  auto size = integers(
      handle, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size", source, 1);
  CopyWatch watch{&progress, target_fd, size ? static_cast<double>((*size)[0]) : 0, &stop, {}};
  sqlite3_progress_handler(handle.db, 1000, on_copy_progress, &watch);
  Statement vacuum;
  if (sqlite3_prepare_v2(handle.db, "VACUUM INTO ?1", -1, &vacuum.stmt, nullptr) != SQLITE_OK) {
    return failed(source + ": " + handle.message());
  }
  sqlite3_bind_text(vacuum.stmt, 1, target.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(vacuum.stmt);
  if (rc == SQLITE_INTERRUPT || stop.stopped()) return failed("stopped before the copy was made");
  if (rc != SQLITE_DONE) return failed(source + ": the copy failed: " + handle.message());
  sqlite3_progress_handler(handle.db, 0, nullptr, nullptr);

  Copied copied;
  if (::fstat(target_fd, &found) != 0) return failed(target + ": " + errno_text(errno));
  copied.bytes = static_cast<std::uint64_t>(found.st_size);
  // The copy's own counts (it has no WAL: read it as immutable, making no
  // file beside it).
  Sqlite copy;
  if (sqlite3_open_v2((file_uri(target) + "?immutable=1").c_str(), &copy.db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    return failed(target + ": " + copy.message());
  }
  auto counts = integers(copy, "SELECT recipients, packages, items FROM quorbel_counters", target,
                         db::kRecordKinds);
  if (!counts) return std::unexpected(std::move(counts.error()));
  std::copy(counts->begin(), counts->end(), copied.records.begin());
  return copied;
}

std::optional<std::string> sqlite_path(const std::string& store) {
  constexpr std::string_view kPrefix = "sqlite:";
  if (store.starts_with(kPrefix) && store.size() > kPrefix.size()) {
    return store.substr(kPrefix.size());
  }
  return std::nullopt;
}

}  // namespace server::startup::commands
