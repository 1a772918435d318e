#include "startup/commands.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <boost/program_options.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/store_factory.hpp"
#include "base/oplog.hpp"
#include "base/progress.hpp"
#include "db/store.hpp"
#include "pg_store.hpp"
#include "startup/option_table.hpp"
#include "wire/codec.hpp"

namespace server::startup {
namespace {

namespace po = boost::program_options;
namespace db = service::db;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Why a command ends early: its exit status (2 bad input, 1 a failure on
// the way) and the line that says why.
struct Failure {
  int status = 1;
  std::string message;
};
template <class T>
using Outcome = std::expected<T, Failure>;

std::unexpected<Failure> bad(std::string message) {
  return std::unexpected(Failure{2, std::move(message)});
}
std::unexpected<Failure> failed(std::string message) {
  return std::unexpected(Failure{1, std::move(message)});
}

std::string errno_text(int error) { return std::strerror(error); }

// SIGINT, SIGTERM and SIGHUP, blocked for the process and waited for on a
// thread of its own: the first sets stopped() and calls the hook, so that a
// command under way fails (and cleans up) rather than dies half done.
class StopWatch {
 public:
  StopWatch() {
    sigemptyset(&signals_);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, s);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::jthread([this](const std::stop_token& done) {
      const timespec pause{0, 100'000'000};
      while (!done.stop_requested()) {
        if (sigtimedwait(&signals_, nullptr, &pause) <= 0) continue;
        stopped_.store(true);
        const std::lock_guard lock(mutex_);
        if (hook_) hook_();
      }
    });
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  ~StopWatch() = default;  // the thread ends first, as it was declared last

  [[nodiscard]] bool stopped() const noexcept { return stopped_.load(); }
  // Calls `hook` on a stop from now on (at once when one came already),
  // until it is set again; an empty hook for none.
  void set_hook(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
    if (hook_ && stopped_.load()) hook_();
  }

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

constexpr const char* kExportHelp = R"(Usage: quorbel-service export --store URI [--output FILE]

Writes every record of the store (sqlite:PATH or postgresql://...) as JSON
Lines in the form --seed reads, one {"recipient"|"package"|"item": {...}}
a line, from one consistent state of the store, orphans (a package whose
recipient, or an item whose package, is not stored) included. Recipients
come in id order, packages in the order they joined their recipient, items
package by package. Seeded into an empty store of any kind, the export gives
the same records with every field, the same listings and the same
snapshots; versions start again at 1 and tags are new. An item that turned
inactive and active again stands where its package's snapshot has it (at
the end): the export keeps the snapshot's order, so GET
/packages/{id}/items lists such an item at the end too, not at the place it
was first given.

SQLite: PATH is copied first, as backup copies it (to a folder under
TMPDIR, removed at the end), and the copy is read, so the export finishes
however busy the writers are. PostgreSQL: the records are read while the
change feed's head holds still; when writes went on meanwhile, the store is
read again, up to 5 times, then the export fails (run it when writes pause,
or use pg_dump). The memory store holds nothing once its server ends, and
is refused.

Without --output the lines go to standard output. With it, FILE is written
under a temporary name in its folder, synced, then renamed into place, so
that an export that fails or is stopped leaves no file.
Progress goes to stderr as for backup. Exit status: 0 done; 2 bad input;
1 a failure on the way.
)";

// The parsed options (only `help` when --help was asked for).
Outcome<Common> parse(int argc, char** argv, const char* help, bool backup) {
  const Taker taker = backup ? kBackup : kExport;
  const po::options_description options = describe(taker, "Options");
  po::variables_map vm;
  const std::string command = argv[1];
  try {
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

// A file written under a temporary name in its folder and renamed into
// place by commit(); removed unless committed.
class AtomicFile {
 public:
  // Refuses a target that exists (with `sidecars`, TARGET-wal and
  // TARGET-shm too) or whose folder cannot be written; else the temporary
  // file, made empty.
  static Outcome<std::unique_ptr<AtomicFile>> make(const std::string& target, bool sidecars) {
    const fs::path path(target);
    const std::string name = path.filename().string();
    if (target.empty() || name.empty() || name == "." || name == "..") {
      return bad("--output \"" + target + "\" names no file");
    }
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
    struct stat found = {};
    if (::stat(folder.c_str(), &found) != 0) {
      return bad("--output " + target + ": the folder " + folder + ": " + errno_text(errno));
    }
    if (!S_ISDIR(found.st_mode)) return bad("--output " + target + ": " + folder + " is no folder");
    std::vector<std::string> taken{target};
    if (sidecars) taken.insert(taken.end(), {target + "-wal", target + "-shm"});
    for (const std::string& one : taken) {
      if (::lstat(one.c_str(), &found) == 0) {
        std::string why = "--output ";
        why.append(target).append(": ").append(one).append(" exists, and is left as it is");
        return bad(std::move(why));
      }
    }
    auto made = std::unique_ptr<AtomicFile>(new AtomicFile(target, folder));
    std::string temp = (fs::path(folder) / ("." + name + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
      return bad("--output " + target + ": cannot write in " + folder + ": " + errno_text(errno));
    }
    made->fd_ = fd;
    made->temp_ = std::move(temp);
    return made;
  }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  }

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const std::string& temp() const noexcept { return temp_; }

  // Syncs the file, renames it to the target (never over a file that
  // appeared meanwhile), then syncs the folder.
  Outcome<void> commit() {
    if (::fsync(fd_) != 0) return failed("cannot sync " + temp_ + ": " + errno_text(errno));
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) return failed("cannot close " + temp_ + ": " + errno_text(errno));
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      if (error == EEXIST) return bad("--output " + target_ + " appeared meanwhile: left as it is");
      return failed("cannot rename " + temp_ + " to " + target_ + ": " + errno_text(error));
    }
    committed_ = true;
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
      const int error = errno;
      if (dir >= 0) ::close(dir);
      return failed(target_ +
                    " is in place, but its folder could not be synced: " + errno_text(error));
    }
    ::close(dir);
    return {};
  }

 private:
  AtomicFile(std::string target, std::string folder)
      : target_(std::move(target)), folder_(std::move(folder)) {}
  std::string target_;
  std::string folder_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// A folder of our own under TMPDIR, removed with all it holds.
class TempFolder {
 public:
  static Outcome<std::unique_ptr<TempFolder>> make() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "quorbel-export-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return failed("cannot make a folder under " + base.string() + ": " + errno_text(errno));
    }
    return std::unique_ptr<TempFolder>(new TempFolder(std::move(pattern)));
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// --- SQLite: the consistent copy -----------------------------------------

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

struct Copied {
  std::uint64_t bytes = 0;
  std::array<std::int64_t, db::kRecordKinds> records{};
};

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

std::string mib(std::uint64_t bytes) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return text.data();
}

// "12 records (3 recipients, 4 packages, 5 items)".
template <class Counts>
std::string counts_text(const Counts& counts) {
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

// The path of a sqlite: store option, or none for another store.
std::optional<std::string> sqlite_path(const std::string& store) {
  constexpr std::string_view kPrefix = "sqlite:";
  if (store.starts_with(kPrefix) && store.size() > kPrefix.size()) {
    return store.substr(kPrefix.size());
  }
  return std::nullopt;
}

int fail(const Failure& failure) {
  oplog::write(oplog::Level::error, failure.message);
  return failure.status;
}

int backup(int argc, char** argv) {
  auto parsed = parse(argc, argv, kBackupHelp, true);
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
  auto output = AtomicFile::make(target, true);
  if (!output) return fail(output.error());
  Progress progress("backup", Progress::Unit::bytes);
  auto copied =
      copy_sqlite(*source, (*output)->temp(), (*output)->fd(), options.timeout, progress, stop);
  if (!copied) {
    progress.abandon();
    return fail(copied.error());
  }
  if (stop.stopped()) return fail({1, "stopped before the copy was in place"});
  if (auto done = (*output)->commit(); !done) {
    progress.abandon();
    return fail(done.error());
  }
  progress.finish(*source + " copied to " + target + ": " + counts_text(copied->records) + ", " +
                  mib(copied->bytes));
  return 0;
}

// --- export ----------------------------------------------------------------

// Every record of a store as of one state of it.
struct Snapshot {
  std::vector<db::StoredRecord> recipients;  // in id order
  std::vector<db::StoredRecord> packages;
  std::vector<db::StoredRecord> items;
  // For each package of a stored recipient, its active items' ids in the
  // snapshot's order.
  std::unordered_map<std::string, std::vector<std::string>> active;
};

// The export's progress: records read, of the total when the store tells.
struct Reading {
  Progress& progress;
  std::optional<std::uint64_t> total;
  std::uint64_t done = 0;
  void one() {
    ++done;
    progress.update(done, total ? std::optional(std::min(
                                      1.0, static_cast<double>(done) / static_cast<double>(*total)))
                                : std::nullopt);
  }
};

Outcome<void> list_every(db::Store& store, db::RecordKind kind, std::vector<db::StoredRecord>& out,
                         Reading& reading, const StopWatch& stop) {
  db::ListQuery query;
  query.kind = kind;
  query.every = true;
  query.limit = 1000;
  for (;;) {
    if (stop.stopped()) return failed("stopped before the export was made");
    auto page = store.list(query);
    if (!page) return failed("the store failed: " + page.error().message);
    for (auto& stored : page->records) {
      query.after_id = std::visit([](const auto& r) { return r.id; }, stored.record);
      out.push_back(std::move(stored));
      reading.one();
    }
    if (!page->more || page->records.empty()) return {};
  }
}

Outcome<Snapshot> read_once(db::Store& store, Reading& reading, const StopWatch& stop) {
  Snapshot snapshot;
  for (const auto& [kind, out] : {std::pair{db::RecordKind::recipient, &snapshot.recipients},
                                  std::pair{db::RecordKind::package, &snapshot.packages},
                                  std::pair{db::RecordKind::item, &snapshot.items}}) {
    if (auto listed = list_every(store, kind, *out, reading, stop); !listed) {
      return std::unexpected(std::move(listed.error()));
    }
  }
  for (const auto& stored : snapshot.recipients) {
    if (stop.stopped()) return failed("stopped before the export was made");
    const auto& id = std::get<db::Recipient>(stored.record).id;
    auto read = store.read_recipient(id);
    if (!read) return failed("the store failed: " + read.error().message);
    if (const auto& bundle = read->bundle; bundle.has_value()) {
      for (const db::Item& item : bundle->items) {
        snapshot.active[item.package_id].push_back(item.id);
      }
    }
    reading.one();
  }
  return snapshot;
}

constexpr int kReadAttempts = 5;

// The records as of one state: read while the change feed's head holds
// still (a store that changed meanwhile is read again).
Outcome<Snapshot> read_snapshot(db::Store& store, Progress& progress, const StopWatch& stop) {
  std::optional<std::uint64_t> total;
  if (const auto counts = store.record_counts()) {
    total = (*counts)[0] * 2 + (*counts)[1] + (*counts)[2];  // a recipient is listed and read
  }
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    auto before = store.feed_head();
    if (!before) return failed("the store failed: " + before.error().message);
    Reading reading{progress, total};
    auto snapshot = read_once(store, reading, stop);
    if (!snapshot) return snapshot;
    auto after = store.feed_head();
    if (!after) return failed("the store failed: " + after.error().message);
    if (*after == *before) return snapshot;
    progress.note("the store changed while it was read (attempt " + std::to_string(attempt) +
                  " of " + std::to_string(kReadAttempts) + ")");
  }
  return failed("the store changed while it was read, " + std::to_string(kReadAttempts) +
                " times: export it when writes pause, or export a backup of it");
}

template <class Record>
const Record& as(const db::StoredRecord& stored) {
  return std::get<Record>(stored.record);
}

// The items of one package (listed in `placed` order) in the order the
// export writes them: its active items in the snapshot's order (`active`),
// each inactive item after the active item it followed in the listing.
std::vector<const db::StoredRecord*> ordered_items(std::vector<const db::StoredRecord*> listed,
                                                   const std::vector<std::string>* active) {
  if (active == nullptr) return listed;
  // The inactive items by the active item they follow in the listing (the
  // first ones by none).
  std::vector<const db::StoredRecord*> first;
  std::unordered_map<std::string_view, std::vector<const db::StoredRecord*>> after;
  std::unordered_map<std::string_view, const db::StoredRecord*> active_by_id;
  std::vector<const db::StoredRecord*>* inactive = &first;
  for (const auto* stored : listed) {
    const auto& item = as<db::Item>(*stored);
    if (item.active) {
      active_by_id.emplace(item.id, stored);
      inactive = &after[item.id];
    } else {
      inactive->push_back(stored);
    }
  }
  std::vector<const db::StoredRecord*> out(first);
  const auto place = [&](const db::StoredRecord* stored) {
    out.push_back(stored);
    const auto& followers = after[as<db::Item>(*stored).id];
    out.insert(out.end(), followers.begin(), followers.end());
  };
  for (const std::string& id : *active) {
    const auto found = active_by_id.find(id);
    if (found == active_by_id.end()) continue;
    const auto* stored = found->second;
    active_by_id.erase(found);
    place(stored);
  }
  // What the snapshot did not show (none, in one consistent state), as
  // listed.
  for (const auto* stored : listed) {
    if (active_by_id.contains(as<db::Item>(*stored).id)) place(stored);
  }
  return out;
}

// Lines on a descriptor, buffered.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  void add(const db::AnyRecord& record) {
    std::visit(
        [&]<class Record>(const Record& r) {
          boost::json::object line;
          line.emplace(db::kind_name<Record>, record_to_json(r));
          buffer_ += boost::json::serialize(line);
          buffer_ += '\n';
        },
        record);
    if (buffer_.size() >= (std::size_t{1} << 20)) flush();
  }
  // Writes what is buffered; the error of the first write that failed.
  std::optional<int> flush() {
    for (std::size_t at = 0; at < buffer_.size() && !error_;) {
      const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n > 0) at += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return error_;
  }

