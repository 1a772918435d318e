#include "schema.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "db/siphash.hpp"

namespace sqlitestore::detail {
namespace {

// The layout of version 1. Texts are blobs, so that ids compare as bytes.
// `written`, `placed` and `joined` are write numbers (quorbel_counters):
// placed orders a record under its parent, joined an item among its
// package's active items (NULL while inactive).
constexpr std::string_view kCreate = R"(
CREATE TABLE quorbel_schema(
  one INTEGER PRIMARY KEY CHECK (one = 1),
  version INTEGER NOT NULL,
  random BLOB NOT NULL);
CREATE TABLE quorbel_counters(
  one INTEGER PRIMARY KEY CHECK (one = 1),
  last_write INTEGER NOT NULL,
  last_revision INTEGER NOT NULL,
  head INTEGER NOT NULL,
  trimmed INTEGER NOT NULL,
  recipients INTEGER NOT NULL,
  packages INTEGER NOT NULL,
  items INTEGER NOT NULL);
INSERT INTO quorbel_counters VALUES (1, 0, 0, 0, 0, 0, 0, 0);
CREATE TABLE recipients(
  id BLOB NOT NULL UNIQUE,
  version INTEGER NOT NULL,
  written INTEGER NOT NULL,
  fields BLOB NOT NULL);
CREATE TABLE packages(
  id BLOB NOT NULL UNIQUE,
  version INTEGER NOT NULL,
  written INTEGER NOT NULL,
  placed INTEGER NOT NULL,
  parent BLOB NOT NULL,
  fields BLOB NOT NULL);
CREATE INDEX packages_by_parent ON packages(parent, placed);
CREATE TABLE items(
  id BLOB NOT NULL UNIQUE,
  version INTEGER NOT NULL,
  written INTEGER NOT NULL,
  placed INTEGER NOT NULL,
  parent BLOB NOT NULL,
  joined INTEGER,
  fields BLOB NOT NULL);
CREATE INDEX items_by_parent ON items(parent, placed);
CREATE INDEX active_items_by_parent ON items(parent, joined) WHERE joined IS NOT NULL;
CREATE TABLE revisions(
  recipient_id BLOB PRIMARY KEY,
  revision INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE changes(
  position INTEGER PRIMARY KEY,
  op INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  id BLOB NOT NULL,
  version INTEGER NOT NULL,
  fields BLOB);
CREATE TABLE idempotency_keys(
  key BLOB NOT NULL UNIQUE,
  fingerprint BLOB NOT NULL,
  answer BLOB NOT NULL,
  expires INTEGER NOT NULL);
CREATE INDEX idempotency_keys_by_expiry ON idempotency_keys(expires);
)";

// The steps from each older version to the next: kMigrations[v - 1] takes
// version v to v + 1. None yet.
constexpr std::array<std::string_view, kSchemaVersion - 1> kMigrations{};

db::StoreError schema_error(std::string message) {
  return {db::StoreError::Kind::schema, std::move(message)};
}

// The number of tables in the file; the error of a file that is no database.
db::StoreResult<std::int64_t> tables(Connection& c) {
  auto q = c.query("SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
  if (!q) return std::unexpected(std::move(q.error()));
  auto row = q->step();
  if (!row) {
    if (row.error().kind == db::StoreError::Kind::refused) {
      return std::unexpected(schema_error(row.error().message));
    }
    return std::unexpected(std::move(row.error()));
  }
  return q->int64(0);
}

// The version the file's layout has; Kind::schema when it has none.
db::StoreResult<std::int64_t> version_of(Connection& c) {
  auto q = c.query(
      "SELECT (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = "
      "'quorbel_schema')");
  if (!q) return std::unexpected(std::move(q.error()));
  auto row = q->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (q->int64(0) != 1) {
    return std::unexpected(schema_error("the file holds tables of another program"));
  }
  auto v = c.query("SELECT version FROM quorbel_schema WHERE one = 1");
  if (!v) return std::unexpected(schema_error(v.error().message));
  auto got = v->step();
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::unexpected(schema_error("the file names no schema version"));
  return v->int64(0);
}

db::StoreResult<void> create(Connection& c) {
  // auto_vacuum takes effect only before the first table; WAL outside a
  // transaction.
  if (auto done = c.exec("PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL;"); !done) {
    return done;
  }
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return begun;
  const auto fail = [&](db::StoreError error) -> db::StoreResult<void> {
    c.attempt("ROLLBACK");
    return std::unexpected(std::move(error));
  };
  // Another store may have made it meanwhile.
  auto count = tables(c);
  if (!count) return fail(std::move(count.error()));
  if (*count != 0) return fail(db::StoreError{db::StoreError::Kind::unavailable, "made again"});
  if (auto made = c.exec(kCreate); !made) return fail(std::move(made.error()));
  const db::detail::SipKey random = db::detail::random_sip_key();
  std::string bytes(sizeof random, '\0');
  std::memcpy(bytes.data(), &random, sizeof random);
  auto q = c.query("INSERT INTO quorbel_schema VALUES (1, ?1, ?2)");
  if (!q) return fail(std::move(q.error()));
  q->integer(1, kSchemaVersion).blob(2, bytes);
  if (auto done = q->run(); !done) return fail(std::move(done.error()));
  if (auto done = c.exec("COMMIT"); !done) return fail(std::move(done.error()));
  return {};
}

db::StoreResult<void> migrate(Connection& c) {
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return begun;
  const auto fail = [&](db::StoreError error) -> db::StoreResult<void> {
    c.attempt("ROLLBACK");
    return std::unexpected(std::move(error));
  };
  auto version = version_of(c);  // again, under the write lock
  if (!version) return fail(std::move(version.error()));
  for (std::int64_t v = *version; v < kSchemaVersion; ++v) {
    if (auto done = c.exec(kMigrations[static_cast<std::size_t>(v - 1)]); !done) {
      return fail(std::move(done.error()));
    }
  }
  auto q = c.query("UPDATE quorbel_schema SET version = ?1 WHERE one = 1");
  if (!q) return fail(std::move(q.error()));
  q->integer(1, kSchemaVersion);
  if (auto done = q->run(); !done) return fail(std::move(done.error()));
  return c.exec("COMMIT");
}

// Kind::schema unless the version is one this build takes.
db::StoreResult<void> known(std::int64_t version) {
  if (version >= 1 && version <= kSchemaVersion) return {};
  return std::unexpected(schema_error("the file's schema version is " + std::to_string(version) +
                                      "; this build knows 1 to " + std::to_string(kSchemaVersion)));
}

}  // namespace

db::StoreResult<void> check_schema(Connection& c) {
  // A file SQLite cannot read (corrupt, not a database) is refused for good.
  const auto permanent = [](db::StoreError error) {
    if (error.kind == db::StoreError::Kind::refused) error.kind = db::StoreError::Kind::schema;
    return std::unexpected(std::move(error));
  };
  auto count = tables(c);
  if (!count) return permanent(std::move(count.error()));
  if (*count == 0) return {};
  auto version = version_of(c);
  if (!version) return permanent(std::move(version.error()));
  return known(*version);
}

db::StoreResult<std::string> prepare_schema(Connection& c, const std::string& path) {
  // Reads only, until the layout is known to be this build's or older.
  auto count = tables(c);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count == 0) {
    auto made = create(c);
    if (!made && made.error().message != "made again") return std::unexpected(made.error());
  }
  auto version = version_of(c);
  if (!version) return std::unexpected(std::move(version.error()));
  if (auto fine = known(*version); !fine) return std::unexpected(std::move(fine.error()));
  if (*version < kSchemaVersion) {
    if (auto done = migrate(c); !done) return std::unexpected(std::move(done.error()));
  }
  if (auto done = c.exec("PRAGMA journal_mode = WAL"); !done) {
    return std::unexpected(std::move(done.error()));
  }

  auto q = c.query("SELECT random FROM quorbel_schema WHERE one = 1");
  if (!q) return std::unexpected(std::move(q.error()));
  auto row = q->step();
  if (!row) return std::unexpected(std::move(row.error()));
  db::detail::SipKey key;
  if (!*row || q->bytes(0).size() != sizeof key) {
    return std::unexpected(schema_error("the file keeps no identity"));
  }
  std::memcpy(&key, q->bytes(0).data(), sizeof key);
  struct stat file = {};
  if (::stat(path.c_str(), &file) != 0) {
    return std::unexpected(
        db::StoreError{db::StoreError::Kind::unavailable, "stat " + path + " failed"});
  }
  const std::array<std::uint64_t, 2> where{static_cast<std::uint64_t>(file.st_dev),
                                           static_cast<std::uint64_t>(file.st_ino)};
  const std::string_view place(reinterpret_cast<const char*>(where.data()), sizeof where);
  // (Appended rather than "s" + ..., which g++ 12 at -O3 takes for an
  // overlapping copy: -Wrestrict.)
  std::string identity(1, 's');
  identity += db::detail::siphash_hex(key, place);
  return identity;
}

}  // namespace sqlitestore::detail
