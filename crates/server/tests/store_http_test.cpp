// Every store under the server's request handling: random scripts and the
// store fuzz corpus replayed as HTTP requests to a memory-store backend and
// to one on each store, whose every answer must be byte for byte the memory
// store's; racing writers over HTTP (one tag, merge patches, batches); and
// two instances on one PostgreSQL database. The store contract itself runs in
// each store's crate (crates/service/tests/contract).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/recipients.hpp"
#include "app/backend.hpp"
#include "every_store.hpp"
#include "http/handler.hpp"
#include "store_script.hpp"
#include "wire/codec.hpp"

namespace {

using namespace service::db;
using service::contract::StoreUnderTest;
using service::test_support::corpus_and_random_scripts;

// A fresh store of the kind under test, for a backend to take.
class OverStore : public ::testing::TestWithParam<StoreUnderTest> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    ASSERT_NE(store_, nullptr) << "the store could not be made";
  }
  std::unique_ptr<Store> store_;
};

// Named as the store contract's suites (EveryStore/StoreContract.*/NAME,
// EveryStore/StoreRace.*/NAME), so that one filter finds a suite's tests in
// every crate.
class StoreContract : public OverStore {};
class StoreRace : public OverStore {};

namespace json = boost::json;
using server::http::field;
using server::http::verb;

