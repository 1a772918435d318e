// The memory store as the store contract's suites take it
// (contract/store_under_test.hpp): a fresh MemoryStore each time, and its
// largest version reached through the repository's seam. The suites of this
// crate run over it, and the server's tests over every store list it.
// Each store made is the caller's; call from one thread at a time.
#pragma once

#include <limits>
#include <memory>
#include <string_view>

#include "contract/store_under_test.hpp"
#include "db/memory_store.hpp"
#include "repository_access.hpp"

namespace service::test_support {

inline contract::StoreUnderTest memory_under_test() {
  return {.name = "memory",
          .make = [] { return std::make_unique<db::MemoryStore>(); },
          .set_max_version =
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
              },
          .another_instance = {}};
}

}  // namespace service::test_support
