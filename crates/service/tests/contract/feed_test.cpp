// The change feed (Store::changes) on every store: each accepted write is
// one change, in an order every follower shares, and a follower that
// replays the feed from any position it was given ends in the store's own
// state; on a store that opens a second instance over its data (a shared
// database) also with writers and followers on two instances.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "contract/store_under_test.hpp"
#include "test_records.hpp"

namespace {

using namespace service::db;
using service::contract::StoreUnderTest;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;
using namespace std::chrono_literals;

// Waits until the feed's head reaches `at_least` (a store outside the
// process numbers changes a little after they commit); the head.
Position head_at_least(Store& store, Position at_least) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  Position head = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto got = store.feed_head();
    if (got && (head = *got) >= at_least) return head;
    std::this_thread::sleep_for(5ms);
  }
  return head;
}

// Every change after `after`, read a page at a time.
std::vector<Change> changes_after(Store& store, std::optional<Position> after,
                                  std::size_t page = 7) {
  std::vector<Change> all;
  for (;;) {
    const auto got = store.changes(after, page);
    EXPECT_TRUE(got) << got.error().message;
    if (!got) return all;
    const auto* read = std::get_if<ChangePage>(&*got);
    EXPECT_NE(read, nullptr) << "the position was gone";
    if (read == nullptr || read->changes.empty()) return all;
    all.insert(all.end(), read->changes.begin(), read->changes.end());
    after = read->changes.back().position;
  }
}

template <class Record>
RecordKind kind_of_record(const Record& /*unused*/) {
  return kind_of<Record>;
}

// The field in which the writers below mark each write as their own.
std::string mark_of(const AnyRecord& record) {
  if (const auto* r = std::get_if<Recipient>(&record)) return r->display_name.value_or("");
  if (const auto* p = std::get_if<Package>(&record)) return p->note.value_or("");
  return std::get<Item>(record).name;
}

using Key = std::pair<RecordKind, std::string>;
// What the changes tell, applied in order over `state`.
void replay(std::map<Key, AnyRecord>& state, const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    if (c.op == Change::Op::put) state.insert_or_assign(Key{c.kind, c.id}, *c.record);
    if (c.op == Change::Op::remove) state.erase(Key{c.kind, c.id});
    if (c.op == Change::Op::reset) ADD_FAILURE() << "no load in these tests";
  }
}

// Every record the store holds, listed.
std::map<Key, AnyRecord> listed(Store& store) {
  std::map<Key, AnyRecord> all;
  const auto add = [&](RecordKind kind, std::string parent) {
    ListQuery query;
    query.kind = kind;
    query.parent = std::move(parent);
    query.limit = 1'000'000;
    const auto page = store.list(query);
    EXPECT_TRUE(page) << page.error().message;
    if (!page) return;
    const auto keep = [&](const auto& r) { all.insert_or_assign(Key{kind_of_record(r), r.id}, r); };
    for (const StoredRecord& s : page->records) std::visit(keep, s.record);
  };
  add(RecordKind::recipient, "");
  // Packages and items by parent: every parent id the writers use.
  for (int r = 0; r < 4; ++r) add(RecordKind::package, "r" + std::to_string(r));
  for (int p = 0; p < 6; ++p) add(RecordKind::item, "p" + std::to_string(p));
  return all;
}

class Feed : public ::testing::TestWithParam<StoreUnderTest> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    ASSERT_NE(store_, nullptr) << "the store could not be made";
  }
  std::unique_ptr<Store> store_;
};

