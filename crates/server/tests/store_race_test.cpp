// Racing writers on every record kind, on every store the server offers:
// several threads write one id at once, each at the version it last saw.
// Exactly one write wins each version, so per id the accepted versions are
// 1..n without a gap or a repeat, n is what the store holds, and the record
// stored is the last one accepted. A lost update (two writers both told
// Updated{V + 1}) shows as a repeated version, in any build.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/backend.hpp"
#include "every_store.hpp"
#include "http/handler.hpp"
#include "test_records.hpp"

namespace {

using namespace service::db;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;

class StoreRace : public ::testing::TestWithParam<service::test_support::StoreKind> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    ASSERT_NE(store_, nullptr) << "the store could not be made";
  }
  std::unique_ptr<service::db::Store> store_;
};

// The record of kind `Record` that writer `t` writes as its `n`th write.
template <class Record>
Record record(const std::string& id, int t, int n) {
  const std::string mark = std::to_string(t) + "/" + std::to_string(n);
  if constexpr (std::is_same_v<Record, Recipient>) {
    return recipient(id, mark);
  } else if constexpr (std::is_same_v<Record, Package>) {
    return package(id, "owner-" + mark);
  } else {
    return item(id, "p", mark);
  }
}

template <class Record>
std::string mark_of(const Record& r) {
  if constexpr (std::is_same_v<Record, Recipient>) {
    return r.display_name.value_or("");
  } else if constexpr (std::is_same_v<Record, Package>) {
    return r.recipient_id.substr(6);
  } else {
    return r.name;
  }
}

// Races kThreads writers on one id of kind Record; returns the accepted
// writes by version, having checked that none was accepted twice.
template <class Record>
std::map<Version, std::string> race(service::db::Store& store, const std::string& id) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 150;
  std::mutex mutex;
  std::map<Version, std::string> accepted;
  std::vector<std::string> repeated;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        Version known = 0;
        for (int n = 0; n < kWrites; ++n) {
          const auto outcome = store.upsert(record<Record>(id, t, n), known);
          if (!outcome) {
            const std::scoped_lock lock(mutex);
            repeated.push_back("store error: " + outcome.error().message);
            return;
          }
          if (const auto* updated = std::get_if<Updated>(&*outcome)) {
            known = updated->new_version;
            const std::scoped_lock lock(mutex);
            const std::string mark = std::to_string(t) + "/" + std::to_string(n);
            if (!accepted.emplace(known, mark).second) {
              repeated.push_back("version " + std::to_string(known) + " accepted twice");
            }
          } else {
            known = std::get<Conflict>(*outcome).actual;
          }
        }
      });
    }
  }
  EXPECT_EQ(repeated, std::vector<std::string>{});
  return accepted;
}

// What the store holds of each kind, read back through a bundle.
TEST_P(StoreRace, ExactlyOneWriterWinsEachVersionOfEveryKind) {
  const auto recipients = race<Recipient>(*store_, "r");
  const auto packages = race<Package>(*store_, "pk");
  // The item's package, and the package's recipient, so that a bundle shows
  // the item; the packages raced above belong to other recipients.
  ASSERT_TRUE(store_->upsert(package("p", "r"), 0));
  const auto items = race<Item>(*store_, "i");

  const auto bundle = store_->recipient_bundle("r");
  ASSERT_TRUE(bundle && *bundle);
  const RecipientBundle& held = **bundle;
  const auto item_it =
      std::find_if(held.items.begin(), held.items.end(), [](const Item& i) { return i.id == "i"; });
  ASSERT_NE(item_it, held.items.end());
  // The raced package: moved to "owner-T/N" by each write, read through the
  // last owner's bundle.
  ASSERT_FALSE(packages.empty());
  ASSERT_TRUE(store_->upsert(recipient("owner-" + packages.rbegin()->second), 0));
  const auto owner = store_->recipient_bundle("owner-" + packages.rbegin()->second);
  ASSERT_TRUE(owner && *owner);
  ASSERT_EQ((*owner)->packages.size(), 1U);

  const auto expect_run = [](const char* kind, const std::map<Version, std::string>& accepted,
                             Version stored_version, const std::string& stored_mark) {
    SCOPED_TRACE(kind);
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(accepted.begin()->first, 1);
    EXPECT_EQ(accepted.rbegin()->first, static_cast<Version>(accepted.size()));  // no gaps
    EXPECT_EQ(stored_version, accepted.rbegin()->first);
    EXPECT_EQ(stored_mark, accepted.rbegin()->second);
  };
  expect_run("recipient", recipients, held.recipient.version, mark_of(held.recipient));
  expect_run("package", packages, (*owner)->packages.front().version,
             mark_of((*owner)->packages.front()));
  expect_run("item", items, item_it->version, mark_of(*item_it));
}

