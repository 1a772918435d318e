// Every write is all-or-nothing when an allocation fails inside it: this
// binary replaces the global operator new so that the k-th allocation from
// now on throws std::bad_alloc, and tries each kind of write for every k
// until one goes through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "db/memory_store.hpp"
#include "db/repository.hpp"
#include "repository_access.hpp"
#include "test_records.hpp"

namespace {
// Allocations left before one fails; negative: none fails.
thread_local long allocations_before_failure = -1;
}  // namespace

// GCC pairs its own idea of operator new with the free() below when it
// inlines them; both are replaced here, so they do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (allocations_before_failure >= 0 && allocations_before_failure-- == 0) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace service::db;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;
using Access = service::test_support::RepositoryAccess;

// Everything a write may touch, in a form that compares exactly: the maps by
// key (with the records, whose ids must equal their keys) and the index's
// lists in their order.
struct StoreState {
  std::map<std::string, Recipient> recipients;
  std::map<std::string, Package> packages;
  std::map<std::string, Item> items;
  std::map<std::string, std::vector<std::string>> packages_by_recipient;
  std::map<std::string, std::vector<std::string>> active_items_by_package;
  std::map<std::string, std::vector<std::string>> items_by_package;
  std::vector<std::string> recipient_ids;  // in the listing's order
  WriteNumber last_write = 0;
  // Each recipient's bundle, in its order.
  std::map<std::string,
           std::optional<std::tuple<Recipient, std::vector<Package>, std::vector<Item>>>>
      bundles;
  friend bool operator==(const StoreState&, const StoreState&) = default;
};

template <class Record>
std::map<std::string, std::vector<std::string>> lists_of(const detail::ChildIndex<Record>& index) {
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& [parent, children] : index) {
    auto& ids = lists[parent];
    for (const Stored<Record>* child : children) ids.push_back(child->id);
  }
  return lists;
}

StoreState state_of(const Repository& repo) {
  StoreState state;
  state.recipients.insert(Access::recipients(repo).begin(), Access::recipients(repo).end());
  state.packages.insert(Access::packages(repo).begin(), Access::packages(repo).end());
  state.items.insert(Access::items(repo).begin(), Access::items(repo).end());
  state.packages_by_recipient = lists_of(Access::packages_by_recipient(repo));
  state.active_items_by_package = lists_of(Access::active_items_by_package(repo));
  state.items_by_package = lists_of(Access::items_by_package(repo));
  for (const Recipient* r : repo.recipients_after(std::nullopt, 100)) {
    state.recipient_ids.push_back(r->id);
  }
  state.last_write = repo.last_write();
  for (const char* id : {"r1", "r2", "r3", "r4"}) {
    auto& bundle = state.bundles[id];
    if (auto b = repo.recipient_bundle(id)) bundle.emplace(b->recipient, b->packages, b->items);
  }
  return state;
}

// Two recipients with two packages each (p1, p2 of r1; p3 of r2), items in
// them, one inactive; r3 has no packages yet.
void fill(Repository& repo) {
  for (const char* r : {"r1", "r2", "r3"}) (void)repo.upsert_recipient(recipient(r, r), 0);
  (void)repo.upsert_package(package("p1", "r1", "Shipped"), 0);
  (void)repo.upsert_package(package("p2", "r1"), 0);
  (void)repo.upsert_package(package("p3", "r2"), 0);
  (void)repo.upsert_item(item("i1", "p1", "Lamp"), 0);
  (void)repo.upsert_item(item("i2", "p1", "Desk"), 0);
  (void)repo.upsert_item(item("i3", "p2", "Pen"), 0);
  (void)repo.upsert_item(item("i4", "p3", "Cup", false), 0);
}

struct WriteCase {
  const char* what;
  std::function<UpsertOutcome(Repository&)> write;
  UpsertOutcome outcome;
};

