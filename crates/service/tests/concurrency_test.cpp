/*
 * Checks that concurrent readers of a shared repository get complete answers. A single thread
 * fills it first; four threads then run both lookups and count wrong answers in an atomic, which
 * is checked after they have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/recipients.hpp"
#include "test_records.hpp"

namespace {

using namespace service::db;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;

// Several threads read one repository at once through both lookups, with no
// writer; every answer is the one a single reader gets.
TEST(Concurrency, ReadersShareOneRepository) {
  constexpr int kRecipients = 20;
  Repository repo;
  for (int r = 0; r < kRecipients; ++r) {
    const std::string id = "r" + std::to_string(r);
    ASSERT_EQ(repo.upsert_recipient(recipient(id, "name " + id, {"imported"}), 0),
              UpsertOutcome{Updated{1}});
    for (int p = 0; p < 3; ++p) {
      const std::string package_id = id + "-p" + std::to_string(p);
      ASSERT_EQ(repo.upsert_package(package(package_id, id, "Shipped"), 0),
                UpsertOutcome{Updated{1}});
      for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(repo.upsert_item(item(package_id + "-i" + std::to_string(i), package_id, "n"), 0),
                  UpsertOutcome{Updated{1}});
      }
    }
  }

  // Through a const reference the threads can call only const members, so no write can slip in.
  const Repository& shared = repo;
  std::atomic<int> wrong{0};
  {
    // The jthread destructors join at the end of this block, so the count is final when it is
    // read.
    std::vector<std::jthread> readers;
    readers.reserve(4);
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      readers.emplace_back([&, t] {
        for (int round = 0; round < 300; ++round) {
          // Each thread visits every recipient 15 times in 300 rounds, starting one further along
          // than the thread before.
          const std::string id = "r" + std::to_string((round + t) % kRecipients);
          const auto bundle = shared.recipient_bundle(id);
          const auto snap = service::api::recipient_snapshot(shared, id);
          // Three packages of four items make 12; the snapshot's current items come from one
          // package, hence 4. The last condition asks for an id that was not stored.
          const bool right = bundle && bundle->packages.size() == 3 && bundle->items.size() == 12 &&
                             snap && snap->recipient_name == "name " + id &&
                             snap->item_count == 12 && snap->current_package_items.size() == 4 &&
                             !service::api::recipient_snapshot(shared, id + "x");
          if (!right) wrong.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
