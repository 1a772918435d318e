// The PostgreSQL store against a throwaway server (pg_fixture.sh, started by
// CTest): the versioned contract, exact bytes, the differential scripts
// against the model and the Repository, a race of writers, a database that
// stops and comes back, and the schema version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "pg_store.hpp"
#include "store_script.hpp"
#include "test_records.hpp"

namespace {

using namespace service::db;
using pgstore::PgStore;
using pgstore::StoreError;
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
    auto opened = PgStore::open(conninfo());
    ASSERT_TRUE(opened) << opened.error().message;
    store_.emplace(std::move(*opened));
    ASSERT_TRUE(store_->execute("TRUNCATE recipients, packages, items"));
  }
  PgStore& store() { return *store_; }

  std::optional<PgStore> store_;
};

UpsertOutcome ok(const pgstore::Result<UpsertOutcome>& r) {
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : UpsertOutcome{Conflict{-99, -99}};
}

TEST_F(PgStoreTest, WritesFollowTheVersionCheck) {
  for (const Version expected : {Version{0}, Version{5}, Version{-1}}) {
    SCOPED_TRACE(expected);
    ASSERT_TRUE(store().execute("TRUNCATE recipients, packages, items"));
    EXPECT_EQ(ok(store().upsert_recipient(recipient("r", "first"), expected)),
              UpsertOutcome{Updated{1}});
    EXPECT_EQ(ok(store().upsert_package(package("p", "r"), expected)), UpsertOutcome{Updated{1}});
    EXPECT_EQ(ok(store().upsert_item(item("i", "p", "n"), expected)), UpsertOutcome{Updated{1}});
  }
  EXPECT_EQ(ok(store().upsert_recipient(recipient("r", "refused"), 0)),
            UpsertOutcome(Conflict{0, 1}));
  EXPECT_EQ(store().recipient_bundle("r")->value().recipient.display_name, "first");
  EXPECT_EQ(ok(store().upsert_recipient(recipient("r", std::nullopt, {"stale"}), 1)),
            UpsertOutcome{Updated{2}});
  const auto bundle = store().recipient_bundle("r");
  ASSERT_TRUE(bundle && *bundle);
  EXPECT_EQ((*bundle)->recipient, (Recipient{.id = "r", .quality_flags = {"stale"}, .version = 2}));
  EXPECT_EQ(ok(store().upsert_item(item("i", "p", "n"), 7)), UpsertOutcome(Conflict{7, 1}));
  EXPECT_EQ(ok(store().upsert_item(item("i", "p", "n2", false), 1)), UpsertOutcome{Updated{2}});
  EXPECT_TRUE((*store().recipient_bundle("r"))->items.empty());
  // The maps are independent: the same id in each.
  EXPECT_EQ(ok(store().upsert_package(package("r", "nobody"), 0)), UpsertOutcome{Updated{1}});
  EXPECT_EQ(ok(store().upsert_item(item("r", "nowhere", "x"), 0)), UpsertOutcome{Updated{1}});
}

// Every field, and texts that only bytes can hold, come back exactly.
TEST_F(PgStoreTest, EveryTextRoundTripsByteForByte) {
  const std::string nul("a\0b", 3);
  const std::string invalid = "\xff\xfe\xc0\xaf";
  const Recipient r{.id = nul + invalid,
                    .external_ref = "",
                    .detail_1 = nul,
                    .detail_2 = std::nullopt,
                    .display_name = invalid,
                    .short_code = "9988",
                    .quality_flags = {"", nul, invalid, "stale"},
                    .marked_detail = {.text = "m", .marked = true},
                    .extra_detail = {.text = ""},
                    .version = 0,
                    .detail_3 = "3",
                    .detail_4 = std::nullopt,
                    .detail_5 = std::string(1000, 'x'),
                    .extra_list_1 = {},
                    .extra_list_2 = {std::string(70000, '\0')}};
  ASSERT_EQ(ok(store().upsert_recipient(r, 0)), UpsertOutcome{Updated{1}});
  const Package p{.id = invalid,
                  .recipient_id = r.id,
                  .shipping_status = nul,
                  .note = "",
                  .extra_list = {invalid},
                  .version = 0};
  ASSERT_EQ(ok(store().upsert_package(p, 0)), UpsertOutcome{Updated{1}});
  const Item i{.id = nul,
               .package_id = invalid,
               .name = nul + invalid,
               .detail_1 = "",
               .detail_2 = invalid,
               .active = true,
               .version = 0};
  ASSERT_EQ(ok(store().upsert_item(i, 0)), UpsertOutcome{Updated{1}});

  const auto bundle = store().recipient_bundle(r.id);
  ASSERT_TRUE(bundle && *bundle);
  Recipient want_r = r;
  want_r.version = 1;
  Package want_p = p;
  want_p.version = 1;
  Item want_i = i;
  want_i.version = 1;
  EXPECT_EQ((*bundle)->recipient, want_r);
  EXPECT_EQ((*bundle)->packages, std::vector<Package>{want_p});
  EXPECT_EQ((*bundle)->items, std::vector<Item>{want_i});
  // Exact bytes: neither a prefix nor another case finds it.
  EXPECT_EQ(store().recipient_bundle(nul)->has_value(), false);
  EXPECT_EQ(store().recipient_bundle("A")->has_value(), false);
}

