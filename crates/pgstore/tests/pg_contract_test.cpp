// The store contract's suites (store_suites) run over the PostgreSQL store,
// on the tests' server.
#include <vector>

#include "contract/store_under_test.hpp"
#include "pg_under_test.hpp"

std::vector<service::contract::StoreUnderTest> service::contract::stores_under_test() {
  return {test_support::postgresql_under_test("quorbel_contract")};
}
