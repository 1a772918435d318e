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
#include <exception>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "db/fields.hpp"

namespace pgstore {

using db::StoreError;
template <class T>
using Result = db::StoreResult<T>;

namespace detail {
namespace {

using namespace std::chrono_literals;

// Type OIDs of the parameters (pg_type.oid).
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kBool = 16;
constexpr Oid kByteaArray = 1001;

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

// ---------------------------------------------------------------------------
// Values in PostgreSQL's binary form, for parameters and for COPY.

void append_be(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>(value >> shift);
  }
}

// A list as one bytea: each element's length (4 bytes, big-endian), then
// its bytes.
std::string encode_list(const db::TextList& values) {
  std::string encoded;
  for (const std::string& v : values) {
    append_be(encoded, v.size(), 4);
    encoded += v;
  }
  return encoded;
}

// Decodes encode_list; nullopt when the value is malformed.
std::optional<db::TextList> decode_list(std::string_view in) {
  db::TextList out;
  while (!in.empty()) {
    if (in.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(in[i]);
    in.remove_prefix(4);
    if (n > in.size()) return std::nullopt;
    out.emplace_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  return out;
}

// The SQL type of a field of C++ type T, as a column and as a parameter.
template <class T>
constexpr std::string_view sql_type() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else {
    static_assert(std::is_same_v<T, db::Text> || std::is_same_v<T, db::OptionalText> ||
                  std::is_same_v<T, db::TextList>);
    return "bytea";
  }
}
template <class T>
constexpr bool nullable() {
  return std::is_same_v<T, db::OptionalText>;
}

// Parameters (or one COPY row) in binary form.
class Params {
 public:
  Params& bytes(std::string_view value) { return add(std::string(value), kBytea); }
  // A bytea[] of `values`, in the binary array form: dimensions, flags, the
  // element type, the length and lower bound, then each element.
  Params& bytes_array(const std::vector<std::string_view>& values) {
    std::string out;
    append_be(out, 1, 4);  // one dimension
    append_be(out, 0, 4);  // no NULLs
    append_be(out, kBytea, 4);
    append_be(out, values.size(), 4);
    append_be(out, 1, 4);  // the lower bound
    for (const std::string_view v : values) {
      append_be(out, v.size(), 4);
      out += v;
    }
    return add(std::move(out), kByteaArray);
  }
  Params& int8(std::int64_t value) {
    std::string be;
    append_be(be, static_cast<std::uint64_t>(value), 8);
    return add(std::move(be), kInt8);
  }
  // A field's value, by its C++ type.
  template <class T>
  Params& value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return add(std::string(1, v ? '\1' : '\0'), kBool);
    } else if constexpr (std::is_same_v<T, db::OptionalText>) {
      if (v) return bytes(*v);
      return add(std::nullopt, kBytea);
    } else if constexpr (std::is_same_v<T, db::TextList>) {
      return add(encode_list(v), kBytea);
    } else {
      return bytes(v);
    }
  }
  // Every field of `record`, in the description's order.
  template <class Record>
  Params& fields(const Record& record) {
    db::for_each_field(record, [&](const db::FieldName&, const auto& v) { value(v); });
    return *this;
  }

  [[nodiscard]] int size() const { return static_cast<int>(values_.size()); }
  // Pointers into the values; valid while the Params live unchanged.
  void pointers(std::vector<const char*>& values, std::vector<int>& lengths,
                std::vector<int>& formats) const {
    for (const auto& v : values_) {
      values.push_back(v ? v->data() : nullptr);
      lengths.push_back(v ? static_cast<int>(v->size()) : 0);
      formats.push_back(1);
    }
  }
  // The values as one tuple of binary COPY.
  void append_copy_tuple(std::string& out) const {
    append_be(out, values_.size(), 2);
    for (const auto& v : values_) {
      if (!v) {
        append_be(out, 0xFFFFFFFFU, 4);
        continue;
      }
      append_be(out, v->size(), 4);
      out += *v;
    }
  }

 private:
  Params& add(std::optional<std::string> value, Oid type) {
    values_.push_back(std::move(value));
    types_.push_back(type);
    return *this;
  }
  std::vector<std::optional<std::string>> values_;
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
  [[nodiscard]] std::int64_t integer(int col) const {
    std::uint64_t u = 0;
    for (const char c : raw(col)) u = (u << 8) | static_cast<unsigned char>(c);
    return static_cast<std::int64_t>(u);
  }
  // Reads column `col` into `out`, by its C++ type; false when the value is
  // malformed (not written by this store).
  template <class T>
  [[nodiscard]] bool read(int col, T& out) const {
    if constexpr (std::is_same_v<T, bool>) {
      out = raw(col) == std::string_view("\1", 1);
    } else if constexpr (std::is_same_v<T, db::OptionalText>) {
      out = null(col) ? std::nullopt : db::OptionalText(raw(col));
    } else if constexpr (std::is_same_v<T, db::TextList>) {
      auto list = decode_list(raw(col));
      if (!list) return false;
      out = std::move(*list);
    } else {
      out = std::string(raw(col));
    }
    return true;
  }

