/*
 * Checks how recipient_snapshot turns a recipient, its packages and their items into one flat
 * RecipientSnapshot. GoogleTest builds a new fixture object per test, so each test starts with an
 * empty repo, fills it through the add overloads and reads it back through snapshot or
 * recipient_snapshot itself. Where the outcome depends on which package comes first, the tests ask
 * repo.recipient_bundle for the order, or sort the names, rather than assume that insertion order
 * is kept. The cases cover choosing the current package, absent against empty text, the quality
 * flags, failed lookups and independence from later writes.
 */
#include <gtest/gtest.h>

#include "api/recipients.hpp"
#include "common/debug.hpp"
#include "test_records.hpp"

namespace {

using namespace service::db;
using service::api::NotFound;
using service::api::recipient_snapshot;
using service::api::RecipientSnapshot;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;

// The overloads pick the upsert by record type and send expected version 0, so they are meant for
// an id's first write, which must answer Updated{1}. A failed ASSERT_EQ leaves only the helper,
// not the test that called it.
class SnapshotTest : public ::testing::Test {
 protected:
  void add(Recipient r) {
    ASSERT_EQ(repo.upsert_recipient(std::move(r), 0), UpsertOutcome{Updated{1}});
  }
  void add(Package p) {
    ASSERT_EQ(repo.upsert_package(std::move(p), 0), UpsertOutcome{Updated{1}});
  }
  void add(Item i) { ASSERT_EQ(repo.upsert_item(std::move(i), 0), UpsertOutcome{Updated{1}}); }

  // Reports a failed lookup without ending the test: the caller then gets a default
  // RecipientSnapshot, and its own expectations run against that.
  RecipientSnapshot snapshot(std::string_view id) {
    auto result = recipient_snapshot(repo, id);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(result) << service::debug_string(result.error());
    return result ? *std::move(result) : RecipientSnapshot{};
  }

