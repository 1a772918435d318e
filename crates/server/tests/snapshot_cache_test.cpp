// The snapshot cache's tiers, and the send budget's count of shared bodies.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/send_budget.hpp"
#include "app/snapshot_cache.hpp"

namespace {

using server::SendBudget;
using server::SharedText;
using server::SnapshotCache;

std::shared_ptr<const SharedText> text_of(std::size_t bytes) {
  return std::make_shared<const SharedText>(std::string(bytes, 'x'));
}

// A body larger than a shard's share is kept in the large tier (a quarter
// of the cache); one larger than that is found while someone holds it.
TEST(SnapshotCache, KeepsLargeBodiesInATierOfTheirOwnAndLargerOnesWhileHeld) {
  SnapshotCache cache(std::size_t{64} << 20);
  const auto large = text_of(std::size_t{5} << 20);
  cache.put("large", 3, large);
  EXPECT_EQ(cache.find("large", 3), large);
  EXPECT_EQ(cache.find("large", 2), nullptr);

  auto huge = text_of(std::size_t{20} << 20);
  const SharedText* kept = huge.get();
  cache.put("huge", 1, huge);
  EXPECT_EQ(cache.find("huge", 1).get(), kept);
  huge.reset();  // its last holder but the cache's own view of it
  EXPECT_EQ(cache.find("huge", 1), nullptr);

  // The large tier keeps the most recently read within its quarter.
  for (int i = 0; i < 4; ++i)
    cache.put("more" + std::to_string(i), 1, text_of(std::size_t{5} << 20));
  EXPECT_EQ(cache.find("large", 3), nullptr);
  EXPECT_NE(cache.find("more3", 1), nullptr);
  EXPECT_LE(cache.counts().bytes, std::size_t{64} << 20);
}

// A tier keeps what fits its share and not one entry more; a body held
// outside the tiers is found at its own revision only, so that a write's
// new revision never gets the old body.
TEST(SnapshotCache, ATierKeepsWhatFitsItsShareAndAHeldBodyOnlyAtItsRevision) {
  constexpr std::size_t kCapacity = std::size_t{64} << 20;  // the large tier: 16 MiB
  SnapshotCache cache(kCapacity);
  const std::size_t body = std::size_t{5} << 20;  // three fit in the large tier, four do not
  for (int i = 0; i < 6; ++i) {
    cache.put("l" + std::to_string(i), 1, text_of(body));
    EXPECT_LE(cache.counts().entries, 3U) << i;
    EXPECT_LE(cache.counts().bytes, kCapacity / 4) << i;
  }
  EXPECT_EQ(cache.counts().entries, 3U);
  EXPECT_NE(cache.find("l5", 1), nullptr);
  EXPECT_EQ(cache.find("l2", 1), nullptr);  // the least recently read went first

  auto huge = text_of(std::size_t{20} << 20);
  cache.put("huge", 4, huge);
  EXPECT_EQ(cache.find("huge", 4), huge);
  EXPECT_EQ(cache.find("huge", 5), nullptr);  // a later revision: not this body
  EXPECT_EQ(cache.find("huge", 3), nullptr);
}

TEST(SendBudget, CountsASharedBodyOnceWhileAnyAnswerSendsIt) {
  SendBudget budget(100);
  const auto body = text_of(60);
  {
    SendBudget::Pin first(budget, body, 10);
    SendBudget::Pin second(budget, body, 10);
    EXPECT_EQ(budget.held(), 80U);
    EXPECT_FALSE(budget.exhausted());
    SendBudget::Pin other(budget, text_of(30), 0);
    EXPECT_EQ(budget.held(), 110U);
    EXPECT_TRUE(budget.exhausted());
    EXPECT_EQ(budget.excess(), 10U);
    first = SendBudget::Pin();
    EXPECT_EQ(budget.held(), 100U);  // the body is still sent by the second
  }
  EXPECT_EQ(budget.held(), 0U);
}

}  // namespace