 private:
  const PGresult* result_;
  int row_;
};

// ---------------------------------------------------------------------------
// The schema, derived from the field descriptions.

// What the schema knows of each record kind beyond its fields: its table,
// and how its `joined` column follows a write (the join order of the store
// contract). `joined` is filled from the sequence quorbel_join; in the SQL
// below, p_<column> names the incoming value and a bare column the stored.
template <class Record>
struct Table;
// Its table is named after the kind's plural, its functions after the kind.
template <class Record>
constexpr std::string_view table_name = db::KindTraits<Record>::plural;

template <>
struct Table<db::Recipient> {
  static constexpr std::string_view join_on_insert = {};  // a recipient joins nothing
  static constexpr std::string_view join_on_update = {};
  static constexpr std::string_view parent = {};
  // The recipients whose snapshots the write changes (prev: the row before
  // it, all NULL on a first write).
  static constexpr std::string_view concerned = "ARRAY[p_id]";
};
template <>
struct Table<db::Package> {
  static constexpr std::string_view join_on_insert = "nextval('quorbel_join')";
  static constexpr std::string_view join_on_update =
      "CASE WHEN recipient_id = p_recipient_id THEN joined ELSE nextval('quorbel_join') END";
  static constexpr std::string_view parent = "recipient_id";
  static constexpr std::string_view concerned = "ARRAY[p_recipient_id, prev.recipient_id]";
};
template <>
struct Table<db::Item> {
  static constexpr std::string_view join_on_insert =
      "CASE WHEN p_active THEN nextval('quorbel_join') END";
  static constexpr std::string_view join_on_update =
      "CASE WHEN p_active AND NOT (active AND package_id = p_package_id)"
      " THEN nextval('quorbel_join') ELSE joined END";
  static constexpr std::string_view parent = "package_id";
  static constexpr std::string_view concerned =
      "ARRAY(SELECT recipient_id FROM packages WHERE (id = p_package_id AND p_active)"
      " OR (id = prev.package_id AND prev.active))";
};

template <class Record>
constexpr bool joins() {
  return !Table<Record>::join_on_insert.empty();
}

// `each(column, sql_type, nullable)` for every field column of Record.
template <class Record, class Each>
void for_each_column(Each&& each) {
  const Record record{};
  db::for_each_field(record, [&](const db::FieldName& name, const auto& v) {
    using T = std::decay_t<decltype(v)>;
    each(name.column, sql_type<T>(), nullable<T>());
  });
}

// "a, b, c" of `piece(column)` for every field column.
template <class Record, class Piece>
std::string column_list(Piece&& piece) {
  std::string out;
  for_each_column<Record>([&](std::string_view column, std::string_view type, bool is_nullable) {
    if (!out.empty()) out += ", ";
    out += piece(column, type, is_nullable);
  });
  return out;
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out += p;
  return out;
}

template <class Record>
std::string create_table() {
  const std::string columns =
      column_list<Record>([](std::string_view c, std::string_view type, bool is_nullable) {
        return cat({c, " ", type, is_nullable ? "" : " NOT NULL"});
      });
  return cat({"CREATE TABLE ", table_name<Record>,
              " (id bytea PRIMARY KEY, version bigint NOT NULL, ",
              joins<Record>() ? "joined bigint, " : "", columns, ");\n"});
}

// The write as one function, one atomic step: the row is locked, its
// version compared, and the record replaced or refused. A first write that
// loses a race with another first write of the same id looks again. A
// record that can join a parent first takes a lock on the parent's id until
// it commits, so that records joining one parent draw their places in the
// order they commit.
template <class Record>
std::string create_function() {
  using T = Table<Record>;
  const auto plain = [](std::string_view c, std::string_view, bool) { return std::string(c); };
  const auto param = [](std::string_view c, std::string_view type, bool) {
    return cat({"p_", c, " ", type});
  };
  const auto value = [](std::string_view c, std::string_view, bool) { return cat({"p_", c}); };
  const auto set = [](std::string_view c, std::string_view, bool) { return cat({c, " = p_", c}); };
  const std::string params = column_list<Record>(param);
  const std::string values = column_list<Record>(value);
  const std::string sets = column_list<Record>(set);
  const bool j = joins<Record>();
  const std::string lock =
      j ? cat({"  PERFORM pg_advisory_xact_lock(hashtextextended(encode(p_", T::parent,
               ", 'hex'), ", std::to_string(table_name<Record>.size()), "));\n"})
        : "";
  const std::string raise = cat({"      PERFORM quorbel_raise(", T::concerned, ");\n"});
  std::string sql;
  sql += cat({"CREATE FUNCTION quorbel_upsert_", db::kind_name<Record>,
              "(p_id bytea, p_expected bigint, ", params,
              ", OUT outcome text, OUT stored bigint)\nLANGUAGE plpgsql AS $$\n"});
  sql += cat({"DECLARE prev ", table_name<Record>, "%ROWTYPE;\nBEGIN\n"});
  // The parent's lock before the row's: every writer takes the two in this
  // order, so they cannot wait on each other in a cycle.
  sql += lock;
  sql += "  LOOP\n";
  sql +=
      cat({"    SELECT * INTO prev FROM ", table_name<Record>, " WHERE id = p_id FOR UPDATE;\n"});
  sql += cat({"    IF NOT FOUND THEN\n      INSERT INTO ", table_name<Record>, " (id, version, ",
              j ? "joined, " : "", column_list<Record>(plain), ")\n        VALUES (p_id, 1, ",
              j ? T::join_on_insert : "", j ? ", " : "", values,
              ") ON CONFLICT (id) DO NOTHING;\n      IF FOUND THEN\n"});
  sql += raise;
  sql += "        outcome := 'updated'; stored := 1; RETURN;\n      END IF;\n";
  sql += "      -- a first write of the same id committed meanwhile: look again\n";
  sql += "    ELSIF prev.version <> p_expected THEN\n";
  sql += "      outcome := 'conflict'; stored := prev.version; RETURN;\n";
  sql += "    ELSIF prev.version = 9223372036854775807 THEN\n";
  sql += "      outcome := 'overflow'; stored := prev.version; RETURN;\n    ELSE\n";
  sql += cat({"      UPDATE ", table_name<Record>, " SET version = prev.version + 1, ",
              j ? "joined = " : "", j ? T::join_on_update : "", j ? ", " : "", sets,
              " WHERE id = p_id;\n"});
  sql += raise;
  sql += "      outcome := 'updated'; stored := prev.version + 1; RETURN;\n    END IF;\n";
  sql += "  END LOOP;\nEND $$;\n";
  return sql;
}

// Raises the revision of each of `ids` (NULLs and repeats aside), in id
// order, so that writers concerning the same recipients lock their rows in
// one order; and tells every listening instance, when the transaction
// commits: "<id in hex> <revision>", or "* <revision>" for an id too long
// for a notification.
constexpr const char* kRaiseFunction = R"sql(
CREATE FUNCTION quorbel_raise(ids bytea[]) RETURNS void LANGUAGE plpgsql AS $$
DECLARE r bytea; v bigint;
BEGIN
  FOR r IN SELECT DISTINCT x FROM unnest(ids) x WHERE x IS NOT NULL ORDER BY 1 LOOP
    -- The number is drawn once the row is locked, so that writers raising
    -- one recipient draw in the order they commit: a revision only grows.
    INSERT INTO revisions VALUES (r, nextval('quorbel_revision'))
      ON CONFLICT (recipient_id) DO UPDATE SET revision = nextval('quorbel_revision')
      RETURNING revision INTO v;
    PERFORM pg_notify('quorbel_revision',
                      CASE WHEN length(r) <= 3000 THEN encode(r, 'hex') ELSE '*' END || ' ' || v);
  END LOOP;
END $$;
)sql";

