#include "pg_store.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace pgstore {
namespace detail {
namespace {

// Type OIDs of the parameters (pg_type.oid).
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kBool = 16;

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, ConnDeleter>;

// libpq's messages as one line: line breaks and tabs become single spaces.
StoreError unavailable(std::string_view what) {
  std::string line = "PostgreSQL: ";
  for (const char c : what) {
    const bool space = c == '\n' || c == '\t' || c == ' ';
    if (!space) {
      line += c;
    } else if (line.back() != ' ') {
      line += ' ';
    }
  }
  while (line.back() == ' ') line.pop_back();
  return {StoreError::Kind::unavailable, std::move(line)};
}

// The primary message of a failed result, else the connection's.
StoreError failure(const PGresult* result, PGconn* conn) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  return unavailable(primary ? primary : PQerrorMessage(conn));
}

// Parameters in binary form: bytes as they are, integers big-endian.
class Params {
 public:
  Params& bytes(std::string_view value) {
    values_.emplace_back(value);
    present_.push_back(true);
    types_.push_back(kBytea);
    return *this;
  }
  Params& optional(const db::OptionalText& value) {
    if (value) return bytes(*value);
    values_.emplace_back();
    present_.push_back(false);
    types_.push_back(kBytea);
    return *this;
  }
  // A list as one value: each element's length (4 bytes, big-endian), then
  // its bytes.
  Params& list(const db::TextList& values) {
    std::string encoded;
    for (const std::string& v : values) {
      const auto n = static_cast<std::uint32_t>(v.size());
      for (int shift = 24; shift >= 0; shift -= 8) encoded += static_cast<char>(n >> shift);
      encoded += v;
    }
    return bytes(encoded);
  }
  Params& int8(std::int64_t value) {
    std::string be(8, '\0');
    auto u = static_cast<std::uint64_t>(value);
    for (int i = 7; i >= 0; --i, u >>= 8) be[static_cast<std::size_t>(i)] = static_cast<char>(u);
    values_.push_back(std::move(be));
    present_.push_back(true);
    types_.push_back(kInt8);
    return *this;
  }
  Params& boolean(bool value) {
    values_.emplace_back(1, value ? '\1' : '\0');
    present_.push_back(true);
    types_.push_back(kBool);
    return *this;
  }

  [[nodiscard]] int size() const { return static_cast<int>(values_.size()); }
  [[nodiscard]] const Oid* types() const { return types_.data(); }
  // Pointers into the values; valid while the Params live unchanged.
  void pointers(std::vector<const char*>& values, std::vector<int>& lengths,
                std::vector<int>& formats) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      values.push_back(present_[i] ? values_[i].data() : nullptr);
      lengths.push_back(static_cast<int>(values_[i].size()));
      formats.push_back(1);
    }
  }

 private:
  std::vector<std::string> values_;
  std::vector<bool> present_;
  std::vector<Oid> types_;
};

// Reads one row of a binary result.
class Row {
 public:
  Row(const PGresult* result, int row) : result_(result), row_(row) {}
  [[nodiscard]] bool null(int col) const { return PQgetisnull(result_, row_, col) != 0; }
  [[nodiscard]] std::string_view raw(int col) const {
    return {PQgetvalue(result_, row_, col),
            static_cast<std::size_t>(PQgetlength(result_, row_, col))};
  }
  [[nodiscard]] std::string text(int col) const { return std::string(raw(col)); }
  [[nodiscard]] db::OptionalText optional(int col) const {
    return null(col) ? std::nullopt : db::OptionalText(text(col));
  }
  [[nodiscard]] std::int64_t integer(int col) const {
    std::uint64_t u = 0;
    for (const char c : raw(col)) u = (u << 8) | static_cast<unsigned char>(c);
    return static_cast<std::int64_t>(u);
  }
  [[nodiscard]] bool flag(int col) const { return raw(col) == std::string_view("\1", 1); }
  // Decodes Params::list; a malformed value (not written by us) reads as empty.
  [[nodiscard]] db::TextList list(int col) const {
    db::TextList out;
    std::string_view in = raw(col);
    while (in.size() >= 4) {
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(in[i]);
      in.remove_prefix(4);
      if (n > in.size()) return {};
      out.emplace_back(in.substr(0, n));
      in.remove_prefix(n);
    }
    return out;
  }

