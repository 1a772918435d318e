/*
 * Reads a whole store into memory and writes it out as JSON Lines, parents before children. A
 * SQLite store is first copied to a temporary folder and the copy is read; a PostgreSQL database
 * is checked, then read where it is. read_snapshot() repeats read_once() until the feed's head is
 * the same before and after, and write_snapshot() then sorts the records and prints them through
 * Lines. A stop reaches the code in two ways: stopped() is polled between steps, and a hook
 * interrupts the store during a call.
 */
#include "startup/export.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/store_factory.hpp"
#include "base/progress.hpp"
#include "db/store.hpp"
#include "pg_store.hpp"
#include "startup/command_files.hpp"
#include "startup/command_run.hpp"
#include "startup/sqlite_copy.hpp"
#include "wire/codec.hpp"

namespace server::startup::commands {
namespace {

namespace db = service::db;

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

// Every record of a store as of one state of it.
struct Snapshot {
  std::vector<db::StoredRecord> recipients;  // in id order
  // Packages and items stay in listing order until write_snapshot() sorts them in place.
  std::vector<db::StoredRecord> packages;
  std::vector<db::StoredRecord> items;
  // For each package of a stored recipient, its active items' ids in the
  // snapshot's order.
  std::unordered_map<std::string, std::vector<std::string>> active;
};

// The export's progress: records read, of the total when the store tells.
struct Reading {
  Progress& progress;
  // Counted before the first attempt, so it may be out of date by the time the records are read.
  std::optional<std::uint64_t> total;
  std::uint64_t done = 0;
  void one() {
    ++done;
    // The cap at 1.0 covers a store that grew since it was counted. With a total of 0 and one
    // record read, the division gives infinity, which the cap also brings to 1.0.
    progress.update(done, total ? std::optional(std::min(
                                      1.0, static_cast<double>(done) / static_cast<double>(*total)))
                                : std::nullopt);
  }
};

// Appends the records of one kind to `out`, page by page, using the last id seen as the cursor.
// 2500 records come as pages of 1000, 1000 and 500.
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
      // The id is copied out before the next line moves the record away; after the loop it is the
      // page's last one, from which the next page goes on.
      query.after_id = std::visit([](const auto& r) { return r.id; }, stored.record);
      out.push_back(std::move(stored));
      reading.one();
    }
    // The test for an empty page keeps the loop finite: without a record the cursor would not
    // advance, and the same query would be sent again.
    if (!page->more || page->records.empty()) return {};
  }
}

// One pass over the store: three listings for the records, then one read per recipient for the
// order of its active items. The calls are separate, so the result is consistent only if nothing
// was written meanwhile, which read_snapshot() checks.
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
    // A recipient without a bundle adds nothing to `active`; its items are then written in listing
    // order.
    if (const auto& bundle = read->bundle; bundle.has_value()) {
      for (const db::Item& item : bundle->items) {
        // Appending keeps the bundle's order within each package: items a1, b1, a2 of packages A,
        // B, A give A the list a1, a2 and B the list b1.
        snapshot.active[item.package_id].push_back(item.id);
      }
    }
    // Counts the recipient a second time, to match the total that read_snapshot() works out.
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
    // 3 recipients, 4 packages and 5 items make 3 * 2 + 4 + 5 = 15 steps.
    total = (*counts)[0] * 2 + (*counts)[1] + (*counts)[2];  // a recipient is listed and read
  }
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    auto before = store.feed_head();
    if (!before) return failed("the store failed: " + before.error().message);
    // Made anew for each attempt, so the progress starts again at 0.
    Reading reading{progress, total};
    auto snapshot = read_once(store, reading, stop);
    // A store error or a stop ends the export at once; only a changed head leads to another
    // attempt.
    if (!snapshot) return snapshot;
    auto after = store.feed_head();
    if (!after) return failed("the store failed: " + after.error().message);
    // The first head was taken before the first listing and this one after the last read, so the
    // comparison spans the whole pass.
    if (*after == *before) return snapshot;
    progress.note("the store changed while it was read (attempt " + std::to_string(attempt) +
                  " of " + std::to_string(kReadAttempts) + ")");
  }
  return failed("the store changed while it was read, " + std::to_string(kReadAttempts) +
                " times: export it when writes pause, or export a backup of it");
}

// Throws std::bad_variant_access when the record is of another kind, so callers pass records from
// the list of that kind.
template <class Record>
const Record& as(const db::StoredRecord& stored) {
  return std::get<Record>(stored.record);
}

