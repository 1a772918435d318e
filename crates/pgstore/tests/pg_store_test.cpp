// The PostgreSQL store's own concerns, against a throwaway server
// (pg_fixture.sh, started by CTest): a database that stops and comes back,
// schema versions refused, and a version 1 database migrated in place. The
// store contract itself runs over every store in store_contract_test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connect.hpp"
#include "errors.hpp"
#include "pg_store.hpp"
#include "test_records.hpp"
#include "wire.hpp"

namespace {

using namespace service::db;
using pgstore::PgStore;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;

// The fixture's folder, from CTest.
std::string fixture_dir() {
  const char* dir = std::getenv("QUORBEL_TEST_PG_DIR");
  return dir ? dir : "";
}
std::string conninfo(const std::string& database = "postgres") {
  return "postgresql:///" + database + "?host=" + fixture_dir() + "&user=quorbel";
}
void fixture(const char* command) {
  const std::string line =
      "bash " + std::string(QUORBEL_PG_FIXTURE) + " " + command + " " + fixture_dir();
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fixture_dir().empty()) << "QUORBEL_TEST_PG_DIR is not set";
    store_ = std::make_unique<PgStore>(conninfo(), 2);
    const auto opened = store_->open();
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(store_->execute("TRUNCATE recipients, packages, items, quorbel_keys"));
  }
  PgStore& store() { return *store_; }

  // A database of its own, made afresh, dropped by the test's end.
  void fresh_database(const std::string& name) {
    ASSERT_TRUE(store().execute("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"));
    ASSERT_TRUE(store().execute("CREATE DATABASE " + name));
  }

  std::unique_ptr<PgStore> store_;
};

UpsertOutcome ok(const StoreResult<UpsertOutcome>& r) {
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : UpsertOutcome{Conflict{-99, -99}};
}

// The database stops mid-run: errors as values, nothing half-written; it
// comes back: the same store goes on, with everything written before.
TEST_F(PgStoreTest, ADatabaseThatStopsAndComesBack) {
  ASSERT_TRUE(store().upsert(recipient("r", "before"), 0));
  ASSERT_TRUE(store().upsert(package("p", "r"), 0));
  fixture("stop");
  const auto write = store().upsert(item("i", "p", "lost"), 0);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, StoreError::Kind::unavailable);
  EXPECT_TRUE(write.error().message.starts_with("PostgreSQL: ")) << write.error().message;
  EXPECT_EQ(write.error().message.find('\n'), std::string::npos);
  const auto read = store().recipient_bundle("r");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, StoreError::Kind::unavailable);
  Batch batch;
  batch.items = {item("loaded", "p", "x")};
  const auto load = store().load(batch);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind, StoreError::Kind::unavailable);
  PgStore another(conninfo(), 1);
  const auto opened = another.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StoreError::Kind::unavailable);
  fixture("start");

  const auto bundle = store().recipient_bundle("r");
  ASSERT_TRUE(bundle) << bundle.error().message;
  ASSERT_TRUE(*bundle);
  EXPECT_EQ((*bundle)->recipient.display_name, "before");
  EXPECT_EQ((*bundle)->packages.size(), 1U);
  EXPECT_TRUE((*bundle)->items.empty());  // the failed writes left nothing
  EXPECT_EQ(ok(store().upsert(item("i", "p", "now"), 0)), UpsertOutcome{Updated{1}});
}

// A load that meets a first write of one of its ids, made by another
// session and committed while the load waits on it: the same fields are
// skipped, other fields refuse the load, and either way nothing fails.
TEST_F(PgStoreTest, ALoadRacingAFirstWriteOfItsIdJudgesWhatCommitted) {
  struct Case {
    const char* status;  // what the other session writes
    bool refused;
  };
  for (const Case c : {Case{"Shipped", false}, Case{"Lost", true}}) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(store().execute("TRUNCATE recipients, packages, items"));
    PgStore other(conninfo(), 1);
    // Left open: the load's insert of p1 must wait for it.
    ASSERT_TRUE(
        other.execute(std::string("BEGIN; SELECT quorbel_upsert_package('p1', 0, NULL, 'r', '") +
                      c.status + "', NULL, '')"));
    Batch batch;
    batch.packages = {package("p1", "r", "Shipped"), package("p2", "r")};
    std::optional<StoreResult<LoadOutcome>> loaded;
    std::thread loader([&] { loaded = store().load(batch); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(other.execute("COMMIT"));
    loader.join();
    ASSERT_TRUE(*loaded) << (*loaded).error().message;
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<LoadRefused>(**loaded));
      EXPECT_EQ(std::get<LoadRefused>(**loaded).first_differing[1], 0U);
    } else {
      ASSERT_TRUE(std::holds_alternative<LoadReport>(**loaded));
      EXPECT_EQ(std::get<LoadReport>(**loaded).written, (std::array<std::size_t, 3>{0, 1, 0}));
      EXPECT_EQ(std::get<LoadReport>(**loaded).skipped, (std::array<std::size_t, 3>{0, 1, 0}));
    }
    ASSERT_TRUE(store().upsert(recipient("r"), 0));
    EXPECT_EQ((*store().recipient_bundle("r"))->packages.size(), c.refused ? 1U : 2U);
  }
}

