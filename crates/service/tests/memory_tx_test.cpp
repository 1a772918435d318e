// The memory store's transaction shows each write as its commit stores it.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "db/memory_store.hpp"
#include "test_records.hpp"

namespace {

using namespace service::db;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;

// What a transaction reads of the records it wrote, and the write numbers
// it answered, are what the store holds once it commits: after a cascade
// (each record it takes uses a write number), and for a record placed anew
// (new, or moved) or left where it was.
TEST(MemoryTransaction, ShowsEachWriteAsItsCommitStoresIt) {
  MemoryStore store;
  for (const AnyRecord& record :
       {AnyRecord(recipient("r1")), AnyRecord(recipient("r2")), AnyRecord(package("p1", "r1")),
        AnyRecord(package("p2", "r1")), AnyRecord(package("p3", "r2")),
        AnyRecord(item("i1", "p1", "a")), AnyRecord(item("i2", "p1", "b")),
        AnyRecord(item("i3", "p2", "c")), AnyRecord(item("i4", "p3", "d")),
        AnyRecord(item("i6", "p3", "f"))}) {
    ASSERT_TRUE(store.put(record, Expect{}));
  }
  // The first removes r1 with what it holds; the others are puts.
  const std::vector<AnyRecord> writes = {
      AnyRecord(recipient("r1")),
      AnyRecord(item("i4", "p3", "d2")),         // stays in p3
      AnyRecord(item("i5", "p3", "e")),          // new
      AnyRecord(package("p3", "r3")),            // moves
      AnyRecord(item("i6", "p4", "f2", false)),  // moves, turns inactive
      AnyRecord(item("i5", "p3", "e2")),         // over the transaction's own write
  };
  std::vector<std::pair<RecordKind, Text>> touched;
  std::vector<StoredRecord> seen;
  std::vector<WriteNumber> answered;
  const auto done = store.transact([&](Transaction& tx) -> StoreResult<Finish> {
    for (std::size_t k = 0; k < writes.size(); ++k) {
      const AnyRecord& record = writes[k];
      const auto kind = static_cast<RecordKind>(record.index());
      const Text id = std::visit([](const auto& r) { return r.id; }, record);
      if (k == 0) {
        const auto gone = tx.remove(kind, id, Expect{}, true);
        EXPECT_EQ(gone.value(), RemoveOutcome(Removed{1, 2, 3}));
      } else {
        const auto put = tx.put(record, Expect{});
        answered.push_back(std::get<Written>(put.value()).written);
      }
      touched.emplace_back(kind, id);
    }
    for (const auto& [kind, id] : touched) {
      if (auto found = tx.read_record(kind, id).value()) seen.push_back(std::move(*found));
    }
    return Finish::commit;
  });
  ASSERT_TRUE(done) << done.error().message;
  std::vector<StoredRecord> stored;
  for (const auto& [kind, id] : touched) {
    if (auto found = store.read_record(kind, id).value()) stored.push_back(std::move(*found));
  }
  ASSERT_EQ(stored.size(), seen.size());
  for (std::size_t k = 0; k < stored.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(stored[k].record, seen[k].record);
    EXPECT_EQ(stored[k].written, seen[k].written);
    EXPECT_EQ(stored[k].placed, seen[k].placed);
  }
  // Each put answered the write number its record is stored under, but
  // i5's first, which its second replaced.
  const std::vector<std::pair<RecordKind, Text>> put = {{RecordKind::item, "i4"},
                                                        {RecordKind::item, "i5"},
                                                        {RecordKind::package, "p3"},
                                                        {RecordKind::item, "i6"},
                                                        {RecordKind::item, "i5"}};
  ASSERT_EQ(answered.size(), put.size());
  for (std::size_t k = 0; k < put.size(); ++k) {
    if (k == 1) continue;
    EXPECT_EQ(store.read_record(put[k].first, put[k].second).value()->written, answered[k]) << k;
  }
  EXPECT_EQ(std::get<Item>(store.read_record(RecordKind::item, "i5").value()->record).name, "e2");
}

}  // namespace
