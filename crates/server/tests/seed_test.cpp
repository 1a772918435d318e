// The seed file: good files load in order, a bad line stops the load with
// FILE:LINE: reason before anything is written.
#include <gtest/gtest.h>

#include <stop_token>

#include <filesystem>
#include <fstream>

#include "api/recipients.hpp"
#include "seed.hpp"
#include "store.hpp"

namespace {

class SeedTest : public ::testing::Test {
 protected:
  std::string write_file(const std::string& text) {
    const auto path =
        std::filesystem::path(::testing::TempDir()) /
        (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
         std::to_string(files_++) + ".jsonl");
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  int files_ = 0;
};

TEST_F(SeedTest, StoresEveryRecordAsAFirstWriteInFileOrder) {
  const std::string path =
      write_file(R"({"item":{"id":"i1","package_id":"p1","name":"Lamp","active":true}})"
                 "\n"
                 R"({"recipient":{"id":"r1","display_name":"Ada","version":40}})"
                 "\r\n\n"
                 R"({"package":{"id":"p1","recipient_id":"r1","shipping_status":"Shipped"}})");
  server::MemoryStore store;
  const auto counts = server::load_seed(store, path);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->recipients, 1U);
  EXPECT_EQ(counts->packages, 1U);
  EXPECT_EQ(counts->items, 1U);
  const auto bundle = store.repository().recipient_bundle("r1");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->recipient.version, 1);
  const auto snap = service::api::snapshot_of_bundle(*bundle);
  EXPECT_EQ(snap.recipient_name, "Ada");
  EXPECT_EQ(snap.item_names, service::db::TextList{"Lamp"});
  EXPECT_EQ(snap.shipping_status, "Shipped");
}

TEST_F(SeedTest, ABadLineStopsTheLoadBeforeAnyWrite) {
  const std::string good = R"({"recipient":{"id":"r1"}})";
  struct Case {
    std::string line;
    const char* reason;
  };
  const Case cases[] = {
      {"{", "not valid JSON: incomplete JSON"},
      {"[]", R"(must be an object with exactly one key, "recipient", "package" or "item")"},
      {"{}", R"(must be an object with exactly one key, "recipient", "package" or "item")"},
      {R"({"recipient":{"id":"a"},"item":{"id":"b"}})",
       R"(must be an object with exactly one key, "recipient", "package" or "item")"},
      {R"({"parcel":{"id":"a"}})",
       R"(unknown key "parcel", expected "recipient", "package" or "item")"},
      {R"({"recipient":"a"})", R"(the value of "recipient" must be an object)"},
      {R"({"recipient":{"display_name":"no id"}})", R"(recipient: missing field "id")"},
      {R"({"item":{"id":"i","package_id":"p","name":"n"}})", R"(item: missing field "active")"},
      {R"({"package":{"id":"p","recipient_id":"r","colour":"red"}})",
       R"(package: unknown field "colour")"},
      {good, "recipient id seeded twice in this file"},
      {R"({"recipient":{"id":"a"},"recipient":{"id":"b"}})", R"(duplicate key "recipient")"},
      {R"({"recipient":{"id":"a","id":"b"}})", R"(duplicate key "id")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path =
        write_file(good + "\n" + R"({"package":{"id":"p","recipient_id":"r1"}})" + "\n" + c.line +
                   "\n" + good + "x\n");
    server::MemoryStore store;
    const auto loaded = server::load_seed(store, path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), path + ":3: " + c.reason);
    EXPECT_FALSE(store.repository().recipient_bundle("r1"));
  }
}

TEST_F(SeedTest, ARecordTheStoreAlreadyHoldsIsRefused) {
  server::MemoryStore store;
  ASSERT_TRUE(store.upsert(service::db::Item{.id = "i"}, 0));
  const std::string path =
      write_file(R"({"item":{"id":"i","package_id":"p","name":"n","active":true}})");
  const auto loaded = server::load_seed(store, path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), path + ":1: item is already stored, at version 1");
}

// Asked to stop, the load ends before the next line and keeps what it wrote.
TEST_F(SeedTest, AStopEndsTheLoadBeforeTheNextLine) {
  class StopsAfterTwoWrites final : public server::Store {
   public:
    std::stop_source stop;
    server::MemoryStore inner;
    server::StoreResult<service::db::UpsertOutcome> upsert(service::db::Recipient r,
                                                           service::db::Version v) override {
      return counted(inner.upsert(std::move(r), v));
    }
    server::StoreResult<service::db::UpsertOutcome> upsert(service::db::Package p,
                                                           service::db::Version v) override {
      return counted(inner.upsert(std::move(p), v));
    }
    server::StoreResult<service::db::UpsertOutcome> upsert(service::db::Item i,
                                                           service::db::Version v) override {
      return counted(inner.upsert(std::move(i), v));
    }
    server::StoreResult<std::optional<service::db::RecipientBundle>> recipient_bundle(
        std::string_view id) override {
      return inner.recipient_bundle(id);
    }

   private:
    server::StoreResult<service::db::UpsertOutcome> counted(
        server::StoreResult<service::db::UpsertOutcome> outcome) {
      if (++writes_ == 2) stop.request_stop();
      return outcome;
    }
    int writes_ = 0;
  };
  StopsAfterTwoWrites store;
  const std::string path = write_file(R"({"recipient":{"id":"r1"}})"
                                      "\n"
                                      R"({"package":{"id":"p","recipient_id":"r1"}})"
                                      "\n"
                                      R"({"recipient":{"id":"r2"}})"
                                      "\n");
  const auto loaded = server::load_seed(store, path, store.stop.get_token());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), path + ":3: stopped before this line");
  EXPECT_TRUE(store.inner.repository().recipient_bundle("r1"));
  EXPECT_FALSE(store.inner.repository().recipient_bundle("r2"));
}

TEST(Seed, AMissingFileIsNamed) {
  server::MemoryStore store;
  const auto loaded = server::load_seed(store, "/nonexistent/seed.jsonl");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "/nonexistent/seed.jsonl: cannot open the seed file");
}

}  // namespace
