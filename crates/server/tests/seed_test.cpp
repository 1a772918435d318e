// The seed file: good files load in order, a bad line stops the load with
// FILE:LINE: reason before anything is written, and a file loaded before
// loads again as a no-op.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stop_token>

#include "api/recipients.hpp"
#include "app/seed.hpp"
#include "db/memory_store.hpp"

namespace {

// Writes small line-by-line JSON files, loads them with server::load_seed into an in-memory store,
// and checks both the returned result and what the store then holds. A successful load reports
// written and skipped counts in three slots; a failed one gives a text that starts with the path,
// then the line number when the load ended at a line. After a load that ended at a line, the tests
// also read the store, because nothing from that file may be left in it.
class SeedTest : public ::testing::Test {
 protected:
  std::string write_file(const std::string& text) {
    // The test's name keeps tests apart and the counter keeps one test's files apart, so a second
    // call ends in "-1.jsonl" and leaves the first file alone.
    const auto path =
        std::filesystem::path(::testing::TempDir()) /
        (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
         std::to_string(files_++) + ".jsonl");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned. Binary mode keeps the line endings exactly as the test
    // spells them.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  int files_ = 0;
};

TEST_F(SeedTest, StoresEveryRecordAsAFirstWriteInFileOrder) {
  // The item comes before its package and the package before its recipient, so a load may not
  // insist that a parent comes first. The text also mixes LF, CRLF, a blank line and a last line
  // without a newline.
  const std::string path =
      write_file(R"({"item":{"id":"i1","package_id":"p1","name":"Lamp","active":true}})"
                 "\n"
                 R"({"recipient":{"id":"r1","display_name":"Ada","version":40}})"
                 "\r\n\n"
                 R"({"package":{"id":"p1","recipient_id":"r1","shipping_status":"Shipped"}})");
  service::db::MemoryStore store;
  const auto counts = server::load_seed(store, path);
  ASSERT_TRUE(counts) << counts.error();
  // The blank line adds to neither count.
  EXPECT_EQ(counts->written, (std::array<std::size_t, 3>{1, 1, 1}));
  EXPECT_EQ(counts->skipped, (std::array<std::size_t, 3>{}));
  const auto bundle = store.repository().recipient_bundle("r1");
  ASSERT_TRUE(bundle);
  // The file says version 40, but a first write is stored as version 1.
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
    // A new store for each case, so that r1 can only come from this case's file.
    service::db::MemoryStore store;
    const auto loaded = server::load_seed(store, path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), path + ":3: " + c.reason);
    EXPECT_FALSE(store.repository().recipient_bundle("r1"));
  }
}

// A restart with the same seed loads nothing new and succeeds; a record
// stored with other fields stops the load at its line, writing nothing.
TEST_F(SeedTest, ASeedAlreadyLoadedLoadsAgainAndAChangedRecordIsRefused) {
  const std::string lines = R"({"recipient":{"id":"r1","display_name":"Ada"}})"
                            "\n"
                            R"({"package":{"id":"p1","recipient_id":"r1"}})"
                            "\n"
                            R"({"item":{"id":"i1","package_id":"p1","name":"Lamp","active":true}})"
                            "\n";
  service::db::MemoryStore store;
  ASSERT_TRUE(server::load_seed(store, write_file(lines)));
  // The same text under a new path: records are recognised by their content, not by the file they
  // came from.
  const auto again = server::load_seed(store, write_file(lines));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->written, (std::array<std::size_t, 3>{}));
  EXPECT_EQ(again->skipped, (std::array<std::size_t, 3>{1, 1, 1}));
  EXPECT_EQ(store.repository().recipient_bundle("r1")->recipient.version, 1);

  const std::string changed =
      write_file(R"({"recipient":{"id":"r2"}})"
                 "\n"
                 R"({"item":{"id":"i1","package_id":"p1","name":"Lamp","active":false}})"
                 "\n"
                 R"({"recipient":{"id":"r1","display_name":"Bea"}})"
                 "\n");
  const auto refused = server::load_seed(store, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), changed + ":2: item is stored with other fields");
  EXPECT_FALSE(store.repository().recipient_bundle("r2"));
  EXPECT_EQ(store.repository().recipient_bundle("r1")->recipient.display_name, "Ada");
}

// Asked to stop, the load ends before the next line and writes nothing.
TEST_F(SeedTest, AStopEndsTheLoadBeforeItWrites) {
  std::stop_source stop;
  // Requested before the load starts, so the outcome does not depend on timing.
  stop.request_stop();
  service::db::MemoryStore store;
  const std::string path = write_file(R"({"recipient":{"id":"r1"}})"
                                      "\n");
  const auto loaded = server::load_seed(store, path, stop.get_token());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), path + ":1: stopped before this line");
  EXPECT_FALSE(store.repository().recipient_bundle("r1"));
}

TEST(Seed, AMissingFileIsNamed) {
  service::db::MemoryStore store;
  const auto loaded = server::load_seed(store, "/nonexistent/seed.jsonl");
  ASSERT_FALSE(loaded);
  // No line number here, as no line was reached.
  EXPECT_EQ(loaded.error(), "/nonexistent/seed.jsonl: cannot open the seed file");
}

}  // namespace