TEST(WriteAtomicity, AFailedAllocationLeavesTheStoreAsItWas) {
  const WriteCase cases[] = {
      {"first write of a recipient",
       [](Repository& r) { return r.upsert_recipient(recipient("r4", "New", {"stale"}), 0); },
       Updated{1}},
      {"first write of a package of a recipient without packages",
       [](Repository& r) { return r.upsert_package(package("p4", "r3", "Lost", "note"), 0); },
       Updated{1}},
      {"first write of a package of a recipient with packages",
       [](Repository& r) { return r.upsert_package(package("p4", "r1"), 0); }, Updated{1}},
      {"first write of an active item",
       [](Repository& r) { return r.upsert_item(item("i5", "p3", "Mug"), 0); }, Updated{1}},
      {"in-place rewrite of a recipient",
       [](Repository& r) { return r.upsert_recipient(recipient("r1", "Renamed", {"x"}), 1); },
       Updated{2}},
      {"in-place rewrite of a package",
       [](Repository& r) { return r.upsert_package(package("p1", "r1", "Delivered", "n"), 1); },
       Updated{2}},
      {"in-place rewrite of an item",
       [](Repository& r) { return r.upsert_item(item("i1", "p1", "Lamp, blue"), 1); }, Updated{2}},
      {"moving a package to a recipient without packages",
       [](Repository& r) { return r.upsert_package(package("p2", "r3"), 1); }, Updated{2}},
      {"moving a package to a recipient with packages",
       [](Repository& r) { return r.upsert_package(package("p3", "r1"), 1); }, Updated{2}},
      {"moving an item to another package",
       [](Repository& r) { return r.upsert_item(item("i3", "p1", "Pen"), 1); }, Updated{2}},
      {"moving an item to a package without active items",
       [](Repository& r) { return r.upsert_item(item("i2", "p3", "Desk"), 1); }, Updated{2}},
      {"an item turning inactive",
       [](Repository& r) { return r.upsert_item(item("i1", "p1", "Lamp", false), 1); }, Updated{2}},
      {"an item turning active",
       [](Repository& r) { return r.upsert_item(item("i4", "p3", "Cup"), 1); }, Updated{2}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (long k = 0;; ++k) {
      ASSERT_LT(k, 1000) << "the write never went through";
      Repository repo;
      fill(repo);
      const StoreState before = state_of(repo);
      allocations_before_failure = k;
      try {
        const UpsertOutcome outcome = c.write(repo);
        allocations_before_failure = -1;
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_NE(state_of(repo), before);
        break;
      } catch (const std::bad_alloc&) {
        allocations_before_failure = -1;
        if (state_of(repo) != before) {
          ADD_FAILURE() << "the store changed when allocation " << k << " failed";
          break;
        }
      }
    }
  }
}

// A removal that fails for want of memory (a cascade gathers what it takes
// with it) leaves the memory store as it was; one that goes through
// removes the recipient, its packages and their items.
TEST(WriteAtomicity, AFailedAllocationLeavesARemovalUndone) {
  const auto state_of_store = [](MemoryStore& store) {
    StoreState state = state_of(store.repository());
    for (const char* id : {"r1", "r2", "r3"})
      state.recipient_ids.push_back(std::to_string(*store.revision(id)));
    // The feed, as a follower would read it.
    const auto feed = store.changes(std::nullopt, 100);
    state.recipient_ids.push_back(std::to_string(std::get<ChangePage>(*feed).changes.size()));
    return state;
  };
  for (const bool cascade : {false, true}) {
    SCOPED_TRACE(cascade ? "cascade" : "the recipient alone");
    for (long k = 0;; ++k) {
      ASSERT_LT(k, 1000) << "the removal never went through";
      MemoryStore store;
      fill(store.repository());
      const StoreState before = state_of_store(store);
      allocations_before_failure = k;
      try {
        const auto outcome = store.remove(RecordKind::recipient, "r1", Expect{}, cascade);
        allocations_before_failure = -1;
        ASSERT_TRUE(outcome);
        const std::size_t packages = cascade ? 2 : 0;
        const std::size_t items = cascade ? 3 : 0;
        EXPECT_EQ(*outcome,
                  RemoveOutcome(Removed{.version = 1, .packages = packages, .items = items}));
        EXPECT_FALSE(store.repository().recipient_bundle("r1"));
        EXPECT_EQ(store.repository().stored<Package>("p1") == nullptr, cascade);
        EXPECT_EQ(store.repository().stored<Item>("i3") == nullptr, cascade);
        EXPECT_NE(store.repository().stored<Package>("p3"), nullptr);
        break;
      } catch (const std::bad_alloc&) {
        allocations_before_failure = -1;
        if (state_of_store(store) != before) {
          ADD_FAILURE() << "the store changed when allocation " << k << " failed";
          break;
        }
      }
    }
  }
}

// The store stays usable after a failed write: the same write then succeeds
// and every later write follows the version check.
TEST(WriteAtomicity, TheStoreGoesOnAfterAFailedWrite) {
  Repository repo;
  fill(repo);
  for (long k = 0; k < 2; ++k) {
    allocations_before_failure = k;
    EXPECT_THROW((void)repo.upsert_package(package("p5", "r2"), 0), std::bad_alloc);
    allocations_before_failure = -1;
  }
  EXPECT_EQ(repo.upsert_package(package("p5", "r2"), 0), UpsertOutcome{Updated{1}});
  EXPECT_EQ(repo.upsert_package(package("p5", "r2"), 0), UpsertOutcome(Conflict{0, 1}));
  EXPECT_EQ(repo.recipient_bundle("r2")->packages.size(), 2U);
}

}  // namespace
