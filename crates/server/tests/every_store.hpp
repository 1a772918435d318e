// Every store the server offers, made fresh and empty for a test: the
// contract and race suites are instantiated over this list, so a new store
// is one more entry here.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/memory_store.hpp"
#include "pg_store.hpp"
#include "repository_access.hpp"
#include "sqlite_store.hpp"

namespace service::test_support {

struct StoreKind {
  const char* name;
  // A fresh, empty store; nullptr when it cannot be made.
  std::function<std::unique_ptr<db::Store>()> make;
  // Sets the version of the stored record `id` of kind `kind` to the
  // largest Version, a state that writes alone would take too long to reach.
  std::function<void(db::Store&, db::RecordKind kind, std::string_view id)> set_max_version;
};

inline void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

inline StoreKind memory_kind() {
  return {"memory", [] { return std::make_unique<db::MemoryStore>(); },
          [](db::Store& store, db::RecordKind kind, std::string_view id) {
            auto& repository = dynamic_cast<db::MemoryStore&>(store).repository();
            constexpr auto kMax = std::numeric_limits<db::Version>::max();
            switch (kind) {
              case db::RecordKind::recipient:
                return RepositoryAccess::set_recipient_version(repository, id, kMax);
              case db::RecordKind::package:
                return RepositoryAccess::set_package_version(repository, id, kMax);
              case db::RecordKind::item:
                return RepositoryAccess::set_item_version(repository, id, kMax);
            }
          }};
}

// The tests' PostgreSQL (pg_fixture.sh, started by CTest), its folder in
// QUORBEL_TEST_PG_DIR.
inline std::string test_pg_uri(std::string_view database) {
  const char* dir = std::getenv("QUORBEL_TEST_PG_DIR");
  if (dir == nullptr) return {};
  return "postgresql:///" + std::string(database) + "?host=" + dir + "&user=quorbel";
}

// A database of the tests' server, made once a process and emptied for each
// store. Single-threaded: call make() from the test's own thread.
inline StoreKind postgresql_kind(std::string database, std::size_t connections = 8) {
  return {
      "postgresql",
      [database, connections]() -> std::unique_ptr<db::Store> {
        // Each database is made (afresh) once a process.
        static std::set<std::string> made;
        if (!made.contains(database)) {
          const std::string base = test_pg_uri("postgres");
          if (base.empty()) return nullptr;
          const std::string reset = "psql -q -X '" + base + "' -c 'DROP DATABASE IF EXISTS " +
                                    database + " WITH (FORCE)' -c 'CREATE DATABASE " + database +
                                    "' >/dev/null";
          if (std::system(reset.c_str()) != 0) return nullptr;
          made.insert(database);
        }
        auto store = std::make_unique<pgstore::PgStore>(test_pg_uri(database), connections);
        if (!store->open() ||
            !store->execute("TRUNCATE recipients, packages, items, quorbel_keys, quorbel_changes;"
                            "UPDATE quorbel_feed SET head = 0, trimmed = 0;"
                            "ALTER SEQUENCE quorbel_join RESTART")) {
          return nullptr;
        }
        return store;
      },
      [](db::Store& store, db::RecordKind kind, std::string_view id) {
        const std::string_view table = db::kKindPlurals[static_cast<std::size_t>(kind)];
        // The ids the tests pass here are plain ASCII.
        (void)dynamic_cast<pgstore::PgStore&>(store).execute(
            "UPDATE " + std::string(table) +
            " SET version = 9223372036854775807 WHERE id = convert_to('" + std::string(id) +
            "', 'UTF8')");
      }};
}

// A folder of its own under the system's temporary one, removed (with
// what it holds) when it ends.
struct TemporaryFolder {
  std::filesystem::path path;
  TemporaryFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "quorbel-sqlite-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path = name;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// A SQLite store on a file in a temporary folder, which goes after the
// store has closed the file (bases end in reverse order).
class TemporarySqliteStore final : private TemporaryFolder, public sqlitestore::SqliteStore {
 public:
  TemporarySqliteStore()
      : sqlitestore::SqliteStore((TemporaryFolder::path / "store.sqlite").string(), 4,
                                 std::chrono::seconds(10)) {}
};

inline StoreKind sqlite_kind() {
  return {"sqlite",
          []() -> std::unique_ptr<db::Store> {
            auto store = std::make_unique<TemporarySqliteStore>();
            if (!store->open()) return nullptr;
            return store;
          },
          [](db::Store& store, db::RecordKind kind, std::string_view id) {
            const std::string_view table = db::kKindPlurals[static_cast<std::size_t>(kind)];
            std::string hex;
            for (const char c : id) {
              char two[3];
              std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
              hex += two;
            }
            (void)dynamic_cast<sqlitestore::SqliteStore&>(store).execute(
                "UPDATE " + std::string(table) +
                " SET version = 9223372036854775807 WHERE id = x'" + hex + "'");
          }};
}

// The list the contract and the race suites run over.
inline std::vector<StoreKind> every_store() {
  return {memory_kind(), postgresql_kind("quorbel_contract"), sqlite_kind()};
}

}  // namespace service::test_support