 private:
  const PGresult* result_;
  int row_;
};

// The schema, created in one transaction. Texts are bytea so that they keep
// every byte; lists are one bytea each (see Params::list). The writes run as
// functions, each one atomic step: the row is locked, its version compared,
// and the record replaced or refused.
constexpr const char* kCreateSchema = R"sql(
CREATE TABLE quorbel_schema (version integer NOT NULL);
INSERT INTO quorbel_schema VALUES (1);

CREATE TABLE recipients (
  id bytea PRIMARY KEY, version bigint NOT NULL,
  external_ref bytea, detail_1 bytea, detail_2 bytea, display_name bytea, short_code bytea,
  quality_flags bytea NOT NULL, marked_text bytea, marked boolean NOT NULL, extra_text bytea,
  detail_3 bytea, detail_4 bytea, detail_5 bytea,
  extra_list_1 bytea NOT NULL, extra_list_2 bytea NOT NULL);
CREATE TABLE packages (
  id bytea PRIMARY KEY, version bigint NOT NULL, recipient_id bytea NOT NULL,
  shipping_status bytea, note bytea, extra_list bytea NOT NULL);
CREATE INDEX packages_by_recipient ON packages (recipient_id, id);
CREATE TABLE items (
  id bytea PRIMARY KEY, version bigint NOT NULL, package_id bytea NOT NULL, name bytea NOT NULL,
  detail_1 bytea, detail_2 bytea, active boolean NOT NULL);
CREATE INDEX active_items_by_package ON items (package_id, id) WHERE active;

CREATE FUNCTION quorbel_upsert_recipient(
  p_id bytea, p_expected bigint, p_external_ref bytea, p_detail_1 bytea, p_detail_2 bytea,
  p_display_name bytea, p_short_code bytea, p_quality_flags bytea, p_marked_text bytea,
  p_marked boolean, p_extra_text bytea, p_detail_3 bytea, p_detail_4 bytea, p_detail_5 bytea,
  p_extra_list_1 bytea, p_extra_list_2 bytea, OUT outcome text, OUT stored bigint)
LANGUAGE plpgsql AS $$
BEGIN
  LOOP
    SELECT version INTO stored FROM recipients WHERE id = p_id FOR UPDATE;
    IF NOT FOUND THEN
      INSERT INTO recipients VALUES (p_id, 1, p_external_ref, p_detail_1, p_detail_2,
        p_display_name, p_short_code, p_quality_flags, p_marked_text, p_marked, p_extra_text,
        p_detail_3, p_detail_4, p_detail_5, p_extra_list_1, p_extra_list_2)
        ON CONFLICT (id) DO NOTHING;
      IF FOUND THEN outcome := 'updated'; stored := 1; RETURN; END IF;
      -- a first write of the same id committed meanwhile: look again
    ELSIF stored <> p_expected THEN outcome := 'conflict'; RETURN;
    ELSIF stored = 9223372036854775807 THEN outcome := 'overflow'; RETURN;
    ELSE
      UPDATE recipients SET version = stored + 1, external_ref = p_external_ref,
        detail_1 = p_detail_1, detail_2 = p_detail_2, display_name = p_display_name,
        short_code = p_short_code, quality_flags = p_quality_flags, marked_text = p_marked_text,
        marked = p_marked, extra_text = p_extra_text, detail_3 = p_detail_3,
        detail_4 = p_detail_4, detail_5 = p_detail_5, extra_list_1 = p_extra_list_1,
        extra_list_2 = p_extra_list_2
        WHERE id = p_id;
      outcome := 'updated'; stored := stored + 1; RETURN;
    END IF;
  END LOOP;
END $$;

CREATE FUNCTION quorbel_upsert_package(
  p_id bytea, p_expected bigint, p_recipient_id bytea, p_shipping_status bytea, p_note bytea,
  p_extra_list bytea, OUT outcome text, OUT stored bigint)