std::string create_functions() {
  return kRaiseFunction + create_function<db::Recipient>() + create_function<db::Package>() +
         create_function<db::Item>();
}
constexpr const char* kDropFunctions =
    "DROP FUNCTION IF EXISTS quorbel_upsert_recipient, quorbel_upsert_package,"
    " quorbel_upsert_item, quorbel_raise;\n";
constexpr const char* kIndexes =
    "CREATE INDEX packages_by_recipient ON packages (recipient_id, joined);\n"
    "CREATE INDEX active_items_by_package ON items (package_id, joined) WHERE active;\n";

// The revisions (see Store::revision) and the store's identity.
constexpr std::string_view kRevisions =
    "CREATE SEQUENCE quorbel_revision;\n"
    "CREATE TABLE revisions (recipient_id bytea PRIMARY KEY, revision bigint NOT NULL);\n"
    "CREATE TABLE quorbel_identity (value text NOT NULL);\n"
    "INSERT INTO quorbel_identity VALUES (replace(gen_random_uuid()::text, '-', ''));\n";

// Every write rewrites a row, and every write raises a revision: a page with
// room for the new version keeps it on the page and out of the indexes.
constexpr const char* kFillFactors =
    "ALTER TABLE recipients SET (fillfactor = 90);\n"
    "ALTER TABLE packages SET (fillfactor = 90);\n"
    "ALTER TABLE items SET (fillfactor = 90);\n"
    "ALTER TABLE revisions SET (fillfactor = 90);\n";

std::string create_schema() {
  return cat({"CREATE TABLE quorbel_schema (version integer NOT NULL);\n",
              "INSERT INTO quorbel_schema VALUES (", std::to_string(kSchemaVersion), ");\n",
              "CREATE SEQUENCE quorbel_join;\n", kRevisions}) +
         create_table<db::Recipient>() + create_table<db::Package>() + create_table<db::Item>() +
         kFillFactors + kIndexes + create_functions();
}

// The step from each older schema version to the next, run in order in the
// migration's one transaction; the functions are made anew after the last.
// Add a field: ALTER TABLE ... ADD COLUMN in a new step, and raise
// kSchemaVersion.
constexpr std::array<const char*, kSchemaVersion - 1> kMigrations = {
    // 1 -> 2: the join order. Records already stored join in id order, the
    // order version 1 answered in, so that no snapshot changes.
    "CREATE SEQUENCE quorbel_join;\n"
    "ALTER TABLE packages ADD COLUMN joined bigint;\n"
    "ALTER TABLE items ADD COLUMN joined bigint;\n"
    "UPDATE packages p SET joined = o.n FROM"
    " (SELECT id, row_number() OVER (ORDER BY id) AS n FROM packages) o WHERE p.id = o.id;\n"
    "UPDATE items i SET joined = o.n FROM"
    " (SELECT id, row_number() OVER (ORDER BY id) AS n FROM items) o WHERE i.id = o.id;\n"
    "SELECT setval('quorbel_join', 1 + greatest((SELECT count(*) FROM packages),"
    " (SELECT count(*) FROM items)), false);\n"
    "DROP INDEX packages_by_recipient;\n"
    "DROP INDEX active_items_by_package;\n"
    "CREATE INDEX packages_by_recipient ON packages (recipient_id, joined);\n"
    "CREATE INDEX active_items_by_package ON items (package_id, joined) WHERE active;\n",
    // 2 -> 3: the revisions, every stored recipient at one of its own.
    "CREATE SEQUENCE quorbel_revision;\n"
    "CREATE TABLE revisions (recipient_id bytea PRIMARY KEY, revision bigint NOT NULL);\n"
    "INSERT INTO revisions SELECT id, nextval('quorbel_revision') FROM recipients;\n"
    "CREATE TABLE quorbel_identity (value text NOT NULL);\n"
    "INSERT INTO quorbel_identity VALUES (replace(gen_random_uuid()::text, '-', ''));\n",
    // 3 -> 4: room in each page for a row's next version, and revisions
    // drawn under the row's lock (in the functions, made anew below).
    kFillFactors,
};

// A migration rewrites every row: it gets minutes, not the store's timeout.
constexpr std::chrono::milliseconds kMigrationBudget = std::chrono::minutes(10);

// Raising kSchemaVersion without a step for the version before it leaves
// the last entry empty.
static_assert(kMigrations.back() != nullptr, "every schema version needs its migration step");

std::string migrate_schema(int from) {
  std::string sql =
      "BEGIN; SET LOCAL statement_timeout = " + std::to_string(kMigrationBudget.count()) + ";\n";
  for (int v = from; v < kSchemaVersion; ++v) sql += kMigrations[static_cast<std::size_t>(v - 1)];
  return sql + kDropFunctions + create_functions() +
         "UPDATE quorbel_schema SET version = " + std::to_string(kSchemaVersion) + ";\nCOMMIT;\n";
}

// The bundle in one statement, so in one snapshot: the recipient, its
// packages, their active items, in join order. Every kind's fields sit in
// shared slots: kind, version, two order keys, id, then the boolean slots,
// then the bytea slots, each kind filling them in its fields' order and the
// rest NULL.
constexpr int kFirstSlot = 5;

// The slots the widest kind needs: {booleans, byteas}.
std::array<int, 2> slot_counts() {
  std::array<int, 2> most{};
  const auto count = [&]<class Record>(const Record&) {
    std::array<int, 2> n{};
    for_each_column<Record>(
        [&](std::string_view, std::string_view type, bool) { ++n[type == "boolean" ? 0 : 1]; });
    for (std::size_t i = 0; i < n.size(); ++i) most[i] = std::max(most[i], n[i]);
  };
  count(db::Recipient{});
  count(db::Package{});
  count(db::Item{});
  return most;
}
const std::array<int, 2> kSlots = slot_counts();

// Calls each(column_index, member) for the fields of `record`, laid out in
// the bundle's slots.
template <class Record, class Each>
void for_each_slot(Record& record, Each&& each) {
  std::array<int, 2> used{};
  db::for_each_field(record, [&](const db::FieldName&, auto& v) {
    const bool flag = std::is_same_v<std::decay_t<decltype(v)>, bool>;
    const int col = kFirstSlot + (flag ? used[0] : kSlots[0] + used[1]);
    ++used[flag ? 0 : 1];
    each(col, v);
  });
}

