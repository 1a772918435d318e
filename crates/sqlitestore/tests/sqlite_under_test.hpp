// The SQLite store as the store contract's suites take it
// (contract/store_under_test.hpp): a store on a file of its own in a
// temporary folder, removed with the store, and the largest version set by a
// statement. The suites of this crate run over it, and the server's tests
// over every store list it. Each store made is the caller's; call from one
// thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "contract/store_under_test.hpp"
#include "db/kinds.hpp"
#include "sqlite_store.hpp"

namespace service::test_support {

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

inline contract::StoreUnderTest sqlite_under_test() {
  return {.name = "sqlite",
          .make = []() -> std::unique_ptr<db::Store> {
            auto store = std::make_unique<TemporarySqliteStore>();
            if (!store->open()) return nullptr;
            return store;
          },
          .set_max_version =
              [](db::Store& store, db::RecordKind kind, std::string_view id) {
                const std::string_view table = db::kKindPlurals[static_cast<std::size_t>(kind)];
                std::string hex;
                for (const char c : id) {
                  char two[3];
                  std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
                  hex += two;
                }
                if (!dynamic_cast<sqlitestore::SqliteStore&>(store).execute(
                        "UPDATE " + std::string(table) +
                        " SET version = 9223372036854775807 WHERE id = x'" + hex + "'")) {
                  ADD_FAILURE() << "the largest version could not be set";
                }
              },
          .another_instance = {}};
}

}  // namespace service::test_support
