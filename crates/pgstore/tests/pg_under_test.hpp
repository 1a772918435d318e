// The PostgreSQL store as the store contract's suites take it
// (contract/store_under_test.hpp), on the tests' server (pg_fixture.sh,
// started by CTest, its folder in QUORBEL_TEST_PG_DIR): a database made
// afresh once a process and emptied for each store, a second instance over
// the same database, and the largest version set by a statement. The suites
// of this crate run over it, and the server's tests over every store list it.
// Each store made is the caller's. Single-threaded: call from the test's own
// thread.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "contract/store_under_test.hpp"
#include "db/kinds.hpp"
#include "pg_store.hpp"

namespace service::test_support {

// The URI of `database` on the tests' server; empty when there is none.
inline std::string test_pg_uri(std::string_view database) {
  const char* dir = std::getenv("QUORBEL_TEST_PG_DIR");
  if (dir == nullptr) return {};
  return "postgresql:///" + std::string(database) + "?host=" + dir + "&user=quorbel";
}

inline contract::StoreUnderTest postgresql_under_test(const std::string& database,
                                                      std::size_t connections = 8) {
  return {
      .name = "postgresql",
      .make = [database, connections]() -> std::unique_ptr<db::Store> {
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
      .set_max_version =
          [](db::Store& store, db::RecordKind kind, std::string_view id) {
            const std::string_view table = db::kKindPlurals[static_cast<std::size_t>(kind)];
            // The ids the tests pass here are plain ASCII.
            if (!dynamic_cast<pgstore::PgStore&>(store).execute(
                    "UPDATE " + std::string(table) +
                    " SET version = 9223372036854775807 WHERE id = convert_to('" + std::string(id) +
                    "', 'UTF8')")) {
              ADD_FAILURE() << "the largest version could not be set";
            }
          },
      .another_instance = [database]() -> std::unique_ptr<db::Store> {
        auto store = std::make_unique<pgstore::PgStore>(test_pg_uri(database), 4);
        if (!store->open()) return nullptr;
        return store;
      }};
}

}  // namespace service::test_support