TEST_P(Feed, EveryAcceptedWriteIsOneChangeInTheOrderItWasMade) {
  Store& store = *store_;
  ASSERT_TRUE(store.upsert(recipient("r", "A"), 0));
  ASSERT_TRUE(store.upsert(package("p", "r"), 0));
  ASSERT_TRUE(store.upsert(item("i", "p", "n"), 0));
  ASSERT_TRUE(store.upsert(recipient("r", "B"), 1));
  // Refused writes are no changes.
  ASSERT_EQ(store.upsert(recipient("r", "C"), 1).value(), UpsertOutcome(Conflict{1, 2}));
  ASSERT_TRUE(store.upsert(item("j", "p", "m"), 0));
  ASSERT_EQ(store.remove(RecordKind::item, "j", Expect{}, false).value(),
            RemoveOutcome(Removed{1, 0, 0}));
  ASSERT_EQ(store.remove(RecordKind::item, "j", Expect{}, false).value(),
            RemoveOutcome(NotStored{}));
  // A transaction's changes, together and in order; a rolled-back one none.
  ASSERT_TRUE(store.transact([](Transaction& tx) -> StoreResult<Finish> {
    (void)tx.put(package("q", "r"), Expect{});
    (void)tx.put(item("k", "q", "x"), Expect{});
    return Finish::commit;
  }));
  ASSERT_TRUE(store.transact([](Transaction& tx) -> StoreResult<Finish> {
    (void)tx.put(package("z", "r"), Expect{});
    return Finish::roll_back;
  }));
  // A cascade: one change a record it removes.
  ASSERT_EQ(store.remove(RecordKind::recipient, "r", Expect{}, true).value(),
            RemoveOutcome(Removed{2, 2, 2}));

  ASSERT_EQ(head_at_least(store, 13), 13);
  const std::vector<Change> all = changes_after(store, std::nullopt);
  ASSERT_EQ(all.size(), 13U);
  for (std::size_t n = 0; n < all.size(); ++n) EXPECT_EQ(all[n].position, Position(n + 1));
  using Told = std::tuple<Change::Op, RecordKind, std::string, Version>;
  const auto told = [&](std::size_t from, std::size_t to) {
    std::vector<Told> out;
    for (std::size_t n = from; n < to; ++n) {
      out.emplace_back(all[n].op, all[n].kind, all[n].id, all[n].version);
    }
    return out;
  };
  constexpr auto put = Change::Op::put;
  constexpr auto removal = Change::Op::remove;
  EXPECT_EQ(told(0, 8), (std::vector<Told>{{put, RecordKind::recipient, "r", 1},
                                           {put, RecordKind::package, "p", 1},
                                           {put, RecordKind::item, "i", 1},
                                           {put, RecordKind::recipient, "r", 2},
                                           {put, RecordKind::item, "j", 1},
                                           {removal, RecordKind::item, "j", 1},
                                           {put, RecordKind::package, "q", 1},
                                           {put, RecordKind::item, "k", 1}}));
  // The cascade's changes in the order made: the items, then the packages,
  // then the recipient (the order within a kind is the store's).
  std::vector<Told> cascade = told(8, 13);
  std::vector<RecordKind> kinds;
  for (const Told& t : cascade) kinds.push_back(std::get<1>(t));
  EXPECT_EQ(kinds, (std::vector<RecordKind>{RecordKind::item, RecordKind::item, RecordKind::package,
                                            RecordKind::package, RecordKind::recipient}));
  std::sort(cascade.begin(), cascade.begin() + 2);
  std::sort(cascade.begin() + 2, cascade.begin() + 4);
  EXPECT_EQ(cascade, (std::vector<Told>{{removal, RecordKind::item, "i", 1},
                                        {removal, RecordKind::item, "k", 1},
                                        {removal, RecordKind::package, "p", 1},
                                        {removal, RecordKind::package, "q", 1},
                                        {removal, RecordKind::recipient, "r", 2}}));
  // A put carries its record as stored; a removal none.
  ASSERT_TRUE(all[3].record);
  EXPECT_EQ(std::get<Recipient>(*all[3].record).display_name, "B");
  EXPECT_EQ(std::get<Recipient>(*all[3].record).version, 2);
  EXPECT_EQ(std::get<Item>(*all[2].record), [] {
    Item i = item("i", "p", "n");
    i.version = 1;
    return i;
  }());
  EXPECT_FALSE(all[5].record);

  // Pages from any position; the head, and past it.
  const auto page = store.changes(Position{3}, 2).value();
  ASSERT_TRUE(std::holds_alternative<ChangePage>(page));
  EXPECT_EQ(std::get<ChangePage>(page).head, 13);
  ASSERT_EQ(std::get<ChangePage>(page).changes.size(), 2U);
  EXPECT_EQ(std::get<ChangePage>(page).changes[0], all[3]);
  EXPECT_TRUE(std::get<ChangePage>(store.changes(Position{13}, 5).value()).changes.empty());
  EXPECT_EQ(store.changes(Position{14}, 5).value(), ChangesOutcome(PositionGone{}));
  EXPECT_EQ(store.changes(Position{-1}, 5).value(), ChangesOutcome(PositionGone{}));
}