// The items of one package (listed in `placed` order) in the order the
// export writes them: its active items in the snapshot's order (`active`),
// each inactive item after the active item it followed in the listing.
std::vector<const db::StoredRecord*> ordered_items(std::vector<const db::StoredRecord*> listed,
                                                   const std::vector<std::string>* active) {
  // No active items are known for this package, as when its recipient is not stored: the listing
  // order is kept.
  if (active == nullptr) return listed;
  // The inactive items by the active item they follow in the listing (the
  // first ones by none).
  std::vector<const db::StoredRecord*> first;
  // The keys of both maps are views of ids inside the listed records, so those records must
  // neither move nor change while the maps are in use.
  std::unordered_map<std::string_view, std::vector<const db::StoredRecord*>> after;
  std::unordered_map<std::string_view, const db::StoredRecord*> active_by_id;
  // Points to the list that takes the next inactive item. It may point into `after`, as an
  // unordered_map's values keep their addresses when it grows.
  std::vector<const db::StoredRecord*>* inactive = &first;
  for (const auto* stored : listed) {
    const auto& item = as<db::Item>(*stored);
    if (item.active) {
      active_by_id.emplace(item.id, stored);
      // Also creates an empty list for an active item that no inactive one follows.
      inactive = &after[item.id];
    } else {
      inactive->push_back(stored);
    }
  }
  // Listed w, a, x, b, y with w, x and y inactive, and the snapshot's order b, a: `first` is w, x
  // follows a and y follows b, so the result is w, b, y, a, x.
  std::vector<const db::StoredRecord*> out(first);
  const auto place = [&](const db::StoredRecord* stored) {
    out.push_back(stored);
    const auto& followers = after[as<db::Item>(*stored).id];
    out.insert(out.end(), followers.begin(), followers.end());
  };
  for (const std::string& id : *active) {
    const auto found = active_by_id.find(id);
    // The id is not an active item of the listing, or it was placed already.
    if (found == active_by_id.end()) continue;
    const auto* stored = found->second;
    // What is left in the map has yet to be placed, so the erase keeps an item from being written
    // twice here or in the loop below.
    active_by_id.erase(found);
    place(stored);
  }
  // What the snapshot did not show (none, in one consistent state), as
  // listed.
  for (const auto* stored : listed) {
    // Inactive items were never put in this map; they go out with `first` or with the item they
    // follow.
    if (active_by_id.contains(as<db::Item>(*stored).id)) place(stored);
  }
  return out;
}

// Lines on a descriptor, buffered.
class Lines {
 public:
  // Does not own the descriptor, and has no destructor that writes: the caller must call flush()
  // after the last add().
  explicit Lines(int fd) : fd_(fd) {}
  void add(const db::AnyRecord& record) {
    std::visit(
        [&]<class Record>(const Record& r) {
          boost::json::object line;
          // One member named after the kind, with the record's fields as its value.
          line.emplace(db::kind_name<Record>, record_to_json(r));
          buffer_ += boost::json::serialize(line);
          buffer_ += '\n';
        },
        record);
    // Writes once 1 MiB has gathered. The result can be ignored here because the error is kept and
    // the last flush() returns it.
    if (buffer_.size() >= (std::size_t{1} << 20)) flush();
  }
  // Writes what is buffered; the error of the first write that failed.
  std::optional<int> flush() {
    // write() may take less than it was given: if 600 of 1000 bytes are written, the next turn
    // goes on at byte 600. After an error the loop is skipped for good, so nothing is written
    // behind a gap.
    for (std::size_t at = 0; at < buffer_.size() && !error_;) {
      const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n > 0) at += static_cast<std::size_t>(n);
    }
    // Cleared after a failure too, so the buffer does not keep growing while the remaining records
    // are added.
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
  // Builds a comparison from a function that gives a record's parent id: (A, 2), (A, 5), (B, 1) is
  // sorted order, as `placed` counts only under the same parent.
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
  // Must be done before pointers to the items are taken below, as sorting moves the records.
  std::ranges::sort(snapshot.items, by_parent_then_placed([](const db::StoredRecord& s) {
                      return as<db::Item>(s).package_id;
                    }));
  // Each turn takes the run of items that share a package. For packages A, A, B the runs are [0,
  // 2) and [2, 3).
  for (std::size_t from = 0; from < snapshot.items.size();) {
    const std::string& package = as<db::Item>(snapshot.items[from]).package_id;
    std::vector<const db::StoredRecord*> listed;
    std::size_t to = from;
    for (; to < snapshot.items.size() && as<db::Item>(snapshot.items[to]).package_id == package;
         ++to) {
      listed.push_back(&snapshot.items[to]);
    }
    // A package has no entry when no recipient's bundle showed an active item of it.
    const auto found = snapshot.active.find(package);
    for (const auto* stored : ordered_items(
             std::move(listed), found == snapshot.active.end() ? nullptr : &found->second)) {
      lines.add(stored->record);
    }
    from = to;
  }
  // Writes the rest of the buffer and brings out an error from any earlier write.
  if (const auto error = lines.flush()) {
    return failed("cannot write " + where + ": " + errno_text(*error));
  }
  // In the order of the record kinds, since counts_text() picks each kind's name by its index.
  return std::array{snapshot.recipients.size(), snapshot.packages.size(), snapshot.items.size()};
}