// Two writers raise one recipient on two connections, and the one that
// wrote first commits last: the other neither waits for it (their counts
// are in shards of their own) nor hides it, since every commit raises the
// revision a reader sees, in whatever order the two commit.
TEST_F(PgStoreTest, ARevisionGrowsWithEveryCommitInWhateverOrder) {
  ASSERT_TRUE(store().upsert(recipient("r"), 0));
  ASSERT_TRUE(store().upsert(package("p1", "r"), 0));
  ASSERT_TRUE(store().upsert(package("p2", "r"), 0));
  const auto before = store().revision("r");
  ASSERT_TRUE(before);
  PgStore other(conninfo(), 1);  // one connection: its writes join the open transaction
  // Its count in shard 0, which no store's connection is given: two
  // stores' connections may share a shard, and then one waits on the other.
  ASSERT_TRUE(other.execute("BEGIN; SET LOCAL quorbel.shard = '0'"));
  EXPECT_EQ(ok(other.upsert(item("i1", "p1", "first"), 0)), UpsertOutcome{Updated{1}});
  auto second =
      std::async(std::launch::async, [&] { return store().upsert(item("i2", "p2", "second"), 0); });
  const bool waited = second.wait_for(std::chrono::seconds(3)) != std::future_status::ready;
  EXPECT_FALSE(waited) << "a write waited on another writer of its recipient";
  if (waited) {
    ASSERT_TRUE(other.execute("COMMIT"));
  }
  EXPECT_EQ(ok(second.get()), UpsertOutcome{Updated{1}});
  const auto middle = store().revision("r");
  ASSERT_TRUE(middle);
  EXPECT_GT(*middle, *before);
  if (!waited) {
    ASSERT_TRUE(other.execute("COMMIT"));
  }
  const auto after = store().revision("r");
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *middle);
  const auto read = store().read_recipient("r");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revision, *after);
}

// A key that a transaction has claimed is in flight for every other
// session on the database until it ends; then the answer it kept is there
// for all of them.
TEST_F(PgStoreTest, AKeyClaimedByAnOpenTransactionIsInFlightForEveryOther) {
  using namespace std::chrono_literals;
  PgStore other(conninfo(), 2);  // another instance on the same database
  std::latch claimed(1);
  std::latch asked(1);
  std::thread first([&] {
    const auto done = store().transact([&](Transaction& tx) -> StoreResult<Finish> {
      EXPECT_EQ(tx.claim("k", "print", 60s).value(), Claim{Fresh{}});
      claimed.count_down();
      asked.wait();
      tx.keep("first answer");
      return Finish::commit;
    });
    EXPECT_TRUE(done) << done.error().message;
  });
  const auto ask = [&] {
    std::optional<Claim> got;
    const auto done = other.transact([&](Transaction& tx) -> StoreResult<Finish> {
      auto claim = tx.claim("k", "print", 60s);
      if (!claim) return std::unexpected(claim.error());
      got = *claim;
      return Finish::roll_back;
    });
    EXPECT_TRUE(done) << done.error().message;
    return got;
  };
  claimed.wait();
  EXPECT_EQ(ask(), Claim{InFlight{}});
  asked.count_down();
  first.join();
  EXPECT_EQ(ask(), Claim{Replay{"first answer"}});
}

// Two transactions that take the same rows in opposite orders deadlock;
// the database ends one of them, which is tried again from the start, and
// both land: also when the work, as the server's does, answers the failure
// by rolling back.
TEST_F(PgStoreTest, ATransactionEndedByADeadlockIsTriedAgain) {
  ASSERT_TRUE(store().upsert(recipient("a"), 0));
  ASSERT_TRUE(store().upsert(recipient("b"), 0));
  PgStore other(conninfo(), 2);
  std::latch both_hold_one(2);
  std::atomic<int> runs{0};
  const auto crosswise = [&](PgStore& on, const char* mine, const char* theirs) {
    bool waited = false;
    return on.transact([&](Transaction& tx) -> StoreResult<Finish> {
      ++runs;
      if (auto put = tx.put(recipient(mine, "x"), Expect{}); !put) return Finish::roll_back;
      if (!waited) {
        waited = true;
        both_hold_one.arrive_and_wait();
      }
      if (auto put = tx.put(recipient(theirs, "x"), Expect{}); !put) return Finish::roll_back;
      return Finish::commit;
    });
  };
  StoreResult<void> one;
  std::thread t([&] { one = crosswise(store(), "a", "b"); });
  const auto two = crosswise(other, "b", "a");
  t.join();
  EXPECT_TRUE(one) << one.error().message;
  EXPECT_TRUE(two) << two.error().message;
  EXPECT_EQ(runs.load(), 3);  // one of them twice
  for (const char* id : {"a", "b"}) {
    const auto read = store().read_record(RecordKind::recipient, id);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(std::get<Recipient>((*read)->record).version, 3);
  }
}