LANGUAGE plpgsql AS $$
BEGIN
  LOOP
    SELECT version INTO stored FROM packages WHERE id = p_id FOR UPDATE;
    IF NOT FOUND THEN
      INSERT INTO packages VALUES (p_id, 1, p_recipient_id, p_shipping_status, p_note, p_extra_list)
        ON CONFLICT (id) DO NOTHING;
      IF FOUND THEN outcome := 'updated'; stored := 1; RETURN; END IF;
    ELSIF stored <> p_expected THEN outcome := 'conflict'; RETURN;
    ELSIF stored = 9223372036854775807 THEN outcome := 'overflow'; RETURN;
    ELSE
      UPDATE packages SET version = stored + 1, recipient_id = p_recipient_id,
        shipping_status = p_shipping_status, note = p_note, extra_list = p_extra_list
        WHERE id = p_id;
      outcome := 'updated'; stored := stored + 1; RETURN;
    END IF;
  END LOOP;
END $$;

CREATE FUNCTION quorbel_upsert_item(
  p_id bytea, p_expected bigint, p_package_id bytea, p_name bytea, p_detail_1 bytea,
  p_detail_2 bytea, p_active boolean, OUT outcome text, OUT stored bigint)
LANGUAGE plpgsql AS $$
BEGIN
  LOOP
    SELECT version INTO stored FROM items WHERE id = p_id FOR UPDATE;
    IF NOT FOUND THEN
      INSERT INTO items VALUES (p_id, 1, p_package_id, p_name, p_detail_1, p_detail_2, p_active)
        ON CONFLICT (id) DO NOTHING;
      IF FOUND THEN outcome := 'updated'; stored := 1; RETURN; END IF;
    ELSIF stored <> p_expected THEN outcome := 'conflict'; RETURN;
    ELSIF stored = 9223372036854775807 THEN outcome := 'overflow'; RETURN;
    ELSE
      UPDATE items SET version = stored + 1, package_id = p_package_id, name = p_name,
        detail_1 = p_detail_1, detail_2 = p_detail_2, active = p_active
        WHERE id = p_id;
      outcome := 'updated'; stored := stored + 1; RETURN;
    END IF;
  END LOOP;
END $$;
)sql";

// One statement, so one snapshot: the recipient, its packages, their active
// items, in the order the header promises. Columns: kind, version, flag,
// then c1..c14 as each kind lays them out (see read_bundle).
constexpr const char* kBundle = R"sql(
SELECT 0::bigint AS kind, r.version, r.marked AS flag, r.id AS c1, r.external_ref AS c2,
       r.detail_1 AS c3, r.detail_2 AS c4, r.display_name AS c5, r.short_code AS c6,
       r.quality_flags AS c7, r.marked_text AS c8, r.extra_text AS c9, r.detail_3 AS c10,
       r.detail_4 AS c11, r.detail_5 AS c12, r.extra_list_1 AS c13, r.extra_list_2 AS c14,
       '\x'::bytea AS s1, '\x'::bytea AS s2
  FROM recipients r WHERE r.id = $1
UNION ALL
SELECT 1, p.version, false, p.id, p.recipient_id, p.shipping_status, p.note, p.extra_list,
       NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, p.id, '\x'::bytea
  FROM packages p
 WHERE p.recipient_id = $1 AND EXISTS (SELECT 1 FROM recipients WHERE id = $1)
UNION ALL
SELECT 2, i.version, i.active, i.id, i.package_id, i.name, i.detail_1, i.detail_2,
       NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, i.package_id, i.id
  FROM packages p JOIN items i ON i.package_id = p.id AND i.active
 WHERE p.recipient_id = $1 AND EXISTS (SELECT 1 FROM recipients WHERE id = $1)
ORDER BY kind, s1, s2
)sql";

struct Statement {
  const char* name;
  const char* sql;
  int parameters;
};
constexpr Statement kUpsertRecipient{
    "upsert_recipient",
    "SELECT outcome, stored FROM quorbel_upsert_recipient($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10, $11, $12, $13, $14, $15, $16)",
    16};
constexpr Statement kUpsertPackage{
    "upsert_package", "SELECT outcome, stored FROM quorbel_upsert_package($1, $2, $3, $4, $5, $6)",
    6};
constexpr Statement kUpsertItem{
    "upsert_item", "SELECT outcome, stored FROM quorbel_upsert_item($1, $2, $3, $4, $5, $6, $7)",
    7};
constexpr Statement kRecipientBundle{"recipient_bundle", kBundle, 1};
constexpr std::array kStatements{kUpsertRecipient, kUpsertPackage, kUpsertItem, kRecipientBundle};

}  // namespace