// A page of large changes ends at about kChangePageBytes whatever its
// limit, before the head, and a follower reads the rest from there.
TEST_P(Feed, APageOfLargeChangesEndsAtItsBytes) {
  Store& store = *store_;
  // Letters no store compresses much: 1.5 MB a record.
  std::mt19937 random(7);
  const auto letters = [&] {
    std::string text(1'500'000, 'a');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    return text;
  };
  for (int n = 0; n < 6; ++n) {
    ASSERT_TRUE(store.upsert(recipient("big" + std::to_string(n), letters()), 0));
  }
  const Position head = head_at_least(store, 6);
  const auto first = store.changes(std::nullopt, 100);
  ASSERT_TRUE(first) << first.error().message;
  const auto& page = std::get<ChangePage>(*first);
  EXPECT_GE(page.changes.size(), 1U);
  EXPECT_LE(page.changes.size(), 3U);
  EXPECT_LT(page.changes.back().position, head);
  EXPECT_EQ(changes_after(store, std::nullopt, 100).size(), 6U);
}

// The head read after a write is at or after its change: a follower from
// that head (since=now, a listing's position) never gets a change that was
// acknowledged before it asked, however soon it asks.
TEST_P(Feed, TheHeadIsAtOrAfterEveryAcknowledgedChange) {
  Store& store = *store_;
  for (int n = 0; n < 40; ++n) {
    const std::string id = "w" + std::to_string(n);
    ASSERT_TRUE(store.upsert(recipient(id), 0));
    const auto head = store.feed_head();
    ASSERT_TRUE(head) << head.error().message;
    ASSERT_TRUE(store.upsert(recipient("after" + std::to_string(n)), 0));
    ASSERT_GT(head_at_least(store, *head + 1), *head);  // what follows is numbered
    for (const Change& change : changes_after(store, *head)) {
      EXPECT_NE(change.id, id) << "acknowledged before the head was read, told after it";
    }
  }
}

TEST_P(Feed, AFollowerOlderThanTheHistoryIsToldItIsGone) {
  Store& store = *store_;
  store.keep_changes(4);
  for (Version v = 0; v < 20; ++v) ASSERT_TRUE(store.upsert(recipient("r"), v));
  ASSERT_EQ(head_at_least(store, 20), 20);
  // The history is trimmed a little after the head moves past it.
  Position oldest = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(store.upsert(recipient("r"), 20 + oldest));
    ++oldest;
    if (std::holds_alternative<PositionGone>(store.changes(Position{0}, 1).value())) break;
  }
  ASSERT_TRUE(std::holds_alternative<PositionGone>(store.changes(Position{0}, 1).value()));
  // Never fewer than the history: a write at a time, and once the trims
  // that follow the head have run (in rounds of 10 ms on a database), the
  // last four are there, in order: a follower exactly four behind is never
  // told it is gone.
  Position head = 0;
  for (int write = 0; write < 12; ++write) {
    ASSERT_TRUE(store.upsert(recipient("r"), 20 + oldest));
    ++oldest;
    head = head_at_least(store, 20 + oldest);
    std::this_thread::sleep_for(30ms);
    const auto kept = store.changes(head - 4, 10).value();
    ASSERT_TRUE(std::holds_alternative<ChangePage>(kept)) << "after write " << write;
    ASSERT_EQ(std::get<ChangePage>(kept).changes.size(), 4U);
    EXPECT_EQ(std::get<ChangePage>(kept).changes.back().version, head);
  }
  // From the oldest kept, with no position given.
  const auto from_oldest = store.changes(std::nullopt, 1).value();
  ASSERT_TRUE(std::holds_alternative<ChangePage>(from_oldest));
  EXPECT_LE(std::get<ChangePage>(from_oldest).changes.at(0).position, head - 3);
}