  Repository repo;
};

TEST_F(SnapshotTest, TheSmokeFixture) {
  Recipient r = recipient("uuid-recipient-2", "smoke_user", {"shopify_customer_id"});
  // No expectation below looks for external_ref; it is part of the fixture record only.
  r.external_ref = "gh-item-2";
  r.short_code = "9988";
  add(std::move(r));
  add(package("uuid-package-2", "uuid-recipient-2", "Not Shipped"));
  add(item("uuid-item-2", "uuid-package-2", "Smoke Item"));

  const RecipientSnapshot snap = snapshot("uuid-recipient-2");
  const TextList smoke_item{"Smoke Item"};
  EXPECT_EQ(snap.recipient_id, "uuid-recipient-2");
  EXPECT_EQ(snap.recipient_name, "smoke_user");
  EXPECT_EQ(snap.display_name, "smoke_user");
  EXPECT_EQ(snap.short_code, "9988");
  EXPECT_EQ(snap.detail_1, std::nullopt);
  EXPECT_EQ(snap.detail_2, std::nullopt);
  EXPECT_EQ(snap.reserved_text_1, std::nullopt);
  EXPECT_EQ(snap.reserved_text_2, std::nullopt);
  EXPECT_EQ(snap.shipping_status, "Not Shipped");
  EXPECT_EQ(snap.current_package_status, "Not Shipped");
  EXPECT_EQ(snap.status_package_id, "uuid-package-2");
  EXPECT_TRUE(snap.notes.empty());
  EXPECT_EQ(snap.item_names, smoke_item);
  EXPECT_EQ(snap.items, smoke_item);
  EXPECT_EQ(snap.current_package_items, smoke_item);
  // The one flag is not "stale", so stale stays false, while having a flag at all makes
  // partial_data true below.
  EXPECT_FALSE(snap.stale);
  EXPECT_FALSE(snap.marked);
  EXPECT_EQ(snap.marked_text, std::nullopt);
  EXPECT_TRUE(snap.partial_data);
  EXPECT_EQ(snap.package_count, 1U);
  EXPECT_EQ(snap.item_count, 1U);
  EXPECT_EQ(snap.quality_flags, TextList{"shopify_customer_id"});
}

// The stored id is a near miss of two of the cases, so a lookup that folded case or trimmed spaces
// would find it and fail the test.
TEST_F(SnapshotTest, NotFoundCarriesTheIdExactlyAsGiven) {
  add(recipient("uuid-recipient-2"));
  struct Case {
    std::string id;
    std::string message;
  };
  // The message takes the id unquoted and unescaped: the empty id leaves two spaces in a row, and
  // the trailing space of the last id survives before "not found".
  const Case cases[] = {
      {"UUID-RECIPIENT-2", "recipient UUID-RECIPIENT-2 not found"},
      {"", "recipient  not found"},
      {"a \"quoted\" \\ id", "recipient a \"quoted\" \\ id not found"},
      {"uuid-recipient-2 ", "recipient uuid-recipient-2  not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto result = recipient_snapshot(repo, c.id);
    ASSERT_FALSE(result);
    // The pointer refers into result, which has to stay in scope while the message is read.
    const auto* not_found = std::get_if<NotFound>(&result.error());
    ASSERT_NE(not_found, nullptr);
    EXPECT_EQ(not_found->message, c.message);
  }
  // Escaping belongs to the debug form alone: the message holds a\"b with a bare quote, and
  // debug_string adds the backslash and the surrounding NotFound("...").
  EXPECT_EQ(service::debug_string(recipient_snapshot(repo, "a\"b").error()),
            R"(NotFound("recipient a\"b not found"))");
}

// A recipient with no packages is still found; the status fields are absent rather than empty
// text, and the counts are 0.
TEST_F(SnapshotTest, RecipientWithoutPackages) {
  add(recipient("r"));
  const RecipientSnapshot snap = snapshot("r");
  EXPECT_EQ(snap.shipping_status, std::nullopt);
  EXPECT_EQ(snap.current_package_status, std::nullopt);
  EXPECT_EQ(snap.status_package_id, std::nullopt);
  EXPECT_TRUE(snap.current_package_items.empty());
  EXPECT_TRUE(snap.notes.empty());
  EXPECT_TRUE(snap.item_names.empty());
  EXPECT_TRUE(snap.items.empty());
  EXPECT_EQ(snap.package_count, 0U);
  EXPECT_EQ(snap.item_count, 0U);
}

// Being current and supplying the status are separate: with no status anywhere, status_package_id
// stays absent although the items of the first package are still listed as current.
TEST_F(SnapshotTest, WithoutAnyStatusTheFirstPackageIsCurrent) {
  add(recipient("r"));
  add(package("p", "r"));
  add(item("i1", "p", "Lamp"));
  add(item("i2", "p", "Lamp"));
  const RecipientSnapshot snap = snapshot("r");
  EXPECT_EQ(snap.shipping_status, std::nullopt);
  EXPECT_EQ(snap.status_package_id, std::nullopt);
  EXPECT_EQ(snap.current_package_status, std::nullopt);
  EXPECT_EQ(snap.current_package_items, (TextList{"Lamp", "Lamp"}));
  EXPECT_EQ(snap.item_names, (TextList{"Lamp", "Lamp"}));  // one entry per item
  EXPECT_EQ(snap.items, snap.item_names);
  EXPECT_EQ(snap.package_count, 1U);
  EXPECT_EQ(snap.item_count, 2U);
}

// Each item is named after its package, so current_package_items reveals which of the three was
// picked.
TEST_F(SnapshotTest, WithoutAnyStatusTheFirstOfSeveralPackagesIsCurrent) {
  add(recipient("r"));
  for (const char* p : {"p1", "p2", "p3"}) {
    add(package(p, "r"));
    add(item(std::string("i-") + p, p, std::string("in ") + p));
  }
  const auto bundle = repo.recipient_bundle("r");
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->packages.size(), 3U);
  // First means first in the bundle, whatever order the repository gives, so the expected id is
  // read from there instead of being written as "p1".
  const std::string first = bundle->packages.front().id;
  const RecipientSnapshot snap = snapshot("r");
  EXPECT_EQ(snap.current_package_items, TextList{"in " + first});
  EXPECT_EQ(snap.status_package_id, std::nullopt);
  EXPECT_EQ(snap.package_count, 3U);
}