// One libpq connection with the statements prepared on it; opened anew when
// it was lost. Queries are sent without blocking and their results awaited
// under a deadline, so that a database that stops answering costs a caller
// its timeout, never more.
class Connection {
 public:
  Connection(std::string conninfo, std::chrono::milliseconds timeout)
      : conninfo_(std::move(conninfo)), timeout_(timeout) {}

  // Connects (when not connected, or when the database closed the
  // connection meanwhile, as a restart does), checks or creates the schema
  // and prepares the statements.
  Result<void> ensure_open() {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK && PQconsumeInput(conn_.get()) == 1 &&
        PQstatus(conn_.get()) == CONNECTION_OK) {
      return {};
    }
    conn_.reset();
    const std::string connect_timeout =
        std::to_string(std::max<long long>(2, (timeout_.count() + 999) / 1000));
    const std::string ms = std::to_string(timeout_.count());
    const std::string options = "-c statement_timeout=" + ms + " -c lock_timeout=" + ms +
                                " -c idle_in_transaction_session_timeout=" + ms;
    // Later keywords win, so the caller's own URI settings override these.
    const char* keys[] = {"connect_timeout",
                          "application_name",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "options",
                          "dbname",
                          nullptr};
    const char* values[] = {
        connect_timeout.c_str(), "quorbel-service", "1",    "5", "2", "3", ms.c_str(),
        options.c_str(),         conninfo_.c_str(), nullptr};
    PgConn conn(PQconnectdbParams(keys, values, 1));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
      return std::unexpected(
          unavailable(conn ? PQerrorMessage(conn.get()) : "out of memory for a connection"));
    }
    // The database's notices are not ours to print.
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    if (PQsetnonblocking(conn.get(), 1) != 0) return std::unexpected(failure(nullptr, conn.get()));
    conn_ = std::move(conn);
    if (auto schema = ensure_schema(); !schema) {
      conn_.reset();
      return schema;
    }
    for (const Statement& s : kStatements) {
      auto prepared = await(PQsendPrepare(conn_.get(), s.name, s.sql, 0, nullptr));
      if (!prepared) {
        conn_.reset();
        return std::unexpected(std::move(prepared.error()));
      }
    }
    return {};
  }

  // Runs a prepared statement with binary parameters and results. A
  // statement that only reads (`read_only`) is tried once more on a fresh
  // connection when the first was lost under it.
  Result<PgResult> run(const Statement& statement, const Params& params, bool read_only) {
    auto result = run_once(statement, params);
    if (!result && read_only && lost_) result = run_once(statement, params);
    return result;
  }

  Result<void> execute(const std::string& sql) {
    if (auto open = ensure_open(); !open) return open;
    return exec(sql.c_str());
  }

 private:
  Result<PgResult> run_once(const Statement& statement, const Params& params) {
    lost_ = false;
    if (auto open = ensure_open(); !open) return std::unexpected(std::move(open.error()));
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    params.pointers(values, lengths, formats);
    return await(PQsendQueryPrepared(conn_.get(), statement.name, params.size(), values.data(),
                                     lengths.data(), formats.data(), 1));
  }

  Result<void> exec(const char* sql) {
    auto result = await(PQsendQuery(conn_.get(), sql));
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  }

  // Waits for the results of what `sent` (a PQsend* call's answer) put on
  // the connection, until the deadline; returns the last, or the first that
  // failed. On a timeout or a lost connection the connection is dropped.
  Result<PgResult> await(int sent) {
    PGconn* conn = conn_.get();
    if (sent == 0) return lose(failure(nullptr, conn));
    // The database enforces timeout_ itself; this is for one that stopped
    // answering altogether.
    const auto deadline =
        std::chrono::steady_clock::now() + timeout_ + std::chrono::milliseconds(1'000);
    const auto wait_for = [&](short events) -> std::optional<StoreError> {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return unavailable("no answer within " + std::to_string(timeout_.count()) + " ms");
      }
      pollfd fd{PQsocket(conn), events, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return unavailable(std::strerror(errno));
      }
      if ((fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(conn) == 0) {
        return failure(nullptr, conn);
      }
      return std::nullopt;
    };
    for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
      if (flushed < 0) return lose(failure(nullptr, conn));
      if (auto error = wait_for(POLLIN | POLLOUT)) return lose(std::move(*error));
    }
    PgResult kept;
    std::optional<StoreError> failed;
    for (;;) {
      while (PQisBusy(conn) != 0) {
        if (auto error = wait_for(POLLIN)) return lose(std::move(*error));
      }
      PgResult next(PQgetResult(conn));
      if (!next) break;
      const auto status = PQresultStatus(next.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        if (!failed) failed = failure(next.get(), conn);
      } else if (!failed) {
        kept = std::move(next);
      }
    }
    if (PQstatus(conn) != CONNECTION_OK) {
      return lose(failed ? std::move(*failed) : failure(nullptr, conn));
    }
    if (failed) return std::unexpected(std::move(*failed));
    return kept;
  }

  std::unexpected<StoreError> lose(StoreError error) {
    conn_.reset();
    lost_ = true;
    return std::unexpected(std::move(error));
  }

  Result<int> number(const char* sql) {
    auto result = await(PQsendQuery(conn_.get(), sql));
    if (!result) return std::unexpected(std::move(result.error()));
    if (PQntuples(result->get()) != 1) {
      return std::unexpected(unavailable("PostgreSQL: no row where one was expected"));
    }
    return std::atoi(PQgetvalue(result->get(), 0, 0));
  }

  // The schema version the database holds; nullopt when it holds none.
  Result<std::optional<int>> schema_version() {
    auto exists = number("SELECT (to_regclass('quorbel_schema') IS NOT NULL)::int");
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists == 0) return std::optional<int>();
    auto version = number("SELECT coalesce(max(version), -1) FROM quorbel_schema");
    if (!version) return std::unexpected(std::move(version.error()));
    return std::optional<int>(*version);
  }

  Result<void> ensure_schema() {
    auto version = schema_version();
    if (!version) return std::unexpected(std::move(version.error()));
    if (!*version) {
      // One creator at a time. The lock is the session's, and each step
      // after it is a transaction of its own, so that it sees what a creator
      // before it committed. On failure the caller drops the connection,
      // which rolls back and unlocks.
      if (auto locked = exec("SELECT pg_advisory_lock(7165834128305463298)"); !locked) {
        return locked;
      }
      version = schema_version();
      if (!version) return std::unexpected(std::move(version.error()));
      if (!*version) {
        if (auto created = exec(kCreateSchema); !created) return created;  // one transaction
        *version = kSchemaVersion;
      }
      if (auto unlocked = exec("SELECT pg_advisory_unlock(7165834128305463298)"); !unlocked) {
        return unlocked;
      }
    }
    const std::optional<int> held = *version;
    if (!held) return std::unexpected(unavailable("PostgreSQL: no schema version"));  // not reached
    if (*held != kSchemaVersion) {
      return std::unexpected(StoreError{
          StoreError::Kind::schema, "the database holds quorbel schema version " +
                                        std::to_string(*held) + ", and this build knows version " +
                                        std::to_string(kSchemaVersion) +
                                        " only; refusing to use or change it"});
    }
    return {};
  }

  std::string conninfo_;
  std::chrono::milliseconds timeout_;
  PgConn conn_;
  bool lost_ = false;  // the last operation lost its connection
};

}  // namespace detail