// Random writes, transactions, removals and cascades on two threads, each
// through an instance of its own (where the store opens another over its
// data, as PostgreSQL does; else the one instance twice), with a follower on
// each instance that keeps going back to a position it was given and
// replaying from there. At the end each follower's replay equals the store's
// state; every accepted write is one change, a record's changes come in
// version order, and each writer's changes in the order it made them.
TEST_P(Feed, FollowersThatResumeAnywhereEndInTheStoresState) {
  std::vector<std::unique_ptr<Store>> others;
  std::vector<Store*> instances{store_.get()};
  if (GetParam().another_instance) {
    others.push_back(GetParam().another_instance());
    ASSERT_NE(others.back(), nullptr) << "the second instance could not be made";
    instances.push_back(others.back().get());
  } else {
    instances.push_back(store_.get());
  }

  constexpr int kStepsPerWriter = 300;
  // Per writer, the marks of its accepted puts in the order it made them,
  // and the changes its removals made.
  std::vector<std::vector<std::string>> puts(2);
  std::vector<std::size_t> removed(2, 0);
  std::atomic<bool> writing{true};
  const auto writer = [&](int w) {
    Store& store = *instances[static_cast<std::size_t>(w)];
    std::mt19937 random(1234 + w);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto& mine = puts[static_cast<std::size_t>(w)];
    for (int step = 0; step < kStepsPerWriter; ++step) {
      const std::string r = "r" + std::to_string(pick(4));
      const std::string p = "p" + std::to_string(pick(6));
      const std::string i = "i" + std::to_string(w) + "-" + std::to_string(pick(8));
      const std::string mark = "w" + std::to_string(w) + "s" + std::to_string(step);
      const auto one = [&](const AnyRecord& record) {
        const auto put = store.put(record, Expect{});
        ASSERT_TRUE(put) << put.error().message;
        if (std::holds_alternative<Written>(*put)) mine.push_back(mark);
      };
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:
          one(recipient(r, mark));
          break;
        case 3:
        case 4:
          one(package(p, r, std::nullopt, mark));
          break;
        case 5:
        case 6:
          one(item(i, p, mark, pick(3) != 0));
          break;
        case 7: {
          // A removal of a kind at random; a recipient's now and then cascades.
          const auto kind = static_cast<RecordKind>(pick(3));
          const std::string id = kind == RecordKind::recipient ? r
                                 : kind == RecordKind::package ? p
                                                               : i;
          const bool cascade = kind == RecordKind::recipient && pick(3) == 0;
          const auto gone = store.remove(kind, id, Expect{}, cascade);
          ASSERT_TRUE(gone) << gone.error().message;
          if (const auto* done = std::get_if<Removed>(&*gone)) {
            removed[static_cast<std::size_t>(w)] += 1 + done->packages + done->items;
          }
          break;
        }
        default: {
          // A batch: a package and two items of it, all at once.
          const auto committed = store.transact([&](Transaction& tx) -> StoreResult<Finish> {
            for (const AnyRecord& record :
                 {AnyRecord(package(p, r, std::nullopt, mark + "a")),
                  AnyRecord(item(i, p, mark + "b")), AnyRecord(item(i + "b", p, mark + "c"))}) {
              const auto put = tx.put(record, Expect{});
              if (!put) return std::unexpected(put.error());
            }
            return Finish::commit;
          });
          ASSERT_TRUE(committed) << committed.error().message;
          for (const char* sub : {"a", "b", "c"}) mine.push_back(mark + sub);
        }
      }
    }
  };
  // A follower: pages of random sizes; now and then back to a position it
  // was given, replaying from there onto the state it had then.
  struct Follower {
    std::map<Key, AnyRecord> state;
    Position at = 0;
    std::vector<std::pair<Position, std::map<Key, AnyRecord>>> given;
  };
  std::vector<Follower> followers(2);
  const auto follow = [&](int f, bool last) {
    Store& store = *instances[static_cast<std::size_t>(f)];
    Follower& me = followers[static_cast<std::size_t>(f)];
    std::mt19937 random(99 + f);
    for (;;) {
      const auto got = store.changes(me.at, 1 + random() % 40);
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_TRUE(std::holds_alternative<ChangePage>(*got));
      const auto& page = std::get<ChangePage>(*got);
      for (std::size_t n = 0; n < page.changes.size(); ++n) {
        ASSERT_EQ(page.changes[n].position, me.at + Position(n) + 1);
      }
      replay(me.state, page.changes);
      if (!page.changes.empty()) me.at = page.changes.back().position;
      if (page.changes.empty() && (last || !writing.load())) return;
      if (!last && random() % 8 == 0) me.given.emplace_back(me.at, me.state);
      if (!last && !me.given.empty() && random() % 10 == 0) {
        // Gone and back: from a position given earlier, with what it had then.
        const auto& back = me.given[random() % me.given.size()];
        me.at = back.first;
        me.state = back.second;
      }
      if (page.changes.empty()) std::this_thread::sleep_for(2ms);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 2; ++w) threads.emplace_back(writer, w);
    std::vector<std::jthread> following;
    for (int f = 0; f < 2; ++f) following.emplace_back(follow, f, false);
    threads.clear();  // the writers are done
    writing = false;
  }
  std::size_t total = 0;
  for (int w = 0; w < 2; ++w)
    total += puts[static_cast<std::size_t>(w)].size() + removed[static_cast<std::size_t>(w)];
  const Position head = head_at_least(*store_, static_cast<Position>(total));
  ASSERT_EQ(head, static_cast<Position>(total)) << "every accepted write, once";
  for (int f = 0; f < 2; ++f) follow(f, true);

  const auto state = listed(*store_);
  EXPECT_EQ(followers[0].state, state);
  EXPECT_EQ(followers[1].state, state);

  // The sequence itself, as a follower sees it from the start, the same
  // through either instance.
  const std::vector<Change> all = changes_after(*instances[1], Position{0}, 500);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(head));
  EXPECT_EQ(all, changes_after(*instances[0], Position{0}, 13));
  std::map<std::string, Position> where;  // each put's mark
  std::map<Key, Version> last;
  for (const Change& c : all) {
    const Key key{c.kind, c.id};
    if (c.op == Change::Op::put) {
      const auto it = last.find(key);
      EXPECT_EQ(c.version, (it == last.end() ? 0 : it->second) + 1) << c.id << " at " << c.position;
      last[key] = c.version;
      EXPECT_TRUE(where.emplace(mark_of(*c.record), c.position).second) << "told twice: " << c.id;
    } else {
      EXPECT_EQ(last[key], c.version) << c.id << " at " << c.position;
      last.erase(key);
    }
  }
  // A batch's changes together, in its order.
  for (const auto& [mark, position] : where) {
    if (mark.back() != 'a') continue;
    const std::string batch = mark.substr(0, mark.size() - 1);
    EXPECT_EQ(where[batch + "b"], position + 1) << batch;
    EXPECT_EQ(where[batch + "c"], position + 2) << batch;
  }
  for (const auto& mine : puts) {
    Position previous = 0;
    for (const std::string& mark : mine) {
      const auto it = where.find(mark);
      ASSERT_NE(it, where.end()) << "never told: " << mark;
      EXPECT_GT(it->second, previous) << mark << " before a write its writer made earlier";
      previous = it->second;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStore, Feed,
                         ::testing::ValuesIn(service::contract::stores_under_test()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