 private:
  int fd_;
  std::string buffer_;
  std::optional<int> error_;
};

// Writes the snapshot in the order --seed reproduces it; the counts.
Outcome<std::array<std::size_t, db::kRecordKinds>> write_snapshot(Snapshot& snapshot, int fd,
                                                                  const std::string& where) {
  Lines lines(fd);
  for (const auto& stored : snapshot.recipients) lines.add(stored.record);
  const auto by_parent_then_placed = [](const auto& parent_of) {
    return [parent_of](const db::StoredRecord& a, const db::StoredRecord& b) {
      const auto& pa = parent_of(a);
      const auto& pb = parent_of(b);
      return pa != pb ? pa < pb : a.placed < b.placed;
    };
  };
  std::ranges::sort(snapshot.packages, by_parent_then_placed([](const db::StoredRecord& s) {
                      return as<db::Package>(s).recipient_id;
                    }));
  for (const auto& stored : snapshot.packages) lines.add(stored.record);
  std::ranges::sort(snapshot.items, by_parent_then_placed([](const db::StoredRecord& s) {
                      return as<db::Item>(s).package_id;
                    }));
  for (std::size_t from = 0; from < snapshot.items.size();) {
    const std::string& package = as<db::Item>(snapshot.items[from]).package_id;
    std::vector<const db::StoredRecord*> listed;
    std::size_t to = from;
    for (; to < snapshot.items.size() && as<db::Item>(snapshot.items[to]).package_id == package;
         ++to) {
      listed.push_back(&snapshot.items[to]);
    }
    const auto found = snapshot.active.find(package);
    for (const auto* stored : ordered_items(
             std::move(listed), found == snapshot.active.end() ? nullptr : &found->second)) {
      lines.add(stored->record);
    }
    from = to;
  }
  if (const auto error = lines.flush()) {
    return failed("cannot write " + where + ": " + errno_text(*error));
  }
  return std::array{snapshot.recipients.size(), snapshot.packages.size(), snapshot.items.size()};
}