// A package with a status is preferred over one without, wherever the two stand in the bundle.
TEST_F(SnapshotTest, ThePackageWithAStatusIsCurrentAndItsItemsAreListed) {
  add(recipient("r"));
  add(package("quiet", "r"));
  add(package("loud", "r", "Shipped"));
  add(item("a", "quiet", "Quiet item"));
  add(item("b", "loud", "Loud item"));
  // The last argument makes the item inactive. It is left out of the names and of the count, so
  // three items added give item_count 2.
  add(item("c", "loud", "Off", false));
  const RecipientSnapshot snap = snapshot("r");
  EXPECT_EQ(snap.shipping_status, "Shipped");
  EXPECT_EQ(snap.current_package_status, "Shipped");
  EXPECT_EQ(snap.status_package_id, "loud");
  EXPECT_EQ(snap.current_package_items, TextList{"Loud item"});
  EXPECT_EQ(snap.package_count, 2U);
  EXPECT_EQ(snap.item_count, 2U);
  // Sorted before comparing, because the order of items across packages is not what this test
  // fixes.
  TextList names = snap.item_names;
  std::ranges::sort(names);
  EXPECT_EQ(names, (TextList{"Loud item", "Quiet item"}));
}

TEST_F(SnapshotTest, OfSeveralStatusesTheFirstInBundleOrderWins) {
  add(recipient("r"));
  add(package("p1", "r", "Shipped"));
  add(package("p2", "r", "Lost"));
  add(item("i1", "p1", "One"));
  add(item("i2", "p2", "Two"));
  const auto bundle = repo.recipient_bundle("r");
  ASSERT_TRUE(bundle);
  // A reference into bundle, which outlives it here; first.id then decides whether "One" or "Two"
  // is expected.
  const Package& first = bundle->packages.front();
  const RecipientSnapshot snap = snapshot("r");
  EXPECT_EQ(snap.status_package_id, first.id);
  EXPECT_EQ(snap.shipping_status, first.shipping_status);
  EXPECT_EQ(snap.current_package_items, TextList{first.id == "p1" ? "One" : "Two"});
}

// Recipient r shows that an empty note counts as a note, and recipient s that only the first of
// two notes is taken.
TEST_F(SnapshotTest, NotesComeFromTheFirstPackageWithOne) {
  add(recipient("r"));
  add(package("status", "r", "Shipped"));
  add(package("empty-note", "r", std::nullopt, ""));
  add(recipient("s"));
  add(package("n1", "s", std::nullopt, "first"));
  add(package("n2", "s", std::nullopt, "second"));

  const RecipientSnapshot r = snapshot("r");
  ASSERT_EQ(r.notes.size(), 1U);
  EXPECT_EQ(r.notes[0].code, "");
  EXPECT_EQ(r.notes[0].message, "");  // present but empty
  EXPECT_EQ(r.notes[0].detail, std::nullopt);
  EXPECT_EQ(r.status_package_id, "status");  // the note need not come from the current package

  const auto bundle = repo.recipient_bundle("s");
  ASSERT_TRUE(bundle);
  const RecipientSnapshot s = snapshot("s");
  ASSERT_EQ(s.notes.size(), 1U);
  // Both packages of s have a note, so the optional holds a value whichever of them the bundle
  // puts first.
  EXPECT_EQ(s.notes[0].message, *bundle->packages.front().note);
}

// stale needs a flag equal to "stale" exactly, so "Stale" and "stale " do not count. partial_data
// needs only a non-empty list: even a single empty flag sets it.
TEST_F(SnapshotTest, QualityFlagsJudgeStaleAndPartialData) {
  struct Case {
    const char* what;
    TextList flags;
    bool stale;
    bool partial_data;
  };
  const Case cases[] = {
      {"none", {}, false, false},
      {"only stale", {"stale"}, true, true},
      {"stale among others", {"x", "stale"}, true, true},
      {"different case", {"Stale"}, false, true},
      {"trailing space", {"stale "}, false, true},
      {"other marker", {"shopify_customer_id"}, false, true},
      {"empty marker", {""}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes recipient "r" with expected version 0 and wants Updated{1}. In a shared
    // repository the second case would meet version 1 and conflict.
    Repository fresh;
    ASSERT_EQ(fresh.upsert_recipient(recipient("r", std::nullopt, c.flags), 0),
              UpsertOutcome{Updated{1}});
    const auto snap = recipient_snapshot(fresh, "r");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->stale, c.stale);
    EXPECT_EQ(snap->partial_data, c.partial_data);
    EXPECT_EQ(snap->quality_flags, c.flags);
  }
}