server::Request request(verb method, std::string target, std::string body = {}) {
  server::Request r(method, target, 11);
  r.set(field::host, "localhost");
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

std::string pct(std::string_view id) {
  return boost::urls::encode(id, boost::urls::unreserved_chars);
}

// What a client sees of an answer: status, content type, body.
std::string seen(const server::Response& response) {
  return std::to_string(response.result_int()) + " " + std::string(response[field::content_type]) +
         " " + response.body().str();
}

struct Reach {
  std::size_t scripts = 0, steps = 0, answers = 0;
};

// The entity tags a backend gave, each under its target, with the body it
// stood for there.
using Tags = std::map<std::string, std::string>;

// The snapshot at `target` from `backend`: its tag never stands for two
// bodies of that target (a tag is the target's own: another recipient's
// snapshot may carry the same), a changed body has a new tag, and If-None-Match with the last tag
// seen answers 304 exactly when the tag still holds, never for a changed
// body.
std::optional<std::string> check_tags(server::Backend& backend, const std::string& id,
                                      const std::string& target, Tags& tags, std::size_t step) {
  const std::string where = "step " + std::to_string(step) + ": " + target + ": ";
  const server::Response now = server::handle_request(backend, request(verb::get, target));
  if (now.result() != server::http::status::ok) return std::nullopt;
  // What was served (from the cache, perhaps) is what the store holds now.
  const auto bundle = backend.store().recipient_bundle(id);
  if (!bundle || !*bundle) return where + "served a snapshot the store does not hold";
  const std::string fresh_body = json::serialize(
      server::snapshot_to_json(service::api::snapshot_of_bundle(std::move(**bundle))));
  if (fresh_body != now.body()) {
    return where + "served\n " + now.body().str() + "\n while the store holds\n " + fresh_body;
  }
  const std::string tag(now[field::etag]);
  if (tag.size() < 3 || tag.front() != '"' || tag.back() != '"') return where + "tag " + tag;
  const auto [it, fresh] = tags.emplace(target + " " + tag, now.body().str());
  if (!fresh && it->second != now.body()) {
    return where + "the tag " + tag + " stands for two bodies:\n " + it->second + "\n " +
           now.body().str();
  }
  const std::string last_key = "last " + target;
  const auto last = tags.find(last_key);
  if (last != tags.end()) {
    server::Request conditional = request(verb::get, target);
    conditional.set(field::if_none_match, last->second);
    const server::Response answer = server::handle_request(backend, conditional);
    const bool unchanged = tags.at(target + " " + last->second) == now.body();
    const bool not_modified = answer.result() == server::http::status::not_modified;
    // 304 never hides a change; a write that changed nothing shown may
    // still move the tag (so 200 for an unchanged body is allowed).
    const bool same_tag = last->second == tag;
    if (not_modified != same_tag || (not_modified && !unchanged) ||
        (not_modified && !answer.body().empty())) {
      return where + "If-None-Match " + last->second + " (now " + tag + ") answered " +
             std::to_string(answer.result_int()) + " for a body " +
             (unchanged ? "unchanged" : "changed");
    }
  }
  tags[last_key] = tag;
  return std::nullopt;
}

// Every page of `listing` from `backend`, two records a page, each as a
// client sees it with its cursor left out.
std::vector<std::string> pages_of(server::Backend& backend, const std::string& listing) {
  std::vector<std::string> pages;
  std::string target = listing + "?limit=2";
  for (int n = 0; n < 50; ++n) {
    const server::Response page = server::handle_request(backend, request(verb::get, target));
    if (page.result() != server::http::status::ok) {
      pages.push_back(seen(page));
      break;
    }
    json::object body = json::parse(page.body().view()).as_object();
    const json::value cursor = body.at("next_cursor");
    body["next_cursor"] = cursor.is_null() ? "none" : "given";
    // Each store's positions are its own (and a database's feed may lag).
    body["position"] = body.at("position").is_string() ? "given" : "none";
    pages.push_back(seen(page).substr(0, 4) + json::serialize(body));
    if (cursor.is_null()) break;
    target = listing + "?limit=2&cursor=" + std::string(cursor.as_string());
  }
  return pages;
}

// Replays `script` as HTTP requests to a memory-store backend and to one
// on the store under test, a snapshot of every script id after each step;
// every answer must be the same bytes. Nullopt when all were.
std::optional<std::string> replay_over_http(std::span<const std::uint8_t> script,
                                            std::unique_ptr<Store> tested, Reach& reach) {
  server::Backend memory(std::make_unique<MemoryStore>());
  server::Backend other(std::move(tested));
  memory.mark_started();
  other.mark_started();
  Tags tags;
  // The stored version of each (kind, id), as the memory backend answered.
  std::map<std::pair<std::size_t, std::string>, Version> versions;
  std::optional<server::Response> last;
  const auto both = [&](const server::Request& r, std::size_t step) -> std::optional<std::string> {
    last = server::handle_request(memory, r);
    const std::string want = seen(*last);
    const std::string got = seen(server::handle_request(other, r));
    ++reach.answers;
    if (want == got) return std::nullopt;
    return "step " + std::to_string(step) + ": " + std::string(r.method_string()) + " " +
           std::string(r.target()) + "\n memory:    " + want + "\n the other: " + got;
  };
  const auto steps = service::test_support::decode_store_script(script);
  for (std::size_t n = 0; n < steps.size(); ++n) {
    std::optional<std::string> differs;
    std::visit(
        [&]<class W>(const W& w) {
          if constexpr (!std::is_same_v<W, std::monostate>) {
            Version& stored = versions[{steps[n].write.index(), w.id}];
            const std::string target =
                "/" + std::string(service::db::KindTraits<W>::plural) + "/" + pct(w.id) +
                "?expected_version=" + std::to_string(steps[n].expected(stored));
            differs =
                both(request(verb::put, target, json::serialize(server::record_to_json(w))), n);
            const json::value answer = json::parse(last->body().view());
            if (last->result() == server::http::status::ok) {
              stored = answer.at("new_version").to_number<Version>();
            } else if (last->result() == server::http::status::conflict) {
              stored = answer.at("actual").to_number<Version>();
            }
            const std::string record =
                "/" + std::string(service::db::KindTraits<W>::plural) + "/" + pct(w.id);
            // The record as each store reads it back: the same bytes.
            if (!differs) differs = both(request(verb::get, record), n);
            // Now and then it goes again (a recipient with what it holds).
            if (!differs && n % 7 == 3) {
              const bool cascade = std::is_same_v<W, Recipient> && n % 2 == 0;
              differs = both(request(verb::delete_, record + (cascade ? "?cascade=true" : "")), n);
              if (last->result() == server::http::status::no_content) stored = 0;
            }
          }
        },
        steps[n].write);
    if (differs) return differs;
    for (const std::string& id : service::test_support::script_ids()) {
      const std::string target = "/recipients/" + pct(id) + "/snapshot";
      if (auto d = both(request(verb::get, target), n)) return d;
      if (auto d = check_tags(other, id, target, tags, n)) return d;
    }
    // The listings, page by page: the same records in the same pages (the
    // cursors name places of each store's own).
    if (n % 3 == 2 || n + 1 == steps.size()) {
      std::vector<std::string> listings = {"/recipients"};
      for (const std::string& id : service::test_support::script_ids()) {
        listings.push_back("/recipients/" + pct(id) + "/packages");
        listings.push_back("/packages/" + pct(id) + "/items");
      }
      for (const std::string& listing : listings) {
        const auto want = pages_of(memory, listing);
        const auto got = pages_of(other, listing);
        ++reach.answers;
        if (want != got) {
          return "step " + std::to_string(n) + ": " + listing +
                 "\n memory:    " + (want.empty() ? "" : want.back()) +
                 "\n the other: " + (got.empty() ? "" : got.back());
        }
      }
    }
    ++reach.steps;
  }
  ++reach.scripts;
  return std::nullopt;
}

// The client's view: the same requests give the same bytes whatever the
// store, snapshots included (their lists follow the bundle's order); and
// each store's entity tags follow its snapshots' bodies.
TEST_P(StoreContract, EveryAnswerOverHttpIsTheMemoryStores) {
  const auto scripts = corpus_and_random_scripts(1001);
  Reach reach;
  for (std::size_t n = 0; n < scripts.size(); ++n) {
    SCOPED_TRACE("script " + std::to_string(n));
    auto fresh = n == 0 ? std::move(store_) : GetParam().make();
    ASSERT_NE(fresh, nullptr);
    const auto differs = replay_over_http(scripts[n], std::move(fresh), reach);
    ASSERT_FALSE(differs) << *differs;
  }
  std::printf("[ reach    ] %zu scripts, %zu steps, %zu answers compared\n", reach.scripts,
              reach.steps, reach.answers);
}

// Two instances on one database, each with its own snapshot cache: writes
// through one, reads and conditional reads through the other. A read sent
// after a write's answer reflects the write.
TEST(TwoInstances, AReadThroughOneSeesEveryWriteThroughTheOther) {
  auto first = service::test_support::postgresql_under_test("quorbel_contract").make();
  ASSERT_NE(first, nullptr) << "the store could not be made";
  auto second =
      std::make_unique<pgstore::PgStore>(service::test_support::test_pg_uri("quorbel_contract"), 2);
  ASSERT_TRUE(second->open());
  server::Backend writer(std::move(first));
  server::Backend reader(std::move(second));
  writer.mark_started();
  reader.mark_started();
  Tags tags;
  std::map<std::pair<std::size_t, std::string>, Version> versions;
  std::size_t reads = 0;
  std::size_t removals = 0;
  for (const auto& script : corpus_and_random_scripts(2001)) {
    const auto steps = service::test_support::decode_store_script(script);
    for (std::size_t n = 0; n < steps.size(); ++n) {
      std::visit(
          [&]<class W>(const W& w) {
            if constexpr (!std::is_same_v<W, std::monostate>) {
              Version& stored = versions[{steps[n].write.index(), w.id}];
              const server::Response answer = server::handle_request(
                  writer, request(verb::put,
                                  "/" + std::string(service::db::KindTraits<W>::plural) + "/" +
                                      pct(w.id) + "?expected_version=" + std::to_string(stored),
                                  json::serialize(server::record_to_json(w))));
              if (answer.result() == server::http::status::ok) {
                stored = json::parse(answer.body().view()).at("new_version").to_number<Version>();
              }
              // Now and then a removal through the writer; the reader's
              // record answer follows it (404, then the record again at 1).
              const std::string record =
                  "/" + std::string(service::db::KindTraits<W>::plural) + "/" + pct(w.id);
              if (n % 5 == 2) {
                const bool cascade = std::is_same_v<W, Recipient>;
                const server::Response removed = server::handle_request(
                    writer, request(verb::delete_, record + (cascade ? "?cascade=true" : "")));
                if (removed.result() == server::http::status::no_content) stored = 0;
                ++removals;
              }
              const server::Response mine =
                  server::handle_request(writer, request(verb::get, record));
              const server::Response theirs =
                  server::handle_request(reader, request(verb::get, record));
              EXPECT_EQ(seen(theirs), seen(mine)) << record;
              EXPECT_EQ(theirs[field::etag], mine[field::etag]) << record;
            }
          },
          steps[n].write);
      for (const std::string& id : service::test_support::script_ids()) {
        const auto differs =
            check_tags(reader, id, "/recipients/" + pct(id) + "/snapshot", tags, n);
        ASSERT_FALSE(differs) << *differs;
        ++reads;
      }
    }
  }
  EXPECT_GT(reads, 1000U);
  EXPECT_GT(removals, 100U);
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

INSTANTIATE_TEST_SUITE_P(EveryStore, StoreContract,
                         ::testing::ValuesIn(service::test_support::every_store()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(EveryStore, StoreRace,
                         ::testing::ValuesIn(service::test_support::every_store()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
