/*
 * Writes records through the Repository's upsert calls, then reads its private maps through the
 * test seam, so both the returned UpsertOutcome and the stored state are checked. An id not yet
 * stored is accepted at version 1; a stored id is replaced when the expected version equals the
 * stored one, which then grows by one, and is otherwise left alone with a Conflict. Further tests
 * take that rule to the largest version and follow the parent-to-child indexes as records move.
 * The last ones look at the outcome and record types on their own. Each test builds its own
 * repository, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "common/debug.hpp"
#include "db/repository.hpp"
#include "repository_access.hpp"
#include "test_records.hpp"

namespace {

using namespace service::db;
using service::debug_string;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;
using Access = service::test_support::RepositoryAccess;

// The id must be stored: the result of find is dereferenced without a check for end(). The
// reference points into the repository's map, so a test that needs the state from before a write
// has to take a copy.
const Recipient& stored_recipient(const Repository& repo, std::string_view id) {
  return Access::recipients(repo).find(id)->second;
}

TEST(Repository, StartsWithFourEmptyMaps) {
  const Repository repo;
  EXPECT_TRUE(Access::recipients(repo).empty());
  EXPECT_TRUE(Access::packages(repo).empty());
  EXPECT_TRUE(Access::items(repo).empty());
  EXPECT_TRUE(Access::aux_entries(repo).empty());
}

TEST(Repository, FirstWriteIsAcceptedWhateverTheExpectedVersion) {
  // Zero, a positive and a negative expectation are all accepted, since there is no stored version
  // to compare with. The repository is new in each round; a shared one would already hold r1 in
  // the second round and answer with a conflict.
  for (const Version expected : {Version{0}, Version{5}, Version{-1}}) {
    SCOPED_TRACE(expected);
    Repository repo;
    Recipient r = recipient("r1", "Ada");
    r.version = 42;  // ignored
    EXPECT_EQ(repo.upsert_recipient(std::move(r), expected), UpsertOutcome{Updated{1}});
    // The stored version is 1 and not 42: the repository numbers the records itself and takes
    // nothing from the version field of the one passed in.
    EXPECT_EQ(stored_recipient(repo, "r1").version, 1);
    EXPECT_EQ(repo.upsert_package(package("p1", "r1"), expected), UpsertOutcome{Updated{1}});
    EXPECT_EQ(repo.upsert_item(item("i1", "p1", "n"), expected), UpsertOutcome{Updated{1}});
    EXPECT_EQ(Access::packages(repo).find("p1")->second.version, 1);
    EXPECT_EQ(Access::items(repo).find("i1")->second.version, 1);
  }
}

TEST(Repository, LaterWritesFollowTheVersionCheck) {
  Repository repo;
  ASSERT_EQ(repo.upsert_recipient(recipient("r1", "first"), 0), UpsertOutcome{Updated{1}});

  // Conflict holds the expected version first and the stored one second, here 0 against 1. The
  // outcome is built with parentheses because the preprocessor would split the macro's arguments
  // at the comma if only braces surrounded it.
  EXPECT_EQ(repo.upsert_recipient(recipient("r1", "refused"), 0), UpsertOutcome(Conflict{0, 1}));
  EXPECT_EQ(stored_recipient(repo, "r1").display_name, "first");
  EXPECT_EQ(stored_recipient(repo, "r1").version, 1);

  // A retry with the version the conflict reported is accepted and replaces
  // the whole record.
  EXPECT_EQ(repo.upsert_recipient(recipient("r1", std::nullopt, {"stale"}), 1),
            UpsertOutcome{Updated{2}});
  const Recipient& stored = stored_recipient(repo, "r1");
  // The new record had no display name, so an absent one here shows that the write replaced the
  // record and did not merge it with "first".
  EXPECT_EQ(stored.display_name, std::nullopt);
  EXPECT_EQ(stored.quality_flags, TextList{"stale"});
  EXPECT_EQ(stored.version, 2);
  EXPECT_EQ(Access::recipients(repo).find("r1")->first, "r1");

  // The stored version is now 2. An expectation below it (1) and one above it (3) are both
  // refused, so the check is for equality and not for order.
  EXPECT_EQ(repo.upsert_recipient(recipient("r1"), 1), UpsertOutcome(Conflict{1, 2}));
  EXPECT_EQ(repo.upsert_recipient(recipient("r1"), 3), UpsertOutcome(Conflict{3, 2}));
}

TEST(Repository, PackagesAndItemsFollowTheSameCheck) {
  Repository repo;
  ASSERT_EQ(repo.upsert_package(package("p", "r", "Shipped"), 0), UpsertOutcome{Updated{1}});
  // The refused write carries a different status, so the next check would notice a record that was
  // changed in spite of the conflict.
  EXPECT_EQ(repo.upsert_package(package("p", "r", "Lost"), 7), UpsertOutcome(Conflict{7, 1}));
  EXPECT_EQ(Access::packages(repo).find("p")->second.shipping_status, "Shipped");
  EXPECT_EQ(repo.upsert_package(package("p", "r", "Delivered"), 1), UpsertOutcome{Updated{2}});
  EXPECT_EQ(Access::packages(repo).find("p")->second.shipping_status, "Delivered");

  ASSERT_EQ(repo.upsert_item(item("i", "p", "Lamp"), 0), UpsertOutcome{Updated{1}});
  EXPECT_EQ(repo.upsert_item(item("i", "p", "Desk"), 2), UpsertOutcome(Conflict{2, 1}));
  EXPECT_EQ(Access::items(repo).find("i")->second.name, "Lamp");
  EXPECT_EQ(repo.upsert_item(item("i", "p", "Desk"), 1), UpsertOutcome{Updated{2}});
  EXPECT_EQ(Access::items(repo).find("i")->second.name, "Desk");
}

TEST(Repository, MapsAreIndependentAndParentsNeedNotBeStored) {
  Repository repo;
  EXPECT_EQ(repo.upsert_package(package("shared", "nobody"), 0), UpsertOutcome{Updated{1}});
  EXPECT_EQ(repo.upsert_item(item("shared", "nowhere", "n"), 0), UpsertOutcome{Updated{1}});
  EXPECT_EQ(repo.upsert_recipient(recipient("shared"), 0), UpsertOutcome{Updated{1}});
  // Only the recipient is written twice. If the three maps shared versions or keys, the package
  // and the item of the same id would not still be at version 1 below.
  EXPECT_EQ(repo.upsert_recipient(recipient("shared"), 1), UpsertOutcome{Updated{2}});
  EXPECT_EQ(Access::packages(repo).find("shared")->second.version, 1);
  EXPECT_EQ(Access::items(repo).find("shared")->second.version, 1);
}

TEST(Repository, IdsAreExactByteStrings) {
  Repository repo;
  // The length of 4 covers i, d, the zero byte and x. Without it the string would end at the zero
  // byte and equal the plain "id", and its write would be refused as a second one.
  const std::string with_nul("id\0x", 4);
  // The ids differ by case, a trailing space or an embedded zero byte, and the last is not valid
  // UTF-8. Were any two treated as equal, the later write would return a conflict instead of
  // version 1.
  for (const std::string& id : {std::string("id"), std::string("Id"), std::string("id "),
                                std::string(""), with_nul, std::string("\xff\xfe")}) {
    SCOPED_TRACE(debug_string(id));
    EXPECT_EQ(repo.upsert_recipient(recipient(id), 0), UpsertOutcome{Updated{1}});
  }
  EXPECT_EQ(Access::recipients(repo).size(), 6U);
  EXPECT_EQ(stored_recipient(repo, with_nul).id, with_nul);
}

TEST(Repository, VersionOverflowStopsTheWriteAndChangesNothing) {
  constexpr Version kMax = std::numeric_limits<Version>::max();
  Repository repo;
  ASSERT_EQ(repo.upsert_recipient(recipient("r", "kept"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(repo.upsert_package(package("p", "r", "kept"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(repo.upsert_item(item("i", "p", "kept"), 0), UpsertOutcome{Updated{1}});
  // With the stored versions at the maximum, a write that expects kMax passes the version check
  // and gets as far as the increment, which is the step that has to throw.
  Access::set_recipient_version(repo, "r", kMax);
  Access::set_package_version(repo, "p", kMax);
  Access::set_item_version(repo, "i", kMax);
  // Both values are copies, so they still show the old state after the failed writes.
  const Recipient recipient_before = stored_recipient(repo, "r");
  const auto bundle_before = repo.recipient_bundle("r");

  EXPECT_THROW((void)repo.upsert_recipient(recipient("r", "lost"), kMax), std::overflow_error);
  // This write would also move the package to another recipient, and the item write below would
  // turn the item inactive. If an index were updated before the overflow is found, the bundle of r
  // would lose the package or the item.
  EXPECT_THROW((void)repo.upsert_package(package("p", "elsewhere", "lost"), kMax),
               std::overflow_error);
  EXPECT_THROW((void)repo.upsert_item(item("i", "p", "lost", false), kMax), std::overflow_error);

  EXPECT_EQ(stored_recipient(repo, "r"), recipient_before);
  const auto bundle_after = repo.recipient_bundle("r");
  ASSERT_TRUE(bundle_after);
  EXPECT_EQ(bundle_after->packages, bundle_before->packages);
  EXPECT_EQ(bundle_after->items, bundle_before->items);
  // A refused write at the largest version is still an ordinary conflict.
  EXPECT_EQ(repo.upsert_recipient(recipient("r"), 0), UpsertOutcome(Conflict{0, kMax}));
}

// The index keeps no empty list: a parent's key goes with its last record,
// whether that moves away or (for items) turns inactive.
TEST(Repository, IndexDropsAParentOnceItsLastChildLeaves) {
  Repository repo;
  ASSERT_EQ(repo.upsert_package(package("p1", "r1"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(repo.upsert_item(item("i1", "p1", "a"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(repo.upsert_item(item("i2", "p1", "b"), 0), UpsertOutcome{Updated{1}});
  // These are references to the live indexes, so every check below sees the effect of the write
  // just before it.
  const auto& by_recipient = Access::packages_by_recipient(repo);
  const auto& by_package = Access::active_items_by_package(repo);

  // p1 was the only package of r1, so moving it to r2 has to remove the key r1 altogether.
  ASSERT_EQ(repo.upsert_package(package("p1", "r2"), 1), UpsertOutcome{Updated{2}});
  EXPECT_FALSE(by_recipient.contains("r1"));
  EXPECT_EQ(by_recipient.at("r2").size(), 1U);

  // i1 moves to p2, which leaves i2 as the one active item of p1. No package p2 is stored; the
  // index goes by the item's package id alone.
  ASSERT_EQ(repo.upsert_item(item("i1", "p2", "a"), 1), UpsertOutcome{Updated{2}});
  EXPECT_EQ(by_package.at("p1").size(), 1U);
  // i2 keeps its parent and only turns inactive, which must empty p1 just as a move would.
  ASSERT_EQ(repo.upsert_item(item("i2", "p1", "b", false), 1), UpsertOutcome{Updated{2}});
  EXPECT_FALSE(by_package.contains("p1"));
  // The expected version is 2 because i1 was already written twice. It was the last active item,
  // so the whole index ends up empty.
  ASSERT_EQ(repo.upsert_item(item("i1", "p2", "a", false), 2), UpsertOutcome{Updated{3}});
  EXPECT_TRUE(by_package.empty());
}

TEST(UpsertOutcome, EqualityComparesVariantAndFields) {
  const UpsertOutcome updated_1 = Updated{1};
  EXPECT_EQ(updated_1, UpsertOutcome{Updated{1}});
  EXPECT_NE(updated_1, UpsertOutcome{Updated{2}});
  // The fields hold the same number, but the variant differs, and that alone makes the outcomes
  // unequal.
  EXPECT_NE(updated_1, UpsertOutcome(Conflict{1, 1}));
  EXPECT_NE(updated_1, UpsertOutcome(Conflict{0, 1}));
  EXPECT_NE(UpsertOutcome(Conflict{0, 1}), UpsertOutcome(Conflict{1, 0}));
  EXPECT_EQ(UpsertOutcome(Conflict{0, 1}), UpsertOutcome(Conflict{0, 1}));
}

TEST(UpsertOutcome, DebugForm) {
  struct Case {
    UpsertOutcome outcome;
    const char* rendered;
  };
  // The last case uses both ends of the signed 64-bit range, so a version narrowed or printed as
  // unsigned would show up.
  const Case cases[] = {
      {Updated{1}, "Updated { new_version: 1 }"},
      {Conflict{0, 1}, "Conflict { expected: 0, actual: 1 }"},
      {Conflict{-1, 1}, "Conflict { expected: -1, actual: 1 }"},
      {Conflict{std::numeric_limits<Version>::min(), std::numeric_limits<Version>::max()},
       "Conflict { expected: -9223372036854775808, actual: 9223372036854775807 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rendered);
    EXPECT_EQ(debug_string(c.outcome), c.rendered);
  }
}

TEST(Records, CopiesAreDeepAndKeepAbsentApartFromEmpty) {
  Recipient original{
      .id = "r",
      .external_ref = "ext",
      .detail_1 = "",
      .detail_2 = std::nullopt,
      .display_name = "Ada",
      .short_code = "1",
      .quality_flags = {"stale", "x"},
      .marked_detail = {.text = "m", .marked = true},
      .extra_detail = {.text = ""},
      .version = 9,
      .detail_3 = "3",
      .detail_4 = std::nullopt,
      .detail_5 = "",
      .extra_list_1 = {"a"},
      .extra_list_2 = {"b", "c"},
  };
  Recipient copy = original;
  EXPECT_EQ(copy, original);
  // detail_1 is present but empty while detail_2 is absent, and the copy has to keep the two
  // states apart.
  EXPECT_EQ(copy.detail_1, "");
  EXPECT_NE(copy.detail_1, std::nullopt);
  EXPECT_EQ(copy.detail_2, std::nullopt);
  EXPECT_TRUE(copy.marked_detail.marked);
  EXPECT_EQ(copy.version, 9);

  // Changing a list element and a text in place would reach the original too if the copy shared
  // storage with it.
  copy.quality_flags.front() = "changed";
  copy.display_name->append("!");
  EXPECT_EQ(original.quality_flags.front(), "stale");
  EXPECT_EQ(original.display_name, "Ada");

  // The parentheses around the second value keep the comma between its initializers from splitting
  // the macro's arguments.
  EXPECT_EQ(MarkedDetail{}, (MarkedDetail{.text = std::nullopt, .marked = false}));
  EXPECT_EQ(ExtraDetail{}.text, std::nullopt);
}

}  // namespace