// An empty name is a name and is carried as it is. Only an absent one makes recipient_name fall
// back to the id, as for r2, while display_name then stays absent.
TEST_F(SnapshotTest, RecipientNameAndCarriedFields) {
  Recipient empty_name = recipient("r1", "");
  empty_name.detail_1 = "d1";
  empty_name.detail_2 = "";
  empty_name.marked_detail = {.text = "why", .marked = true};
  add(std::move(empty_name));
  add(recipient("r2"));

  const RecipientSnapshot r1 = snapshot("r1");
  EXPECT_EQ(r1.recipient_name, "");
  EXPECT_EQ(r1.display_name, "");
  EXPECT_EQ(r1.detail_1, "d1");
  EXPECT_EQ(r1.detail_2, "");
  EXPECT_TRUE(r1.marked);
  EXPECT_EQ(r1.marked_text, "why");
  const RecipientSnapshot r2 = snapshot("r2");
  EXPECT_EQ(r2.recipient_name, "r2");
  EXPECT_EQ(r2.display_name, std::nullopt);
}

// Every carried field holds a value of its own, so that one taken from its
// neighbour shows.
TEST_F(SnapshotTest, EachCarriedFieldComesFromItsOwnSource) {
  Recipient r = recipient("id", "display");
  r.short_code = "short";
  r.detail_1 = "one";
  r.detail_2 = "two";
  // external_ref, detail_3 and extra_detail have no expectation of their own. Their values are
  // there to show up if one leaked into a field checked below, such as the reserved texts.
  r.external_ref = "external";
  r.detail_3 = "three";
  r.marked_detail = {.text = "marked text", .marked = true};
  r.extra_detail = {.text = "extra"};
  r.quality_flags = {"flag"};
  add(std::move(r));
  const RecipientSnapshot snap = snapshot("id");
  EXPECT_EQ(snap.recipient_id, "id");
  EXPECT_EQ(snap.recipient_name, "display");
  EXPECT_EQ(snap.display_name, "display");
  EXPECT_EQ(snap.short_code, "short");
  EXPECT_EQ(snap.detail_1, "one");
  EXPECT_EQ(snap.detail_2, "two");
  EXPECT_EQ(snap.marked_text, "marked text");
  EXPECT_TRUE(snap.marked);
  // The reserved texts stay absent even though every text field set above has a value.
  EXPECT_EQ(snap.reserved_text_1, std::nullopt);
  EXPECT_EQ(snap.reserved_text_2, std::nullopt);
  EXPECT_EQ(snap.quality_flags, TextList{"flag"});
}

// The counts and the full item lists span all of the recipient's packages, whereas
// current_package_items is limited to the current one: 3 items in all, 1 of them current.
TEST_F(SnapshotTest, OtherPackagesItemsCountButAreNotCurrent) {
  add(recipient("r"));
  add(package("current", "r", "Shipped"));
  add(package("other", "r"));
  add(item("a", "current", "A"));
  add(item("b", "other", "B"));
  add(item("c", "other", "C"));
  const RecipientSnapshot snap = snapshot("r");
  EXPECT_EQ(snap.current_package_items, TextList{"A"});
  EXPECT_EQ(snap.item_count, 3U);
  TextList names = snap.items;
  std::ranges::sort(names);
  EXPECT_EQ(names, (TextList{"A", "B", "C"}));
}

// A snapshot keeps the values it was taken with; one that pointed into the store would show "Bob"
// and "Lost" after the writes.
TEST_F(SnapshotTest, StaysUnchangedWhenTheStoreChanges) {
  add(recipient("r", "Ada"));
  add(package("p", "r", "Shipped"));
  const RecipientSnapshot before = snapshot("r");
  // Expected version 1 matches what add stored, so the write is accepted and the version becomes
  // 2. These writes bypass add because it sends 0.
  ASSERT_EQ(repo.upsert_recipient(recipient("r", "Bob"), 1), UpsertOutcome{Updated{2}});
  ASSERT_EQ(repo.upsert_package(package("p", "r", "Lost"), 1), UpsertOutcome{Updated{2}});
  EXPECT_EQ(before.recipient_name, "Ada");
  EXPECT_EQ(before.shipping_status, "Shipped");
  EXPECT_EQ(snapshot("r").recipient_name, "Bob");
}

}  // namespace
