// The floor under the server's accepted writes on SQLite: one thread that
// rewrites items of a file of its own with the versioned
//   UPDATE items SET version = ?, written = ?, fields = ? WHERE id = ? AND version = ?
// (the same statement shape as the store's), GROUP writes a transaction
// (BEGIN IMMEDIATE ... COMMIT), in WAL mode with synchronous=FULL, for
// SECONDS, walking ITEMS items one recipient after another (as the HTTP
// benchmark's spread PUTs do), or with HOT the first HOT items in order.
// Every UPDATE must change exactly one row.
//
//   update_loop FILE ITEMS GROUP SECONDS BODY_BYTES [HOT]
//
// FILE is made (or remade) with ITEMS rows; prints one JSON line:
// {"group":G,"hot":H,"writes":N,"seconds":S,"writes_per_s":R,"commits":C}.
// Built by tools/bench_sqlite_writes.sh with g++ -O2 and -lsqlite3.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "update_loop: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "update_loop: %s: %s\n", sql, message ? message : "?");
    std::exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    die(db, sql);
  }
  return s;
}

std::string item_id(std::int64_t k) {
  // i{R}-{P}-{I}, as the seed names them: 100 items a recipient.
  return "i" + std::to_string(k / 100) + "-" + std::to_string(k / 10 % 10) + "-" +
         std::to_string(k % 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: update_loop FILE ITEMS GROUP SECONDS BODY_BYTES [HOT]\n");
    return 2;
  }
  const std::string file = argv[1];
  const std::int64_t items = std::atoll(argv[2]);
  const std::int64_t group = std::atoll(argv[3]);
  const double seconds = std::atof(argv[4]);
  const std::size_t body_bytes = static_cast<std::size_t>(std::atoll(argv[5]));
  const std::int64_t hot = argc == 7 ? std::atoll(argv[6]) : 0;
  if (items < 100 || items % 100 != 0 || group < 1 || seconds <= 0 || hot < 0 || hot > items) {
    std::fprintf(
        stderr,
        "update_loop: ITEMS a multiple of 100, GROUP >= 1, SECONDS > 0, 0 <= HOT <= ITEMS\n");
    return 2;
  }
  std::remove(file.c_str());
  std::remove((file + "-wal").c_str());
  std::remove((file + "-shm").c_str());

  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die(db, "open");
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "PRAGMA synchronous = FULL");
  exec(db,
       "CREATE TABLE items(id BLOB NOT NULL UNIQUE, version INTEGER NOT NULL, "
       "written INTEGER NOT NULL, placed INTEGER NOT NULL, parent BLOB NOT NULL, "
       "joined INTEGER, fields BLOB NOT NULL);"
       "CREATE INDEX items_by_parent ON items(parent, placed);"
       "CREATE INDEX active_items_by_parent ON items(parent, joined) WHERE joined IS NOT NULL;");

  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(items));
  const std::string body(body_bytes, 'x');
  {
    exec(db, "BEGIN");
    sqlite3_stmt* insert = prepare(db, "INSERT INTO items VALUES (?1, 1, ?2, ?2, ?3, ?2, ?4)");
    for (std::int64_t k = 0; k < items; ++k) {
      ids.push_back(item_id(k));
      const std::string parent = "p" + std::to_string(k / 100) + "-" + std::to_string(k / 10 % 10);
      sqlite3_bind_blob(insert, 1, ids.back().data(), static_cast<int>(ids.back().size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, k + 1);
      sqlite3_bind_blob(insert, 3, parent.data(), static_cast<int>(parent.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) die(db, "insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }

  sqlite3_stmt* begin = prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* commit = prepare(db, "COMMIT");
  sqlite3_stmt* update = prepare(
      db,
      "UPDATE items SET version = ?1, written = ?2, fields = ?3 WHERE id = ?4 AND version = ?5");
  const std::int64_t walk = hot > 0 ? hot : items;
  const std::int64_t recipients = items / 100;
  std::int64_t sent = 0;
  std::int64_t commits = 0;
  std::int64_t written = items;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + std::chrono::duration<double>(seconds);
  auto now = start;
  while (now < limit) {
    if (sqlite3_step(begin) != SQLITE_DONE) die(db, "BEGIN");
    sqlite3_reset(begin);
    for (std::int64_t g = 0; g < group; ++g, ++sent) {
      // One recipient after another (consecutive writes under different
      // ones), or the hot items in order.
      const std::int64_t n = sent % walk;
      const std::int64_t k = hot > 0 ? n : (n % recipients) * 100 + n / recipients;
      const std::int64_t pass = sent / walk;
      const std::int64_t expected = pass + 1;
      const std::string& id = ids[static_cast<std::size_t>(k)];
      sqlite3_bind_int64(update, 1, expected + 1);
      sqlite3_bind_int64(update, 2, ++written);
      sqlite3_bind_blob(update, 3, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      sqlite3_bind_blob(update, 4, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(update, 5, expected);
      if (sqlite3_step(update) != SQLITE_DONE) die(db, "UPDATE");
      if (sqlite3_changes(db) != 1) {
        std::fprintf(stderr, "update_loop: %s at version %lld changed no row\n", id.c_str(),
                     static_cast<long long>(expected));
        return 1;
      }
      sqlite3_reset(update);
    }
    if (sqlite3_step(commit) != SQLITE_DONE) die(db, "COMMIT");
    sqlite3_reset(commit);
    ++commits;
    now = std::chrono::steady_clock::now();
  }
  const double took = std::chrono::duration<double>(now - start).count();
  std::printf(
      "{\"group\":%lld,\"hot\":%lld,\"writes\":%lld,\"seconds\":%.3f,\"writes_per_s\":%.1f,"
      "\"commits\":%lld}\n",
      static_cast<long long>(group), static_cast<long long>(hot), static_cast<long long>(sent),
      took, static_cast<double>(sent) / took, static_cast<long long>(commits));
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_finalize(update);
  sqlite3_close(db);
  return 0;
}