// A write on its own that the database ended to break a deadlock, after
// the second it waits before looking for one, goes again in the time it
// has left, and lands.
TEST_F(PgStoreTest, AWriteOnItsOwnEndedByADeadlockGoesAgain) {
  ASSERT_TRUE(store().upsert(recipient("r"), 0));
  ASSERT_TRUE(store().upsert(package("p", "r"), 0));
  ASSERT_TRUE(store().upsert(item("i", "p", "x"), 0));
  PgStore other(conninfo(), 1);  // its statements in turn: one session
  // It holds the item: the removal takes the recipient, then waits for it.
  ASSERT_TRUE(other.execute("BEGIN; SELECT 1 FROM items WHERE id = 'i'::bytea FOR UPDATE"));
  auto removal = std::async(std::launch::async, [&] {
    return store().remove(RecordKind::recipient, "r", Expect{}, true);
  });
  // Once the removal waits (holding the recipient by then), the other
  // session asks for the recipient: a deadlock, and the removal, which
  // waited first, is the one ended.
  PgStore watcher(conninfo(), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         !watcher.execute("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE"
                          " wait_event_type = 'Lock' AND datname = current_database()) THEN"
                          " RAISE EXCEPTION 'nothing waits'; END IF; END $$")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took_both = other.execute("SELECT 1 FROM recipients WHERE id = 'r'::bytea FOR UPDATE");
  EXPECT_TRUE(took_both) << "the other session was ended, not the removal";
  ASSERT_TRUE(other.execute("ROLLBACK"));
  const auto gone = removal.get();
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(*gone, RemoveOutcome{(Removed{.version = 1, .packages = 1, .items = 1})});
  const auto read = store().read_record(RecordKind::recipient, "r");
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

// A package's first write under a recipient whose cascade is under way
// waits for the cascade to end (its join lock), so that it lands after the
// cascade, and never among what the cascade removes while it survives it.
TEST_F(PgStoreTest, AFirstWriteUnderARecipientWaitsForItsCascade) {
  ASSERT_TRUE(store().upsert(recipient("r"), 0));
  ASSERT_TRUE(store().upsert(package("p1", "r"), 0));
  PgStore other(conninfo(), 1);
  ASSERT_TRUE(
      other.execute("BEGIN; SELECT quorbel_remove_recipient('r'::bytea, NULL, NULL, true)"));
  std::atomic<bool> written = false;
  auto write = std::async(std::launch::async, [&] {
    auto outcome = store().upsert(package("p2", "r"), 0);
    written = true;
    return outcome;
  });
  PgStore watcher(conninfo(), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool waits = false;
  while (!written && !waits && std::chrono::steady_clock::now() < deadline) {
    waits = static_cast<bool>(
        watcher.execute("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE"
                        " wait_event_type = 'Lock' AND datname = current_database()) THEN"
                        " RAISE EXCEPTION 'nothing waits'; END IF; END $$"));
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waits) << "the package was written while the cascade was under way";
  EXPECT_FALSE(written);
  ASSERT_TRUE(other.execute("COMMIT"));
  const auto outcome = write.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, UpsertOutcome{Updated{1}});
  // The cascade took p1; p2 came after it, and stays.
  EXPECT_FALSE(*store().read_record(RecordKind::package, "p1"));
  EXPECT_TRUE(*store().read_record(RecordKind::package, "p2"));
}

// Lookups made at once share statements: each still gets its own
// recipient's revision (ids absent from the store: 0).
TEST_F(PgStoreTest, RevisionLookupsMadeAtOnceEachGetTheirOwn) {
  std::vector<std::string> ids;
  std::vector<Revision> expected;
  for (int r = 0; r < 12; ++r) {
    ids.push_back("look" + std::to_string(r));
    for (int w = 0; w <= r % 4; ++w) ASSERT_TRUE(store().upsert(recipient(ids.back()), w));
    const auto revision = store().revision(ids.back());
    ASSERT_TRUE(revision);
    expected.push_back(*revision);
  }
  ids.emplace_back("never-stored");
  expected.push_back(0);
  PgStore shared(conninfo(), 3);
  std::vector<std::vector<Revision>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < 200; ++k) {
        const auto revision = shared.revision(ids[(t + k * 7) % ids.size()]);
        got[t].push_back(revision ? *revision : -1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < got.size(); ++t) {
    for (std::size_t k = 0; k < got[t].size(); ++k) {
      ASSERT_EQ(got[t][k], expected[(t + k * 7) % ids.size()]) << "thread " << t << " ask " << k;
    }
  }
}

// Writes made at once on a store with one write connection share
// transactions: each caller still gets its own write's answer (every
// thread's record is at a version of its own, so a mixed-up answer shows),
// and a write the database refuses (an id too long for its index) fails
// alone, its batch's other writes made all the same.
TEST_F(PgStoreTest, WritesMadeAtOnceShareATransactionYetEachGetsItsOwnAnswer) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 15;
  PgStore shared(conninfo(), 2);  // one write at a time
  for (int t = 0; t < kThreads; ++t) {
    for (int v = 0; v < t; ++v) ASSERT_TRUE(shared.upsert(recipient("w" + std::to_string(t)), v));
  }
  std::string too_long(6000, '\0');  // bytes that do not compress
  std::uint64_t x = 88172645463325252ULL;
  for (char& c : too_long) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      Version known = t;
      for (int n = 0; n < kRounds; ++n) {
        if (t == 0 && n % 3 == 0) {
          const auto refused = shared.upsert(recipient(too_long), 0);
          if (refused) wrong[t].push_back("the id too long was written");
          continue;
        }
        const auto done = shared.upsert(recipient("w" + std::to_string(t)), known);
        if (!done || *done != UpsertOutcome{Updated{known + 1}}) {
          wrong[t].push_back("round " + std::to_string(n) + ": " +
                             (done ? "another outcome" : done.error().message));
          return;
        }
        ++known;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], std::vector<std::string>{}) << t;
  for (int t = 1; t < kThreads; ++t) {
    const auto stored = shared.read_record(RecordKind::recipient, "w" + std::to_string(t));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(std::visit([](const auto& r) { return r.version; }, (*stored)->record),
              static_cast<Version>(t + kRounds));
  }
}