// `method` on `target` of `backend`, as a client sends it: `body` (none
// when empty) as JSON, or a merge patch for a PATCH, with `fields` set.
server::Response send(
    server::Backend& backend, server::http::verb method, const std::string& target,
    const std::string& body,
    std::initializer_list<std::pair<server::http::field, std::string>> fields = {}) {
  server::Request r(method, target, 11);
  r.set(server::http::field::host, "h");
  for (const auto& [name, value] : fields) r.set(name, value);
  if (!body.empty()) {
    r.set(server::http::field::content_type, method == server::http::verb::patch
                                                 ? "application/merge-patch+json"
                                                 : "application/json");
    r.body() = body;
  }
  r.prepare_payload();
  return server::handle_request(backend, r);
}

// Writers racing over HTTP on one tag (If-Match, no expected_version):
// of each round exactly one wins, and the others get 412 with the tag that
// won; on every store.
TEST_P(StoreRace, ExactlyOneWriterWinsEachTag) {
  server::Backend backend(std::move(store_));
  backend.mark_started();
  // A PUT, or a DELETE, of the raced item under If-Match `tag` (none:
  // If-None-Match: *, a creation).
  const auto write = [&](server::http::verb method, const std::string& tag,
                         const std::string& name) {
    return send(backend, method, "/items/raced",
                method == server::http::verb::put
                    ? R"({"package_id":"p","name":")" + name + R"(","active":true})"
                    : "",
                {tag.empty() ? std::pair{server::http::field::if_none_match, std::string("*")}
                             : std::pair{server::http::field::if_match, tag}});
  };
  std::string tag(write(server::http::verb::put, "", "first")[server::http::field::etag]);
  ASSERT_FALSE(tag.empty());
  std::set<std::string> tags = {tag};
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  int removals = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::mutex mutex;
    std::vector<server::Response> won;
    std::vector<unsigned> lost;
    {
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
          // Every third round they race to remove it; in half the others,
          // one removal races the writes.
          const bool removes = round % 3 == 1 || (t == 0 && round % 2 == 0);
          const auto method = removes ? server::http::verb::delete_ : server::http::verb::put;
          server::Response answer =
              write(method, tag, std::to_string(round) + "/" + std::to_string(t));
          const std::scoped_lock lock(mutex);
          if (answer.result() == server::http::status::ok ||
              answer.result() == server::http::status::no_content) {
            won.push_back(std::move(answer));
          } else {
            lost.push_back(answer.result_int());
          }
        });
      }
    }
    ASSERT_EQ(won.size(), 1U) << "round " << round;
    EXPECT_EQ(lost, std::vector<unsigned>(kThreads - 1, 412U)) << "round " << round;
    if (won.front().result() == server::http::status::no_content) {
      ++removals;
      // Created again: a tag never given before.
      const server::Response created = write(server::http::verb::put, "", "again");
      ASSERT_EQ(created.body(), R"({"new_version":1})");
      tag = std::string(created[server::http::field::etag]);
    } else {
      tag = std::string(won.front()[server::http::field::etag]);
    }
    EXPECT_TRUE(tags.insert(tag).second) << "the tag " << tag << " was given twice";
  }
  EXPECT_GE(removals, kRounds / 3);
}