template <class Record>
std::string bundle_arm(std::string_view alias, std::string_view order) {
  const std::string kind = std::to_string(db::kind_index<Record>);
  std::vector<std::string> slots(static_cast<std::size_t>(kSlots[0]), "NULL::boolean");
  slots.resize(static_cast<std::size_t>(kSlots[0]) + static_cast<std::size_t>(kSlots[1]),
               "NULL::bytea");
  std::array<int, 2> used{};
  for_each_column<Record>([&](std::string_view column, std::string_view type, bool) {
    const bool flag = type == "boolean";
    const int at = flag ? used[0] : kSlots[0] + used[1];
    ++used[flag ? 0 : 1];
    slots[static_cast<std::size_t>(at)] = cat({alias, ".", column});
  });
  std::string out =
      cat({"SELECT ", kind, "::int, ", alias, ".version, ", order, ", ", alias, ".id"});
  for (const std::string& s : slots) out += ", " + s;
  return out;
}

std::string bundle_query() {
  // The recipient's row carries its revision where the others' order keys are.
  return bundle_arm<db::Recipient>(
             "r", "(SELECT revision FROM revisions WHERE recipient_id = $1), NULL::bigint") +
         " FROM recipients r WHERE r.id = $1\nUNION ALL\n" +
         bundle_arm<db::Package>("p", "p.joined, NULL::bigint") +
         " FROM packages p WHERE p.recipient_id = $1"
         " AND EXISTS (SELECT 1 FROM recipients WHERE id = $1)\nUNION ALL\n" +
         bundle_arm<db::Item>("i", "p.joined, i.joined") +
         " FROM packages p JOIN items i ON i.package_id = p.id AND i.active"
         " WHERE p.recipient_id = $1 AND EXISTS (SELECT 1 FROM recipients WHERE id = $1)\n"
         "ORDER BY 1, 3, 4, 5";
}

// Reads a bundle row's record; false when a value is malformed.
template <class Record>
bool read_record(const Row& row, Record& out) {
  out.version = row.integer(1);
  out.id = std::string(row.raw(4));
  bool ok = true;
  for_each_slot(out, [&](int col, auto& v) { ok = row.read(col, v) && ok; });
  return ok;
}

struct Statement {
  std::string name;
  std::string sql;
};

template <class Record>
Statement upsert_statement() {
  std::string args;
  for (std::size_t i = 1; i <= 2 + db::flat_field_count<Record>(); ++i) {
    args += (i == 1 ? "$" : ", $") + std::to_string(i);
  }
  return {
      cat({"upsert_", db::kind_name<Record>}),
      cat({"SELECT outcome, stored FROM quorbel_upsert_", db::kind_name<Record>, "(", args, ")"})};
}

// The upserts first, one a kind in RecordKind order, then the reads.
const std::vector<Statement>& statements() {
  static const std::vector<Statement> all = [] {
    std::vector<Statement> made;
    db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
      made.push_back(upsert_statement<Record>());
    });
    made.push_back({"recipient_bundle", bundle_query()});
    made.push_back(
        {"revisions", "SELECT recipient_id, revision FROM revisions WHERE recipient_id = ANY($1)"});
    return made;
  }();
  return all;
}

template <class Record>
const Statement& statement_for() {
  return statements()[db::kind_index<Record>];
}
const Statement& bundle_statement() { return statements()[db::kRecordKinds]; }
const Statement& revisions_statement() { return statements()[db::kRecordKinds + 1]; }

// ---------------------------------------------------------------------------
// The load: staging tables, binary COPY, set-based judging and inserting.

template <class Record>
std::string staging_table() {
  return cat({"CREATE TEMP TABLE staged_", table_name<Record>,
              " (ord bigint NOT NULL, id bytea NOT NULL, ",
              column_list<Record>([](std::string_view c, std::string_view type, bool) {
                return cat({c, " ", type});
              }),
              ") ON COMMIT DROP;\n"});
}

template <class Record>
std::string copy_into_staging() {
  return cat({"COPY staged_", table_name<Record>, " FROM STDIN (FORMAT binary)"});
}

// The lowest ord of a staged record stored with other fields, per kind.
template <class Record>
std::string differing() {
  const std::string kind = std::to_string(db::kind_index<Record>);
  const auto of = [](std::string_view alias) {
    const auto qualified = [&](std::string_view c, std::string_view, bool) {
      return cat({alias, ".", c});
    };
    return column_list<Record>(qualified);
  };
  return cat({"SELECT ", kind, "::int, min(s.ord) FROM staged_", table_name<Record>, " s JOIN ",
              table_name<Record>, " t ON t.id = s.id WHERE (", of("s"), ") IS DISTINCT FROM (",
              of("t"), ")"});
}

std::string differing_query() {
  std::string sql;
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    sql += (sql.empty() ? "" : "\nUNION ALL\n") + differing<Record>();
  });
  return sql;
}

// New records at version 1, joining in batch order: the sequence is drawn
// row by row over the staged rows sorted by ord. A first write of the same
// id that another session makes meanwhile wins (the insert waits for it),
// and the check after the inserts judges it.
template <class Record>
std::string insert_staged() {
  const std::string plain = column_list<Record>(
      [](std::string_view c, std::string_view, bool) { return std::string(c); });
  const std::string joined = db::kind_of<Record> == db::RecordKind::item
                                 ? "CASE WHEN active THEN nextval('quorbel_join') END, "
                             : joins<Record>() ? "nextval('quorbel_join'), "
                                               : "";
  return cat({"INSERT INTO ", table_name<Record>, " (id, version, ",
              joins<Record>() ? "joined, " : "", plain, ") SELECT id, 1, ", joined, plain,
              " FROM (SELECT * FROM staged_", table_name<Record>,
              " s WHERE NOT EXISTS (SELECT 1 FROM ", table_name<Record>,
              " t WHERE t.id = s.id) ORDER BY ord) n ON CONFLICT (id) DO NOTHING;\n"});
}

std::string insert_staged_all() {
  return insert_staged<db::Recipient>() + insert_staged<db::Package>() + insert_staged<db::Item>();
}

// After a load: the revisions of every recipient it may concern, in one
// statement, and one notification that tells listeners to look again at
// every recipient they watch.
constexpr const char* kRaiseLoaded =
    "INSERT INTO revisions SELECT r, nextval('quorbel_revision') FROM ("
    "SELECT id AS r FROM staged_recipients UNION SELECT recipient_id FROM staged_packages"
    " UNION SELECT p.recipient_id FROM staged_items i JOIN packages p ON p.id = i.package_id"
    " WHERE i.active ORDER BY 1) c"
    " ON CONFLICT (recipient_id) DO UPDATE SET revision = EXCLUDED.revision;"
    "SELECT pg_notify('quorbel_revision', '* ' || currval('quorbel_revision'));";