struct PgConnection {
  PGconn* conn = nullptr;
  PgConnection() = default;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection() { PQfinish(conn); }
};

// The first value of `sql`'s first row, or why there is none.
std::optional<std::string> pg_value(PGconn* conn, const char* sql, std::string& error) {
  PGresult* result = PQexec(conn, sql);
  std::optional<std::string> out;
  if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 &&
      PQgetisnull(result, 0, 0) == 0) {
    out = PQgetvalue(result, 0, 0);
  } else if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    error = PQresultErrorMessage(result);
  }
  PQclear(result);
  return out;
}

// Refuses a database that holds no store of this service, or one of
// another schema version, before the store would create or migrate one.
Outcome<void> check_database(const std::string& uri) {
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &parse_error);
  if (parsed == nullptr) {
    std::string why = parse_error != nullptr ? parse_error : "out of memory";
    PQfreemem(parse_error);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return bad("export: --store is not a connection URI: " + why);
  }
  PQconninfoFree(parsed);
  const std::array<const char*, 3> keys{"connect_timeout", "dbname", nullptr};
  const std::array<const char*, 3> values{"10", uri.c_str(), nullptr};
  PgConnection c;
  c.conn = PQconnectdbParams(keys.data(), values.data(), 1);
  const auto trimmed = [](std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  };
  if (PQstatus(c.conn) != CONNECTION_OK) {
    return failed("export: cannot reach the store: " + trimmed(PQerrorMessage(c.conn)));
  }
  std::string error;
  const auto exists = pg_value(c.conn, "SELECT to_regclass('quorbel_schema') IS NOT NULL", error);
  if (!exists) return failed("export: the store failed: " + trimmed(error));
  if (*exists != "t") return bad("export: the database holds no store of this service");
  const auto version = pg_value(c.conn, "SELECT max(version) FROM quorbel_schema", error);
  if (!error.empty()) return failed("export: the store failed: " + trimmed(error));
  if (version != std::to_string(pgstore::kSchemaVersion)) {
    return bad("export: the database holds schema version " + version.value_or("none") +
               "; this build reads version " + std::to_string(pgstore::kSchemaVersion) +
               " (a server of this build migrates an older one when it starts)");
  }
  return {};
}

