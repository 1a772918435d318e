// How a store enters the store contract's suites (the library store_suites,
// beside db/store.hpp's contract): a test program that links the suites
// defines stores_under_test() once, listing what each of its stores gives
// the suites, and every suite is instantiated over that list.
//
// Ownership: each factory hands over a fresh store (the caller owns it); the
// functions keep nothing of the stores they are given. Concurrency: the
// suites call these from the test's own thread only, one test at a time
// (a factory may keep state of its own, such as the databases it made).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "db/kinds.hpp"
#include "db/store.hpp"

namespace service::contract {

struct StoreUnderTest {
  // The suffix of each test's name: memory, postgresql, sqlite.
  const char* name;
  // A fresh, empty store, opened; nullptr when it cannot be made.
  std::function<std::unique_ptr<db::Store>()> make;
  // Sets the version of the stored record `id` of kind `kind` to the
  // largest Version, a state that writes alone would take too long to reach.
  std::function<void(db::Store& store, db::RecordKind kind, std::string_view id)> set_max_version;
  // What the store supports beyond the contract: a second instance, opened,
  // over the data of the store make() gave last, as another process would
  // open it (a shared database). Empty when a store's data is its instance's
  // alone: the suites then use the one instance twice. nullptr when it
  // cannot be made.
  std::function<std::unique_ptr<db::Store>()> another_instance;
};

inline void PrintTo(const StoreUnderTest& store, std::ostream* os) { *os << store.name; }

// Defined by the test program that links the suites (a program without it
// does not link): the stores every suite runs over, in this order.
std::vector<StoreUnderTest> stores_under_test();

}  // namespace service::contract