constexpr std::string_view kCopyHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};

template <class Record>
std::string copy_data(const std::vector<Record>& records) {
  std::string out(kCopyHeader);
  for (std::size_t i = 0; i < records.size(); ++i) {
    Params row;
    row.int8(static_cast<std::int64_t>(i)).bytes(records[i].id).fields(records[i]);
    row.append_copy_tuple(out);
  }
  append_be(out, 0xFFFF, 2);  // the trailer
  return out;
}

constexpr const char* kSchemaLock = "SELECT pg_advisory_lock(7165834128305463298)";
constexpr const char* kSchemaUnlock = "SELECT pg_advisory_unlock(7165834128305463298)";

void ignore_notice(void* /*unused*/, const char* /*unused*/) {}

// Connects with the deadlines every connection of this store keeps:
// `options` as server settings, keepalives, and a TCP timeout; later
// keywords win, so the caller's own URI settings override these. The
// database's notices are not ours to print.
PgConn connect(const std::string& conninfo, std::chrono::milliseconds timeout,
               const char* application_name, const std::string& options) {
  const std::string connect_timeout =
      std::to_string(std::max<long long>(2, (timeout.count() + 999) / 1000));
  const std::string ms = std::to_string(timeout.count());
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
      connect_timeout.c_str(), application_name, "1",    "5", "2", "3", ms.c_str(),
      options.c_str(),         conninfo.c_str(), nullptr};
  PgConn conn(PQconnectdbParams(keys, values, 1));
  if (conn) PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  return conn;
}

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
  // connection meanwhile, as a restart does), makes sure of the schema and
  // prepares the statements.
  // Whether the open connection is still good: what the server sent it
  // while idle (the notice of a restart, then the end of the stream) is
  // read first, so that a statement is never sent on a connection already
  // lost, where a write could not be told from one that ran.
  [[nodiscard]] bool alive() const {
    PGconn* c = conn_.get();
    if (c == nullptr || PQstatus(c) != CONNECTION_OK) return false;
    for (int reads = 0; reads < 4; ++reads) {
      pollfd ready{PQsocket(c), POLLIN, 0};
      if (poll(&ready, 1, 0) <= 0) break;
      if (PQconsumeInput(c) != 1 || PQstatus(c) != CONNECTION_OK) return false;
    }
    return true;
  }

  Result<void> ensure_open() {
    if (alive()) return {};
    conn_.reset();
    const std::string ms = std::to_string(timeout_.count());
    const std::string options = "-c statement_timeout=" + ms + " -c lock_timeout=" + ms +
                                " -c idle_in_transaction_session_timeout=" + ms;
    PgConn conn = connect(conninfo_, timeout_, "quorbel-service", options);
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
      return std::unexpected(
          unavailable(conn ? PQerrorMessage(conn.get()) : "out of memory for a connection"));
    }
    if (PQsetnonblocking(conn.get(), 1) != 0) return std::unexpected(failure(nullptr, conn.get()));
    conn_ = std::move(conn);
    if (auto schema = ensure_schema(); !schema) {
      conn_.reset();
      return schema;
    }
    for (const Statement& s : statements()) {
      auto prepared = await(PQsendPrepare(conn_.get(), s.name.c_str(), s.sql.c_str(), 0, nullptr));
      if (!prepared) {
        conn_.reset();
        return std::unexpected(std::move(prepared.error()));
      }
    }
    return {};
  }

  template <class Record>
  Result<db::UpsertOutcome> upsert(const Record& record, db::Version expected) {
    Params p;
    p.bytes(record.id).int8(expected).fields(record);
    auto result = run(statement_for<Record>(), p, false);
    if (!result) return std::unexpected(std::move(result.error()));
    const PGresult* r = result->get();
    if (PQntuples(r) != 1) return std::unexpected(unavailable("the write answered no outcome"));
    const Row row(r, 0);
    const std::string_view outcome = row.raw(0);
    const db::Version stored = row.integer(1);
    if (outcome == "updated") return db::Updated{stored};
    if (outcome == "conflict") return db::Conflict{expected, stored};
    if (outcome == "overflow") {
      return std::unexpected(StoreError{StoreError::Kind::version_overflow,
                                        "the stored version is the largest there is"});
    }
    return std::unexpected(unavailable("the write answered an unknown outcome"));
  }

  Result<db::RecipientRead> read(std::string_view recipient_id) {
    Params p;
    p.bytes(recipient_id);
    auto result = run(bundle_statement(), p, true);
    if (!result) return std::unexpected(std::move(result.error()));
    const PGresult* r = result->get();
    const int rows = PQntuples(r);
    if (rows == 0) return db::RecipientRead{};
    db::RecipientBundle bundle;
    const Row first(r, 0);
    const db::Revision revision = first.null(2) ? 0 : first.integer(2);
    bundle.packages.reserve(static_cast<std::size_t>(rows));
    bool ok = true;
    for (int i = 0; i < rows; ++i) {
      const Row row(r, i);
      switch (static_cast<db::RecordKind>(row.integer(0))) {
        case db::RecordKind::recipient:
          ok = read_record(row, bundle.recipient) && ok;
          break;
        case db::RecordKind::package:
          ok = read_record(row, bundle.packages.emplace_back()) && ok;
          break;
        case db::RecordKind::item:
          ok = read_record(row, bundle.items.emplace_back()) && ok;
          break;
        default:
          ok = false;
      }
    }
    if (!ok) return std::unexpected(unavailable("the database holds a malformed value"));
    return db::RecipientRead{std::move(bundle), revision};
  }

  // The revisions of `ids`, in their order, in one indexed statement.
  Result<std::vector<db::Revision>> revisions(const std::vector<std::string_view>& ids) {
    Params p;
    p.bytes_array(ids);
    auto result = run(revisions_statement(), p, true);
    if (!result) return std::unexpected(std::move(result.error()));
    std::unordered_map<std::string_view, db::Revision> found;
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      const Row row(result->get(), i);
      found.emplace(row.raw(0), row.integer(1));
    }
    std::vector<db::Revision> out;
    out.reserve(ids.size());
    for (const std::string_view id : ids) {
      const auto it = found.find(id);
      out.push_back(it == found.end() ? 0 : it->second);
    }
    return out;
  }

  // The database's identity, read when the schema was made sure of.
  [[nodiscard]] const std::string& identity() const { return identity_; }

  Result<db::LoadOutcome> load(const db::Batch& batch) {
    if (auto open = ensure_open(); !open) return std::unexpected(std::move(open.error()));
    // The deadline grows with the batch: about 20 µs a record on top.
    const std::size_t records =
        batch.recipients.size() + batch.packages.size() + batch.items.size();
    const auto budget = timeout_ + std::chrono::milliseconds(records / 50);
    const std::string ms = std::to_string(budget.count());
    const std::string setup =
        "BEGIN; SET LOCAL statement_timeout = " + ms + "; SET LOCAL lock_timeout = " + ms + ";\n" +
        staging_table<db::Recipient>() + staging_table<db::Package>() + staging_table<db::Item>();
    // Any failure below drops the connection, which rolls the transaction back.
    if (auto begun = exec(setup.c_str(), budget); !begun) return lose(std::move(begun.error()));
    if (auto copied = copy_in<db::Recipient>(batch.recipients, budget); !copied) {
      return lose(copied.error());
    }
    if (auto copied = copy_in<db::Package>(batch.packages, budget); !copied) {
      return lose(copied.error());
    }
    if (auto copied = copy_in<db::Item>(batch.items, budget); !copied) return lose(copied.error());
    if (auto analysed = exec("ANALYZE staged_recipients, staged_packages, staged_items", budget);
        !analysed) {
      return lose(std::move(analysed.error()));
    }

    // What is already stored is skipped; then whatever is stored with other
    // fields, by this load's start or by a writer that committed meanwhile
    // (the inserts waited for it), refuses the load.
    const auto counts = insert_counts(insert_staged_all(), budget);
    if (!counts) return lose(counts.error());
    auto differ = await(PQsendQueryParams(conn_.get(), differing_query().c_str(), 0, nullptr,
                                          nullptr, nullptr, nullptr, 1),
                        budget);
    if (!differ) return lose(std::move(differ.error()));
    db::LoadRefused refused;
    bool refuse = false;
    for (int i = 0; i < PQntuples(differ->get()); ++i) {
      const Row row(differ->get(), i);
      if (row.null(1)) continue;
      const auto kind = static_cast<std::size_t>(row.integer(0));
      if (kind >= db::kRecordKinds) return lose(unavailable("unexpected kind in a load"));
      refused.first_differing[kind] = static_cast<std::size_t>(row.integer(1));
      refuse = true;
    }
    if (refuse) {
      if (auto rolled = exec("ROLLBACK", budget); !rolled) return lose(std::move(rolled.error()));
      return refused;
    }

    db::LoadReport report;
    report.written = *counts;
    db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
      report.skipped[db::kind_index<Record>] =
          batch.of<Record>().size() - report.written[db::kind_index<Record>];
    });
    const bool wrote = report.written != std::array<std::size_t, db::kRecordKinds>{};
    if (wrote) {
      if (auto raised = exec(kRaiseLoaded, budget); !raised) return lose(std::move(raised.error()));
    }
    // Fresh statistics in the same transaction, or the planner would take
    // the new rows for none.
    if (wrote) {
      if (auto analysed = exec("ANALYZE recipients, packages, items", budget); !analysed) {
        return lose(std::move(analysed.error()));
      }
    }
    if (auto committed = exec("COMMIT", budget); !committed) return lose(committed.error());
    // Then the work the first readers of new rows (hint bits) and
    // autovacuum would do, done before the load answers. It changes no
    // data, so its failure is not the load's.
    if (wrote) {
      bool done = static_cast<bool>(exec(("SET statement_timeout = " + ms).c_str(), budget));
      done = done && static_cast<bool>(exec("VACUUM recipients, packages, items", budget));
      const auto reset =
          exec(("SET statement_timeout = " + std::to_string(timeout_.count())).c_str(), timeout_);
      if (!done || !reset) lose_quietly();  // the session's settings are unknown: start afresh
    }
    return report;
  }

  Result<void> execute(const std::string& sql) {
    if (auto open = ensure_open(); !open) return open;
    return exec(sql.c_str(), timeout_);
  }

 private:
  // Runs a prepared statement with binary parameters and results. A
  // statement that only reads (`read_only`) is tried once more on a fresh
  // connection when the first was lost under it.
  Result<PgResult> run(const Statement& statement, const Params& params, bool read_only) {
    auto result = run_once(statement, params);
    if (!result && read_only && lost_) result = run_once(statement, params);
    return result;
  }

  Result<PgResult> run_once(const Statement& statement, const Params& params) {
    lost_ = false;
    if (auto open = ensure_open(); !open) return std::unexpected(std::move(open.error()));
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    params.pointers(values, lengths, formats);
    return await(PQsendQueryPrepared(conn_.get(), statement.name.c_str(), params.size(),
                                     values.data(), lengths.data(), formats.data(), 1));
  }

  Result<void> exec(const char* sql, std::chrono::milliseconds budget) {
    auto result = await(PQsendQuery(conn_.get(), sql), budget);
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  }

  // The rows each INSERT of `sql` (one per kind, in order) inserted.
  Result<std::array<std::size_t, db::kRecordKinds>> insert_counts(
      const std::string& sql, std::chrono::milliseconds budget) {
    std::array<std::size_t, db::kRecordKinds> counts{};
    std::size_t at = 0;
    auto done = await(PQsendQuery(conn_.get(), sql.c_str()), budget, [&](const PGresult* r) {
      if (at < counts.size())
        counts[at++] = std::strtoull(PQcmdTuples(const_cast<PGresult*>(r)), nullptr, 10);
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return counts;
  }

  // COPY of `records` into their staging table.
  template <class Record>
  Result<void> copy_in(const std::vector<Record>& records, std::chrono::milliseconds budget) {
    if (records.empty()) return {};
    const auto deadline = std::chrono::steady_clock::now() + budget + 1s;
    PGconn* conn = conn_.get();
    if (PQsendQuery(conn, copy_into_staging<Record>().c_str()) == 0) {
      return std::unexpected(failure(nullptr, conn));
    }
    // Wait for the server to enter COPY IN.
    for (;;) {
      while (PQisBusy(conn) != 0) {
        if (auto error = wait(deadline, POLLIN)) return std::unexpected(std::move(*error));
      }
      PgResult r(PQgetResult(conn));
      if (!r) return std::unexpected(unavailable("COPY did not start"));
      if (PQresultStatus(r.get()) == PGRES_COPY_IN) break;
      return std::unexpected(failure(r.get(), conn));
    }
    const std::string data = copy_data(records);
    constexpr std::size_t kChunk = 1 << 20;
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min(kChunk, data.size() - at);
      const int put = PQputCopyData(conn, data.data() + at, static_cast<int>(n));
      if (put < 0) return std::unexpected(failure(nullptr, conn));
      if (put == 0) {
        if (auto error = wait(deadline, POLLOUT)) return std::unexpected(std::move(*error));
        continue;
      }
      at += n;
      // Hand each chunk to the socket before the next, so that libpq's
      // buffer stays at about a chunk.
      for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
        if (flushed < 0) return std::unexpected(failure(nullptr, conn));
        if (auto error = wait(deadline, POLLOUT)) return std::unexpected(std::move(*error));
      }
    }
    for (int ended = PQputCopyEnd(conn, nullptr); ended != 1; ended = PQputCopyEnd(conn, nullptr)) {
      if (ended < 0) return std::unexpected(failure(nullptr, conn));
      if (auto error = wait(deadline, POLLOUT)) return std::unexpected(std::move(*error));
    }
    auto finished = await(1, budget);
    if (!finished) return std::unexpected(std::move(finished.error()));
    return {};
  }

  // Waits until the socket is ready for `events` or the deadline passes;
  // the error when it passed or the connection failed.
  std::optional<StoreError> wait(std::chrono::steady_clock::time_point deadline, short events) {
    PGconn* conn = conn_.get();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return unavailable("no answer within the deadline");
    pollfd fd{PQsocket(conn), events, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return unavailable(std::strerror(errno));
    }
    if ((fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(conn) == 0) {
      return failure(nullptr, conn);
    }
    if ((events & POLLOUT) != 0 && PQflush(conn) < 0) return failure(nullptr, conn);
    return std::nullopt;
  }

  // Waits for the results of what `sent` (a PQsend* call's answer) put on
  // the connection, until `budget` and a second more have passed; returns
  // the last, or the first that failed, and shows each good one to
  // `each_result`. On a timeout or a lost connection the connection is
  // dropped.
  template <class Each = void (*)(const PGresult*)>
  Result<PgResult> await(
      int sent, std::chrono::milliseconds budget, Each each_result = [](const PGresult*) {}) {
    PGconn* conn = conn_.get();
    if (sent == 0) return lose(failure(nullptr, conn));
    // The database enforces the budget itself; this is for one that stopped
    // answering altogether.
    const auto deadline = std::chrono::steady_clock::now() + budget + 1s;
    const auto timed_out = [&] {
      return unavailable("no answer within " + std::to_string(budget.count()) + " ms");
    };
    for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
      if (flushed < 0) return lose(failure(nullptr, conn));
      if (auto error = wait(deadline, POLLIN | POLLOUT)) {
        return lose(std::chrono::steady_clock::now() >= deadline ? timed_out() : *error);
      }
    }
    PgResult kept;
    std::optional<StoreError> failed;
    for (;;) {
      while (PQisBusy(conn) != 0) {
        if (auto error = wait(deadline, POLLIN)) {
          return lose(std::chrono::steady_clock::now() >= deadline ? timed_out() : *error);
        }
      }
      PgResult next(PQgetResult(conn));
      if (!next) break;
      const auto status = PQresultStatus(next.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        if (!failed) failed = failure(next.get(), conn);
      } else if (!failed) {
        each_result(next.get());
        kept = std::move(next);
      }
    }
    if (PQstatus(conn) != CONNECTION_OK) {
      return lose(failed ? std::move(*failed) : failure(nullptr, conn));
    }
    if (failed) return std::unexpected(std::move(*failed));
    return kept;
  }
  Result<PgResult> await(int sent) { return await(sent, timeout_); }

  void lose_quietly() {
    conn_.reset();
    lost_ = true;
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
      return std::unexpected(unavailable("no row where one was expected"));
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

  StoreError refusal(int held) const {
    return {StoreError::Kind::schema,
            "the database holds quorbel schema version " + std::to_string(held) +
                ", and this build knows versions 1 to " + std::to_string(kSchemaVersion) +
                " only; refusing to use or change it"};
  }

  // Creates the schema when there is none and migrates an older one, under
  // a lock that every instance takes for it. The lock is the session's, and
  // each step after it is a transaction of its own, so that it sees what an
  // instance before it committed. On failure the caller drops the
  // connection, which rolls back and unlocks.
  Result<void> ensure_schema() {
    auto ensured = ensure_schema_version();
    if (!ensured) return ensured;
    auto result = await(PQsendQuery(conn_.get(), "SELECT value FROM quorbel_identity"));
    if (!result) return std::unexpected(std::move(result.error()));
    if (PQntuples(result->get()) != 1) {
      return std::unexpected(unavailable("no store identity where one was expected"));
    }
    identity_ = PQgetvalue(result->get(), 0, 0);
    return {};
  }

  Result<void> ensure_schema_version() {
    auto version = schema_version();
    if (!version) return std::unexpected(std::move(version.error()));
    if (const std::optional<int> found = *version; found) {
      if (*found == kSchemaVersion) return {};
      if (*found > kSchemaVersion || *found < 1) return std::unexpected(refusal(*found));
    }
    if (auto locked = exec(kSchemaLock, timeout_); !locked) return locked;
    version = schema_version();
    if (!version) return std::unexpected(std::move(version.error()));
    const std::optional<int> held = *version;
    if (!held) {
      if (auto created = exec(create_schema().c_str(), timeout_); !created) return created;
    } else if (*held < kSchemaVersion && *held >= 1) {
      // One transaction.
      if (auto migrated = exec(migrate_schema(*held).c_str(), kMigrationBudget); !migrated) {
        return migrated;
      }
    } else if (*held != kSchemaVersion) {
      return std::unexpected(refusal(*held));
    }
    return exec(kSchemaUnlock, timeout_);
  }

  std::string conninfo_;
  std::chrono::milliseconds timeout_;
  PgConn conn_;
  bool lost_ = false;  // the last operation lost its connection
  std::string identity_;
};