int export_records(int argc, char** argv) {
  auto parsed = parse(argc, argv, kExportHelp, false);
  if (!parsed) return fail(parsed.error());
  const Common& options = *parsed;
  if (options.help) return 0;
  const auto path = sqlite_path(options.store);
  const bool postgres =
      options.store.starts_with("postgresql://") || options.store.starts_with("postgres://");
  if (options.store == "memory") {
    return fail({2,
                 "export: the memory store holds nothing once its server ends: name a "
                 "sqlite:PATH or postgresql:// store"});
  }
  if (!path && !postgres) {
    return fail({2, "export: --store takes sqlite:PATH or a postgresql:// connection URI, not \"" +
                        options.store + "\""});
  }
  StopWatch stop;
  std::unique_ptr<AtomicFile> output;
  if (options.output) {
    auto made = AtomicFile::make(*options.output, false);
    if (!made) return fail(made.error());
    output = std::move(*made);
  }
  // SQLite: a consistent copy, read through a store of its own.
  std::unique_ptr<TempFolder> folder;
  std::string uri = options.store;
  if (path) {
    auto made = TempFolder::make();
    if (!made) return fail(made.error());
    folder = std::move(*made);
    const std::string copy = folder->path() + "/snapshot.sqlite";
    const int fd = ::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail({1, "cannot make " + copy + ": " + errno_text(errno)});
    Progress copying("export: copying " + *path, Progress::Unit::bytes);
    auto copied = copy_sqlite(*path, copy, fd, options.timeout, copying, stop);
    ::close(fd);
    if (!copied) {
      copying.abandon();
      return fail(copied.error());
    }
    copying.finish("a consistent copy of " + mib(copied->bytes) + " made in " + folder->path());
    uri = "sqlite:" + copy;
  } else if (auto checked = check_database(uri); !checked) {
    return fail(checked.error());
  }
  auto made = make_store(uri, 2, options.timeout);
  if (!made) return fail({2, "export: " + made.error()});
  db::Store& store = **made;
  stop.set_hook([&store] { store.interrupt(); });
  struct Unhook {
    StopWatch& stop;
    ~Unhook() { stop.set_hook({}); }
  } unhook{stop};
  if (auto opened = store.open(); !opened) {
    return fail({opened.error().kind == db::StoreError::Kind::schema ? 2 : 1,
                 "export: cannot use the store: " + opened.error().message});
  }
  Progress progress("export");
  auto snapshot = read_snapshot(store, progress, stop);
  if (!snapshot) {
    progress.abandon();
    return fail(snapshot.error());
  }
  progress.note("writing");
  const std::string where = options.output ? *options.output : "standard output";
  auto written = write_snapshot(*snapshot, output ? output->fd() : STDOUT_FILENO, where);
  if (!written) {
    progress.abandon();
    return fail(written.error());
  }
  if (stop.stopped()) {
    progress.abandon();
    return fail({1, "stopped before the export was in place"});
  }
  if (output) {
    if (auto done = output->commit(); !done) {
      progress.abandon();
      return fail(done.error());
    }
  }
  progress.finish(counts_text(*written) + " written to " + where);
  return 0;
}

}  // namespace

bool is_command(std::string_view word) noexcept { return word == "backup" || word == "export"; }

int run_command(int argc, char** argv) {
  // A write past a file-size limit fails (EFBIG) rather than ending the
  // process with a half-written file.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return std::string_view(argv[1]) == "backup" ? backup(argc, argv) : export_records(argc, argv);
  } catch (const std::exception& e) {
    // Nothing expected ends here: out of memory, say.
    oplog::write(oplog::Level::error, e.what());
  }
  return 1;
}

}  // namespace server::startup