// PATCHes of different fields of one record at once, each without a
// precondition, each thread's in turn, within the deadline the server
// gives a request: every one lands (a PATCH that loses a race reads again
// until its deadline, not a fixed number of times) and none is lost (each
// applies to the record as the others left it), on every store.
TEST_P(StoreRace, ConcurrentPatchesLoseNoField) {
  server::Backend backend(std::move(store_));
  backend.mark_started();
  ASSERT_EQ(send(backend, server::http::verb::put, "/recipients/patched?expected_version=0", "{}")
                .result(),
            server::http::status::ok);
  const std::vector<std::string> fields = {"detail_1",   "detail_2",    "detail_3",
                                           "detail_4",   "detail_5",    "display_name",
                                           "short_code", "external_ref"};
  constexpr int kPatches = 9;  // each field's, one after another
  std::vector<std::vector<unsigned>> statuses(fields.size());
  {
    std::vector<std::jthread> patchers;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      patchers.emplace_back([&, f] {
        const service::db::CallDeadline within(std::chrono::steady_clock::now() +
                                               std::chrono::seconds(20));
        for (int n = 0; n < kPatches; ++n) {
          statuses[f].push_back(send(backend, server::http::verb::patch, "/recipients/patched",
                                     R"({")" + fields[f] + R"(":"v)" + std::to_string(n) + R"("})")
                                    .result_int());
        }
      });
    }
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    EXPECT_EQ(statuses[f], std::vector<unsigned>(kPatches, 200U)) << fields[f];
  }
  const auto stored = backend.store().read_record(RecordKind::recipient, "patched");
  ASSERT_TRUE(stored && *stored);
  const auto& r = std::get<Recipient>((*stored)->record);
  EXPECT_EQ(r.version, static_cast<Version>(1 + fields.size() * kPatches));
  const std::optional<std::string> last = "v" + std::to_string(kPatches - 1);
  for (const auto* text : {&r.detail_1, &r.detail_2, &r.detail_3, &r.detail_4, &r.detail_5,
                           &r.display_name, &r.short_code, &r.external_ref}) {
    EXPECT_EQ(*text, last);
  }
}

// Batches that write the same records in opposite orders, at once: each
// lands (none deadlocks into a refusal), on every store.
TEST_P(StoreRace, BatchesInOppositeOrdersAllLand) {
  server::Backend backend(std::move(store_));
  backend.mark_started();
  const std::vector<std::string> ids = {"b1", "b2", "b3", "b4"};
  for (const std::string& id : ids) {
    ASSERT_EQ(
        send(backend, server::http::verb::put, "/recipients/" + id + "?expected_version=0", "{}")
            .result(),
        server::http::status::ok);
  }
  const auto batch = [&](bool reversed, int n) {
    std::string writes;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const std::string& id = ids[reversed ? ids.size() - 1 - k : k];
      if (!writes.empty()) writes += ',';
      writes += R"({"op":"patch","kind":"recipient","id":")" + id +
                R"(","record":{"display_name":")" + std::to_string(n) + R"("}})";
    }
    return R"({"writes":[)" + writes + "]}";
  };
  constexpr int kBatches = 20;
  std::vector<std::vector<unsigned>> statuses(2);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, t] {
        for (int n = 0; n < kBatches; ++n) {
          // Under the second a database waits before it looks for a
          // deadlock: a batch that met one is not answered in time.
          const service::db::CallDeadline within(std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(900));
          statuses[t].push_back(
              send(backend, server::http::verb::post, "/batch", batch(t == 1, n)).result_int());
        }
      });
    }
  }
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(statuses[t], std::vector<unsigned>(kBatches, 200U)) << "writer " << t;
  }
  for (const std::string& id : ids) {
    const auto stored = backend.store().read_record(RecordKind::recipient, id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(std::get<Recipient>((*stored)->record).version, 1 + 2 * kBatches) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStore, StoreRace,
                         ::testing::ValuesIn(service::test_support::every_store()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