// A connection of its own that LISTENs for the revisions that every
// instance's writes raise, and tells them on; when it loses the database it
// connects again and says "any recipient may have changed", so that a
// change is never missed, only heard of late.
class Listener {
 public:
  Listener(std::string conninfo, std::chrono::milliseconds timeout, db::Store::ChangeListener tell)
      : conninfo_(std::move(conninfo)),
        timeout_(timeout),
        tell_(std::move(tell)),
        thread_([this](const std::stop_token& stop) { run(stop); }) {}

 private:
  void run(const std::stop_token& stop) {
    auto pause = std::chrono::milliseconds(100);
    while (!stop.stop_requested()) {
      if (listen(stop)) pause = std::chrono::milliseconds(100);
      // Lost or not reached: wait a little, then try again.
      for (auto waited = std::chrono::milliseconds(0); waited < pause && !stop.stop_requested();
           waited += std::chrono::milliseconds(50)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      pause = std::min(pause * 2, std::chrono::milliseconds(5'000));
    }
  }

  // Connects and hears notifications until the connection fails or `stop`
  // is requested; false when it could not connect.
  bool listen(const std::stop_token& stop) {
    PgConn conn = connect(conninfo_, timeout_, "quorbel-service listener",
                          "-c statement_timeout=" + std::to_string(timeout_.count()));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) return false;
    const PgResult listening(PQexec(conn.get(), "LISTEN quorbel_revision"));
    if (!listening || PQresultStatus(listening.get()) != PGRES_COMMAND_OK) return false;
    tell_("");  // what happened while nobody listened
    while (!stop.stop_requested()) {
      pollfd fd{PQsocket(conn.get()), POLLIN, 0};
      if (poll(&fd, 1, 250) < 0 && errno != EINTR) return true;
      if (PQconsumeInput(conn.get()) == 0 || PQstatus(conn.get()) != CONNECTION_OK) return true;
      while (PGnotify* n = PQnotifies(conn.get())) {
        heard(n->extra);
        PQfreemem(n);
      }
    }
    return true;
  }

  // "<id in hex> <revision>", or "* <revision>".
  void heard(std::string_view payload) {
    const std::string_view hex = payload.substr(0, payload.find(' '));
    if (hex == "*" || hex.size() % 2 != 0) return tell_("");
    std::string id;
    id.reserve(hex.size() / 2);
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int high = nibble(hex[i]);
      const int low = nibble(hex[i + 1]);
      if (high < 0 || low < 0) return tell_("");
      id += static_cast<char>((high << 4) | low);
    }
    tell_(id);
  }

  std::string conninfo_;
  std::chrono::milliseconds timeout_;
  db::Store::ChangeListener tell_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace detail

class PgStore::Lease {
 public:
  explicit Lease(PgStore& store) : store_(store) {
    std::unique_lock lock(store_.mutex_);
    store_.returned_.wait(lock, [&] { return !store_.free_.empty(); });
    connection_ = std::move(store_.free_.back());
    store_.free_.pop_back();
    lock.unlock();
    if (!connection_) {
      connection_ = std::make_unique<detail::Connection>(store_.conninfo_, store_.timeout_);
    }
  }
  ~Lease() {
    {
      const std::scoped_lock lock(store_.mutex_);
      store_.free_.push_back(std::move(connection_));
    }
    store_.returned_.notify_one();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  detail::Connection& operator*() const { return *connection_; }

 private:
  PgStore& store_;
  std::unique_ptr<detail::Connection> connection_;
};

template <class F>
auto PgStore::with(F&& f) {
  const Lease lease(*this);
  return f(*lease);
}

PgStore::PgStore(std::string conninfo, std::size_t connections, std::chrono::milliseconds timeout)
    : conninfo_(std::move(conninfo)),
      timeout_(timeout),
      free_(std::max<std::size_t>(connections, 1)) {}
PgStore::~PgStore() = default;

void PgStore::on_change(ChangeListener listener) {
  listener_ = std::make_unique<detail::Listener>(conninfo_, timeout_, std::move(listener));
}

db::StoreResult<db::UpsertOutcome> PgStore::upsert(db::AnyRecord record, db::Version expected) {
  return with([&](detail::Connection& c) {
    return std::visit([&](const auto& one) { return c.upsert(one, expected); }, record);
  });
}
db::StoreResult<db::RecipientRead> PgStore::read_recipient(std::string_view recipient_id) {
  return with([&](detail::Connection& c) { return c.read(recipient_id); });
}
db::StoreResult<db::Revision> PgStore::revision(std::string_view recipient_id) {
  // The callers that ask at once share one lookup: a caller that finds
  // no lookup under way makes one for every ask queued by then, its own
  // included, and hands each its answer; an ask queued meanwhile waits for
  // the next.
  RevisionAsk ask{recipient_id, std::nullopt};
  std::unique_lock lock(asks_mutex_);
  asks_.push_back(&ask);
  answered_.wait(lock, [&] { return ask.answer.has_value() || !looking_up_; });
  if (ask.answer) return std::move(*ask.answer);
  looking_up_ = true;
  std::vector<RevisionAsk*> batch;
  batch.swap(asks_);
  lock.unlock();
  std::vector<std::string_view> ids;
  ids.reserve(batch.size());
  for (const RevisionAsk* a : batch) ids.push_back(a->id);
  // An error (or an exception) still answers every ask of the batch.
  db::StoreResult<std::vector<db::Revision>> found =
      std::unexpected(db::StoreError{db::StoreError::Kind::unavailable, "the lookup did not run"});
  try {
    found = with([&](detail::Connection& c) { return c.revisions(ids); });
  } catch (const std::exception& e) {
    found = std::unexpected(db::StoreError{db::StoreError::Kind::unavailable, e.what()});
  }
  lock.lock();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (found) {
      batch[i]->answer = (*found)[i];
    } else {
      batch[i]->answer = std::unexpected(found.error());
    }
  }
  looking_up_ = false;
  lock.unlock();
  answered_.notify_all();
  // The batch held this ask, so it has its answer.
  if (!ask.answer)
    return std::unexpected(db::StoreError{db::StoreError::Kind::unavailable, "no answer"});
  return std::move(*ask.answer);
}
std::string PgStore::identity() const {
  const std::scoped_lock lock(identity_mutex_);
  return identity_;
}
db::StoreResult<db::LoadOutcome> PgStore::load(const db::Batch& batch) {
  return with([&](detail::Connection& c) { return c.load(batch); });
}
db::StoreResult<void> PgStore::open() {
  return with([&](detail::Connection& c) -> db::StoreResult<void> {
    if (auto opened = c.ensure_open(); !opened) return opened;
    const std::scoped_lock lock(identity_mutex_);
    identity_ = c.identity();
    return {};
  });
}
db::StoreResult<void> PgStore::execute(const std::string& sql) {
  return with([&](detail::Connection& c) { return c.execute(sql); });
}

}  // namespace pgstore
