// Racing writers on every record kind, on every store under test:
// several threads write one id at once, each at the version it last saw.
// Exactly one write wins each version, so per id the accepted versions are
// 1..n without a gap or a repeat, n is what the store holds, and the record
// stored is the last one accepted. A lost update (two writers both told
// Updated{V + 1}) shows as a repeated version, in any build.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "contract/store_under_test.hpp"
#include "test_records.hpp"

namespace {

using namespace service::db;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;

class StoreRace : public ::testing::TestWithParam<service::contract::StoreUnderTest> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    ASSERT_NE(store_, nullptr) << "the store could not be made";
  }
  std::unique_ptr<service::db::Store> store_;
};

// The record of kind `Record` that writer `t` writes as its `n`th write.
template <class Record>
Record record(const std::string& id, int t, int n) {
  const std::string mark = std::to_string(t) + "/" + std::to_string(n);
  if constexpr (std::is_same_v<Record, Recipient>) {
    return recipient(id, mark);
  } else if constexpr (std::is_same_v<Record, Package>) {
    return package(id, "owner-" + mark);
  } else {
    return item(id, "p", mark);
  }
}

template <class Record>
std::string mark_of(const Record& r) {
  if constexpr (std::is_same_v<Record, Recipient>) {
    return r.display_name.value_or("");
  } else if constexpr (std::is_same_v<Record, Package>) {
    return r.recipient_id.substr(6);
  } else {
    return r.name;
  }
}

// Races kThreads writers on one id of kind Record; returns the accepted
// writes by version, having checked that none was accepted twice.
template <class Record>
std::map<Version, std::string> race(service::db::Store& store, const std::string& id) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 150;
  std::mutex mutex;
  std::map<Version, std::string> accepted;
  std::vector<std::string> repeated;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        Version known = 0;
        for (int n = 0; n < kWrites; ++n) {
          const auto outcome = store.upsert(record<Record>(id, t, n), known);
          if (!outcome) {
            const std::scoped_lock lock(mutex);
            repeated.push_back("store error: " + outcome.error().message);
            return;
          }
          if (const auto* updated = std::get_if<Updated>(&*outcome)) {
            known = updated->new_version;
            const std::scoped_lock lock(mutex);
            const std::string mark = std::to_string(t) + "/" + std::to_string(n);
            if (!accepted.emplace(known, mark).second) {
              repeated.push_back("version " + std::to_string(known) + " accepted twice");
            }
          } else {
            known = std::get<Conflict>(*outcome).actual;
          }
        }
      });
    }
  }
  EXPECT_EQ(repeated, std::vector<std::string>{});
  return accepted;
}

// What the store holds of each kind, read back through a bundle.
TEST_P(StoreRace, ExactlyOneWriterWinsEachVersionOfEveryKind) {
  const auto recipients = race<Recipient>(*store_, "r");
  const auto packages = race<Package>(*store_, "pk");
  // The item's package, and the package's recipient, so that a bundle shows
  // the item; the packages raced above belong to other recipients.
  ASSERT_TRUE(store_->upsert(package("p", "r"), 0));
  const auto items = race<Item>(*store_, "i");

  const auto bundle = store_->recipient_bundle("r");
  ASSERT_TRUE(bundle && *bundle);
  const RecipientBundle& held = **bundle;
  const auto item_it =
      std::find_if(held.items.begin(), held.items.end(), [](const Item& i) { return i.id == "i"; });
  ASSERT_NE(item_it, held.items.end());
  // The raced package: moved to "owner-T/N" by each write, read through the
  // last owner's bundle.
  ASSERT_FALSE(packages.empty());
  ASSERT_TRUE(store_->upsert(recipient("owner-" + packages.rbegin()->second), 0));
  const auto owner = store_->recipient_bundle("owner-" + packages.rbegin()->second);
  ASSERT_TRUE(owner && *owner);
  ASSERT_EQ((*owner)->packages.size(), 1U);

  const auto expect_run = [](const char* kind, const std::map<Version, std::string>& accepted,
                             Version stored_version, const std::string& stored_mark) {
    SCOPED_TRACE(kind);
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(accepted.begin()->first, 1);
    EXPECT_EQ(accepted.rbegin()->first, static_cast<Version>(accepted.size()));  // no gaps
    EXPECT_EQ(stored_version, accepted.rbegin()->first);
    EXPECT_EQ(stored_mark, accepted.rbegin()->second);
  };
  expect_run("recipient", recipients, held.recipient.version, mark_of(held.recipient));
  expect_run("package", packages, (*owner)->packages.front().version,
             mark_of((*owner)->packages.front()));
  expect_run("item", items, item_it->version, mark_of(*item_it));
}

INSTANTIATE_TEST_SUITE_P(EveryStore, StoreRace,
                         ::testing::ValuesIn(service::contract::stores_under_test()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
