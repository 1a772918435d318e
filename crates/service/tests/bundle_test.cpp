/*
 * Tests which packages and items a recipient's bundle gathers and how it follows later writes.
 * Records are tied together only by the ids they carry, so a package or item may be written before
 * its parent exists and is picked up once the parent appears. The fixture stores near misses of
 * each kind beside the records that belong, and its tests then move, disable or refuse writes and
 * look the bundle up again. Each upsert passes the version it expects to find, 0 for a new record,
 * and a successful write reports the next one.
 */
#include <gtest/gtest.h>

#include "db/repository.hpp"
#include "repository_access.hpp"
#include "test_records.hpp"

namespace {

using namespace service::db;
using service::test_support::ids_of;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;
using Ids = std::vector<std::string>;

TEST(RecipientBundle, NothingForAnIdWithoutARecipient) {
  Repository repo;
  // The store accepts a package whose recipient is absent; the lookup must still not invent a
  // recipient from it.
  ASSERT_EQ(repo.upsert_package(package("p", "ghost"), 0), UpsertOutcome{Updated{1}});
  EXPECT_FALSE(repo.recipient_bundle("ghost"));
  EXPECT_FALSE(repo.recipient_bundle(""));
}

TEST(RecipientBundle, RecipientWithoutPackages) {
  Repository repo;
  ASSERT_EQ(repo.upsert_recipient(recipient("r", "Ada"), 0), UpsertOutcome{Updated{1}});
  const auto bundle = repo.recipient_bundle("r");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->recipient.display_name, "Ada");
  EXPECT_EQ(bundle->recipient.version, 1);
  EXPECT_TRUE(bundle->packages.empty());
  EXPECT_TRUE(bundle->items.empty());
}

// r owns p1 and p2; R (differs in case) owns P; p-other belongs to s.
class BundleFixture : public ::testing::Test {
 protected:
  // Every id here is new, so each write must report version 1. Tests that rewrite one of these
  // records therefore pass 1 as the expected version.
  void SetUp() override {
    write(repo.upsert_recipient(recipient("r"), 0));
    write(repo.upsert_recipient(recipient("s"), 0));
    write(repo.upsert_recipient(recipient("R"), 0));
    write(repo.upsert_package(package("p1", "r", "Shipped"), 0));
    write(repo.upsert_package(package("p2", "r"), 0));
    write(repo.upsert_package(package("P", "R"), 0));
    write(repo.upsert_package(package("p-other", "s"), 0));
    write(repo.upsert_item(item("i1", "p1", "Lamp"), 0));
    write(repo.upsert_item(item("i2", "p2", "Desk"), 0));
    // The last argument makes the item inactive, which keeps it out of the bundle although its
    // package belongs to r.
    write(repo.upsert_item(item("i-off", "p1", "Gone", false), 0));
    write(repo.upsert_item(item("i-other", "p-other", "Chair"), 0));
    // Neither p-missing nor P1 is stored here, so these two items hang on no package; P1 differs
    // from p1 only in case.
    write(repo.upsert_item(item("i-lost", "p-missing", "Cup"), 0));
    write(repo.upsert_item(item("i-case", "P1", "Case"), 0));
  }
  // ASSERT_EQ returns from the enclosing function, so a mismatch ends this helper but not its
  // caller: the remaining writes still run.
  static void write(const UpsertOutcome& outcome) { ASSERT_EQ(outcome, UpsertOutcome{Updated{1}}); }

  Repository repo;
};

TEST_F(BundleFixture, GathersTheRecipientsPackagesAndTheirActiveItems) {
  const auto bundle = repo.recipient_bundle("r");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->recipient.id, "r");
  EXPECT_EQ(ids_of(bundle->packages), (Ids{"p1", "p2"}));
  // i-off is inactive, i-other sits in a package of s, and i-lost and i-case name packages that
  // are not stored.
  EXPECT_EQ(ids_of(bundle->items), (Ids{"i1", "i2"}));
}

TEST_F(BundleFixture, ComparesIdsExactly) {
  const auto upper = repo.recipient_bundle("R");
  ASSERT_TRUE(upper);
  EXPECT_EQ(ids_of(upper->packages), Ids{"P"});
  EXPECT_TRUE(upper->items.empty());
  EXPECT_FALSE(repo.recipient_bundle("r "));
}

TEST_F(BundleFixture, IsACopyThatLaterWritesLeaveAlone) {
  const auto before = repo.recipient_bundle("r");
  ASSERT_TRUE(before);
  ASSERT_EQ(repo.upsert_recipient(recipient("r", "renamed"), 1), UpsertOutcome{Updated{2}});
  ASSERT_EQ(repo.upsert_item(item("i1", "p1", "Lamp", false), 1), UpsertOutcome{Updated{2}});
  // Moving p2 to s must carry i2 along, though i2 itself is not rewritten: it still names p2.
  ASSERT_EQ(repo.upsert_package(package("p2", "s"), 1), UpsertOutcome{Updated{2}});

  EXPECT_EQ(before->recipient.display_name, std::nullopt);
  EXPECT_EQ(before->recipient.version, 1);
  EXPECT_EQ(ids_of(before->packages), (Ids{"p1", "p2"}));
  EXPECT_EQ(ids_of(before->items), (Ids{"i1", "i2"}));

  const auto after = repo.recipient_bundle("r");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->recipient.display_name, "renamed");
  EXPECT_EQ(ids_of(after->packages), Ids{"p1"});
  EXPECT_TRUE(after->items.empty());
  const auto s = repo.recipient_bundle("s");
  ASSERT_TRUE(s);
  EXPECT_EQ(ids_of(s->packages), (Ids{"p-other", "p2"}));
  EXPECT_EQ(ids_of(s->items), (Ids{"i-other", "i2"}));
}

