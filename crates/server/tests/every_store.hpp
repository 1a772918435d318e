// Every store the server offers, as the store contract's suites take them
// (contract/store_under_test.hpp), each from its own crate's tests: the
// server's suites over every store (store_http_test.cpp) are instantiated
// over this list, so a new store is one more entry here. Call from the
// test's own thread.
#pragma once

#include <vector>

#include "contract/store_under_test.hpp"
#include "memory_under_test.hpp"
#include "pg_under_test.hpp"
#include "sqlite_under_test.hpp"

namespace service::test_support {

inline std::vector<contract::StoreUnderTest> every_store() {
  return {memory_under_test(), postgresql_under_test("quorbel_contract"), sqlite_under_test()};
}

}  // namespace service::test_support
