// The store contract (db/store.hpp), run over every store under test:
// versions and conflicts, overflow, exact bytes, the bundle's contents and
// order, moves, listings, transactions, idempotency keys, bulk loads, and
// random scripts against the reference model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "contract/store_under_test.hpp"
#include "store_script.hpp"
#include "test_records.hpp"

namespace {

using namespace service::db;
using service::test_support::corpus_and_random_scripts;
using service::test_support::every_field_set;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;

class StoreContract : public ::testing::TestWithParam<service::contract::StoreUnderTest> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    ASSERT_NE(store_, nullptr) << "the store could not be made";
  }
  Store& store() { return *store_; }

  UpsertOutcome write(auto record, Version expected) {
    const auto outcome = store_->upsert(std::move(record), expected);
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome ? *outcome : UpsertOutcome{Conflict{-99, -99}};
  }
  RecipientBundle bundle(std::string_view id) {
    auto got = store_->recipient_bundle(id);
    EXPECT_TRUE(got && *got) << (got ? "no such recipient" : got.error().message);
    return got && *got ? std::move(**got) : RecipientBundle{};
  }
  // The ids of the bundle's packages and items, in its order.
  std::pair<std::vector<std::string>, std::vector<std::string>> order(std::string_view id) {
    const RecipientBundle b = bundle(id);
    std::vector<std::string> packages, items;
    for (const Package& p : b.packages) packages.push_back(p.id);
    for (const Item& i : b.items) items.push_back(i.id);
    return {packages, items};
  }

  std::unique_ptr<Store> store_;
};

using Ids = std::vector<std::string>;

TEST_P(StoreContract, WritesFollowTheVersionCheck) {
  for (const Version expected : {Version{0}, Version{5}, Version{-1}}) {
    SCOPED_TRACE(expected);
    const std::string id = "first" + std::to_string(expected);
    EXPECT_EQ(write(recipient(id, "first"), expected), UpsertOutcome{Updated{1}});
    EXPECT_EQ(write(package(id, id), expected), UpsertOutcome{Updated{1}});
    EXPECT_EQ(write(item(id, id, "n"), expected), UpsertOutcome{Updated{1}});
  }
  EXPECT_EQ(write(recipient("first0", "refused"), 0), UpsertOutcome(Conflict{0, 1}));
  EXPECT_EQ(write(recipient("first0", "refused"), 2), UpsertOutcome(Conflict{2, 1}));
  EXPECT_EQ(bundle("first0").recipient.display_name, "first");
  EXPECT_EQ(write(recipient("first0", std::nullopt, {"stale"}), 1), UpsertOutcome{Updated{2}});
  EXPECT_EQ(bundle("first0").recipient,
            (Recipient{.id = "first0", .quality_flags = {"stale"}, .version = 2}));
  EXPECT_EQ(write(item("first0", "first0", "n2", false), 1), UpsertOutcome{Updated{2}});
  EXPECT_TRUE(bundle("first0").items.empty());
  EXPECT_FALSE(*store().recipient_bundle("nobody"));
}

