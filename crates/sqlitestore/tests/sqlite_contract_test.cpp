// The store contract's suites (store_suites) run over the SQLite store.
#include <vector>

#include "contract/store_under_test.hpp"
#include "sqlite_under_test.hpp"

std::vector<service::contract::StoreUnderTest> service::contract::stores_under_test() {
  return {test_support::sqlite_under_test()};
}