// The row of recipient `id` locked by another session (a transaction that
// rewrote it, open) from construction until destruction.
class RowLock {
 public:
  explicit RowLock(const std::string& id) : thread_([this, id] { hold(id); }) { locked_.wait(); }
  ~RowLock() {
    unlock_.count_down();
    thread_.join();
  }
  RowLock(const RowLock&) = delete;
  RowLock& operator=(const RowLock&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  void hold(const std::string& id) {
    // Counted down once whatever fails, so that nothing hangs.
    bool counted = false;
    const auto done = locker_.transact([&](Transaction& tx) -> StoreResult<Finish> {
      held_ = tx.put(recipient(id, "x"), Expect{}).has_value();
      if (!counted) {
        counted = true;
        locked_.count_down();
      }
      if (held_) unlock_.wait();
      return Finish::roll_back;
    });
    if (!counted) locked_.count_down();
    EXPECT_TRUE(done) << done.error().message;
  }
  PgStore locker_{conninfo(), 2, std::chrono::milliseconds(30'000)};
  std::latch locked_{1};
  std::latch unlock_{1};
  std::atomic<bool> held_{false};
  std::thread thread_;  // last: it uses the others
};

// A write held up by a row another session keeps locked holds up the
// writes that share its transaction only briefly: each goes again alone,
// and lands. The held one fails by its own timeout, counted from its call
// (it queued for a while first), not later, and is not made.
TEST_F(PgStoreTest, AWriteHeldUpByALockedRowHoldsUpNoOtherOfItsBatch) {
  constexpr auto kTimeout = std::chrono::milliseconds(4'000);
  constexpr auto kQueued = std::chrono::milliseconds(1'000);
  constexpr int kOthers = 5;
  constexpr int kHeld = 2;
  constexpr int kConnections = 8;
  constexpr int kWriteLanes = 6;  // of the eight
  ASSERT_TRUE(store().upsert(recipient("held"), 0));
  for (int k = 0; k < kOthers; ++k) {
    ASSERT_TRUE(store().upsert(recipient("o" + std::to_string(k)), 0));
  }
  PgStore shared(conninfo(), kConnections, kTimeout);
  std::optional<RowLock> lock(std::in_place, "held");
  ASSERT_TRUE(lock->held());
  // Every write connection busy, so that the writes below queue, and go
  // as one batch when they are free.
  std::latch busy(kWriteLanes);
  std::latch free(1);
  std::atomic<int> occupied{0};
  std::vector<std::thread> occupiers;
  for (int n = 0; n < kWriteLanes; ++n) {
    occupiers.emplace_back([&] {
      bool counted = false;
      const auto done = shared.transact([&](Transaction&) -> StoreResult<Finish> {
        if (!counted) {
          counted = true;
          ++occupied;
          busy.count_down();
        }
        free.wait();
        return Finish::roll_back;
      });
      if (!counted) busy.count_down();
      EXPECT_TRUE(done) << done.error().message;
    });
  }
  busy.wait();
  EXPECT_EQ(occupied.load(), kWriteLanes);
  using Clock = std::chrono::steady_clock;
  struct Made {
    StoreResult<UpsertOutcome> outcome = std::unexpected(StoreError{});
    Clock::duration took{};
  };
  std::vector<Made> made(kHeld + kOthers);
  std::vector<std::thread> writers;
  for (int w = 0; w < kHeld + kOthers; ++w) {
    writers.emplace_back([&, w] {
      const auto begun = Clock::now();
      made[w].outcome =
          shared.upsert(recipient(w < kHeld ? "held" : "o" + std::to_string(w - kHeld)), 1);
      made[w].took = Clock::now() - begun;
    });
  }
  std::this_thread::sleep_for(kQueued);  // all of them queued by then
  free.count_down();
  for (auto& writer : writers) writer.join();
  lock.reset();
  for (auto& occupier : occupiers) occupier.join();
  for (int w = 0; w < kHeld + kOthers; ++w) {
    if (w < kHeld) {
      ASSERT_FALSE(made[w].outcome) << w;
      EXPECT_EQ(made[w].outcome.error().kind, StoreError::Kind::unavailable)
          << made[w].outcome.error().message;
      // Its timeout, not its timeout after it stopped queuing.
      EXPECT_LT(made[w].took, kTimeout + kQueued / 2) << w;
    } else {
      EXPECT_EQ(ok(made[w].outcome), UpsertOutcome{Updated{2}}) << w;
      // Not waiting out the held one's timeout.
      EXPECT_LT(made[w].took, kTimeout / 2) << w;
    }
  }
  const auto stored = store().read_record(RecordKind::recipient, "held");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(std::get<Recipient>((*stored)->record).version, 1);
}

// A caller's deadline (a request's, in the server) ends a store's write
// by then, however long the store's own timeout, whether it waits on a
// lock or has not begun: one not begun by then is not made.
TEST_F(PgStoreTest, AWriteEndsByItsCallersDeadline) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTimeout = std::chrono::milliseconds(5'000);
  constexpr auto kWithin = std::chrono::milliseconds(300);
  ASSERT_TRUE(store().upsert(recipient("held"), 0));
  ASSERT_TRUE(store().upsert(recipient("free"), 0));
  PgStore shared(conninfo(), 4, kTimeout);
  ASSERT_TRUE(shared.read_record(RecordKind::recipient, "free"));  // its connection open
  const RowLock lock("held");
  ASSERT_TRUE(lock.held());
  using Call = std::function<StoreResult<void>()>;
  struct Case {
    const char* what;
    std::chrono::milliseconds within;  // from the call; none left: not begun
    Call call;
  };
  const auto done = [](const auto& r) -> StoreResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto put = [&](const char* id, Expect expect) -> Call {
    return [&, id, expect] { return done(shared.put(recipient(id, "y"), expect)); };
  };
  const auto removal = [&](const char* id) -> Call {
    return [&, id] { return done(shared.remove(RecordKind::recipient, id, Expect{}, true)); };
  };
  const Call transaction = [&] {
    return shared.transact([&](Transaction& tx) -> StoreResult<Finish> {
      if (auto put = tx.put(recipient("held", "y"), Expect{}); !put) {
        return std::unexpected(put.error());
      }
      return Finish::commit;
    });
  };
  constexpr auto kNone = std::chrono::milliseconds(0);
  const Case cases[] = {
      {"a put on the locked row", kWithin, put("held", Expect{1, std::nullopt})},
      {"a removal of the locked row", kWithin, removal("held")},
      {"a transaction on the locked row", kWithin, transaction},
      {"a put with no time left", kNone, put("free", Expect{})},
      {"a removal with no time left", kNone, removal("free")},
  };
  for (const Case& c : cases) {
    const auto begun = Clock::now();
    StoreResult<void> result;
    {
      const CallDeadline within(begun + c.within);
      result = c.call();
    }
    const auto took = Clock::now() - begun;
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, StoreError::Kind::unavailable) << c.what;
    EXPECT_LT(took, c.within + std::chrono::milliseconds(700))
        << c.what << ": " << result.error().message;
    EXPECT_GE(took, c.within / 2) << c.what << ": not the lock's wait: " << result.error().message;
  }
  for (const char* id : {"held", "free"}) {
    const auto stored = store().read_record(RecordKind::recipient, id);
    ASSERT_TRUE(stored && *stored) << id;
    EXPECT_EQ(std::get<Recipient>((*stored)->record).version, 1) << id;
  }
}

// A statement the database refuses for its own sake is `refused`, with its
// SQLSTATE; one that the connection, a deadline or the server's state
// failed is `unavailable`, to be tried again.
TEST_F(PgStoreTest, AFailureIsClassifiedByItsSqlstate) {
  struct Case {
    const char* sql;
    StoreError::Kind kind;
    const char* in_message;
  };
  const Case cases[] = {
      {"SELECT 1/0", StoreError::Kind::refused, "(SQLSTATE 22012)"},
      {"INSERT INTO quorbel_schema VALUES (NULL)", StoreError::Kind::refused, "(SQLSTATE 23502)"},
      {"SELECT no_such_column FROM recipients", StoreError::Kind::refused, "(SQLSTATE 42703)"},
      {"SET statement_timeout = 50; SELECT pg_sleep(5)", StoreError::Kind::unavailable,
       "canceling statement due to statement timeout"},
  };
  for (const Case& c : cases) {
    const auto failed = store().execute(c.sql);
    ASSERT_FALSE(failed) << c.sql;
    EXPECT_EQ(failed.error().kind, c.kind) << c.sql << ": " << failed.error().message;
    EXPECT_NE(failed.error().message.find(c.in_message), std::string::npos)
        << failed.error().message;
  }
  ASSERT_TRUE(store().execute("SET statement_timeout = 5000"));
  // Whatever the server did not say is the connection's.
  EXPECT_TRUE(pgstore::detail::transient(""));
  for (const char* code : {"08006", "53300", "57014", "57P01", "58030", "40001", "40P01", "40003",
                           "55P03", "26000", "25006"}) {
    EXPECT_TRUE(pgstore::detail::transient(code)) << code;
  }
  for (const char* code : {"22012", "23505", "42501", "XX000", "P0001"}) {
    EXPECT_FALSE(pgstore::detail::transient(code)) << code;
  }
}

// The wire's send-and-wait, on a connection of its own for each case: the
// last result, or the first failure with its SQLSTATE (the results before it
// shown, the connection kept); a database that does not answer within the
// patience, or a wait cancelled, loses the connection.
TEST_F(PgStoreTest, TheWireAwaitsTheLastResultOrSaysWhatFailed) {
  using namespace std::chrono_literals;
  using pgstore::detail::Patience;
  struct Case {
    const char* sql;
    Patience patience;
    int shown;                            // good results shown before the end
    std::optional<std::string> last;      // the last result's one value, when it succeeds
    std::optional<std::string> sqlstate;  // of the failure
    bool lost;
    std::string in_message;
  };
  const Case cases[] = {
      {"SELECT 1; SELECT 2", Patience(5'000ms), 2, "2", std::nullopt, false, ""},
      {"SELECT 1; SELECT 1/0; SELECT 2", Patience(5'000ms), 1, std::nullopt, "22012", false,
       "(SQLSTATE 22012)"},
      {"SELECT pg_sleep(10)", Patience(200ms, 0ms), 0, std::nullopt, std::nullopt, true,
       "no answer within"},
      {"SELECT pg_sleep(10)", Patience(30'000ms, 0ms, [] { return true; }), 0, std::nullopt,
       std::nullopt, true, "the wait was cancelled"},
  };
  for (const Case& c : cases) {
    const pgstore::detail::PgConn conn = pgstore::detail::connect(conninfo(), 5s, "wire test", "");
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << c.sql;
    int shown = 0;
    const auto answered = pgstore::detail::await(conn.get(), PQsendQuery(conn.get(), c.sql),
                                                 c.patience, [&](const PGresult*) { ++shown; });
    EXPECT_EQ(shown, c.shown) << c.sql;
    if (c.last) {
      ASSERT_TRUE(answered) << c.sql << ": " << answered.error().error.message;
      EXPECT_EQ(PQgetvalue(answered->get(), 0, 0), *c.last) << c.sql;
      continue;
    }
    ASSERT_FALSE(answered) << c.sql;
    EXPECT_EQ(answered.error().sqlstate, c.sqlstate) << c.sql;
    EXPECT_EQ(answered.error().lost, c.lost) << c.sql;
    EXPECT_NE(answered.error().error.message.find(c.in_message), std::string::npos)
        << c.sql << ": " << answered.error().error.message;
  }
}

// A connection whose prepared statements are gone (a pooler's DISCARD, say)
// is dropped at its first failure and opened anew: a read then succeeds at
// once, a write fails once as unavailable and the next succeeds.
TEST_F(PgStoreTest, AConnectionWhoseStatementsAreGoneIsOpenedAnew) {
  PgStore one(conninfo(), 1);
  ASSERT_TRUE(one.open());
  EXPECT_EQ(ok(one.upsert(recipient("r", "A"), 0)), UpsertOutcome{Updated{1}});
  ASSERT_TRUE(one.execute("DEALLOCATE ALL"));
  const auto read = one.read_recipient("r");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->bundle.has_value());
  ASSERT_TRUE(one.execute("DEALLOCATE ALL"));
  const auto lost = one.upsert(recipient("r", "B"), 1);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, StoreError::Kind::unavailable) << lost.error().message;
  EXPECT_EQ(ok(one.upsert(recipient("r", "B"), 1)), UpsertOutcome{Updated{2}});
}

// A database whose schema version is newer than this build's is refused
// and left exactly as it was.
TEST_F(PgStoreTest, ANewerSchemaVersionIsRefusedNeverAltered) {
  fresh_database("quorbel_future");
  {
    PgStore fresh(conninfo("quorbel_future"), 1);
    ASSERT_TRUE(fresh.open());  // creates the current version
    ASSERT_TRUE(fresh.execute("UPDATE quorbel_schema SET version = 99"));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second: still 99, nothing rewrote it
    PgStore refused(conninfo("quorbel_future"), 1);
    const auto opened = refused.open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StoreError::Kind::schema);
    EXPECT_EQ(opened.error().message,
              "the database holds quorbel schema version 99, and this build knows versions 1 to " +
                  std::to_string(pgstore::kSchemaVersion) + " only; refusing to use or change it");
  }
  ASSERT_TRUE(store().execute("DROP DATABASE quorbel_future WITH (FORCE)"));
}

// The schema as version 1 of this store made it, verbatim: its records
// were listed in id order.
constexpr const char* kSchemaVersion1 = R"sql(
CREATE TABLE quorbel_schema (version integer NOT NULL);
INSERT INTO quorbel_schema VALUES (1);

CREATE TABLE recipients (
  id bytea PRIMARY KEY, version bigint NOT NULL,
  external_ref bytea, detail_1 bytea, detail_2 bytea, display_name bytea, short_code bytea,
  quality_flags bytea NOT NULL, marked_text bytea, marked boolean NOT NULL, extra_text bytea,
  detail_3 bytea, detail_4 bytea, detail_5 bytea,
  extra_list_1 bytea NOT NULL, extra_list_2 bytea NOT NULL);
CREATE TABLE packages (
  id bytea PRIMARY KEY, version bigint NOT NULL, recipient_id bytea NOT NULL,
  shipping_status bytea, note bytea, extra_list bytea NOT NULL);
CREATE INDEX packages_by_recipient ON packages (recipient_id, id);
CREATE TABLE items (
  id bytea PRIMARY KEY, version bigint NOT NULL, package_id bytea NOT NULL, name bytea NOT NULL,
  detail_1 bytea, detail_2 bytea, active boolean NOT NULL);
CREATE INDEX active_items_by_package ON items (package_id, id) WHERE active;

CREATE FUNCTION quorbel_upsert_recipient(
  p_id bytea, p_expected bigint, p_external_ref bytea, p_detail_1 bytea, p_detail_2 bytea,
  p_display_name bytea, p_short_code bytea, p_quality_flags bytea, p_marked_text bytea,
  p_marked boolean, p_extra_text bytea, p_detail_3 bytea, p_detail_4 bytea, p_detail_5 bytea,
  p_extra_list_1 bytea, p_extra_list_2 bytea, OUT outcome text, OUT stored bigint)
LANGUAGE plpgsql AS $$
BEGIN
  LOOP
    SELECT version INTO stored FROM recipients WHERE id = p_id FOR UPDATE;
    IF NOT FOUND THEN
      INSERT INTO recipients VALUES (p_id, 1, p_external_ref, p_detail_1, p_detail_2,
        p_display_name, p_short_code, p_quality_flags, p_marked_text, p_marked, p_extra_text,
        p_detail_3, p_detail_4, p_detail_5, p_extra_list_1, p_extra_list_2)
        ON CONFLICT (id) DO NOTHING;
      IF FOUND THEN outcome := 'updated'; stored := 1; RETURN; END IF;
      -- a first write of the same id committed meanwhile: look again
    ELSIF stored <> p_expected THEN outcome := 'conflict'; RETURN;
    ELSIF stored = 9223372036854775807 THEN outcome := 'overflow'; RETURN;
    ELSE
      UPDATE recipients SET version = stored + 1, external_ref = p_external_ref,
        detail_1 = p_detail_1, detail_2 = p_detail_2, display_name = p_display_name,
        short_code = p_short_code, quality_flags = p_quality_flags, marked_text = p_marked_text,
        marked = p_marked, extra_text = p_extra_text, detail_3 = p_detail_3,
        detail_4 = p_detail_4, detail_5 = p_detail_5, extra_list_1 = p_extra_list_1,
        extra_list_2 = p_extra_list_2
        WHERE id = p_id;
      outcome := 'updated'; stored := stored + 1; RETURN;
    END IF;
  END LOOP;
END $$;

CREATE FUNCTION quorbel_upsert_package(
  p_id bytea, p_expected bigint, p_recipient_id bytea, p_shipping_status bytea, p_note bytea,
  p_extra_list bytea, OUT outcome text, OUT stored bigint)
LANGUAGE plpgsql AS $$
BEGIN
  LOOP
    SELECT version INTO stored FROM packages WHERE id = p_id FOR UPDATE;
    IF NOT FOUND THEN
      INSERT INTO packages VALUES (p_id, 1, p_recipient_id, p_shipping_status, p_note, p_extra_list)
        ON CONFLICT (id) DO NOTHING;
      IF FOUND THEN outcome := 'updated'; stored := 1; RETURN; END IF;
    ELSIF stored <> p_expected THEN outcome := 'conflict'; RETURN;
    ELSIF stored = 9223372036854775807 THEN outcome := 'overflow'; RETURN;
    ELSE
      UPDATE packages SET version = stored + 1, recipient_id = p_recipient_id,
        shipping_status = p_shipping_status, note = p_note, extra_list = p_extra_list
        WHERE id = p_id;
      outcome := 'updated'; stored := stored + 1; RETURN;
    END IF;
  END LOOP;
END $$;

CREATE FUNCTION quorbel_upsert_item(
  p_id bytea, p_expected bigint, p_package_id bytea, p_name bytea, p_detail_1 bytea,
  p_detail_2 bytea, p_active boolean, OUT outcome text, OUT stored bigint)
LANGUAGE plpgsql AS $$
BEGIN
  LOOP
    SELECT version INTO stored FROM items WHERE id = p_id FOR UPDATE;
    IF NOT FOUND THEN
      INSERT INTO items VALUES (p_id, 1, p_package_id, p_name, p_detail_1, p_detail_2, p_active)
        ON CONFLICT (id) DO NOTHING;
      IF FOUND THEN outcome := 'updated'; stored := 1; RETURN; END IF;
    ELSIF stored <> p_expected THEN outcome := 'conflict'; RETURN;
    ELSIF stored = 9223372036854775807 THEN outcome := 'overflow'; RETURN;
    ELSE
      UPDATE items SET version = stored + 1, package_id = p_package_id, name = p_name,
        detail_1 = p_detail_1, detail_2 = p_detail_2, active = p_active
        WHERE id = p_id;
      outcome := 'updated'; stored := stored + 1; RETURN;
    END IF;
  END LOOP;
END $$;
)sql";

// A version 1 database is migrated in place, once, by whichever instance
// comes first: its records keep their snapshots (they join in id order),
// and later writes join after them.
TEST_F(PgStoreTest, AVersion1DatabaseIsMigratedInPlace) {
  fresh_database("quorbel_v1");
  // psql, so that nothing of this build touches the database first.
  const std::string sql_file = ::testing::TempDir() + "/quorbel_v1.sql";
  const auto run = [&](const std::string& sql) {
    std::ofstream(sql_file, std::ios::trunc) << sql;  // closed at the end of the statement
    const std::string line = "psql -q -X -v ON_ERROR_STOP=1 '" + conninfo("quorbel_v1") + "' -f " +
                             sql_file + " >/dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0) << sql;
  };
  run(kSchemaVersion1);
  // Written by version 1: packages pz then pa, items z then a, all of r.
  run("SELECT quorbel_upsert_recipient('r', 0, NULL, NULL, NULL, 'R', NULL, '', NULL, false,"
      " NULL, NULL, NULL, NULL, '', '')");
  for (const char* p : {"pz", "pa"}) {
    run(std::string("SELECT quorbel_upsert_package('") + p + "', 0, 'r', NULL, NULL, '')");
  }
  for (const char* i : {"z", "a"}) {
    run(std::string("SELECT quorbel_upsert_item('") + i + "', 0, 'pa', 'n', NULL, NULL, true)");
  }

  std::vector<std::unique_ptr<PgStore>> instances;
  for (int n = 0; n < 2; ++n) {
    instances.push_back(std::make_unique<PgStore>(conninfo("quorbel_v1"), 1));
    const auto opened = instances.back()->open();
    ASSERT_TRUE(opened) << opened.error().message;
  }
  PgStore& migrated = *instances.front();
  const auto order = [&] {
    const auto bundle = migrated.recipient_bundle("r");
    EXPECT_TRUE(bundle && *bundle);
    std::vector<std::string> ids;
    if (!bundle || !*bundle) return ids;
    for (const Package& p : (*bundle)->packages) ids.push_back(p.id);
    for (const Item& i : (*bundle)->items) ids.push_back(i.id);
    return ids;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{"pa", "pz", "a", "z"}));  // id order, as before
  ASSERT_EQ(ok(migrated.upsert(package("pb", "r"), 0)), UpsertOutcome{Updated{1}});
  ASSERT_EQ(ok(migrated.upsert(item("b", "pa", "n"), 0)), UpsertOutcome{Updated{1}});
  ASSERT_EQ(ok(migrated.upsert(item("a", "pa", "n2"), 1)), UpsertOutcome{Updated{2}});
  EXPECT_EQ(order(), (std::vector<std::string>{"pa", "pz", "pb", "a", "z", "b"}));
  const auto version = migrated.execute("DO $$ BEGIN IF (SELECT version FROM quorbel_schema) <> " +
                                        std::to_string(pgstore::kSchemaVersion) +
                                        " THEN RAISE 'not migrated'; END IF; END $$");
  EXPECT_TRUE(version) << version.error().message;
  instances.clear();
  ASSERT_TRUE(store().execute("DROP DATABASE quorbel_v1 WITH (FORCE)"));
}

}  // namespace
