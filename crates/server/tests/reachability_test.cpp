// Whether the store is reachable, as /status says: judged from each store
// call's result by the backend's MeteredStore, whatever made the call, and
// the outage and its end logged for the operator.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/backend.hpp"
#include "db/store.hpp"
#include "http/handler.hpp"

namespace {

namespace db = service::db;
using Kind = db::StoreError::Kind;

// A store that answers every call with an empty value, or fails it with
// `failure` while that is set.
struct ScriptedStore final : db::Store {
  std::optional<db::StoreError> failure;
  std::optional<db::Revision> known;

  template <class T>
  db::StoreResult<T> answer(T value = {}) const {
    if (failure) return std::unexpected(*failure);
    return value;
  }
  db::StoreResult<db::PutOutcome> put(db::AnyRecord, db::Expect) override {
    return answer<db::PutOutcome>();
  }
  db::StoreResult<db::RemoveOutcome> remove(db::RecordKind, std::string_view, db::Expect,
                                            bool) override {
    return answer<db::RemoveOutcome>();
  }
  db::StoreResult<db::Page> list(const db::ListQuery&) override { return answer<db::Page>(); }
  db::StoreResult<db::RecipientRead> read_recipient(std::string_view) override {
    return answer<db::RecipientRead>();
  }
  db::StoreResult<db::Revision> revision(std::string_view) override {
    return answer<db::Revision>();
  }
  db::StoreResult<std::optional<db::StoredRecord>> read_record(db::RecordKind,
                                                               std::string_view) override {
    return answer<std::optional<db::StoredRecord>>();
  }
  std::string identity() const override { return "scripted"; }
  void on_change(ChangeListener) override {}
  db::StoreResult<db::LoadOutcome> load(const db::Batch&) override {
    return answer<db::LoadOutcome>();
  }
  db::StoreResult<void> transact(const Work&) override {
    if (failure) return std::unexpected(*failure);
    return {};
  }
  db::StoreResult<std::size_t> forget_expired_keys() override { return answer<std::size_t>(); }
  db::StoreResult<db::ChangesOutcome> changes(std::optional<db::Position>, std::size_t) override {
    return answer<db::ChangesOutcome>();
  }
  db::StoreResult<db::Position> feed_head() override { return answer<db::Position>(); }
  std::optional<db::Revision> known_revision(std::string_view) override { return known; }
  void keep_changes(std::size_t) override {}
  void on_feed(FeedListener) override {}
};

struct Scripted {
  ScriptedStore* store;  // the backend's
  std::unique_ptr<server::Backend> backend;
  std::vector<std::string> logged;
};

std::unique_ptr<Scripted> scripted() {
  auto made = std::make_unique<Scripted>();
  auto store = std::make_unique<ScriptedStore>();
  made->store = store.get();
  made->backend = std::make_unique<server::Backend>(
      std::move(store), std::nullopt,
      [logged = &made->logged](std::string_view line) { logged->emplace_back(line); });
  made->backend->mark_started();
  return made;
}

// Every call that gives a result tells, wherever it was made (here none is
// an answer's): a value or a refusal the store made is an answer, a store
// out of reach or of a layout this build refuses is not.
TEST(Reachability, EveryStoreCallsResultTellsIt) {
  struct Outcome {
    const char* name;
    std::optional<Kind> failure;
    bool reachable;
  };
  const Outcome outcomes[] = {{"a value", std::nullopt, true},
                              {"unavailable", Kind::unavailable, false},
                              {"schema", Kind::schema, false},
                              {"refused", Kind::refused, true},
                              {"version overflow", Kind::version_overflow, true}};
  struct Call {
    const char* name;
    std::function<void(db::Store&)> make;
  };
  const Call calls[] = {
      {"read_record", [](db::Store& s) { (void)s.read_record(db::RecordKind::item, "i"); }},
      {"put", [](db::Store& s) { (void)s.put(db::Recipient{}, {}); }},
      {"transact",
       [](db::Store& s) {
         (void)s.transact(
             [](db::Transaction&) { return db::StoreResult<db::Finish>(db::Finish::commit); });
       }},
      {"forget_expired_keys", [](db::Store& s) { (void)s.forget_expired_keys(); }},
      {"changes", [](db::Store& s) { (void)s.changes(std::nullopt, 1); }},
      {"feed_head", [](db::Store& s) { (void)s.feed_head(); }},
  };
  for (const Outcome& outcome : outcomes) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(outcome.name) + " of " + call.name);
      auto s = scripted();
      db::Store& store = s->backend->store();
      // From the other state, so that each call shows what it tells.
      if (outcome.reachable) {
        s->store->failure = db::StoreError{Kind::unavailable, "down"};
        (void)store.revision("r");
        ASSERT_FALSE(s->backend->store_reachable());
      }
      s->store->failure.reset();
      if (outcome.failure) s->store->failure = db::StoreError{*outcome.failure, "failed"};
      call.make(store);
      EXPECT_EQ(s->backend->store_reachable(), outcome.reachable);
    }
  }
}

// A revision the store knows at once is an answer, as revision()'s is; the
// store knowing none tells nothing.
// A revision the store keeps is no call to it: a store that fails its
// calls stays unreachable while cache hits are answered, until a call lands.
TEST(Reachability, ARevisionKnownAtOnceSaysNothingOfTheStore) {
  auto s = scripted();
  s->store->failure = db::StoreError{Kind::unavailable, "down"};
  (void)s->backend->store().revision("r");
  EXPECT_FALSE(s->backend->store_reachable());
  s->store->known = 3;
  EXPECT_EQ(s->backend->store().known_revision("r"), 3U);
  EXPECT_FALSE(s->backend->store_reachable());
  s->store->failure.reset();
  (void)s->backend->store().revision("r");
  EXPECT_TRUE(s->backend->store_reachable());
}

// Through the answers: /status follows the store out and back, and the
// operator reads one line of the failure and one of the end, with the
// count of the calls that failed.
TEST(Reachability, AnOutageAndItsEndAreLoggedOnce) {
  auto s = scripted();
  server::Backend& backend = *s->backend;
  const auto get = [&](const char* target) {
    server::Request request(server::http::verb::get, target, 11);
    request.set(server::http::field::host, "localhost");
    return server::handle_request(backend, request);
  };
  const auto store_field = [&] {
    return std::string(boost::json::parse(get("/status").body().view()).at("store").as_string());
  };
  s->store->failure = db::StoreError{Kind::unavailable, "connection refused"};
  EXPECT_EQ(get("/items/i").result_int(), 503);
  EXPECT_EQ(get("/recipients/r/snapshot").result_int(), 503);
  EXPECT_EQ(store_field(), "unreachable");
  s->store->failure.reset();
  EXPECT_EQ(get("/items/i").result_int(), 404);
  EXPECT_EQ(store_field(), "reachable");
  EXPECT_EQ(s->logged, (std::vector<std::string>{"store unavailable: connection refused",
                                                 "store reachable again after 2 failed calls"}));
}

}  // namespace