TEST_F(BundleFixture, FollowsRecordsAsTheyMoveAndTurnActive) {
  // The lost item's package appears; the inactive one turns active; an item
  // moves from p2 to another recipient's package and back.
  write(repo.upsert_package(package("p-missing", "r"), 0));
  ASSERT_EQ(repo.upsert_item(item("i-off", "p1", "Back"), 1), UpsertOutcome{Updated{2}});
  ASSERT_EQ(repo.upsert_item(item("i2", "p-other", "Desk"), 1), UpsertOutcome{Updated{2}});
  auto bundle = repo.recipient_bundle("r");
  ASSERT_TRUE(bundle);
  // The expected ids are in sorted order, not in the order of joining: p-missing was written last
  // but stands first, as '-' sorts before '1'.
  EXPECT_EQ(ids_of(bundle->packages), (Ids{"p-missing", "p1", "p2"}));
  EXPECT_EQ(ids_of(bundle->items), (Ids{"i-lost", "i-off", "i1"}));

  // The move to p-other was this item's second version, so the way back expects 2 and yields 3.
  ASSERT_EQ(repo.upsert_item(item("i2", "p2", "Desk"), 2), UpsertOutcome{Updated{3}});
  bundle = repo.recipient_bundle("r");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(ids_of(bundle->items), (Ids{"i-lost", "i-off", "i1", "i2"}));
}

TEST_F(BundleFixture, RefusedWritesLeaveTheLookupAlone) {
  // A conflict carries the expected version and then the stored one: 5 was passed while p1 stands
  // at 1. Had the write gone through, p1 would have moved to s.
  EXPECT_EQ(repo.upsert_package(package("p1", "s"), 5), UpsertOutcome(Conflict{5, 1}));
  EXPECT_EQ(repo.upsert_item(item("i1", "p1", "Lamp", false), 0), UpsertOutcome(Conflict{0, 1}));
  const auto bundle = repo.recipient_bundle("r");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(ids_of(bundle->packages), (Ids{"p1", "p2"}));
  EXPECT_EQ(ids_of(bundle->items), (Ids{"i1", "i2"}));
}

TEST_F(BundleFixture, AgreesWithTheFullWalk) {
  for (const char* id : {"r", "s", "R", "ghost"}) {
    SCOPED_TRACE(id);
    const auto indexed = repo.recipient_bundle(id);
    const auto walked = service::test_support::full_walk_bundle(repo, id);
    // Both must agree on whether there is a bundle, as for "ghost", before either is dereferenced.
    ASSERT_EQ(indexed.has_value(), walked.has_value());
    if (indexed) {
      EXPECT_TRUE(service::test_support::same_bundle(*indexed, *walked));
    }
  }
}

TEST(RecipientBundle, ListsPackagesAndItemsInTheOrderTheyJoined) {
  Repository repo;
  ASSERT_EQ(repo.upsert_recipient(recipient("r"), 0), UpsertOutcome{Updated{1}});
  for (const char* id : {"pc", "pa", "pb"}) {
    ASSERT_EQ(repo.upsert_package(package(id, "r"), 0), UpsertOutcome{Updated{1}});
  }
  // The items are written out of step with their packages, so that order of writing and order in
  // the bundle can be told apart.
  for (const auto& [id, parent] : {std::pair{"i3", "pb"}, std::pair{"i1", "pc"},
                                   std::pair{"i2", "pb"}, std::pair{"i0", "pa"}}) {
    ASSERT_EQ(repo.upsert_item(item(id, parent, id), 0), UpsertOutcome{Updated{1}});
  }
  // Rewriting in place keeps a record's position.
  ASSERT_EQ(repo.upsert_package(package("pc", "r", "Shipped"), 1), UpsertOutcome{Updated{2}});
  ASSERT_EQ(repo.upsert_item(item("i3", "pb", "renamed"), 1), UpsertOutcome{Updated{2}});

  const auto bundle = repo.recipient_bundle("r");
  ASSERT_TRUE(bundle);
  // Collected by hand because the raw order is what is being tested.
  std::vector<std::string> packages, items;
  for (const auto& p : bundle->packages) packages.push_back(p.id);
  for (const auto& i : bundle->items) items.push_back(i.id);
  EXPECT_EQ(packages, (Ids{"pc", "pa", "pb"}));
  // Items follow the order of their packages, then their own order of joining: i1 from pc, i0 from
  // pa, then i3 and i2 from pb. The renamed i3 stays ahead of i2.
  EXPECT_EQ(items, (Ids{"i1", "i0", "i3", "i2"}));
}

}  // namespace
