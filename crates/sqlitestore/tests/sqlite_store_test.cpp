// What the store suites cannot see of the SQLite store: the header check
// of a file, a file it must not use left byte for byte as it was, two stores on one file, the
// identity of a copy, a write that fails alone among the writes it commits with, and a write whose
// time is up before it begins.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_guard.hpp"
#include "known_revisions.hpp"
#include "sqlite_store.hpp"

namespace {

namespace db = service::db;
using namespace std::chrono_literals;
using sqlitestore::SqliteStore;

class SqliteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "quorbel-sqlite-test-XXXXXX");
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  [[nodiscard]] std::string file(const char* name = "store.sqlite") const {
    return (folder_ / name).string();
  }
  // Runs `sql` on a connection of the test's own.
  static void raw(const std::string& path, const std::string& sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(handle);
  }
  // Every file of the folder, with its bytes.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> contents() const {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      all.emplace_back(entry.path().filename().string(),
                       std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::ranges::sort(all);
    return all;
  }

  std::filesystem::path folder_;
};

db::Recipient recipient(std::string id, std::string name = "n") {
  db::Recipient r;
  r.id = std::move(id);
  r.display_name = std::move(name);
  return r;
}

// A header of `pages` pages of 4096 bytes, its page count valid or not.
sqlitestore::detail::FileHead head_of(std::uint64_t size, std::uint32_t pages, bool valid = true) {
  sqlitestore::detail::FileHead head;
  head.size = size;
  std::memcpy(head.header.data(), "SQLite format 3", 16);
  head.header[16] = 0x10;  // 4096
  head.header[18] = head.header[19] = 2;
  head.header[21] = 64;
  head.header[22] = head.header[23] = 32;
  head.header[27] = 7;  // the change counter
  for (int i = 0; i < 4; ++i)
    head.header[28 + i] = static_cast<unsigned char>(pages >> (24 - 8 * i));
  head.header[95] = valid ? 7 : 6;  // valid for that change
  return head;
}

sqlitestore::detail::FileHead with_wal(sqlitestore::detail::FileHead head, std::uint64_t frames,
                                       std::uint32_t magic = 0x377f0682) {
  head.wal_size = 32 + frames * (4096 + 24);
  for (int i = 0; i < 4; ++i)
    head.wal_header[i] = static_cast<unsigned char>(magic >> (24 - 8 * i));
  head.wal_header[10] = 0x10;  // 4096
  return head;
}