// Closes the connection on each way out of check_database(). PQfinish() accepts a null pointer, so
// a connection that was never made is fine too.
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
  // With no row, or a NULL, the result is empty and `error` is left untouched; that is how a
  // caller tells a missing value from a failed query.
  if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 &&
      PQgetisnull(result, 0, 0) == 0) {
    // Copied into the string here, as the value belongs to the result that PQclear() frees.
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
  // Parsed on its own first, so that a malformed URI ends with status 2 and not as a server that
  // cannot be reached, which is status 1.
  PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &parse_error);
  if (parsed == nullptr) {
    std::string why = parse_error != nullptr ? parse_error : "out of memory";
    PQfreemem(parse_error);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return bad("export: --store is not a connection URI: " + why);
  }
  PQconninfoFree(parsed);
  // Standing before dbname, the 10 seconds are a default that a connect_timeout in the URI
  // overrides.
  const std::array<const char*, 3> keys{"connect_timeout", "dbname", nullptr};
  const std::array<const char*, 3> values{"10", uri.c_str(), nullptr};
  PgConnection c;
  // The last argument, 1, lets libpq expand dbname as a full connection URI.
  c.conn = PQconnectdbParams(keys.data(), values.data(), 1);
  const auto trimmed = [](std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  };
  if (PQstatus(c.conn) != CONNECTION_OK) {
    return failed("export: cannot reach the store: " + trimmed(PQerrorMessage(c.conn)));
  }
  std::string error;
  // to_regclass() gives NULL for a missing table instead of an error, so the answer is "t" or "f"
  // and a failed query stays distinct.
  const auto exists = pg_value(c.conn, "SELECT to_regclass('quorbel_schema') IS NOT NULL", error);
  if (!exists) return failed("export: the store failed: " + trimmed(error));
  if (*exists != "t") return bad("export: the database holds no store of this service");
  const auto version = pg_value(c.conn, "SELECT max(version) FROM quorbel_schema", error);
  // Tests the error and not the value: max() over an empty table gives NULL, which is no failure
  // and is reported below as version "none".
  if (!error.empty()) return failed("export: the store failed: " + trimmed(error));
  // An empty optional compares unequal to any string, so a missing version is refused like an
  // older or a newer one.
  if (version != std::to_string(pgstore::kSchemaVersion)) {
    return bad("export: the database holds schema version " + version.value_or("none") +
               "; this build reads version " + std::to_string(pgstore::kSchemaVersion) +
               " (a server of this build migrates an older one when it starts)");
  }
  return {};
}

}  // namespace

int export_records(int argc, char** argv) {
  auto parsed = parse(argc, argv, kExportHelp, kExport);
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
  // Made before the output and the temporary folder, so that a signal cannot end the process once
  // there is something to remove.
  StopWatch stop;
  std::unique_ptr<AtomicFile> output;
  if (options.output) {
    // `false`, as JSON Lines have no -wal or -shm beside them. An unusable target is refused here,
    // before the long read.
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
    // Mode 0600 keeps the copied records readable by this user alone, and O_EXCL insists on a new
    // file.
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
    // From here on the copy is read; writers go on with the original without moving this one's
    // feed head. The folder is declared before the store, so the store is closed before its file
    // is removed.
    uri = "sqlite:" + copy;
  } else if (auto checked = check_database(uri); !checked) {
    return fail(checked.error());
  }
  auto made = make_store(uri, 2, options.timeout);
  if (!made) return fail({2, "export: " + made.error()});
  db::Store& store = **made;
  // Runs on the StopWatch's thread while this one may be waiting inside a store call.
  stop.set_hook([&store] { store.interrupt(); });
  struct Unhook {
    StopWatch& stop;
    // Destroyed before the store, as it was declared later. set_hook() takes the same lock the
    // hook runs under, so it waits for a hook in progress and none can reach a store that is gone.
    ~Unhook() { stop.set_hook({}); }
  } unhook{stop};
  if (auto opened = store.open(); !opened) {
    // An unsuitable schema counts as bad input; any other error in opening the store is a failure
    // on the way.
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
  // write_snapshot() does not look for a stop, so it is tested here, before the file gets its
  // name. Lines sent to standard output are already out, and the status still says that the run
  // was stopped.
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

}  // namespace server::startup::commands