// Every field, and texts that only bytes can hold, come back exactly; ids
// compare as exact bytes.
TEST_P(StoreContract, EveryFieldRoundTripsByteForByte) {
  const std::string nul("a\0b", 3);
  const std::string invalid = "\xff\xfe\xc0\xaf";
  Recipient r = every_field_set<Recipient>(nul + invalid);
  r.detail_1 = nul;
  r.display_name = invalid;
  r.quality_flags = {"", nul, invalid, "stale"};
  r.detail_2 = std::nullopt;
  r.extra_detail.text = "";
  r.extra_list_2 = {std::string(70000, '\0')};
  Package p = every_field_set<Package>(invalid);
  p.recipient_id = r.id;
  p.shipping_status = nul;
  Item i = every_field_set<Item>(nul);
  i.package_id = invalid;
  i.name = nul + invalid;
  ASSERT_EQ(write(r, 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(p, 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(i, 0), UpsertOutcome{Updated{1}});

  r.version = p.version = i.version = 1;
  const RecipientBundle got = bundle(r.id);
  EXPECT_EQ(got.recipient, r);
  EXPECT_EQ(got.packages, std::vector<Package>{p});
  EXPECT_EQ(got.items, std::vector<Item>{i});
  EXPECT_FALSE(*store().recipient_bundle(nul));
  EXPECT_FALSE(*store().recipient_bundle(std::string("A\0b", 3) + invalid));
}

// One record read by kind and id: every field as written, its version, and
// none for an id not stored as that kind (or another id of the same bytes
// but one).
TEST_P(StoreContract, ARecordIsReadByKindAndIdWithEveryFieldAndItsVersion) {
  const std::string invalid = "\xff\xfe\xc0\xaf";
  Recipient r = every_field_set<Recipient>(std::string("r\0", 2) + invalid);
  r.detail_2 = std::nullopt;
  Package p = every_field_set<Package>("p");
  p.recipient_id = r.id;
  Item i = every_field_set<Item>("i");
  i.package_id = p.id;
  i.active = false;  // an inactive item, which no bundle shows
  ASSERT_EQ(write(r, 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(r, 1), UpsertOutcome{Updated{2}});
  ASSERT_EQ(write(p, 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(i, 0), UpsertOutcome{Updated{1}});
  r.version = 2;
  p.version = i.version = 1;
  const auto read = [&](service::db::RecordKind kind, std::string_view id) {
    auto got = store().read_record(kind, id);
    EXPECT_TRUE(got) << got.error().message;
    std::optional<service::db::AnyRecord> record;
    if (got && *got) record = (*got)->record;
    return record;
  };
  using service::db::AnyRecord;
  using service::db::RecordKind;
  EXPECT_EQ(read(RecordKind::recipient, r.id), std::optional<AnyRecord>(r));
  EXPECT_EQ(read(RecordKind::package, p.id), std::optional<AnyRecord>(p));
  EXPECT_EQ(read(RecordKind::item, i.id), std::optional<AnyRecord>(i));
  EXPECT_EQ(read(RecordKind::package, r.id), std::nullopt);  // stored, as another kind
  EXPECT_EQ(read(RecordKind::recipient, std::string("r", 1)), std::nullopt);
  EXPECT_EQ(read(RecordKind::item, "nobody"), std::nullopt);
}

// The write number a read gives, 0 when the record is not stored.
WriteNumber written_of(Store& store, RecordKind kind, std::string_view id) {
  const auto got = store.read_record(kind, id);
  EXPECT_TRUE(got) << got.error().message;
  return got && *got ? (*got)->written : 0;
}

// Puts and removals under Expect: the write number read is what a later
// change may expect; a stale one, a version that differs, or a record
// where none was expected change nothing. A removed id starts again at
// version 1 with a write number never given before.
TEST_P(StoreContract, ChangesHoldTheirExpectationsAndARemovedIdStartsAgain) {
  ASSERT_EQ(write(recipient("r", "A"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(recipient("r", "B"), 1), UpsertOutcome{Updated{2}});
  const WriteNumber w2 = written_of(store(), RecordKind::recipient, "r");
  ASSERT_GT(w2, 0);
  const auto put = [&](std::string_view name, Expect expect) {
    auto outcome = store().put(recipient(std::string("r"), std::string(name)), expect);
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome ? *outcome : PutOutcome{Conflict{-99, -99}};
  };
  const auto remove = [&](std::string_view id, Expect expect) {
    auto outcome = store().remove(RecordKind::recipient, id, expect, false);
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome ? *outcome : RemoveOutcome{Conflict{-99, -99}};
  };
  EXPECT_EQ(put("C", {.version = std::nullopt, .written = w2 + 1000}), PutOutcome{Stale{}});
  EXPECT_EQ(put("C", {.version = std::nullopt, .written = 0}), PutOutcome{Stale{}});
  EXPECT_EQ(put("C", {.version = 1, .written = w2}), PutOutcome(Conflict{1, 2}));
  EXPECT_EQ(remove("r", {.version = 1, .written = std::nullopt}), RemoveOutcome(Conflict{1, 2}));
  EXPECT_EQ(remove("r", {.version = std::nullopt, .written = w2 - 1}), RemoveOutcome{Stale{}});
  EXPECT_EQ(bundle("r").recipient.display_name, "B");
  EXPECT_EQ(written_of(store(), RecordKind::recipient, "r"), w2);

  // Expecting the number read: the put lands, with a new number.
  const PutOutcome third = put("C", {.version = std::nullopt, .written = w2});
  ASSERT_TRUE(std::holds_alternative<Written>(third));
  const WriteNumber w3 = std::get<Written>(third).written;
  EXPECT_EQ(std::get<Written>(third).version, 3);
  EXPECT_GT(w3, w2);
  EXPECT_EQ(written_of(store(), RecordKind::recipient, "r"), w3);

  EXPECT_EQ(remove("r", {.version = 3, .written = w3}), RemoveOutcome(Removed{3, 0, 0}));
  EXPECT_FALSE(store().read_record(RecordKind::recipient, "r").value());
  EXPECT_EQ(store().recipient_bundle("r").value(), std::nullopt);
  EXPECT_EQ(remove("r", {}), RemoveOutcome{NotStored{}});
  EXPECT_EQ(remove("r", {.version = 3, .written = std::nullopt}), RemoveOutcome{NotStored{}});
  EXPECT_EQ(remove("r", {.version = std::nullopt, .written = w3}), RemoveOutcome{Stale{}});
  EXPECT_EQ(put("D", {.version = std::nullopt, .written = w3}), PutOutcome{Stale{}});

  // A version other than 0 expects a record: a stale writer does not bring it back.
  EXPECT_EQ(put("D", {.version = 3, .written = std::nullopt}), PutOutcome(Conflict{3, 0}));
  EXPECT_EQ(put("D", {.version = 7, .written = 0}), PutOutcome(Conflict{7, 0}));
  EXPECT_EQ(put("D", {.version = -1, .written = std::nullopt}), PutOutcome(Conflict{-1, 0}));
  EXPECT_EQ(store().recipient_bundle("r").value(), std::nullopt);

  // Created only where none is stored; at version 1, with a new number.
  const PutOutcome again = put("D", {.version = 0, .written = 0});
  ASSERT_TRUE(std::holds_alternative<Written>(again));
  EXPECT_EQ(std::get<Written>(again).version, 1);
  EXPECT_GT(std::get<Written>(again).written, w3);
  EXPECT_EQ(bundle("r").recipient.display_name, "D");

  // The versioned write's first write passes whatever it expects.
  EXPECT_EQ(write(recipient("fresh", "E"), 5), UpsertOutcome{Updated{1}});
  EXPECT_EQ(write(recipient("fresh", "F"), 5), UpsertOutcome(Conflict{5, 1}));
}

// A transaction's writes land together at its commit, each with the
// outcome and write number it answered, and not at all when it rolls back,
// fails, or one of them is refused; its reads see its own writes.
TEST_P(StoreContract, ATransactionAppliesAllOfItsWritesOrNone) {
  ASSERT_EQ(write(recipient("r", "A"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(package("gone", "r"), 0), UpsertOutcome{Updated{1}});
  const WriteNumber before = written_of(store(), RecordKind::recipient, "r");
  const Revision revision = store().revision("r").value();

  // Refused at the second write, or failed, or rolled back: nothing lands.
  for (const auto& [name, ending] :
       {std::pair<const char*, int>{"roll back", 0}, {"error", 1}, {"refused", 2}}) {
    SCOPED_TRACE(name);
    const auto done = store().transact([&](Transaction& tx) -> StoreResult<Finish> {
      const auto first = tx.put(recipient("r", "changed"), Expect{.version = 1, .written = {}});
      EXPECT_TRUE(first && std::holds_alternative<Written>(*first));
      const auto seen = tx.read_record(RecordKind::recipient, "r");
      EXPECT_EQ(std::get<Recipient>(seen.value()->record).display_name, "changed");
      EXPECT_EQ(std::get<Recipient>(seen.value()->record).version, 2);
      if (ending == 1) return std::unexpected(StoreError{StoreError::Kind::refused, "given up"});
      if (ending == 2) {
        const auto second = tx.put(package("p", "r"), Expect{.version = {}, .written = 12345});
        EXPECT_EQ(second.value(), PutOutcome{Stale{}});
      }
      return Finish::roll_back;
    });
    EXPECT_EQ(done.has_value(), ending != 1);
    EXPECT_EQ(bundle("r").recipient.display_name, "A");
    EXPECT_EQ(written_of(store(), RecordKind::recipient, "r"), before);
    EXPECT_FALSE(store().read_record(RecordKind::package, "p").value());
    EXPECT_EQ(store().revision("r").value(), revision);
  }

  // Committed: every write, with the numbers it answered.
  std::vector<Written> answered;
  std::optional<Removed> removed;
  const auto done = store().transact([&](Transaction& tx) -> StoreResult<Finish> {
    answered.clear();
    for (const AnyRecord& record :
         {AnyRecord(recipient("r", "B")), AnyRecord(package("p", "r")),
          AnyRecord(item("i", "p", "n")), AnyRecord(item("i", "p", "m"))}) {
      const auto put = tx.put(record, Expect{});
      if (!put) return std::unexpected(put.error());
      answered.push_back(std::get<Written>(*put));
    }
    const auto gone =
        tx.remove(RecordKind::package, "gone", Expect{.version = 1, .written = {}}, false);
    if (!gone) return std::unexpected(gone.error());
    removed = std::get<Removed>(*gone);
    EXPECT_FALSE(tx.read_record(RecordKind::package, "gone").value());
    return Finish::commit;
  });
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(answered.size(), 4U);
  EXPECT_EQ(answered[0].version, 2);
  EXPECT_EQ(answered[1].version, 1);
  EXPECT_EQ(answered[3].version, 2);
  EXPECT_EQ(removed, (Removed{1, 0, 0}));
  EXPECT_EQ(written_of(store(), RecordKind::recipient, "r"), answered[0].written);
  EXPECT_EQ(written_of(store(), RecordKind::package, "p"), answered[1].written);
  EXPECT_EQ(written_of(store(), RecordKind::item, "i"), answered[3].written);
  EXPECT_LT(answered[0].written, answered[1].written);
  EXPECT_LT(answered[2].written, answered[3].written);
  EXPECT_GT(store().revision("r").value(), revision);
  const RecipientBundle b = bundle("r");
  EXPECT_EQ(b.recipient.display_name, "B");
  ASSERT_EQ(b.items.size(), 1U);
  EXPECT_EQ(b.items[0].name, "m");
  EXPECT_FALSE(store().read_record(RecordKind::package, "gone").value());

  // A cascade as the first write counts what it takes, which the
  // transaction's reads no longer find.
  const auto cascaded = store().transact([&](Transaction& tx) -> StoreResult<Finish> {
    const auto gone = tx.remove(RecordKind::recipient, "r", Expect{}, true);
    EXPECT_EQ(gone.value(), RemoveOutcome(Removed{2, 1, 1}));
    EXPECT_FALSE(tx.read_record(RecordKind::item, "i").value());
    return Finish::commit;
  });
  ASSERT_TRUE(cascaded) << cascaded.error().message;
  EXPECT_FALSE(store().read_record(RecordKind::item, "i").value());
  EXPECT_FALSE(store().read_record(RecordKind::package, "p").value());
}

// An idempotency key holds the answer kept by the transaction that claimed
// it, and only when that transaction committed; a key whose time ran out
// is free again, and is forgotten.
TEST_P(StoreContract, AnIdempotencyKeyKeepsItsAnswerWithItsTransaction) {
  using namespace std::chrono_literals;
  const auto claim = [&](std::string_view key, std::string_view print, std::chrono::seconds ttl,
                         std::optional<std::string> keep, Finish finish, bool write = false) {
    std::optional<Claim> claimed;
    const auto done = store().transact([&](Transaction& tx) -> StoreResult<Finish> {
      auto got = tx.claim(key, print, ttl);
      if (!got) return std::unexpected(got.error());
      claimed = *got;
      if (!std::holds_alternative<Fresh>(*got)) return Finish::roll_back;
      if (write) {
        EXPECT_TRUE(tx.put(recipient("k", "written"), Expect{}).has_value());
        EXPECT_TRUE(tx.undo_writes().has_value());
        EXPECT_FALSE(tx.read_record(RecordKind::recipient, "k").value());
      }
      if (keep) tx.keep(*keep);
      return finish;
    });
    EXPECT_TRUE(done) << done.error().message;
    return claimed.value_or(Claim{InFlight{}});
  };
  EXPECT_EQ(claim("a", "print", 60s, "answer", Finish::commit), Claim{Fresh{}});
  EXPECT_EQ(claim("a", "print", 60s, "other", Finish::commit), Claim{Replay{"answer"}});
  EXPECT_EQ(claim("a", "another print", 60s, "other", Finish::commit), Claim{KeyMismatch{}});
  // Keys compare as exact bytes.
  EXPECT_EQ(claim("A", "print", 60s, std::nullopt, Finish::commit), Claim{Fresh{}});
  // Not kept: rolled back, or nothing given to keep.
  EXPECT_EQ(claim("b", "print", 60s, "answer", Finish::roll_back), Claim{Fresh{}});
  EXPECT_EQ(claim("b", "print", 60s, std::nullopt, Finish::commit), Claim{Fresh{}});
  EXPECT_EQ(claim("b", "print", 60s, "answer", Finish::commit), Claim{Fresh{}});
  EXPECT_EQ(claim("b", "print", 60s, std::nullopt, Finish::commit), Claim{Replay{"answer"}});
  // Undone writes leave the answer alone.
  EXPECT_EQ(claim("c", "print", 60s, "refused", Finish::commit, true), Claim{Fresh{}});
  EXPECT_FALSE(store().read_record(RecordKind::recipient, "k").value());
  EXPECT_EQ(claim("c", "print", 60s, std::nullopt, Finish::commit), Claim{Replay{"refused"}});

  // A write the store refuses for its version's overflow is an answer:
  // the refusal is kept, and commits.
  ASSERT_EQ(write(recipient("top", "T"), 0), UpsertOutcome{Updated{1}});
  GetParam().set_max_version(store(), RecordKind::recipient, "top");
  const auto overflowed = store().transact([&](Transaction& tx) -> StoreResult<Finish> {
    EXPECT_EQ(tx.claim("d", "print", 60s).value(), Claim{Fresh{}});
    const auto put = tx.put(recipient("top", "U"), Expect{});
    EXPECT_EQ(put.error().kind, StoreError::Kind::version_overflow);
    tx.keep("overflow");
    return Finish::commit;
  });
  EXPECT_TRUE(overflowed) << overflowed.error().message;
  EXPECT_EQ(claim("d", "print", 60s, std::nullopt, Finish::commit), Claim{Replay{"overflow"}});

  // Kept for no time at all: expired at once, then forgotten.
  const std::string longest(kLongestKey, '~');
  EXPECT_EQ(claim(longest, "print", 0s, "answer", Finish::commit), Claim{Fresh{}});
  EXPECT_EQ(claim(longest, "print", 0s, std::nullopt, Finish::commit), Claim{Fresh{}});
  const auto forgotten = store().forget_expired_keys();
  ASSERT_TRUE(forgotten) << forgotten.error().message;
  EXPECT_EQ(*forgotten, 1U);
  EXPECT_EQ(store().forget_expired_keys().value(), 0U);
  EXPECT_EQ(claim("a", "print", 60s, std::nullopt, Finish::commit), Claim{Replay{"answer"}});
}

// What a snapshot shows follows a removal at once, and the revision rises;
// a cascade takes the recipient's packages and all their items with it,
// and nothing of anyone else's.
TEST_P(StoreContract, ARemovalChangesTheSnapshotsItConcerns) {
  ASSERT_EQ(write(recipient("r", "R"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(recipient("s", "S"), 0), UpsertOutcome{Updated{1}});
  for (const char* p : {"p1", "p2"})
    ASSERT_EQ(write(package(p, "r"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(package("q", "s"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(item("i1", "p1", "a"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(item("i2", "p2", "b"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(item("i3", "p2", "c", false), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(item("j", "q", "d"), 0), UpsertOutcome{Updated{1}});
  Revision last = store().revision("r").value();
  const auto removes = [&](RecordKind kind, const char* id, bool cascade, Removed removed,
                           Ids packages, Ids items) {
    SCOPED_TRACE(id);
    const auto outcome = store().remove(kind, id, {}, cascade);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, RemoveOutcome{removed});
    const Revision now = store().revision("r").value();
    EXPECT_GT(now, last);
    last = now;
    if (kind != RecordKind::recipient) {
      EXPECT_EQ(order("r"), std::pair(packages, items));
    }
  };
  removes(RecordKind::item, "i1", false, {1, 0, 0}, {"p1", "p2"}, {"i2"});
  removes(RecordKind::package, "p1", false, {1, 0, 0}, {"p2"}, {"i2"});
  // A package comes back: it joins at the end, its items with it.
  ASSERT_EQ(write(package("p1", "r"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(item("i4", "p1", "e"), 0), UpsertOutcome{Updated{1}});
  EXPECT_EQ(order("r"), std::pair(Ids{"p2", "p1"}, Ids{"i2", "i4"}));
  removes(RecordKind::recipient, "r", true, {1, 2, 3}, {}, {});
  EXPECT_EQ(store().recipient_bundle("r").value(), std::nullopt);
  for (const auto& [kind, id] : {std::pair{RecordKind::package, "p1"},
                                 {RecordKind::package, "p2"},
                                 {RecordKind::item, "i2"},
                                 {RecordKind::item, "i3"},
                                 {RecordKind::item, "i4"}}) {
    EXPECT_FALSE(store().read_record(kind, id).value()) << id;
  }
  EXPECT_EQ(order("s"), std::pair(Ids{"q"}, Ids{"j"}));
  // Without a cascade a recipient goes alone, and comes back with what named it.
  ASSERT_EQ(store().remove(RecordKind::recipient, "s", {}, false).value(),
            RemoveOutcome(Removed{1, 0, 0}));
  EXPECT_EQ(store().recipient_bundle("s").value(), std::nullopt);
  ASSERT_EQ(write(recipient("s", "S again"), 0), UpsertOutcome{Updated{1}});
  EXPECT_EQ(order("s"), std::pair(Ids{"q"}, Ids{"j"}));
}

ListQuery first_page(RecordKind kind, std::string parent, std::size_t limit) {
  ListQuery query;
  query.kind = kind;
  query.parent = std::move(parent);
  query.limit = limit;
  return query;
}

// Every page of a listing through to its end, and the ids it gave.
Ids listed(Store& store, ListQuery query, std::size_t* pages = nullptr) {
  Ids ids;
  for (int n = 0; n < 100; ++n) {
    const auto page = store.list(query);
    EXPECT_TRUE(page) << page.error().message;
    if (!page) break;
    if (pages != nullptr) ++*pages;
    EXPECT_LE(page->records.size(), query.limit);
    for (const StoredRecord& r : page->records) {
      std::visit([&](const auto& record) { ids.push_back(record.id); }, r.record);
      // A listed record is as its read gives it.
      const RecordKind kind = static_cast<RecordKind>(r.record.index());
      const auto read = store.read_record(kind, ids.back());
      EXPECT_TRUE(read && *read && (*read)->record == r.record && (*read)->written == r.written);
    }
    if (!page->more) break;
    EXPECT_FALSE(page->records.empty());
    if (page->records.empty()) break;
    const StoredRecord& last = page->records.back();
    if (query.by_id()) {
      query.after_id = std::visit([](const auto& r) { return r.id; }, last.record);
    } else {
      query.after_placed = last.placed;
    }
  }
  return ids;
}

// Recipients in id order (bytes); a recipient's packages in their join
// order; a package's items, active or not, in the order they were placed;
// every package or item in id order.
TEST_P(StoreContract, ListingsGiveEveryRecordOnceInItsOrder) {
  const Ids recipients = {std::string("a\0", 2),  "B", "a", "\xff", "ab",
                          std::string("a\0b", 3), "b"};
  for (const std::string& id : recipients) {
    ASSERT_EQ(write(recipient(id, "x"), 0), UpsertOutcome{Updated{1}});
  }
  Ids sorted = recipients;
  std::ranges::sort(sorted);
  for (const std::size_t limit : {1, 3, 7, 1000}) {
    std::size_t pages = 0;
    EXPECT_EQ(listed(store(), first_page(RecordKind::recipient, "", limit), &pages), sorted);
    EXPECT_EQ(pages, (sorted.size() + limit - 1) / limit) << limit;
  }
  for (const char* p : {"p3", "p1", "p2", "p4"}) {
    ASSERT_EQ(write(package(p, "a"), 0), UpsertOutcome{Updated{1}});
  }
  ASSERT_EQ(write(package("p1", "b"), 1), UpsertOutcome{Updated{2}});  // moves away
  ASSERT_EQ(write(package("p1", "a"), 2), UpsertOutcome{Updated{3}});  // and back, at the end
  ASSERT_EQ(write(package("p2", "a", "Shipped"), 1), UpsertOutcome{Updated{2}});  // in place
  const ListQuery packages = first_page(RecordKind::package, "a", 2);
  EXPECT_EQ(listed(store(), packages), (Ids{"p3", "p2", "p4", "p1"}));
  EXPECT_EQ(listed(store(), first_page(RecordKind::package, "nobody", 2)), Ids{});
  // Packages of a recipient not stored are listed too.
  ASSERT_EQ(write(package("o", "not stored"), 0), UpsertOutcome{Updated{1}});
  EXPECT_EQ(listed(store(), first_page(RecordKind::package, "not stored", 5)), Ids{"o"});

  ASSERT_EQ(write(item("i1", "p3", "a"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(item("i2", "p3", "b", false), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(item("i3", "p3", "c"), 0), UpsertOutcome{Updated{1}});
  ASSERT_EQ(write(item("i1", "p3", "a", false), 1), UpsertOutcome{Updated{2}});  // keeps its place
  ASSERT_EQ(write(item("i1", "p3", "a", true), 2), UpsertOutcome{Updated{3}});
  ASSERT_EQ(write(item("i2", "p4", "b", false), 1), UpsertOutcome{Updated{2}});  // moves away
  ASSERT_EQ(write(item("i2", "p3", "b", true), 2), UpsertOutcome{Updated{3}});   // and back
  for (const std::size_t limit : {1, 2, 1000}) {
    EXPECT_EQ(listed(store(), first_page(RecordKind::item, "p3", limit)), (Ids{"i1", "i3", "i2"}));
  }
  // Every package and item, orphans included, in id order (bytes).
  ASSERT_EQ(write(item(std::string("i\0", 2), "no package", "z"), 0), UpsertOutcome{Updated{1}});
  for (const std::size_t limit : {1, 2, 1000}) {
    ListQuery every = first_page(RecordKind::package, "", limit);
    every.every = true;
    EXPECT_EQ(listed(store(), every), (Ids{"o", "p1", "p2", "p3", "p4"})) << limit;
    every.kind = RecordKind::item;
    EXPECT_EQ(listed(store(), every), (Ids{std::string("i\0", 2), "i1", "i2", "i3"})) << limit;
  }
  ASSERT_EQ(store().remove(RecordKind::item, std::string("i\0", 2), {}, false).value(),
            RemoveOutcome(Removed{1, 0, 0}));
  const ListQuery items = first_page(RecordKind::item, "p3", 2);
  // The snapshot's order is the join order: i1 turned active again after i3.
  EXPECT_EQ(order("a").second, (Ids{"i3", "i1", "i2"}));

  // Between two pages records come and go: those that stayed put are each
  // in exactly one page.
  ListQuery next = items;
  const auto first = store().list(next);
  ASSERT_TRUE(first && first->more && first->records.size() == 2);
  ASSERT_EQ(store().remove(RecordKind::item, "i1", {}, false).value(),
            RemoveOutcome(Removed{3, 0, 0}));
  ASSERT_EQ(write(item("i0", "p3", "z"), 0), UpsertOutcome{Updated{1}});
  next.after_placed = first->records.back().placed;
  Ids seen = {"i1", "i3"};
  for (const std::string& id : listed(store(), next)) seen.push_back(id);
  EXPECT_EQ(seen, (Ids{"i1", "i3", "i2", "i0"}));
}

// A page stops at the bytes asked for (one record at least), whatever its
// limit, and the next page goes on from there: no record is skipped.
TEST_P(StoreContract, APageIsCutByItsBytesAndTheRestFollows) {
  const std::string large(1000, 'x');
  Ids ids;
  for (int n = 0; n < 7; ++n) {
    ids.push_back("r" + std::to_string(n));
    Recipient r = recipient(ids.back(), large);
    ASSERT_EQ(write(r, 0), UpsertOutcome{Updated{1}});
    ASSERT_EQ(write(package("p" + std::to_string(n), "owner", large), 0),
              UpsertOutcome{Updated{1}});
  }
  // 1,002 bytes a recipient, 1,007 a package: three begin before the cut.
  ASSERT_EQ(record_bytes(recipient("r0", large)), 1002U);
  ASSERT_EQ(record_bytes(package("p0", "owner", large)), 1007U);
  for (const RecordKind kind : {RecordKind::recipient, RecordKind::package}) {
    SCOPED_TRACE(std::string(kKindNames[static_cast<std::size_t>(kind)]));
    ListQuery query = first_page(kind, "owner", 100);
    query.max_bytes = 2 * 1007 + 1;
    const auto page = store().list(query);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->records.size(), 3U);
    EXPECT_TRUE(page->more);
    std::size_t pages = 0;
    const Ids all = listed(store(), query, &pages);
    EXPECT_EQ(all.size(), 7U);
    EXPECT_EQ(pages, 3U);
    query.max_bytes = 1;  // one record a page, at least
    EXPECT_EQ(listed(store(), query, &pages).size(), 7U);
  }
}

// Packages in the order they joined, items package by package in the order
// they joined theirs; a rewrite in place keeps its place, a move or a
// return to active joins at the end.
TEST_P(StoreContract, TheBundleListsRecordsInTheOrderTheyJoined) {
  ASSERT_TRUE(store().upsert(recipient("c2"), 0));
  ASSERT_TRUE(store().upsert(recipient("other"), 0));
  ASSERT_TRUE(store().upsert(package("c2-pz", "c2", "Shipped"), 0));
  ASSERT_TRUE(store().upsert(package("c2-pa", "c2", "Pending"), 0));
  ASSERT_TRUE(store().upsert(package("c2-pm", "other"), 0));
  for (const char* i : {"z", "a", "m"}) ASSERT_TRUE(store().upsert(item(i, "c2-pa", i), 0));
  ASSERT_TRUE(store().upsert(item("y", "c2-pz", "y"), 0));
  ASSERT_TRUE(store().upsert(item("off", "c2-pz", "off", false), 0));
  EXPECT_EQ(order("c2"), std::pair(Ids{"c2-pz", "c2-pa"}, Ids{"y", "z", "a", "m"}));

  // Rewrites in place keep their places.
  ASSERT_EQ(write(package("c2-pz", "c2", "Delivered"), 1), UpsertOutcome{Updated{2}});
  ASSERT_EQ(write(item("z", "c2-pa", "z2"), 1), UpsertOutcome{Updated{2}});
  EXPECT_EQ(order("c2"), std::pair(Ids{"c2-pz", "c2-pa"}, Ids{"y", "z", "a", "m"}));
  EXPECT_EQ(bundle("c2").packages.front().shipping_status, "Delivered");

  // Turning active again, a move between packages, a move between recipients.
  ASSERT_EQ(write(item("z", "c2-pa", "z", false), 2), UpsertOutcome{Updated{3}});
  ASSERT_EQ(write(item("z", "c2-pa", "z"), 3), UpsertOutcome{Updated{4}});
  ASSERT_EQ(write(item("off", "c2-pz", "off"), 1), UpsertOutcome{Updated{2}});
  ASSERT_EQ(write(item("a", "c2-pz", "a"), 1), UpsertOutcome{Updated{2}});
  EXPECT_EQ(order("c2"), std::pair(Ids{"c2-pz", "c2-pa"}, Ids{"y", "off", "a", "m", "z"}));
  ASSERT_EQ(write(package("c2-pm", "c2"), 1), UpsertOutcome{Updated{2}});
  ASSERT_EQ(write(package("c2-pz", "other"), 2), UpsertOutcome{Updated{3}});
  ASSERT_EQ(write(package("c2-pz", "c2"), 3), UpsertOutcome{Updated{4}});
  EXPECT_EQ(order("c2"), std::pair(Ids{"c2-pa", "c2-pm", "c2-pz"}, Ids{"m", "z", "y", "off", "a"}));
  EXPECT_EQ(order("other"), std::pair(Ids{}, Ids{}));
}

TEST_P(StoreContract, AWriteAtTheLargestVersionFailsAndChangesNothing) {
  ASSERT_TRUE(store().upsert(recipient("r"), 0));
  ASSERT_TRUE(store().upsert(package("p", "r"), 0));
  ASSERT_TRUE(store().upsert(item("i", "p", "kept"), 0));
  constexpr Version kMax = std::numeric_limits<Version>::max();
  const auto refused = [&](auto record, RecordKind kind) {
    GetParam().set_max_version(store(), kind, record.id);
    const auto outcome = store().upsert(record, kMax);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, StoreError::Kind::version_overflow);
    EXPECT_EQ(write(record, 0), UpsertOutcome(Conflict{0, kMax}));
  };
  refused(recipient("r", "lost"), RecordKind::recipient);
  refused(package("p", "elsewhere"), RecordKind::package);
  refused(item("i", "p", "lost"), RecordKind::item);
  const RecipientBundle held = bundle("r");
  EXPECT_EQ(held.recipient.display_name, std::nullopt);
  ASSERT_EQ(held.packages.size(), 1U);
  ASSERT_EQ(held.items.size(), 1U);
  EXPECT_EQ(held.items[0].name, "kept");
}

TEST_P(StoreContract, ALoadIsAllOrNothingAndLoadsAgainAsANoOp) {
  ASSERT_TRUE(store().upsert(recipient("r"), 0));
  ASSERT_TRUE(store().upsert(package("old", "r"), 0));
  Batch batch;
  batch.recipients = {every_field_set<Recipient>("r2")};
  batch.packages = {package("pz", "r"), package("pa", "r"), package("p2", "r2")};
  batch.items = {item("i2", "pa", "i2"), item("off", "pa", "off", false), item("i1", "pa", "i1"),
                 every_field_set<Item>("full")};
  batch.items.back().package_id = "p2";
  const auto loaded = store().load(batch);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(std::holds_alternative<LoadReport>(*loaded));
  EXPECT_EQ(std::get<LoadReport>(*loaded).written, (std::array<std::size_t, 3>{1, 3, 4}));
  EXPECT_EQ(std::get<LoadReport>(*loaded).skipped, (std::array<std::size_t, 3>{}));
  // Loaded records are first writes, joining in batch order after the rest.
  EXPECT_EQ(order("r"), std::pair(Ids{"old", "pz", "pa"}, Ids{"i2", "i1"}));
  Recipient r2 = batch.recipients[0];
  r2.version = 1;
  EXPECT_EQ(bundle("r2").recipient, r2);
  Item full = batch.items.back();
  full.version = 1;
  EXPECT_EQ(bundle("r2").items, std::vector<Item>{full});

  // The same batch again: every record is there with its fields, so skipped.
  const auto again = store().load(batch);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(std::holds_alternative<LoadReport>(*again));
  EXPECT_EQ(std::get<LoadReport>(*again).written, (std::array<std::size_t, 3>{}));
  EXPECT_EQ(std::get<LoadReport>(*again).skipped, (std::array<std::size_t, 3>{1, 3, 4}));

  // One field differs: refused, and nothing of the batch is written, not
  // even its new records.
  Batch differing = batch;
  differing.packages.push_back(package("new", "r"));
  differing.items.push_back(item("new", "pz", "new"));
  differing.items[2].name = "renamed";
  differing.recipients[0].marked_detail.marked = false;
  const auto refused = store().load(differing);
  ASSERT_TRUE(refused) << refused.error().message;
  ASSERT_TRUE(std::holds_alternative<LoadRefused>(*refused));
  EXPECT_EQ(std::get<LoadRefused>(*refused).first_differing,
            (std::array<std::optional<std::size_t>, 3>{0, std::nullopt, 2}));
  EXPECT_EQ(order("r"), std::pair(Ids{"old", "pz", "pa"}, Ids{"i2", "i1"}));
  EXPECT_EQ(bundle("r").items[1].name, "i1");
}

// Random scripts and the fuzz corpus: outcomes equal the model's, and every
// bundle the Repository's, order included.
TEST_P(StoreContract, ScriptsAgreeWithTheModelAndTheRepository) {
  const auto scripts = corpus_and_random_scripts(1);
  ASSERT_GT(scripts.size(), 40U);
  for (std::size_t n = 0; n < scripts.size(); ++n) {
    SCOPED_TRACE("script " + std::to_string(n));
    auto fresh = n == 0 ? std::move(store_) : GetParam().make();
    ASSERT_NE(fresh, nullptr);
    const auto disagreement = service::test_support::replay_store_script(scripts[n], fresh.get());
    ASSERT_FALSE(disagreement) << *disagreement;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStore, StoreContract,
                         ::testing::ValuesIn(service::contract::stores_under_test()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