TEST_F(PgStoreTest, TheBundleHoldsTheRecipientsPackagesAndTheirActiveItemsInOrder) {
  ASSERT_TRUE(store().upsert_recipient(recipient("r"), 0));
  ASSERT_TRUE(store().upsert_recipient(recipient("other"), 0));
  for (const char* p : {"p2", "p1", "p3"}) ASSERT_TRUE(store().upsert_package(package(p, "r"), 0));
  ASSERT_TRUE(store().upsert_package(package("q", "other"), 0));
  ASSERT_TRUE(store().upsert_package(package("R-case", "R"), 0));
  ASSERT_TRUE(store().upsert_item(item("b", "p1", "b"), 0));
  ASSERT_TRUE(store().upsert_item(item("a", "p2", "a"), 0));
  ASSERT_TRUE(store().upsert_item(item("c", "p1", "c"), 0));
  ASSERT_TRUE(store().upsert_item(item("off", "p1", "off", false), 0));
  ASSERT_TRUE(store().upsert_item(item("elsewhere", "q", "q"), 0));
  ASSERT_TRUE(store().upsert_item(item("orphan", "nowhere", "x"), 0));

  const auto bundle = store().recipient_bundle("r");
  ASSERT_TRUE(bundle && *bundle);
  EXPECT_EQ(service::test_support::ids_of((*bundle)->packages),
            (std::vector<std::string>{"p1", "p2", "p3"}));
  std::vector<std::string> items;
  for (const Item& i : (*bundle)->items) items.push_back(i.id);
  EXPECT_EQ(items, (std::vector<std::string>{"b", "c", "a"}));  // package by package
  std::vector<std::string> packages;
  for (const Package& p : (*bundle)->packages) packages.push_back(p.id);
  EXPECT_EQ(packages, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_FALSE(store().recipient_bundle("nobody")->has_value());
  // Moving a package takes its items along.
  ASSERT_EQ(ok(store().upsert_package(package("p1", "other"), 1)), UpsertOutcome{Updated{2}});
  EXPECT_EQ((*store().recipient_bundle("r"))->items.size(), 1U);
  EXPECT_EQ((*store().recipient_bundle("other"))->items.size(), 3U);
}

TEST_F(PgStoreTest, AWriteAtTheLargestVersionFailsAndChangesNothing) {
  ASSERT_TRUE(store().upsert_item(item("i", "p", "kept"), 0));
  ASSERT_TRUE(store().execute("UPDATE items SET version = 9223372036854775807"));
  constexpr Version kMax = std::numeric_limits<Version>::max();
  const auto refused = store().upsert_item(item("i", "p2", "lost"), kMax);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreError::Kind::version_overflow);
  EXPECT_EQ(ok(store().upsert_item(item("i", "p2", "lost"), 0)), UpsertOutcome(Conflict{0, kMax}));
  ASSERT_TRUE(store().upsert_recipient(recipient("r"), 0));
  ASSERT_TRUE(store().upsert_package(package("p", "r"), 0));
  const auto bundle = store().recipient_bundle("r");
  ASSERT_EQ((*bundle)->items.size(), 1U);
  EXPECT_EQ((*bundle)->items[0].name, "kept");
}

// The store held to the model and the Repository, step by step.
class PgScriptStore final : public service::test_support::ScriptStore {
 public:
  explicit PgScriptStore(PgStore& store) : store_(store) {}
  std::expected<void, std::string> reset() override {
    return text(store_.execute("TRUNCATE recipients, packages, items"));
  }
  std::expected<UpsertOutcome, std::string> upsert(const Recipient& r, Version e) override {
    return text(store_.upsert_recipient(r, e));
  }
  std::expected<UpsertOutcome, std::string> upsert(const Package& p, Version e) override {
    return text(store_.upsert_package(p, e));
  }
  std::expected<UpsertOutcome, std::string> upsert(const Item& i, Version e) override {
    return text(store_.upsert_item(i, e));
  }
  std::expected<std::optional<RecipientBundle>, std::string> bundle(
      const std::string& id) override {
    return text(store_.recipient_bundle(id));
  }

 private:
  template <class T>
  static std::expected<T, std::string> text(pgstore::Result<T> r) {
    if (!r) return std::unexpected(r.error().message);
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  PgStore& store_;
};

TEST_F(PgStoreTest, RandomScriptsAgreeWithTheModelAndTheRepository) {
  PgScriptStore also(store());
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<std::uint8_t> script(4 * (30 + random() % 60));
    for (auto& byte : script) byte = static_cast<std::uint8_t>(random());
    const auto disagreement = service::test_support::replay_store_script(script, &also);
    ASSERT_FALSE(disagreement) << *disagreement;
  }
}