namespace {

Result<db::UpsertOutcome> outcome_of(Result<detail::PgResult> result, db::Version expected) {
  if (!result) return std::unexpected(std::move(result.error()));
  const PGresult* r = result->get();
  if (PQntuples(r) != 1) {
    return std::unexpected(
        StoreError{StoreError::Kind::unavailable, "PostgreSQL: the write answered no outcome"});
  }
  const detail::Row row(r, 0);
  const std::string_view outcome = row.raw(0);
  const db::Version stored = row.integer(1);
  if (outcome == "updated") return db::Updated{stored};
  if (outcome == "conflict") return db::Conflict{expected, stored};
  return std::unexpected(
      StoreError{StoreError::Kind::version_overflow, "the stored version is the largest there is"});
}

}  // namespace

PgStore::PgStore(std::unique_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}
PgStore::PgStore(PgStore&&) noexcept = default;
PgStore& PgStore::operator=(PgStore&&) noexcept = default;
PgStore::~PgStore() = default;

Result<PgStore> PgStore::open(std::string conninfo, std::chrono::milliseconds timeout) {
  auto connection = std::make_unique<detail::Connection>(std::move(conninfo), timeout);
  if (auto opened = connection->ensure_open(); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return PgStore(std::move(connection));
}

Result<db::UpsertOutcome> PgStore::upsert_recipient(const db::Recipient& r, db::Version expected) {
  detail::Params p;
  p.bytes(r.id).int8(expected).optional(r.external_ref).optional(r.detail_1).optional(r.detail_2);
  p.optional(r.display_name).optional(r.short_code).list(r.quality_flags);
  p.optional(r.marked_detail.text).boolean(r.marked_detail.marked).optional(r.extra_detail.text);
  p.optional(r.detail_3).optional(r.detail_4).optional(r.detail_5);
  p.list(r.extra_list_1).list(r.extra_list_2);
  return outcome_of(connection_->run(detail::kUpsertRecipient, p, false), expected);
}

Result<db::UpsertOutcome> PgStore::upsert_package(const db::Package& r, db::Version expected) {
  detail::Params p;
  p.bytes(r.id).int8(expected).bytes(r.recipient_id).optional(r.shipping_status);
  p.optional(r.note).list(r.extra_list);
  return outcome_of(connection_->run(detail::kUpsertPackage, p, false), expected);
}

Result<db::UpsertOutcome> PgStore::upsert_item(const db::Item& r, db::Version expected) {
  detail::Params p;
  p.bytes(r.id).int8(expected).bytes(r.package_id).bytes(r.name);
  p.optional(r.detail_1).optional(r.detail_2).boolean(r.active);
  return outcome_of(connection_->run(detail::kUpsertItem, p, false), expected);
}

Result<std::optional<db::RecipientBundle>> PgStore::recipient_bundle(
    std::string_view recipient_id) {
  detail::Params p;
  p.bytes(recipient_id);
  auto result = connection_->run(detail::kRecipientBundle, p, true);
  if (!result) return std::unexpected(std::move(result.error()));
  const PGresult* r = result->get();
  const int rows = PQntuples(r);
  if (rows == 0) return std::nullopt;
  db::RecipientBundle bundle;
  bundle.packages.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    const detail::Row row(r, i);
    switch (row.integer(0)) {
      case 0: {
        db::Recipient& x = bundle.recipient;
        x.version = row.integer(1);
        x.marked_detail.marked = row.flag(2);
        x.id = row.text(3);
        x.external_ref = row.optional(4);
        x.detail_1 = row.optional(5);
        x.detail_2 = row.optional(6);
        x.display_name = row.optional(7);
        x.short_code = row.optional(8);
        x.quality_flags = row.list(9);
        x.marked_detail.text = row.optional(10);
        x.extra_detail.text = row.optional(11);
        x.detail_3 = row.optional(12);
        x.detail_4 = row.optional(13);
        x.detail_5 = row.optional(14);
        x.extra_list_1 = row.list(15);
        x.extra_list_2 = row.list(16);
        break;
      }
      case 1:
        bundle.packages.push_back({.id = row.text(3),
                                   .recipient_id = row.text(4),
                                   .shipping_status = row.optional(5),
                                   .note = row.optional(6),
                                   .extra_list = row.list(7),
                                   .version = row.integer(1)});
        break;
      default:
        bundle.items.push_back({.id = row.text(3),
                                .package_id = row.text(4),
                                .name = row.text(5),
                                .detail_1 = row.optional(6),
                                .detail_2 = row.optional(7),
                                .active = row.flag(2),
                                .version = row.integer(1)});
    }
  }
  return bundle;
}

Result<void> PgStore::execute(const std::string& sql) { return connection_->execute(sql); }

std::unique_ptr<PgPool> PgPool::create(std::string conninfo, std::size_t size,
                                       std::chrono::milliseconds timeout) {
  return std::unique_ptr<PgPool>(
      new PgPool(std::move(conninfo), std::max<std::size_t>(size, 1), timeout));
}

Result<void> PgPool::open() {
  return with([](PgStore&) -> Result<void> { return {}; });
}

PgPool::Lease::Lease(PgPool& p) : pool(p) {
  std::unique_lock lock(pool.mutex_);
  pool.returned_.wait(lock, [&] { return !pool.free_.empty(); });
  store = std::move(pool.free_.back());
  pool.free_.pop_back();
}

PgPool::Lease::~Lease() {
  {
    const std::scoped_lock lock(pool.mutex_);
    pool.free_.push_back(std::move(store));
  }
  pool.returned_.notify_one();
}

}  // namespace pgstore