// What the header says of a file: whole, truncated (also beyond what its
// WAL could hold), not a database, or new.
TEST(FileHeader, SaysWhetherTheFileIsWhole) {
  using sqlitestore::detail::FileHead;
  FileHead text;
  text.size = 200;
  std::memcpy(text.header.data(), "a shopping list, not a database", 31);
  FileHead odd_page = head_of(40'960, 10);
  odd_page.header[16] = 0x0f;
  FileHead short_magic;
  short_magic.size = 10;
  std::memcpy(short_magic.header.data(), "SQLite for", 10);
  const struct {
    const char* what;
    FileHead head;
    const char* says;  // a part of the reason, "" for none
  } cases[] = {
      {"empty: a new file", FileHead{}, ""},
      {"empty beside a WAL", with_wal(FileHead{}, 1), "it is empty, but its -wal holds"},
      {"whole", head_of(40'960, 10), ""},
      {"longer than its pages", head_of(50'000, 10), ""},
      {"a page short", head_of(36'864, 10), "it is truncated: 36864 bytes, but its header says 10"},
      {"a byte short", head_of(40'959, 10), "it is truncated"},
      {"a header's start", short_magic, "less than a header's 100"},
      {"not a database", text, "it is not a SQLite database"},
      {"a page size that is none", odd_page, "its header is damaged"},
      {"short, the missing pages in the WAL", with_wal(head_of(8192, 10), 8), ""},
      {"short by more than the WAL holds", with_wal(head_of(8192, 10), 7),
       "and its -wal holds 7 pages at most"},
      {"short beside a WAL that is none", with_wal(head_of(8192, 10), 8, 0x12345678),
       "it is truncated"},
      {"no page count to go by", head_of(8192, 10, false), ""},
      {"no page count, less than a page", head_of(1000, 10, false), "it is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string why = sqlitestore::detail::judge_header(c.head);
    if (*c.says == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
  }
}

// A file of a newer layout, or of another program, is refused as a schema
// the build must not use, and no byte of it (or beside it) changes.
TEST_F(SqliteFile, AFileItMustNotUseIsRefusedAndLeftByteForByte) {
  {
    SqliteStore store(file(), 2, 5s);
    ASSERT_TRUE(store.open());
    ASSERT_TRUE(store.put(recipient("r"), {}));
  }
  raw(file(), "UPDATE quorbel_schema SET version = version + 1");
  raw(file("other.sqlite"), "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES ('x');");
  for (const char* name : {"store.sqlite", "other.sqlite"}) {
    SCOPED_TRACE(name);
    const auto before = contents();
    {
      SqliteStore store(file(name), 2, 5s);
      const auto opened = store.open();
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, db::StoreError::Kind::schema) << opened.error().message;
      EXPECT_FALSE(store.read_record(db::RecordKind::recipient, "r"));
    }
    EXPECT_EQ(contents(), before);
  }
}

// Two stores on one file: one sequence of write numbers and of feed
// positions, each store's reads see the other's writes, racing writers on
// both win each version once, and a store hears of the other's writes.
TEST_F(SqliteFile, TwoStoresOnOneFileShareItsRecordsAndItsNumbers) {
  SqliteStore first(file(), 2, 5s);
  SqliteStore second(file(), 2, 5s);
  ASSERT_TRUE(first.open());
  ASSERT_TRUE(second.open());
  EXPECT_EQ(first.identity(), second.identity());
  std::vector<std::string> heard;
  first.on_change([&](std::string_view id) { heard.emplace_back(id); });

  std::set<db::WriteNumber> numbers;
  constexpr int kThreads = 4;
  constexpr int kWrites = 60;
  std::mutex mutex;
  std::set<db::Version> accepted;
  std::vector<std::string> errors;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        SqliteStore& store = t % 2 == 0 ? first : second;
        db::Version known = 0;
        for (int n = 0; n < kWrites; ++n) {
          const auto outcome =
              store.put(recipient("raced", std::to_string(t)), {.version = known, .written = {}});
          const std::scoped_lock lock(mutex);
          if (!outcome) {
            errors.push_back(outcome.error().message);
            return;
          }
          if (const auto* done = std::get_if<db::Written>(&*outcome)) {
            known = done->version;
            EXPECT_TRUE(accepted.insert(done->version).second) << "version " << done->version;
            EXPECT_TRUE(numbers.insert(done->written).second) << "number " << done->written;
          } else {
            known = std::get<db::Conflict>(*outcome).actual;
          }
        }
      });
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>{});
  ASSERT_FALSE(accepted.empty());
  EXPECT_EQ(*accepted.rbegin(), static_cast<db::Version>(accepted.size()));
  const auto read_first = first.read_record(db::RecordKind::recipient, "raced");
  const auto read_second = second.read_record(db::RecordKind::recipient, "raced");
  ASSERT_TRUE(read_first && *read_first && read_second && *read_second);
  EXPECT_EQ((*read_first)->record, (*read_second)->record);
  EXPECT_EQ(std::get<db::Recipient>((*read_first)->record).version, *accepted.rbegin());

  // One feed: a change for every accepted write, through either store.
  EXPECT_EQ(first.feed_head().value(), static_cast<db::Position>(accepted.size()));
  EXPECT_EQ(second.changes(std::nullopt, 1000).value(), first.changes(std::nullopt, 1000).value());

  // The second writes alone; the first's next write finds that it did.
  heard.clear();
  ASSERT_TRUE(second.put(recipient("theirs"), {}));
  ASSERT_TRUE(first.put(recipient("mine"), {}));
  EXPECT_NE(std::ranges::find(heard, ""), heard.end());
  EXPECT_NE(std::ranges::find(heard, "mine"), heard.end());
  const auto theirs = first.read_record(db::RecordKind::recipient, "theirs").value();
  const auto mine = second.read_record(db::RecordKind::recipient, "mine").value();
  ASSERT_TRUE(theirs && mine);
  EXPECT_LT(theirs->written, mine->written);
  EXPECT_GT(theirs->written, *numbers.rbegin());
}

// A revision known at once is the file's: a write through either store of
// the file forgets the revisions it raised before it is answered, and a
// read that a commit overtook keeps nothing.
TEST_F(SqliteFile, ARevisionKnownAtOnceIsTheFilesAfterAWriteThroughEitherStore) {
  SqliteStore first(file(), 2, 5s);
  SqliteStore second(file(), 2, 5s);
  ASSERT_TRUE(first.open());
  ASSERT_TRUE(second.open());
  EXPECT_EQ(first.known_revision("r"), std::nullopt);  // nothing read yet
  ASSERT_TRUE(first.put(recipient("r"), {}));
  const db::Revision stored = first.revision("r").value();
  EXPECT_EQ(first.known_revision("r"), stored);
  EXPECT_EQ(second.known_revision("r"), stored);  // one file, one knowledge

  // A write of "r" at the version it is stored at.
  const auto rewrite = [](SqliteStore& store, std::string name) {
    const auto stored = store.read_record(db::RecordKind::recipient, "r").value();
    ASSERT_TRUE(stored);
    const db::Version version = std::get<db::Recipient>(stored->record).version;
    const auto put =
        store.put(recipient("r", std::move(name)), {.version = version, .written = {}});
    ASSERT_TRUE(put && std::holds_alternative<db::Written>(*put));
  };
  for (SqliteStore* writer : {&second, &first}) {
    const db::Revision before = writer->revision("r").value();
    rewrite(*writer, "again");
    EXPECT_EQ(first.known_revision("r"), std::nullopt);
    const db::Revision after = first.revision("r").value();
    EXPECT_GT(after, before);
    EXPECT_EQ(second.known_revision("r"), after);
    // A read of the recipient keeps the revision it read at.
    rewrite(first, "once more");
    const db::RecipientRead read = second.read_recipient("r").value();
    EXPECT_EQ(first.known_revision("r"), read.revision);
  }
}

TEST(KnownRevisions, KeepsNothingThatACommitOvertookAndStaysBounded) {
  sqlitestore::detail::KnownRevisions known;
  const auto began = known.generation();
  known.forget({"other"});  // a commit between the read's start and its keeping
  known.keep("r", 7, began);
  EXPECT_EQ(known.find("r"), std::nullopt);
  known.keep("r", 8, known.generation());
  EXPECT_EQ(known.find("r"), 8U);
  known.forget({""});  // every recipient
  EXPECT_EQ(known.find("r"), std::nullopt);

  const std::string big(1 << 20, 'x');
  for (int n = 0; n < 20; ++n) known.keep(big + std::to_string(n), 1, known.generation());
  EXPECT_EQ(known.find(big + "0"), std::nullopt);  // started again past 16 MiB
  EXPECT_EQ(known.find(big + "19"), 1U);
}

// A copy of the file holds the same records under another identity (its
// tags must not stand for the original's); the file itself keeps its own.
TEST_F(SqliteFile, ACopyOfTheFileHasAnotherIdentity) {
  std::string identity;
  {
    SqliteStore store(file(), 2, 5s);
    ASSERT_TRUE(store.open());
    identity = store.identity();
    ASSERT_TRUE(store.put(recipient("r", "copied"), {}));
  }
  std::filesystem::copy_file(file(), file("copy.sqlite"));
  SqliteStore again(file(), 2, 5s);
  SqliteStore copy(file("copy.sqlite"), 2, 5s);
  ASSERT_TRUE(again.open());
  ASSERT_TRUE(copy.open());
  EXPECT_FALSE(identity.empty());
  EXPECT_EQ(again.identity(), identity);
  EXPECT_NE(copy.identity(), identity);
  const auto read = copy.read_record(db::RecordKind::recipient, "r").value();
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<db::Recipient>(read->record).display_name, "copied");
}

// Writes queued together commit in one transaction; the one the file
// refuses (a trigger of the test's) fails alone, whether it ends only its
// statement or the whole transaction, and the others land with their
// changes, the refused one leaving none.
TEST_F(SqliteFile, AWriteThatFailsInAGroupFailsAlone) {
  for (const char* how : {"ABORT", "ROLLBACK"}) {
    SCOPED_TRACE(how);
    const std::string path = file((std::string(how) + ".sqlite").c_str());
    SqliteStore store(path, 2, 10s);
    ASSERT_TRUE(store.open());
    raw(path, std::string("CREATE TRIGGER refuse BEFORE INSERT ON recipients WHEN NEW.id = "
                          "CAST('bad' AS BLOB) BEGIN SELECT RAISE(") +
                  how + ", 'refused by the test'); END;");
    const std::size_t commits = store.commits();

    // The file's write lock held, so that the writes queue up behind the first.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::vector<std::string> ids = {"first", "a", "bad", "b", "c"};
    std::vector<db::StoreResult<db::PutOutcome>> outcomes(ids.size(), db::Stale{});
    {
      std::vector<std::jthread> writers;
      for (std::size_t n = 0; n < ids.size(); ++n) {
        writers.emplace_back([&, n] { outcomes[n] = store.put(recipient(ids[n]), {}); });
        // The first leads alone, waiting for the lock; the rest queue behind it.
        std::this_thread::sleep_for(n == 0 ? 200ms : 20ms);
      }
      std::this_thread::sleep_for(200ms);
      ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(holder);

    EXPECT_EQ(store.commits() - commits, 2U) << "the first alone, then the rest together";
    std::vector<db::Position> positions;
    for (std::size_t n = 0; n < ids.size(); ++n) {
      SCOPED_TRACE(ids[n]);
      const auto read = store.read_record(db::RecordKind::recipient, ids[n]);
      ASSERT_TRUE(read);
      if (ids[n] == "bad") {
        ASSERT_FALSE(outcomes[n]);
        EXPECT_EQ(outcomes[n].error().kind, db::StoreError::Kind::refused)
            << outcomes[n].error().message;
        EXPECT_FALSE(*read);
      } else {
        ASSERT_TRUE(outcomes[n]) << outcomes[n].error().message;
        ASSERT_TRUE(std::holds_alternative<db::Written>(*outcomes[n]));
        ASSERT_TRUE(*read);
        EXPECT_EQ((*read)->written, std::get<db::Written>(*outcomes[n]).written);
      }
    }
    const auto feed = store.changes(std::nullopt, 100).value();
    const auto& page = std::get<db::ChangePage>(feed);
    ASSERT_EQ(page.changes.size(), ids.size() - 1);
    for (std::size_t n = 0; n < page.changes.size(); ++n) {
      EXPECT_EQ(page.changes[n].position, static_cast<db::Position>(n + 1));
      EXPECT_NE(page.changes[n].id, "bad");
    }
  }
}

// A write whose caller's time is up before it begins is not made.
TEST_F(SqliteFile, AWritePastItsDeadlineIsNotMade) {
  SqliteStore store(file(), 2, 5s);
  ASSERT_TRUE(store.open());
  {
    const db::CallDeadline past(std::chrono::steady_clock::now() - 1ms);
    const auto put = store.put(recipient("late"), {});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, db::StoreError::Kind::unavailable);
  }
  EXPECT_FALSE(store.read_record(db::RecordKind::recipient, "late").value());
  EXPECT_EQ(store.feed_head().value(), 0);
}

// interrupt() ends a write that waits for the file's lock at once, long
// before its timeout, and refuses every later call.
TEST_F(SqliteFile, AnInterruptEndsAWaitingWriteAndEveryLaterCall) {
  SqliteStore store(file(), 2, 20s);
  ASSERT_TRUE(store.open());
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  db::StoreResult<db::PutOutcome> put = db::Stale{};
  std::chrono::steady_clock::duration waited{};
  {
    const std::jthread writer([&] {
      const auto began = std::chrono::steady_clock::now();
      put = store.put(recipient("waits"), {});
      waited = std::chrono::steady_clock::now() - began;
    });
    std::this_thread::sleep_for(200ms);
    store.interrupt();
  }
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, db::StoreError::Kind::unavailable);
  EXPECT_LT(waited, 5s);
  const auto read = store.read_record(db::RecordKind::recipient, "waits");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, db::StoreError::Kind::unavailable);
  EXPECT_FALSE(store.put(recipient("later"), {}));
}

}  // namespace