TEST_F(PgStoreTest, TheFuzzCorpusAgreesToo) {
  PgScriptStore also(store());
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUORBEL_STORE_CORPUS)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
    const auto disagreement = service::test_support::replay_store_script(bytes, &also);
    ASSERT_FALSE(disagreement) << *disagreement;
    ++replayed;
  }
  EXPECT_GT(replayed, 0U);
}

// Several connections write the same ids at once, each with the version it
// last saw: per id, the accepted versions are exactly 1..n, and the stored
// record is the last accepted one.
TEST_F(PgStoreTest, RacingWritersEachWinOncePerVersion) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 120;
  const std::vector<std::string> ids = {"x", "y", "z"};
  std::mutex mutex;
  std::map<std::string, std::map<Version, std::string>> accepted;  // id -> version -> name
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        auto mine = PgStore::open(conninfo());
        ASSERT_TRUE(mine) << mine.error().message;
        std::map<std::string, Version> known;
        for (int n = 0; n < kWrites; ++n) {
          const std::string& id = ids[static_cast<std::size_t>(n + t) % ids.size()];
          const std::string name = std::to_string(t) + "/" + std::to_string(n);
          const auto outcome = mine->upsert_item(item(id, "p", name), known[id]);
          ASSERT_TRUE(outcome) << outcome.error().message;
          if (const auto* updated = std::get_if<Updated>(&*outcome)) {
            known[id] = updated->new_version;
            const std::scoped_lock lock(mutex);
            ASSERT_TRUE(accepted[id].emplace(updated->new_version, name).second)
                << id << " version " << updated->new_version << " accepted twice";
          } else {
            known[id] = std::get<Conflict>(*outcome).actual;
          }
        }
      });
    }
  }
  ASSERT_TRUE(store().upsert_recipient(recipient("r"), 0));
  ASSERT_TRUE(store().upsert_package(package("p", "r"), 0));
  const auto bundle = store().recipient_bundle("r");
  ASSERT_TRUE(bundle && *bundle);
  std::map<std::string, Item> stored;
  for (const Item& i : (*bundle)->items) stored[i.id] = i;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const auto& versions = accepted[id];
    ASSERT_FALSE(versions.empty());
    EXPECT_EQ(versions.begin()->first, 1);
    EXPECT_EQ(versions.rbegin()->first, static_cast<Version>(versions.size()));  // no gaps
    EXPECT_EQ(stored.at(id).version, versions.rbegin()->first);
    EXPECT_EQ(stored.at(id).name, versions.rbegin()->second);
  }
}

// The database stops mid-run: errors as values, nothing half-written; it
// comes back: the same store goes on, with everything written before.
TEST_F(PgStoreTest, ADatabaseThatStopsAndComesBack) {
  ASSERT_TRUE(store().upsert_recipient(recipient("r", "before"), 0));
  ASSERT_TRUE(store().upsert_package(package("p", "r"), 0));
  fixture("stop");
  const auto write = store().upsert_item(item("i", "p", "lost"), 0);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, StoreError::Kind::unavailable);
  EXPECT_TRUE(write.error().message.starts_with("PostgreSQL: ")) << write.error().message;
  EXPECT_EQ(write.error().message.find('\n'), std::string::npos);
  const auto read = store().recipient_bundle("r");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, StoreError::Kind::unavailable);
  const auto opened = PgStore::open(conninfo());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StoreError::Kind::unavailable);
  fixture("start");

  const auto bundle = store().recipient_bundle("r");
  ASSERT_TRUE(bundle) << bundle.error().message;
  ASSERT_TRUE(*bundle);
  EXPECT_EQ((*bundle)->recipient.display_name, "before");
  EXPECT_EQ((*bundle)->packages.size(), 1U);
  EXPECT_TRUE((*bundle)->items.empty());  // the failed write left nothing
  EXPECT_EQ(ok(store().upsert_item(item("i", "p", "now"), 0)), UpsertOutcome{Updated{1}});
}

// A database whose schema version this build does not know is refused and
// left exactly as it was.
TEST_F(PgStoreTest, AnUnknownSchemaVersionIsRefusedNeverAltered) {
  (void)store().execute("DROP DATABASE IF EXISTS quorbel_future");
  ASSERT_TRUE(store().execute("CREATE DATABASE quorbel_future"));
  {
    auto fresh = PgStore::open(conninfo("quorbel_future"));  // creates version 1
    ASSERT_TRUE(fresh) << fresh.error().message;
    ASSERT_TRUE(fresh->execute("UPDATE quorbel_schema SET version = 99"));
  }
  const auto refused = PgStore::open(conninfo("quorbel_future"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreError::Kind::schema);
  EXPECT_EQ(refused.error().message,
            "the database holds quorbel schema version 99, and this build knows version 1 only; "
            "refusing to use or change it");
  {
    auto again = PgStore::open(conninfo("quorbel_future"));
    ASSERT_FALSE(again);  // still 99: nothing rewrote it
    EXPECT_EQ(again.error().kind, StoreError::Kind::schema);
  }
  ASSERT_TRUE(store().execute("DROP DATABASE quorbel_future"));
}

}  // namespace
