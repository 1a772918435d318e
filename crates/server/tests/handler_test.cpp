// The request handler in-process: routes, answers and refusals, without sockets.
#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "db/memory_store.hpp"
#include "http/answers/answers.hpp"
#include "http/encoding.hpp"
#include "http/handler.hpp"
#include "net/access_log.hpp"
#include "repository_access.hpp"
#include "wire/codec.hpp"
#include "wire/compress.hpp"

namespace {

using server::Coding;

namespace json = boost::json;
using server::Request;
using server::Response;
using server::http::field;
using server::http::status;
using server::http::verb;

// Every answer these tests receive is appended, one JSON line each, to the
// file QUORBEL_ANSWER_LOG names (when it does), for the check of every
// answer against the API document that CTest runs after them.
void keep_answer(const Request& request, const Response& answer) {
  // The variable is read once, on the first call, so a change of the environment later in the run
  // has no effect. When it is unset the pointer is null, and the function returns before it builds
  // anything.
  static const char* const path = std::getenv("QUORBEL_ANSWER_LOG");
  if (path == nullptr) return;
  json::object headers;
  // Fields are taken by their text name, so those without a constant in Beast's field enum, such
  // as Idempotent-Replayed, are kept too. Assignment through the key means that a name given twice
  // would leave only its last value in the line.
  for (const auto& f : answer.base()) headers[f.name_string()] = f.value();
  // A compressed body as the document describes it: decoded.
  std::string body(answer.body().view());
  // Only the body is decoded: the headers in the line still say Content-Encoding. An answer
  // without that field skips the block, and its body goes in as it is.
  if (const auto coding = answer.find(field::content_encoding); coding != answer.end()) {
    for (const Coding c : {Coding::gzip, Coding::zstd}) {
      // The names are indexed by the enum's value, so kCodingNames must stay in the order of
      // Coding.
      if (coding->value() == server::kCodingNames[static_cast<std::size_t>(c)]) {
        // The limit is 64 MiB (64 << 20) of decoded bytes. A body that fails to decode becomes a
        // plain text that is not JSON, so it shows up in the log instead of throwing here.
        body = server::decode(c, body, std::size_t{64} << 20).value_or("(does not decode)");
      }
    }
  }
  // The target is kept as it was sent, query included, so a reader of the log has to match it to a
  // route itself. The request's own headers and body are not part of the line.
  json::object line{{"method", request.method_string()},
                    {"target", request.target()},
                    {"status", answer.result_int()},
                    {"headers", std::move(headers)},
                    {"body", body}};
  // Serializing escapes line breaks inside strings, as in the body of /metrics, so the newline
  // added here is the only one and each answer stays on one line.
  const std::string text = json::serialize(line) + "\n";
  // One write of one line, appended: tests that run at once do not interleave.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // A fatal assertion returns from this function alone and needs it to return void. The calling
  // test is marked failed but still gets its answer and goes on.
  ASSERT_GE(fd, 0) << path;
  // The count is compared as well, so a partly written line fails the test. EXPECT rather than
  // ASSERT lets the close below run in that case too.
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Tests go through this wrapper so that their answers reach the log. An answer taken straight from
// server::handle_request, as the WriteHead test does, is not recorded.
Response handle(server::Backend& backend, const Request& request) {
  Response answer = server::handle_request(backend, request);
  keep_answer(request, answer);
  return answer;
}

// Builds an HTTP/1.1 request (version 11) with the Host field that 1.1 requires; without it the
// handler answers 400. The body has to be in place before prepare_payload, which derives the
// framing fields such as Content-Length from it.
Request request(verb method, std::string target, std::string body = {}) {
  Request r(method, target, 11);
  r.set(field::host, "localhost");
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

// Parsing throws when the body is not JSON, and as_object throws when it is JSON of another kind,
// so a test that expected a problem or a record fails at this call. The object is returned by
// value and outlives the parsed temporary.
json::object body_of(const Response& response) {
  return json::parse(response.body().view()).as_object();
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty memory store
// and a started backend, and no record carries over. Requests go in through send, put or handle;
// store_ gives a second way in, past HTTP, to check or prepare what is stored.
class HandlerTest : public ::testing::Test {
 protected:
  // The member order matters: store_ is declared before backend_, so the pointer is set before the
  // unique_ptr made from it is handed to the backend. With no token given, writes need no
  // Authorization field.
  explicit HandlerTest(std::optional<std::string> token = std::nullopt)
      : store_(new service::db::MemoryStore),
        backend_(std::unique_ptr<service::db::Store>(store_), token) {
    // Until this call the data routes answer 503, so each test would fail on its first read or
    // write.
    backend_.mark_started();
  }

  // Sends a request with no field beyond what request() sets. A test that needs a precondition, a
  // coding or a key builds the Request itself and passes it to handle.
  Response send(verb method, std::string target, std::string body = {}) {
    return handle(backend_, request(method, std::move(target), std::move(body)));
  }
  // The precondition is part of the target here: callers write expected_version into the query, 0
  // for a record that must not exist yet.
  Response put(std::string target, std::string body) {
    return send(verb::put, std::move(target), std::move(body));
  }

  // The smoke road's three records.
  void seed() {
    // Comparing the body checks the outcome and the version at once: a refusal would be a problem
    // object instead. Each record ends at version 1, which is why tests after seed() write with
    // expected_version=1. A failed assertion leaves seed() only, not the calling test.
    ASSERT_EQ(put("/recipients/uuid-recipient-2?expected_version=0",
                  R"({"display_name":"smoke_user","short_code":"9988",)"
                  R"("quality_flags":["shopify_customer_id"]})")
                  .body(),
              R"({"new_version":1})");
    // The package names its recipient and the item below names this package. Through that chain
    // the item's name reaches the recipient's snapshot.
    ASSERT_EQ(put("/packages/uuid-package-2?expected_version=0",
                  R"({"recipient_id":"uuid-recipient-2","shipping_status":"Not Shipped"})")
                  .body(),
              R"({"new_version":1})");
    ASSERT_EQ(put("/items/uuid-item-2?expected_version=0",
                  R"({"package_id":"uuid-package-2","name":"Smoke Item","active":true})")
                  .body(),
              R"({"new_version":1})");
  }

  // A conditional change that must be refused, and how.
  struct Refusal {
    // Names the case in a failure's trace; it is not compared with anything.
    const char* what;
    std::string target;
    // Set on the request after Host, one value for each name, since set replaces an earlier value.
    std::vector<std::pair<field, std::string>> fields;
    status code;
    // The whole text of the problem's detail, compared for equality, so a reworded message has to
    // be changed here as well.
    const char* detail;
  };
  // Sends each of `refusals` as `method` with `body`; a 412 for the record
  // at `record` carries its tag `tag`. The record's tag is unchanged after.
  void expect_refused(verb method, const std::string& body, std::span<const Refusal> refusals,
                      const std::string& record, const std::string& tag) {
    // The cases run one after another on the same store, each relying on the one before having
    // changed nothing. A case that was applied by mistake would also upset those after it.
    for (const Refusal& c : refusals) {
      SCOPED_TRACE(c.what);
      Request r = request(method, c.target, body);
      for (const auto& [name, value] : c.fields) r.set(name, value);
      const Response answer = handle(backend_, r);
      EXPECT_EQ(answer.result(), c.code);
      EXPECT_EQ(body_of(answer).at("detail"), boost::json::string(c.detail));
      // The tag is expected only when the target is exactly the record's path. A record that is
      // not stored has no tag to give, and a target with a query does not compare equal, so its
      // answer is not checked for one.
      if (c.code == status::precondition_failed && c.target == record) {
        EXPECT_EQ(answer[field::etag], tag);
      }
    }
    // The tag moves with each write to the record, so finding it unchanged shows that no refused
    // request was applied in part.
    EXPECT_EQ(send(verb::get, record)[field::etag], tag);  // nothing changed
  }

  service::db::MemoryStore* store_;  // owned by backend_
  server::Backend backend_;
};

// The seeded recipient's snapshot to the byte, key order and nulls included. Tests compare whole
// bodies with it, both to check the rendering and to show that a refused request left nothing
// behind, so a change to seed() or to the rendering has to be made here too.
constexpr const char* kSmokeSnapshot =
    R"({"recipient_id":"uuid-recipient-2","recipient_name":"smoke_user",)"
    R"("display_name":"smoke_user","short_code":"9988","detail_1":null,"detail_2":null,)"
    R"("reserved_text_1":null,"shipping_status":"Not Shipped","reserved_text_2":null,)"
    R"("notes":[],"item_names":["Smoke Item"],"stale":false,"marked":false,)"
    R"("marked_text":null,"partial_data":true,"package_count":1,"item_count":1,)"
    R"("quality_flags":["shopify_customer_id"],"items":["Smoke Item"],)"
    R"("status_package_id":"uuid-package-2","current_package_items":["Smoke Item"],)"
    R"("current_package_status":"Not Shipped"})";

// The shortest complete path: three writes, then the snapshot that joins them. It is compared as
// text, not as parsed JSON, so the order of the keys counts.
TEST_F(HandlerTest, TheSmokeRoad) {
  seed();
  const Response snap = send(verb::get, "/recipients/uuid-recipient-2/snapshot");
  EXPECT_EQ(snap.result(), status::ok);
  EXPECT_EQ(snap[field::content_type], "application/json");
  EXPECT_EQ(snap.body(), kSmokeSnapshot);
  // The field counts the bytes of the body, so the two must agree for a client to find the
  // answer's end.
  EXPECT_EQ(snap[field::content_length], std::to_string(snap.body().size()));
}

// A snapshot carries a strong tag; If-None-Match with it (alone, in a list,
// weak, or "*") answers 304 without a body; another or an old tag gets the
// snapshot; a write moves the tag. HEAD carries the GET's tag.
TEST_F(HandlerTest, SnapshotsCarryAnEntityTagThatConditionalRequestsMatch) {
  seed();
  const std::string target = "/recipients/uuid-recipient-2/snapshot";
  // The first read supplies the tag that the cases below are built from. No write comes between,
  // so the tag stays current through the whole table.
  const Response first = send(verb::get, target);
  const std::string tag(first[field::etag]);
  // More than two characters means that something stands between the two quotes. The rows below
  // that cut the closing quote off rely on this form.
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  EXPECT_FALSE(tag.starts_with("W/"));
  Request head = request(verb::head, target);
  EXPECT_EQ(handle(backend_, head)[field::etag], tag);

  struct Case {
    std::string if_none_match;
    status code;
  };
  // The last but one row puts a digit before the closing quote: "x.4" becomes "x.49". It begins
  // like the current tag but is another one, so it must get the full snapshot; a comparison by
  // prefix would wrongly answer 304. An empty field matches nothing.
  const Case cases[] = {
      {tag, status::not_modified},
      {"\"other\", " + tag, status::not_modified},
      {"W/" + tag, status::not_modified},
      {"*", status::not_modified},
      {"\"other\"", status::ok},
      {tag.substr(0, tag.size() - 1) + "9\"", status::ok},
      {"", status::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    Request r = request(verb::get, target);
    r.set(field::if_none_match, c.if_none_match);
    const Response answer = handle(backend_, r);
    EXPECT_EQ(answer.result(), c.code);
    // The tag is expected on the 304 as well as on the 200, so a client can go on using it after
    // either.
    EXPECT_EQ(answer[field::etag], tag);
    EXPECT_EQ(answer.body(), c.code == status::ok ? kSmokeSnapshot : "");
  }
  // "*" for a recipient that does not exist is no match.
  Request none = request(verb::get, "/recipients/nobody/snapshot");
  // The star stands for any current representation, and here there is none, so the missing record
  // decides the answer.
  none.set(field::if_none_match, "*");
  EXPECT_EQ(handle(backend_, none).result(), status::not_found);
  // Fields of one name are one list.
  Request two = request(verb::get, target);
  // insert keeps both fields, where set would leave only the second. The matching tag is in the
  // later one, so a handler that read just the first field would answer 200.
  two.insert(field::if_none_match, "\"other\"");
  two.insert(field::if_none_match, tag);
  EXPECT_EQ(handle(backend_, two).result(), status::not_modified);
  // A recipient that is not stored has no snapshot to match, even where a
  // package naming it gave its id a revision: 404, as without the field.
  ASSERT_EQ(put("/packages/p-ghost?expected_version=0", R"({"recipient_id":"ghost"})").result(),
            status::ok);
  // The package written above gave the id a revision above zero though no such recipient is
  // stored, which is what makes the guessed tag below possible.
  const auto ghost = backend_.store().revision("ghost");
  ASSERT_TRUE(ghost && *ghost > 0);
  Request guessed = request(verb::get, "/recipients/ghost/snapshot");
  // Keeps the tag up to and including its last dot and puts the ghost's revision after it:
  // "m1f2e.42" with revision 5 would give "m1f2e.5". This is the tag that a snapshot of the ghost
  // would carry if there were one, so only the check for the recipient itself can lead to 404.
  guessed.set(field::if_none_match,
              tag.substr(0, tag.rfind('.') + 1) + std::to_string(*ghost) + "\"");
  EXPECT_EQ(handle(backend_, guessed).result(), status::not_found);

  // Only the item is written, not the recipient. The snapshot shows the item's name, so its tag
  // has to move all the same.
  ASSERT_EQ(put("/items/uuid-item-2?expected_version=1",
                R"({"package_id":"uuid-package-2","name":"Renamed","active":true})")
                .result(),
            status::ok);
  Request stale = request(verb::get, target);
  // The tag from before the rename no longer matches, so the client gets the new body and a new
  // tag instead of a 304.
  stale.set(field::if_none_match, tag);
  const Response after = handle(backend_, stale);
  EXPECT_EQ(after.result(), status::ok);
  EXPECT_NE(after[field::etag], tag);
  EXPECT_NE(after.body().view().find("Renamed"), std::string::npos);
}

// The health answer is fixed and compared whole. The status answer holds a time, so its members
// are checked one by one and the time only by its form.
TEST_F(HandlerTest, ProbesAnswerWithTheRuntimesWords) {
  const Response health = send(verb::get, "/health");
  EXPECT_EQ(health.result(), status::ok);
  EXPECT_EQ(health.body(), R"({"status":"ok","service":"quorbel-service"})");

  const Response ready = send(verb::get, "/status");
  EXPECT_EQ(ready.result(), status::ok);
  const json::object body = body_of(ready);
  EXPECT_EQ(body.at("status"), "ok");
  EXPECT_EQ(body.at("service"), "quorbel-service");
  EXPECT_EQ(body.at("sync").at("outdated"), false);
  EXPECT_EQ(body.at("sync").at("message"), nullptr);
  const std::string at(body.at("sync").at("last_success_at").as_string());
  // 19 characters for date and time, a dot, six digits of microseconds and the Z make 27. A time
  // without its fraction would be shorter.
  EXPECT_EQ(at.size(), 27U) << at;  // 2026-12-16T01:35:57.123456Z
  EXPECT_EQ(at.back(), 'Z');
}

// Uses a backend of its own, because the fixture's constructor already marks its backend as
// started.
TEST(Handler, WhileStartingOnlyTheProbesAnswer) {
  server::Backend backend(std::make_unique<service::db::MemoryStore>());
  // Shadows nothing in a fixture: this is a free test, so the lambda stands in for
  // HandlerTest::send on the local backend.
  const auto send = [&](verb method, const char* target, std::string body = {}) {
    return handle(backend, request(method, target, std::move(body)));
  };
  EXPECT_EQ(send(verb::get, "/health").result(), status::ok);

  const Response starting = send(verb::get, "/status");
  EXPECT_EQ(starting.result(), status::service_unavailable);
  EXPECT_EQ(starting[field::retry_after], "1");
  // The store is already reported reachable and writable while the sync part is still outdated, so
  // the 503 comes from the start-up state and not from the store.
  EXPECT_EQ(starting.body(),
            R"({"status":"starting","service":"quorbel-service","sync":)"
            R"({"outdated":true,"last_success_at":null,"message":"sync has not run yet"},)"
            R"("store":"reachable","store_kind":"memory","store_writable":true})");

  // One read and one write, to show that both are held back. The write is well formed and would
  // create the recipient if it got through.
  for (const Response& data : {send(verb::get, "/recipients/r/snapshot"),
                               send(verb::put, "/recipients/r?expected_version=0", "{}")}) {
    EXPECT_EQ(data.result(), status::service_unavailable);
    EXPECT_EQ(data[field::content_type], "application/problem+json");
    EXPECT_EQ(data[field::retry_after], "1");
    EXPECT_EQ(body_of(data).at("title"), "Unavailable");
  }
  backend.mark_started();
  EXPECT_EQ(send(verb::get, "/status").result(), status::ok);
  // 404, not 200: the PUT refused with 503 during start-up left no recipient behind.
  EXPECT_EQ(send(verb::get, "/recipients/r/snapshot").result(), status::not_found);
}

// Covers what a client does after losing a race: read the stored version out of the refusal and
// send the same write again with it.
TEST_F(HandlerTest, AConflictNamesBothVersionsAndARetryWithActualLands) {
  seed();
  const char* target = "/items/uuid-item-2?expected_version=0";
  const char* renamed = R"({"package_id":"uuid-package-2","name":"Renamed","active":true})";
  // The item is stored at version 1 by seed(), so expecting version 0, meaning not stored, has to
  // fail.
  const Response refused = put(target, renamed);
  EXPECT_EQ(refused.result(), status::conflict);
  EXPECT_EQ(refused[field::content_type], "application/problem+json");
  EXPECT_EQ(refused.body(),
            R"({"type":"/problems/version-conflict","title":"Conflict","status":409,)"
            R"("detail":"item version conflict: expected version 0, stored version 1",)"
            R"("expected":0,"actual":1})");
  EXPECT_EQ(send(verb::get, "/recipients/uuid-recipient-2/snapshot").body(), kSmokeSnapshot);

  // The number is taken from the answer, not written here, as a client would do it. It is 1, so
  // the retry expects version 1 and leaves the item at version 2.
  const auto actual = body_of(refused).at("actual").as_int64();
  const Response retried =
      put("/items/uuid-item-2?expected_version=" + std::to_string(actual), renamed);
  EXPECT_EQ(retried.body(), R"({"new_version":2})");
  EXPECT_EQ(body_of(send(verb::get, "/recipients/uuid-recipient-2/snapshot")).at("items"),
            json::array{"Renamed"});
}

// The id in the message is the decoded one. In the second request %20 and %22 stand for a space
// and a quote; the detail is read through the JSON parser, which undoes the escaping of the
// quotes.
TEST_F(HandlerTest, NotFoundCarriesTheDecodedIdExactly) {
  const Response missing = send(verb::get, "/recipients/uuid-recipient-2/snapshot");
  EXPECT_EQ(missing.result(), status::not_found);
  EXPECT_EQ(missing.body(), R"({"type":"/problems/not-found","title":"Not Found","status":404,)"
                            R"("detail":"recipient uuid-recipient-2 not found"})");
  EXPECT_EQ(body_of(send(verb::get, "/recipients/a%20%22b%22/snapshot")).at("detail"),
            "recipient a \"b\" not found");
}

// Ids are percent-decoded once, into exact bytes.
TEST_F(HandlerTest, PathIdsAreDecodedOnceIntoExactBytes) {
  struct Case {
    const char* encoded;
    // A std::string and not a C string, because one of the ids holds a NUL byte.
    std::string id;
  };
  // %2541 decodes to the three characters %41; decoding a second time would give A. The id with
  // the NUL is built with its length, 3 + 1 + 4 = 8 bytes, since a literal alone would end at the
  // NUL.
  const Case cases[] = {
      {"a%2Fb%20c", "a/b c"},       {"%2541", "%41"},
      {"Caf%C3%A9", "Caf\xc3\xa9"}, {"nul%00byte", std::string("nul\0byte", 8)},
      {"UPPER", "UPPER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    const std::string path = std::string("/recipients/") + c.encoded;
    // An empty object is a complete recipient: it has no required field. Each id is new to the
    // store, so expected_version=0 holds and the answer is version 1.
    ASSERT_EQ(put(path + "?expected_version=0", "{}").body(), R"({"new_version":1})");
    const Response snap = send(verb::get, path + "/snapshot");
    ASSERT_EQ(snap.result(), status::ok) << snap.body();
    EXPECT_EQ(body_of(snap).at("recipient_id").as_string(), c.id);
  }
  // Ids are compared byte for byte, so the record stored as UPPER is not found in lower case.
  EXPECT_EQ(send(verb::get, "/recipients/upper/snapshot").result(), status::not_found);
  // %41 decodes to A, which was not stored. The record whose id is the text %41 is reached only by
  // %2541.
  EXPECT_EQ(send(verb::get, "/recipients/%41/snapshot").result(), status::not_found);
}

// A read's If-Match (RFC 9110 section 13.1.1): 412 with the current tag
// when it names none of it, 404 first for a record not stored; the read
// when it does, and then If-None-Match. The snapshot twice: rendered, then
// from the cache.
TEST_F(HandlerTest, AReadWithAnIfMatchThatDoesNotHoldIsRefused) {
  seed();
  for (const std::string target : {"/items/uuid-item-2", "/recipients/uuid-recipient-2/snapshot",
                                   "/recipients/uuid-recipient-2/snapshot"}) {
    // Taken again for each target, since a record and a snapshot carry tags of their own.
    const std::string tag(send(verb::get, target)[field::etag]);
    ASSERT_FALSE(tag.empty()) << target;
    struct Case {
      const char* if_match;
      const char* if_none_match;
      status code;
    };
    // Has the form of a tag of this very store, with a revision far above what the few writes here
    // reach, so it is refused for its number and not for its shape.
    const std::string other = "\"" + std::string(backend_.store().identity()) + ".999999\"";
    // If-Match compares strongly, so a weak form of the current tag does not hold, although
    // If-None-Match accepts the same text.
    const std::string weak = "W/" + tag;
    const std::string both = other + ", " + tag;
    // The last row settles the order of the two fields: If-None-Match alone would give 304, but
    // If-Match fails first and the answer is 412. In the row before it If-Match holds, and the 304
    // follows.
    for (const Case& c : {Case{other.c_str(), nullptr, status::precondition_failed},
                          Case{weak.c_str(), nullptr, status::precondition_failed},
                          Case{tag.c_str(), nullptr, status::ok}, Case{"*", nullptr, status::ok},
                          Case{both.c_str(), nullptr, status::ok},
                          Case{tag.c_str(), tag.c_str(), status::not_modified},
                          Case{other.c_str(), tag.c_str(), status::precondition_failed}}) {
      // HEAD goes through the same conditions as GET, so both have to give the same code and tag
      // for each row.
      for (const verb method : {verb::get, verb::head}) {
        SCOPED_TRACE(target + " If-Match: " + c.if_match +
                     (c.if_none_match ? " with If-None-Match" : ""));
        Request r = request(method, target);
        r.set(field::if_match, c.if_match);
        if (c.if_none_match != nullptr) r.set(field::if_none_match, c.if_none_match);
        const Response answer = handle(backend_, r);
        EXPECT_EQ(answer.result(), c.code);
        // Every one of these answers carries the current tag, the 412 and the 304 included, so a
        // refused client learns what to ask for next.
        EXPECT_EQ(answer[field::etag], tag);
      }
    }
  }
  // A read of nothing is 404 even under If-Match. A PUT or DELETE with the same field on a missing
  // record answers 412 instead, as the tests of conditional writes expect.
  Request absent = request(verb::get, "/items/none");
  absent.set(field::if_match, "*");
  EXPECT_EQ(handle(backend_, absent).result(), status::not_found);
  Request no_recipient = request(verb::get, "/recipients/none/snapshot");
  no_recipient.set(field::if_match, "*");
  EXPECT_EQ(handle(backend_, no_recipient).result(), status::not_found);
}

// A read that may be compressed, in the coding Accept-Encoding asks: its
// body decodes to the identity body exactly, its tag names the coding, a
// 304 and an If-Match take the tags of every coding, and every answer of
// the route varies with Accept-Encoding.
TEST_F(HandlerTest, ReadsComeInTheCodingAskedForAndDecodeToTheIdentityBody) {
  // Long enough to be worth coding and made of one repeated letter, so both codings shrink it
  // clearly and the size check below cannot fail by chance.
  const std::string large(3000, 'a');
  ASSERT_EQ(
      put("/recipients/r?expected_version=0", R"({"display_name":")" + large + R"("})").result(),
      status::ok);
  for (const std::string target : {"/recipients/r", "/recipients/r/snapshot",
                                   "/recipients/r/snapshot", "/recipients", "/changes"}) {
    // The read without Accept-Encoding is the reference: its body is what every coded body must
    // decode to, and its tag is the one the coded tags are derived from.
    const Response plain = send(verb::get, target);
    ASSERT_EQ(plain.result(), status::ok) << target;
    EXPECT_EQ(plain[field::vary], "Accept-Encoding") << target;
    // A request that names no coding gets the identity form, and that form carries no
    // Content-Encoding at all.
    EXPECT_EQ(plain.count(field::content_encoding), 0U) << target;
    for (const Coding coding : {Coding::gzip, Coding::zstd}) {
      const std::string name(server::kCodingNames[static_cast<std::size_t>(coding)]);
      SCOPED_TRACE(target + " in " + name);
      Request r = request(verb::get, target);
      r.set(field::accept_encoding, name);
      const Response coded = handle(backend_, r);
      ASSERT_EQ(coded.result(), status::ok);
      EXPECT_EQ(coded[field::content_encoding], name);
      EXPECT_EQ(coded[field::vary], "Accept-Encoding");
      EXPECT_LT(coded.body().size(), plain.body().size());
      // The decoding limit is 1 MiB, far above these bodies, so a failure here means wrong content
      // and not a limit reached.
      EXPECT_EQ(server::decode(coding, coded.body().view(), 1 << 20).value(), plain.body().view());
      // The rest concerns tags, so an answer that carries none is done at this point.
      if (plain.count(field::etag) == 0) continue;
      const std::string tag(plain[field::etag]);
      // The two forms are different bytes and must not share a strong tag: "m1f2e.42" in gzip is
      // "m1f2e.42-gzip".
      EXPECT_EQ(coded[field::etag], server::coded_tag(tag, coding));
      // Any tag of the revision is current: 304 with the tag of this coding.
      for (const std::string& given : {tag, server::coded_tag(tag, Coding::gzip)}) {
        // Copied from the coded request, so it still carries Accept-Encoding; that is what decides
        // which coding the 304's tag names.
        Request again = r;
        again.set(field::if_none_match, given);
        const Response unchanged = handle(backend_, again);
        EXPECT_EQ(unchanged.result(), status::not_modified) << given;
        EXPECT_EQ(unchanged[field::etag], server::coded_tag(tag, coding)) << given;
      }
    }
  }
  // A client that read the record compressed writes it back on that tag.
  Request read = request(verb::get, "/recipients/r");
  read.set(field::accept_encoding, "gzip");
  Request write = request(verb::put, "/recipients/r", R"({"display_name":"B"})");
  // The tag ends in -gzip, while the write concerns the record and not one coding of it. If-Match
  // therefore has to accept it like the plain tag.
  write.set(field::if_match, std::string(handle(backend_, read)[field::etag]));
  EXPECT_EQ(handle(backend_, write).result(), status::ok);
  // Small bodies go as they are; nothing acceptable is 406; a 404 varies too.
  Request small = request(verb::get, "/recipients/r");
  small.set(field::accept_encoding, "gzip");
  // The write above replaced the long name by one letter, so the record is now below the size at
  // which coding starts, although gzip is acceptable.
  EXPECT_EQ(handle(backend_, small).count(field::content_encoding), 0U);
  Request none = request(verb::get, "/recipients/r/snapshot");
  // Identity is excluded and br is not a coding the server offers, so nothing is left to answer
  // with.
  none.set(field::accept_encoding, "identity;q=0, br");
  const Response refused = handle(backend_, none);
  EXPECT_EQ(refused.result(), status::not_acceptable);
  EXPECT_EQ(body_of(refused).at("type"), "/problems/not-acceptable");
  // A cache has to keep answers apart by Accept-Encoding for a miss as well, since the same target
  // could give a coded answer once the record exists.
  EXPECT_EQ(send(verb::get, "/recipients/nobody")[field::vary], "Accept-Encoding");
  Request probe = request(verb::get, "/health");
  probe.set(field::accept_encoding, "identity;q=0");
  EXPECT_EQ(handle(backend_, probe).result(), status::ok);  // probes are never refused
}

// Every id a request names holds at most 1,024 bytes (decoded), on every
// store: a longer one is 400 naming where it is, and nothing is written.
TEST_F(HandlerTest, AnIdOverTheLimitIsRefusedWhereverItIsNamed) {
  // One id exactly at the limit and one a single byte above it, so that a comparison off by one
  // fails on one side or the other.
  const std::string longest(server::kLargestId, 'a');
  const std::string over(server::kLargestId + 1, 'a');
  // Percent-encoded, the path's id is three bytes for each one it decodes to.
  std::string over_encoded;
  // The loop runs to the limit inclusive, so it adds 1025 times %61. That is 3075 bytes in the
  // path and 1025 after decoding: the limit counts the decoded bytes.
  for (std::size_t i = 0; i <= server::kLargestId; ++i) over_encoded += "%61";
  // An unfinished JSON text that ends inside the id's opening quote. The users append the id and
  // then close the string, the write, the array and the object.
  const std::string batch_put =
      R"({"writes":[{"op":"put","kind":"recipient","expected_version":0,"record":{},"id":")";
  struct Case {
    std::string what;
    verb method;
    std::string target;
    std::string body;
    std::string detail;
  };
  // The message tells where the id stood: in the path, in a field of the record, or in a numbered
  // write of a batch, counted from 0. The targets and bodies are otherwise valid, so the length is
  // the only reason to refuse.
  const std::vector<Case> cases = {
      {"a path's id", verb::put, "/recipients/" + over + "?expected_version=0", "{}",
       "the id in the path is longer than 1024 bytes"},
      {"a path's id, percent-encoded", verb::get, "/items/" + over_encoded, "",
       "the id in the path is longer than 1024 bytes"},
      {"a listing's parent", verb::get, "/recipients/" + over + "/packages", "",
       "the id in the path is longer than 1024 bytes"},
      {"a package's recipient", verb::put, "/packages/p?expected_version=0",
       R"({"recipient_id":")" + over + R"("})",
       R"(field "recipient_id" is longer than 1024 bytes)"},
      {"an item's package", verb::put, "/items/i?expected_version=0",
       R"({"package_id":")" + over + R"(","name":"n","active":true})",
       R"(field "package_id" is longer than 1024 bytes)"},
      {"a batch write's id", verb::post, "/batch", batch_put + over + R"("}]})",
       "write 0: id is longer than 1024 bytes"},
      {"a batch record's parent", verb::post, "/batch",
       R"({"writes":[{"op":"put","kind":"package","id":"p","expected_version":0,"record":{"recipient_id":")" +
           over + R"("}}]})",
       R"(write 0: field "recipient_id" is longer than 1024 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Response answer = send(c.method, c.target, c.body);
    EXPECT_EQ(answer.result(), status::bad_request);
    EXPECT_EQ(body_of(answer).at("detail"), boost::json::string(c.detail));
  }
  // The empty listing covers the recipients of the path and of the batch, and the 404 below covers
  // the package, which two of the cases tried to write.
  EXPECT_TRUE(body_of(send(verb::get, "/recipients")).at("items").as_array().empty());
  EXPECT_EQ(send(verb::get, "/packages/p").result(), status::not_found);

  // At the limit, every one is taken.
  EXPECT_EQ(put("/recipients/" + longest + "?expected_version=0", "{}").result(), status::ok);
  EXPECT_EQ(put("/packages/" + longest + "?expected_version=0",
                R"({"recipient_id":")" + longest + R"("})")
                .result(),
            status::ok);
  // Made of another letter than the id above, because the batch's put expects no stored record and
  // the first recipient is already there.
  EXPECT_EQ(send(verb::post, "/batch", batch_put + std::string(server::kLargestId, 'b') + R"("}]})")
                .result(),
            status::ok);
  EXPECT_EQ(send(verb::get, "/recipients/" + longest + "/snapshot").result(), status::ok);
}

// Writes one record of each kind with most of its fields filled, then checks them twice: in the
// store, for what was kept, and in the snapshot, for what is shown of it.
TEST_F(HandlerTest, ARecordTakesEveryFieldByName) {
  // The id may stand in the body when it equals the path's. The version given there, 99, has no
  // effect: the record is created at version 1.
  const Response written = put("/recipients/r?expected_version=0", R"({
      "id": "r", "version": 99, "external_ref": "ext", "detail_1": "one", "detail_2": null,
      "display_name": "", "short_code": "sc", "quality_flags": ["stale", "x"],
      "marked_detail": {"text": "why", "marked": true}, "extra_detail": {"text": null},
      "detail_3": "3", "detail_4": "4", "detail_5": "5",
      "extra_list_1": ["a"], "extra_list_2": []})");
  ASSERT_EQ(written.body(), R"({"new_version":1})");
  ASSERT_EQ(
      put("/packages/p?expected_version=0",
          R"({"recipient_id":"r","shipping_status":null,"note":"fragile","extra_list":["e"]})")
          .result(),
      status::ok);
  ASSERT_EQ(put("/items/i?expected_version=0",
                R"({"package_id":"p","name":"Lamp","detail_1":"d","active":true})")
                .result(),
            status::ok);

  // Reads the repository directly, so a mistake in the reading routes cannot hide one in the
  // parsing of the body.
  const auto stored = store_->repository().recipient_bundle("r");
  ASSERT_TRUE(stored);
  const service::db::Recipient& r = stored->recipient;
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.external_ref, "ext");
  EXPECT_EQ(r.detail_1, "one");
  // A null in the body and an absent text are the same thing in the store, while the empty
  // display_name checked below is a value of its own.
  EXPECT_EQ(r.detail_2, std::nullopt);
  EXPECT_EQ(r.display_name, "");
  EXPECT_EQ(r.quality_flags, (service::db::TextList{"stale", "x"}));
  EXPECT_EQ(r.marked_detail, (service::db::MarkedDetail{.text = "why", .marked = true}));
  EXPECT_EQ(r.detail_5, "5");
  EXPECT_EQ(r.extra_list_1, service::db::TextList{"a"});
  EXPECT_EQ(stored->packages.at(0).note, "fragile");
  EXPECT_EQ(stored->items.at(0).detail_1, "d");

  const json::object snap = body_of(send(verb::get, "/recipients/r/snapshot"));
  // An empty name is shown as an empty text. Only an absent one would be null or replaced, and
  // this one was given.
  EXPECT_EQ(snap.at("recipient_name"), "");
  // The package's note becomes one entry of notes, as its message; the code is empty and the
  // detail null.
  EXPECT_EQ(json::serialize(snap.at("notes")),
            R"([{"code":"","message":"fragile","detail":null}])");
  // This recipient has "stale" among its quality_flags. In kSmokeSnapshot the flag is missing and
  // stale is false.
  EXPECT_EQ(snap.at("stale"), true);
  // The text of marked_detail appears because it was written with marked set to true.
  EXPECT_EQ(snap.at("marked_text"), "why");
}

// Every bad request gets its exact answer and changes nothing.
TEST_F(HandlerTest, BadInputIsRefusedPreciselyAndChangesNothing) {
  seed();
  struct Case {
    verb method;
    const char* target;
    const char* body;
    status code;
    const char* detail;
    // Null for the rows that are not a 405, so that their answers are not checked for the field.
    const char* allow = nullptr;  // the Allow header of a 405
  };
  // Expects version 1, which is what seed() stored. The precondition holds, so only the body can
  // be the reason for a refusal, and a body accepted by mistake would really change the item.
  const char* item = "/items/uuid-item-2?expected_version=1";
  const char* kBadTarget =
      "the request target is not a path with an optional query, percent-encoded as URLs are";
  // Some rows look alike but fail at different steps. %zz is no percent escape, so the target
  // itself is refused; %FF is one, but the id it gives is not UTF-8. %2B1 decodes to +1, and a
  // sign of plus is not taken. In exp%ected_version the %ec is a valid escape for one byte, so the
  // name is another one and the answer does not quote it.
  const Case cases[] = {
      {verb::put, item, "{", status::bad_request, "the body is not valid JSON: incomplete JSON"},
      {verb::put, item, "", status::bad_request, "the body is not valid JSON: incomplete JSON"},
      {verb::put, item, "[]", status::bad_request, "the body must be a JSON object"},
      {verb::put, item, R"({"package_id":"p","name":"n","active":true} x)", status::bad_request,
       "the body is not valid JSON: extra data"},
      {verb::put, item, "{\"package_id\":\"\xff\",\"name\":\"n\",\"active\":true}",
       status::bad_request, "the body is not valid JSON: syntax error"},
      {verb::put, item, R"({"package_id":"p","name":5,"active":true})", status::bad_request,
       R"(field "name" must be a string)"},
      {verb::put, item, R"({"package_id":"p","name":"n","active":"yes"})", status::bad_request,
       R"(field "active" must be true or false)"},
      {verb::put, item, R"({"package_id":"p","name":"n"})", status::bad_request,
       R"(missing field "active")"},
      {verb::put, item, R"({"package_id":"p","name":"n","active":true,"nme":1})",
       status::bad_request, R"(unknown field "nme")"},
      {verb::put, item, R"({"id":"other","package_id":"p","name":"n","active":true})",
       status::bad_request, R"(field "id" differs from the id in the path)"},
      {verb::put, item, R"({"id":7,"package_id":"p","name":"n","active":true})",
       status::bad_request, R"(field "id" must be a string)"},
      {verb::put, "/recipients/uuid-recipient-2?expected_version=1", R"({"detail_1":5})",
       status::bad_request, R"(field "detail_1" must be a string or null)"},
      {verb::put, "/recipients/uuid-recipient-2?expected_version=1", R"({"quality_flags":["a",1]})",
       status::bad_request, R"(field "quality_flags" must be an array of strings)"},
      {verb::put, "/recipients/uuid-recipient-2?expected_version=1", R"({"quality_flags":null})",
       status::bad_request, R"(field "quality_flags" must be an array of strings)"},
      {verb::put, "/recipients/uuid-recipient-2?expected_version=1",
       R"({"marked_detail":{"text":"t","colour":"red"}})", status::bad_request,
       R"(unknown field "marked_detail.colour")"},
      {verb::put, "/recipients/uuid-recipient-2?expected_version=1", R"({"marked_detail":true})",
       status::bad_request, R"(field "marked_detail" must be an object)"},
      {verb::put, "/packages/uuid-package-2?expected_version=1", R"({"shipping_status":"x"})",
       status::bad_request, R"(missing field "recipient_id")"},
      {verb::put, "/items/uuid-item-2", "{}", status::bad_request,
       "the query parameter expected_version is required"},
      {verb::put, "/items/uuid-item-2?expected_version=", "{}", status::bad_request,
       "expected_version must be a whole number from -9223372036854775808 to "
       "9223372036854775807"},
      {verb::put, "/items/uuid-item-2?expected_version", "{}", status::bad_request,
       "expected_version must be a whole number from -9223372036854775808 to "
       "9223372036854775807"},
      {verb::put, "/items/uuid-item-2?expected_version=1.0", "{}", status::bad_request,
       "expected_version must be a whole number from -9223372036854775808 to "
       "9223372036854775807"},
      {verb::put, "/items/uuid-item-2?expected_version=%2B1", "{}", status::bad_request,
       "expected_version must be a whole number from -9223372036854775808 to "
       "9223372036854775807"},
      {verb::put, "/items/uuid-item-2?expected_version=9223372036854775808", "{}",
       status::bad_request,
       "expected_version must be a whole number from -9223372036854775808 to "
       "9223372036854775807"},
      {verb::put, "/items/uuid-item-2?expected_version=1&expected_version=1", "{}",
       status::bad_request, "expected_version is given more than once"},
      {verb::put, "/items/uuid-item-2?expected_version=1&force=1", "{}", status::bad_request,
       R"(unknown query parameter "force")"},
      {verb::put, "/items/uuid-item-2?exp%ected_version=1", "{}", status::bad_request,
       "unknown query parameter"},
      {verb::get, "/recipients/%zz/snapshot", "", status::bad_request, kBadTarget},
      {verb::get, "/recipients/%FF/snapshot", "", status::bad_request,
       "the id in the path does not decode to valid UTF-8"},
      {verb::put, "/items/%C0%AF?expected_version=0", "{}", status::bad_request,
       "the id in the path does not decode to valid UTF-8"},
      {verb::get, "*", "", status::bad_request, kBadTarget},
      {verb::get, "/nowhere", "", status::not_found, "no route for this path"},
      {verb::get, "/health/", "", status::not_found, "no route for this path"},
      {verb::get, "/recipients/uuid-recipient-2/snapshot/x", "", status::not_found,
       "no route for this path"},
      {verb::get, "/packages/p/x", "", status::not_found, "no route for this path"},
      {verb::post, "/items/uuid-item-2", "", status::method_not_allowed,
       "this route takes GET, HEAD, PUT, PATCH, DELETE, OPTIONS",
       "GET, HEAD, PUT, PATCH, DELETE, OPTIONS"},
      {verb::delete_, "/recipients/uuid-recipient-2?cascade=yes", "", status::bad_request,
       "cascade must be true or false"},
      {verb::delete_, "/recipients/uuid-recipient-2?cascade=true&cascade=true", "",
       status::bad_request, "cascade is given more than once"},
      {verb::delete_, "/items/uuid-item-2?cascade=true", "", status::bad_request,
       R"(unknown query parameter "cascade")"},
      {verb::put, "/recipients/uuid-recipient-2?expected_version=1&cascade=false", "{}",
       status::bad_request, "cascade is taken by a DELETE only"},
      {verb::delete_, "/recipients/uuid-recipient-2?expected_version=x", "", status::bad_request,
       "expected_version must be a whole number from -9223372036854775808 to "
       "9223372036854775807"},
      {verb::post, "/recipients", "", status::method_not_allowed,
       "this route takes GET, HEAD, OPTIONS", "GET, HEAD, OPTIONS"},
      {verb::delete_, "/packages/p/items", "", status::method_not_allowed,
       "this route takes GET, HEAD, OPTIONS", "GET, HEAD, OPTIONS"},
      {verb::get, "/recipients?limit=0", "", status::bad_request,
       "limit must be a whole number from 1 to 1000"},
      {verb::get, "/recipients?limit=1001", "", status::bad_request,
       "limit must be a whole number from 1 to 1000"},
      {verb::get, "/recipients/r/packages?limit=+5", "", status::bad_request,
       "limit must be a whole number from 1 to 1000"},
      {verb::get, "/packages/p/items?limit", "", status::bad_request,
       "limit must be a whole number from 1 to 1000"},
      {verb::get, "/recipients?limit=5&limit=6", "", status::bad_request,
       "limit is given more than once"},
      {verb::get, "/recipients?expected_version=1", "", status::bad_request,
       R"(unknown query parameter "expected_version")"},
      {verb::get, "/recipients?cursor=", "", status::bad_request,
       "the cursor is not one this listing gave; start again without it"},
      {verb::get, "/recipients?cursor=72.0000000000000000", "", status::bad_request,
       "the cursor is not one this listing gave; start again without it"},
      {verb::get, "/recipients/r/packages?cursor=1.2.3", "", status::bad_request,
       "the cursor is not one this listing gave; start again without it"},
      {verb::get, "/items/uuid-item-2?expected_version=1", "", status::bad_request,
       "a record's read takes no query"},
      {verb::post, "/health", "", status::method_not_allowed, "this route takes GET, HEAD, OPTIONS",
       "GET, HEAD, OPTIONS"},
      {verb::put, "/recipients/uuid-recipient-2/snapshot", "{}", status::method_not_allowed,
       "this route takes GET, HEAD, OPTIONS", "GET, HEAD, OPTIONS"},
      {verb::put, "/recipients/?expected_version=0", "{}", status::bad_request,
       "the id in the path is empty"},
      {verb::get, "/recipients//snapshot", "", status::bad_request, "the id in the path is empty"},
      {verb::put, "/recipients/uuid-recipient-2?expected_version=1",
       R"({"display_name":"a","display_name":"b"})", status::bad_request,
       R"(the body has a duplicate key "display_name")"},
      {verb::put, "/recipients/uuid-recipient-2?expected_version=1",
       R"({"marked_detail":{"text":"a","marked":true,"text":"b"}})", status::bad_request,
       R"(the body has a duplicate key "text")"},
  };
  // Taken from the store, because the snapshot compared at the end does not show everything, such
  // as the records' versions.
  const auto before = store_->repository().recipient_bundle("uuid-recipient-2");
  for (const Case& c : cases) {
    // to_string is Beast's own for a verb, found through the argument's type. Target and body
    // together tell the rows apart, since many share one target.
    SCOPED_TRACE(std::string(to_string(c.method)) + " " + c.target + " " + c.body);
    const Response answer = send(c.method, c.target, c.body);
    EXPECT_EQ(answer.result(), c.code);
    EXPECT_EQ(answer[field::content_type], "application/problem+json");
    const json::object problem = body_of(answer);
    EXPECT_EQ(problem.at("detail"), c.detail);
    // The status is repeated inside the problem object, and the two must agree.
    EXPECT_EQ(problem.at("status"), static_cast<int>(c.code));
    EXPECT_TRUE(problem.at("type").is_string());
    EXPECT_TRUE(problem.at("title").is_string());
    if (c.allow) {
      EXPECT_EQ(answer[field::allow], c.allow);
    }
  }
  // The rows are run on one store without a reset, so this single comparison covers them together.
  EXPECT_EQ(send(verb::get, "/recipients/uuid-recipient-2/snapshot").body(), kSmokeSnapshot);
  const auto after = store_->repository().recipient_bundle("uuid-recipient-2");
  EXPECT_EQ(after->recipient, before->recipient);
  EXPECT_EQ(after->packages, before->packages);
  EXPECT_EQ(after->items, before->items);
}

// A version cannot rise past the largest 64-bit value. The write must be refused, since going on
// would wrap around or repeat a version.
TEST_F(HandlerTest, AWriteAtTheLargestVersionIsRefusedAndChangesNothing) {
  seed();
  constexpr auto kMax = std::numeric_limits<service::db::Version>::max();
  // Puts the item at the largest version directly, past the routes, since no number of writes a
  // test can make would reach it.
  service::test_support::RepositoryAccess::set_item_version(store_->repository(), "uuid-item-2",
                                                            kMax);
  // The expected version is the stored one, so this is not the usual conflict. The body names
  // another package and another name, so a write applied in part would show in the snapshot below.
  const Response refused = put("/items/uuid-item-2?expected_version=" + std::to_string(kMax),
                               R"({"package_id":"elsewhere","name":"Lost","active":true})");
  EXPECT_EQ(refused.result(), status::conflict);
  EXPECT_EQ(body_of(refused).at("detail"),
            "item version overflow: the stored version is the largest there is, so this record "
            "takes no more writes");
  // An ordinary conflict gives the stored version so that the client can retry with it. Here no
  // retry can land, so the member is left out.
  EXPECT_FALSE(body_of(refused).contains("actual"));
  EXPECT_EQ(send(verb::get, "/recipients/uuid-recipient-2/snapshot").body(), kSmokeSnapshot);
}

// A store that fails every call with `error`.
struct FailingStore final : service::db::Store {
  // The error is chosen by the test, which lets one class play a store that is unreachable and one
  // that refuses the operation.
  explicit FailingStore(service::db::StoreError e) : error(std::move(e)) {}
  service::db::StoreError error;
  service::db::StoreResult<service::db::PutOutcome> put(service::db::AnyRecord,
                                                        service::db::Expect) override {
    return std::unexpected(error);
  }
  service::db::StoreResult<service::db::RemoveOutcome> remove(service::db::RecordKind,
                                                              std::string_view, service::db::Expect,
                                                              bool) override {
    return std::unexpected(error);
  }
  service::db::StoreResult<service::db::Page> list(const service::db::ListQuery&) override {
    return std::unexpected(error);
  }
  service::db::StoreResult<service::db::RecipientRead> read_recipient(std::string_view) override {
    return std::unexpected(error);
  }
  service::db::StoreResult<service::db::Revision> revision(std::string_view) override {
    return std::unexpected(error);
  }
  service::db::StoreResult<std::optional<service::db::StoredRecord>> read_record(
      service::db::RecordKind, std::string_view) override {
    return std::unexpected(error);
  }
  // This call and the listeners below have no result in which to report a failure, so they give a
  // fixed name or do nothing.
  std::string identity() const override { return "down"; }
  void on_change(ChangeListener) override {}
  service::db::StoreResult<service::db::LoadOutcome> load(const service::db::Batch&) override {
    return std::unexpected(error);
  }
  // A transaction whose every call fails.
  struct FailingTransaction final : service::db::Transaction {
    // Holds a reference to the store's error. That is enough, because the transaction lives only
    // inside transact, while the store exists.
    explicit FailingTransaction(const service::db::StoreError& e) : error(e) {}
    const service::db::StoreError& error;
    service::db::StoreResult<std::optional<service::db::StoredRecord>> read_record(
        service::db::RecordKind, std::string_view) override {
      return std::unexpected(error);
    }
    service::db::StoreResult<service::db::PutOutcome> put(service::db::AnyRecord,
                                                          service::db::Expect) override {
      return std::unexpected(error);
    }
    service::db::StoreResult<service::db::RemoveOutcome> remove(service::db::RecordKind,
                                                                std::string_view,
                                                                service::db::Expect,
                                                                bool) override {
      return std::unexpected(error);
    }
    service::db::StoreResult<service::db::Claim> claim(std::string_view, std::string_view,
                                                       std::chrono::seconds) override {
      return std::unexpected(error);
    }
    // Returns nothing and so cannot fail; the text is dropped.
    void keep(std::string) override {}
    service::db::StoreResult<void> undo_writes() override { return std::unexpected(error); }
  };
  // Opening the transaction succeeds; the failure comes from the calls made inside it. The error
  // reaches the caller of transact only if the work passes it on: work that ignored a failed call
  // and returned success would count as committed.
  service::db::StoreResult<void> transact(const Work& work) override {
    FailingTransaction tx(error);
    if (auto finish = work(tx); !finish) return std::unexpected(finish.error());
    return {};
  }
  service::db::StoreResult<std::size_t> forget_expired_keys() override {
    return std::unexpected(error);
  }
  service::db::StoreResult<service::db::ChangesOutcome> changes(
      std::optional<service::db::Position>, std::size_t) override {
    return std::unexpected(error);
  }
  service::db::StoreResult<service::db::Position> feed_head() override {
    return std::unexpected(error);
  }
  void keep_changes(std::size_t) override {}
  void on_feed(FeedListener) override {}
};

// A batch or a keyed write that the store fails is a 503 of no write's,
// and nothing is kept.
TEST(Handler, ABatchTheStoreFailsIsUnavailable) {
  // The third argument receives the lines of the server's log. This test drops them; the tests
  // below collect them.
  server::Backend backend(std::make_unique<FailingStore>(service::db::StoreError{
                              service::db::StoreError::Kind::unavailable, "connection refused"}),
                          std::nullopt, [](std::string_view) {});
  backend.mark_started();
  Request keyed_put = request(verb::put, "/recipients/r?expected_version=0", "{}");
  // The key is what sets this PUT apart from the one in the next test: it has to be looked up and
  // kept with the write.
  keyed_put.set("Idempotency-Key", "k");
  for (const Request& r :
       {request(verb::post, "/batch", R"({"writes":[{"op":"delete","kind":"item","id":"i"}]})"),
        keyed_put}) {
    const Response answer = handle(backend, r);
    EXPECT_EQ(answer.result(), status::service_unavailable);
    // An index would blame one write of the batch. Here the store failed, and sending the same
    // batch again may succeed.
    EXPECT_FALSE(body_of(answer).contains("index"));
  }
}

// A store that cannot be reached answers every data route with 503.
TEST(Handler, AStoreFailureIsUnavailable) {
  // Declared before the backend, because the log function keeps a reference to it and may be
  // called as long as the backend exists.
  std::vector<std::string> logged;
  server::Backend backend(std::make_unique<FailingStore>(service::db::StoreError{
                              service::db::StoreError::Kind::unavailable, "connection refused"}),
                          std::nullopt, [&](std::string_view line) { logged.emplace_back(line); });
  backend.mark_started();
  // One read and one write that would be valid on a working store. Each makes exactly one call
  // that fails, which the counts in the metrics below rely on.
  for (const Request& r : {request(verb::get, "/recipients/r/snapshot"),
                           request(verb::put, "/recipients/r?expected_version=0", "{}")}) {
    const Response answer = handle(backend, r);
    EXPECT_EQ(answer.result(), status::service_unavailable);
    EXPECT_EQ(answer[field::retry_after], "1");
    EXPECT_EQ(body_of(answer).at("title"), "Unavailable");
    // The store's own words (which may name hosts) stay in the server's log.
    EXPECT_EQ(body_of(answer).at("detail"), "the store is unavailable; try again shortly");
  }
  // Liveness does not depend on the store, so a failing store must not get the process taken for
  // dead.
  EXPECT_EQ(handle(backend, request(verb::get, "/health")).result(), status::ok);
  // Readiness keeps its code (the start-up state's), and says the store failed.
  const Response status_answer = handle(backend, request(verb::get, "/status"));
  EXPECT_EQ(status_answer.result(), status::ok);
  EXPECT_EQ(body_of(status_answer).at("store"), "unreachable");
  // Logged once; the second failure within the second is counted, not logged.
  EXPECT_EQ(logged, std::vector<std::string>{"store unavailable: connection refused"});

  // The metrics count the failures, and are served without a call to the store.
  const Response metrics = handle(backend, request(verb::get, "/metrics"));
  EXPECT_EQ(metrics.result(), status::ok);
  // The snapshot read failed at its first call, revision, and the PUT at upsert: one of each, two
  // failures together. Each text ends with its newline, so a count of 1 does not match 10 or 12.
  for (const char* line : {"quorbel_store_failures_total{kind=\"unavailable\"} 2\n",
                           "quorbel_store_calls_total{operation=\"upsert\"} 1\n",
                           "quorbel_store_calls_total{operation=\"revision\"} 1\n"}) {
    EXPECT_NE(metrics.body().view().find(line), std::string::npos) << line << metrics.body();
  }
  // Compares the text up to the first name that begins with quorbel_store_call_. The counters
  // quorbel_store_calls_total do not match that prefix, since an s follows call, so they can be
  // part of the comparison. Equal texts mean that serving the metrics added no call and no
  // failure.
  const std::string before(
      metrics.body().view().substr(0, metrics.body().view().find("quorbel_store_call_")));
  const Response again = handle(backend, request(verb::get, "/metrics"));
  EXPECT_EQ(again.body().view().substr(0, again.body().view().find("quorbel_store_call_")), before);
}

// A store that refuses the operation itself (a bug, a constraint) answers
// 500, never "try again": the store is reachable, and the log has its words.
TEST(Handler, AStoreRefusalIsAnInternalError) {
  // Unlike an outage, a refusal would happen again on a retry, so the answer has to tell the two
  // apart. This test checks that in the status, the fields, the log and the metrics.
  std::vector<std::string> logged;
  server::Backend backend(
      std::make_unique<FailingStore>(service::db::StoreError{
          service::db::StoreError::Kind::refused, "PostgreSQL: division by zero (SQLSTATE 22012)"}),
      std::nullopt, [&](std::string_view line) { logged.emplace_back(line); });
  backend.mark_started();
  // The watch is included because it opens a stream on success. When the store refuses at the
  // start, it has to answer with an ordinary problem as well.
  for (const Request& r : {request(verb::get, "/recipients/r/snapshot"),
                           request(verb::put, "/recipients/r?expected_version=0", "{}"),
                           request(verb::get, "/recipients/r/watch")}) {
    const Response answer = handle(backend, r);
    EXPECT_EQ(answer.result(), status::internal_server_error) << r.target();
    // Retry-After would invite the client to try again, which belongs to the 503 alone.
    EXPECT_EQ(answer.count(field::retry_after), 0U);
    EXPECT_EQ(body_of(answer).at("type"), "/problems/internal");
    EXPECT_EQ(body_of(answer).at("detail"),
              "the store refused the operation; the server's log says why");
  }
  EXPECT_EQ(body_of(handle(backend, request(verb::get, "/status"))).at("store"), "reachable");
  // Three requests failed and one line was written: the repeats within the same second are held
  // back for refusals as well. The line carries the store's text, which the answers leave out.
  EXPECT_EQ(logged, std::vector<std::string>{
                        "store refused: PostgreSQL: division by zero (SQLSTATE 22012)"});
  const Response metrics = handle(backend, request(verb::get, "/metrics"));
  // The metrics count each failure, including those that the log left out, under a kind of their
  // own.
  EXPECT_NE(metrics.body().view().find("quorbel_store_failures_total{kind=\"refused\"} 3\n"),
            std::string::npos)
      << metrics.body();
}

// GET of a record: every field (absent texts as null) and its version, a
// strong tag that the write's answer gave too, 304 for it, 404 when not
// stored; HEAD the same head without the body.
TEST_F(HandlerTest, ARecordIsReadWholeWithTheTagItsWriteGave) {
  seed();
  // A second write to the item, so that its tag and its version differ from those of its creation.
  const Response written = put("/items/uuid-item-2?expected_version=1",
                               R"({"package_id":"uuid-package-2","name":"Renamed","active":false,)"
                               R"("detail_2":"two"})");
  ASSERT_EQ(written.result(), status::ok);
  // Taken from the write's answer. The read below must give the same one, so that a client can go
  // on from its own write without reading first.
  const std::string tag(written[field::etag]);
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  const Response item = send(verb::get, "/items/uuid-item-2");
  EXPECT_EQ(item.result(), status::ok);
  EXPECT_EQ(item[field::content_type], "application/json");
  EXPECT_EQ(item[field::etag], tag);
  // Compared as text: detail_1, which was left out of the write, appears as null, and the version
  // comes last.
  EXPECT_EQ(item.body(), R"({"id":"uuid-item-2","package_id":"uuid-package-2","name":"Renamed",)"
                         R"("detail_1":null,"detail_2":"two","active":false,"version":2})");
  const Response head = send(verb::head, "/items/uuid-item-2");
  EXPECT_EQ(head[field::etag], tag);
  // A HEAD answer announces the length of the body that a GET would send, although its own is
  // empty.
  EXPECT_EQ(head[field::content_length], std::to_string(item.body().size()));
  EXPECT_EQ(head.body(), "");

  Request again = request(verb::get, "/items/uuid-item-2");
  again.set(field::if_none_match, tag);
  EXPECT_EQ(handle(backend_, again).result(), status::not_modified);
  // set replaces the earlier value on the same request, so only the other tag is sent this time.
  again.set(field::if_none_match, "\"other\"");
  EXPECT_EQ(handle(backend_, again).result(), status::ok);

  // Every field of a recipient, absent ones as null, then the version.
  const json::object recipient = body_of(send(verb::get, "/recipients/uuid-recipient-2"));
  EXPECT_EQ(recipient.at("display_name"), "smoke_user");
  EXPECT_TRUE(recipient.at("detail_1").is_null());
  EXPECT_EQ(recipient.at("version"), 1);
  EXPECT_EQ(body_of(send(verb::get, "/packages/uuid-package-2")).at("shipping_status"),
            "Not Shipped");

  const Response missing = send(verb::get, "/packages/nobody");
  EXPECT_EQ(missing.result(), status::not_found);
  EXPECT_EQ(body_of(missing).at("detail"), "package nobody not found");
  // A recipient's id is not a package's.
  EXPECT_EQ(send(verb::get, "/packages/uuid-recipient-2").result(), status::not_found);
}

// PUT under If-Match (a list, or "*") and If-None-Match ("*": create
// only): 412 with the current tag when it does not hold, and nothing
// changes; with expected_version as well, both must hold.
TEST_F(HandlerTest, ConditionalWritesHoldOrChangeNothing) {
  seed();
  const std::string item = "/items/uuid-item-2";
  const std::string tag(send(verb::get, item)[field::etag]);
  const std::string body = R"({"package_id":"uuid-package-2","name":"N","active":true})";
  // Keeps the tag up to its last dot and puts 0 after it, so "m1f2e.42" becomes "m1f2e.0": a tag
  // of this store's form that is not the current one.
  const std::string stale = tag.substr(0, tag.rfind('.') + 1) + "0\"";
  // Two rows tell the codes apart. A failed If-Match or If-None-Match is 412, while a stale
  // expected_version is 409 even when the tag beside it holds. The last row's target is not
  // stored, and there If-Match: * cannot hold.
  const Refusal cases[] = {
      {"a stale tag",
       item,
       {{field::if_match, stale}},
       status::precondition_failed,
       "the precondition If-Match does not hold"},
      {"a weak tag never matches",
       item,
       {{field::if_match, "W/" + tag}},
       status::precondition_failed,
       "the precondition If-Match does not hold"},
      {"create only, but stored",
       item,
       {{field::if_none_match, "*"}},
       status::precondition_failed,
       "the precondition If-None-Match does not hold"},
      {"the current tag, but expected_version stale",
       item + "?expected_version=7",
       {{field::if_match, tag}},
       status::conflict,
       "item version conflict: expected version 7, stored version 1"},
      {"If-Match on a record not stored",
       "/items/nobody",
       {{field::if_match, "*"}},
       status::precondition_failed,
       "the precondition If-Match does not hold"},
  };
  // The item must still carry the tag read at the start after all the rows have run.
  expect_refused(verb::put, body, cases, item, tag);
  EXPECT_EQ(send(verb::get, "/items/nobody").result(), status::not_found);

  // A list with the current tag in it holds, and the write chains on the
  // tag it answers with; "*" holds for any stored version.
  Request listed = request(verb::put, item, body);
  // The stale tag comes first, so the list has to be searched to its end and not judged by its
  // first member.
  listed.set(field::if_match, stale + ", " + tag);
  const Response first = handle(backend_, listed);
  ASSERT_EQ(first.result(), status::ok);
  EXPECT_EQ(first.body(), R"({"new_version":2})");
  // Both conditions name the state that the write before left: its version, 2, and the tag from
  // its answer.
  Request chained = request(verb::put, item + "?expected_version=2", body);
  chained.set(field::if_match, std::string(first[field::etag]));
  EXPECT_EQ(handle(backend_, chained).result(), status::ok);
  Request any = request(verb::put, item, body);
  any.set(field::if_match, "*");
  // The version counts the writes that landed: 1 from seed(), then the list, the chained write and
  // this one make 4.
  EXPECT_EQ(handle(backend_, any).body(), R"({"new_version":4})");
  // Create only: lands once.
  Request create = request(verb::put, "/items/fresh", body);
  create.set(field::if_none_match, "*");
  // The same request is sent twice. The first finds no record and creates it at version 1; the
  // second finds that one and changes nothing.
  EXPECT_EQ(handle(backend_, create).body(), R"({"new_version":1})");
  EXPECT_EQ(handle(backend_, create).result(), status::precondition_failed);
  // None of the three: 400, as before.
  EXPECT_EQ(body_of(send(verb::put, item, body)).at("detail"),
            "the query parameter expected_version is required");
}

// DELETE: under the same preconditions as a write; what the snapshot shows
// follows at once; a cascade says what it took with it; a removed id is
// written again at version 1 with a tag never given before.
TEST_F(HandlerTest, ADeleteRemovesUnderItsPreconditionsAndAReturnGetsANewTag) {
  seed();
  const std::string item = "/items/uuid-item-2";
  const std::string snapshot = "/recipients/uuid-recipient-2/snapshot";
  // Both tags are read before the removal: the item's to show later that it is not given out
  // again, the snapshot's to show that the removal moves it.
  const std::string tag(send(verb::get, item)[field::etag]);
  const std::string snapshot_tag(send(verb::get, snapshot)[field::etag]);
  const std::string stale = tag.substr(0, tag.rfind('.') + 1) + "0\"";
  // A missing record gives two codes. Without a field it is 404, but with If-Match: * it is 412,
  // since the precondition is judged first. A stale version is 409, as for a PUT.
  const Refusal refused[] = {
      {"a stale tag",
       item,
       {{field::if_match, stale}},
       status::precondition_failed,
       "the precondition If-Match does not hold"},
      {"only if absent",
       item,
       {{field::if_none_match, "*"}},
       status::precondition_failed,
       "the precondition If-None-Match does not hold"},
      {"a stale version",
       item + "?expected_version=7",
       {},
       status::conflict,
       "item version conflict: expected version 7, stored version 1"},
      {"the tag, but a stale version",
       item + "?expected_version=0",
       {{field::if_match, tag}},
       status::conflict,
       "item version conflict: expected version 0, stored version 1"},
      {"nothing stored", "/items/nobody", {}, status::not_found, "item nobody not found"},
      {"a tag, and nothing stored",
       "/items/nobody",
       {{field::if_match, "*"}},
       status::precondition_failed,
       "the precondition If-Match does not hold"},
  };
  expect_refused(verb::delete_, "", refused, item, tag);

  // The version and the tag are both right, so the removal goes through; each was shown wrong on
  // its own in the rows above.
  Request removal = request(verb::delete_, item + "?expected_version=1");
  removal.set(field::if_match, tag);
  const Response removed = handle(backend_, removal);
  EXPECT_EQ(removed.result(), status::no_content);
  EXPECT_TRUE(removed.body().empty());
  // The counts of what was taken along belong to a cascade and are not sent for the removal of one
  // item.
  EXPECT_EQ(removed.count(server::answers::kRemovedItems), 0U);
  EXPECT_EQ(send(verb::get, item).result(), status::not_found);
  // A second removal is not a silent success: the client learns that nothing was there.
  EXPECT_EQ(body_of(send(verb::delete_, item)).at("detail"), "item uuid-item-2 not found");
  const Response without = send(verb::get, snapshot);
  EXPECT_NE(without[field::etag], snapshot_tag);
  EXPECT_TRUE(body_of(without).at("items").as_array().empty());

  // A stale writer does not bring it back; only a write that expects none does.
  const std::string again = R"({"package_id":"uuid-package-2","name":"B","active":true})";
  // The version was right before the removal. Accepting it now would bring back a record that
  // someone had removed on purpose.
  const Response stale_put = send(verb::put, item + "?expected_version=1", again);
  EXPECT_EQ(stale_put.result(), status::conflict);
  EXPECT_EQ(body_of(stale_put).at("detail"),
            "item version conflict: expected version 1, none stored");
  // 0 stands for not stored, so a client that wants the record back can retry with the number it
  // was given.
  EXPECT_EQ(body_of(stale_put).at("actual"), 0);
  // The same rule inside a batch: the put is refused as a conflict, and the index says which write
  // it was.
  const Response stale_batch = send(
      verb::post, "/batch",
      R"({"writes":[{"op":"put","kind":"item","id":"uuid-item-2","expected_version":2,"record":)" +
          again + "}]}");
  EXPECT_EQ(stale_batch.result(), status::conflict);
  EXPECT_EQ(body_of(stale_batch).at("index"), 0);
  EXPECT_EQ(send(verb::get, item).result(), status::not_found);
  const Response back = put(item + "?expected_version=0", again);
  EXPECT_EQ(back.body(), R"({"new_version":1})");
  // The version starts at 1 again, so the version alone could not tell the new record from the
  // removed one. The tag has to, or a cache holding the old body would be told that it is still
  // current.
  EXPECT_NE(back[field::etag], tag);
  EXPECT_EQ(send(verb::get, item)[field::etag], back[field::etag]);
  Request old_tag = request(verb::get, item);
  old_tag.set(field::if_none_match, tag);
  EXPECT_EQ(handle(backend_, old_tag).result(), status::ok);  // the old tag stands for the old body

  // Erasing a person: the recipient, its package and the package's item.
  const Response cascade = send(verb::delete_, "/recipients/uuid-recipient-2?cascade=true");
  EXPECT_EQ(cascade.result(), status::no_content);
  EXPECT_EQ(cascade[server::answers::kRemovedPackages], "1");
  EXPECT_EQ(cascade[server::answers::kRemovedItems], "1");
  for (const char* gone : {"/recipients/uuid-recipient-2", "/packages/uuid-package-2",
                           "/items/uuid-item-2", "/recipients/uuid-recipient-2/snapshot"}) {
    EXPECT_EQ(send(verb::get, gone).result(), status::not_found) << gone;
  }
}

// The listings: pages in order, each record as its read shows it, the last
// page's cursor null; a cursor is taken only by the listing that gave it.
TEST_F(HandlerTest, ListingsPageThroughWithCursorsOnlyTheirListingTakes) {
  seed();
  // Written out of order, so that a listing in the order of writing would not pass. The c%00 is
  // the id c followed by a NUL byte, which must sort right after c.
  for (const char* id : {"b", "a", "c%00", "c"}) {
    ASSERT_EQ(put("/recipients/" + std::string(id) + "?expected_version=0", "{}").result(),
              status::ok);
  }
  // These packages belong to recipient a and are written as p2, p1, p3. Two listings below give
  // them in different orders.
  for (const char* id : {"p2", "p1", "p3"}) {
    ASSERT_EQ(put("/packages/" + std::string(id) + "?expected_version=0", R"({"recipient_id":"a"})")
                  .result(),
              status::ok);
  }
  // Follows the cursors of one listing from the first page to the null cursor and returns the ids
  // in the order seen. On the way it compares each record with what its own route gives. The bound
  // of 20 pages ends the walk if a cursor should lead round in a circle; the missing or repeated
  // ids then fail the caller's comparison.
  const auto walk = [&](const std::string& route, std::size_t limit) {
    std::vector<std::string> ids;
    std::string target = route + "?limit=" + std::to_string(limit);
    for (int pages = 0; pages < 20; ++pages) {
      const Response page = send(verb::get, target);
      EXPECT_EQ(page.result(), status::ok) << target << " " << page.body();
      // EXPECT does not stop the loop, and a refusal has no items to read, so the walk ends here
      // by itself.
      if (page.result() != status::ok) break;
      EXPECT_EQ(page[field::content_type], "application/json");
      const json::object body = body_of(page);
      const json::array& items = body.at("items").as_array();
      EXPECT_LE(items.size(), limit);
      for (const json::value& record : items) {
        const std::string id(record.at("id").as_string());
        ids.push_back(id);
        // As the record's own read gives it.
        const std::string kind = route == "/recipients" ? "/recipients/"
                                 : route == "/items"    ? "/items/"
                                                        : "/packages/";
        // The id with the NUL has to be encoded again for the path; the others consist of letters,
        // digits and dashes and go in as they are.
        EXPECT_EQ(
            json::parse(
                send(verb::get, kind + (id == std::string("c\0", 2) ? "c%00" : id)).body().view()),
            record);
      }
      if (body.at("next_cursor").is_null()) break;
      // The cursor goes into the query without any escaping, so it must consist of characters that
      // are allowed there.
      target = route + "?limit=" + std::to_string(limit) +
               "&cursor=" + std::string(body.at("next_cursor").as_string());
    }
    return ids;
  };
  // The order is by bytes, where a shorter id comes before a longer one that begins with it: c,
  // then c with the NUL.
  const std::vector<std::string> recipients = {"a", "b", "c", std::string("c\0", 2),
                                               "uuid-recipient-2"};
  // A page of one, a page that does not divide the five recipients evenly, one that holds exactly
  // five, and the largest limit. Each must yield the same ids once.
  for (const std::size_t limit : {1, 2, 5, 1000}) {
    EXPECT_EQ(walk("/recipients", limit), recipients) << limit;
    // A recipient's packages come in the order they were written, p2, p1, p3, and not by id. The
    // listing of every package further down gives them by id.
    EXPECT_EQ(walk("/recipients/a/packages", limit), (std::vector<std::string>{"p2", "p1", "p3"}));
  }
  // An unknown parent is an empty listing and not a 404.
  EXPECT_EQ(walk("/recipients/nobody/packages", 3), std::vector<std::string>{});
  // Every package and item, orphans too, in id order: no record no walk finds.
  ASSERT_EQ(put("/packages/o?expected_version=0", R"({"recipient_id":"nobody"})").result(),
            status::ok);
  ASSERT_EQ(put("/items/i0?expected_version=0", R"({"package_id":"none","name":"n","active":true})")
                .result(),
            status::ok);
  // The orphans o and i0, whose parents are not stored, appear here though no walk down from a
  // recipient would meet them.
  for (const std::size_t limit : {1, 2, 1000}) {
    EXPECT_EQ(walk("/packages", limit),
              (std::vector<std::string>{"o", "p1", "p2", "p3", "uuid-package-2"}))
        << limit;
    EXPECT_EQ(walk("/items", limit), (std::vector<std::string>{"i0", "uuid-item-2"})) << limit;
  }
  const json::object items = body_of(send(verb::get, "/packages/uuid-package-2/items"));
  EXPECT_EQ(items.at("items").as_array().size(), 1U);
  EXPECT_TRUE(items.at("next_cursor").is_null());

  // A cursor, whole, for its own listing only.
  const json::object first = body_of(send(verb::get, "/recipients?limit=1"));
  const std::string cursor(first.at("next_cursor").as_string());
  EXPECT_EQ(send(verb::get, "/recipients?cursor=" + cursor).result(), status::ok);
  std::string altered = cursor;
  // Changes the last character to one that is surely different: 0 becomes 1, and anything else
  // becomes 0. The cursor keeps its length and form, so a check of the form alone would let it
  // pass.
  altered.back() = altered.back() == '0' ? '1' : '0';
  const json::object packages_first = body_of(send(verb::get, "/recipients/a/packages?limit=1"));
  const std::string package_cursor(packages_first.at("next_cursor").as_string());
  // The cursors are refused by another kind of listing and also by the same kind under another
  // parent: the one given for the packages of a does not serve those of b.
  for (const std::string& target :
       {"/recipients?cursor=" + altered, "/recipients/a/packages?cursor=" + cursor,
        "/recipients/b/packages?cursor=" + package_cursor,
        "/packages/a/items?cursor=" + package_cursor, "/packages?cursor=" + cursor,
        "/items?cursor=" + cursor}) {
    const Response refused = send(verb::get, target);
    EXPECT_EQ(refused.result(), status::bad_request) << target;
    EXPECT_EQ(body_of(refused).at("detail"),
              "the cursor is not one this listing gave; start again without it");
  }
  // A listing answers HEAD like the other reads.
  const Response head = send(verb::head, "/recipients");
  EXPECT_EQ(head.result(), status::ok);
  for (const char* listing : {"/packages", "/items"}) {
    EXPECT_EQ(send(verb::head, listing).result(), status::ok) << listing;
    const Response put_there = send(verb::put, listing, "{}");
    EXPECT_EQ(put_there.result(), status::method_not_allowed) << listing;
    EXPECT_EQ(put_there[field::allow], "GET, HEAD, OPTIONS") << listing;
  }
}

// A page of large records is cut at about 4 MiB whatever its limit, and
// its cursor leads on to the rest: a client that follows cursors sees
// every record.
TEST_F(HandlerTest, APageOfLargeRecordsIsCutAndItsCursorLeadsOn) {
  // Nine records of 1 MiB each are a little over 9 MiB in all, more than two pages of about 4 MiB
  // can hold.
  const std::string large(1 << 20, 'x');
  for (int n = 0; n < 9; ++n) {
    ASSERT_EQ(put("/recipients/r" + std::to_string(n) + "?expected_version=0",
                  R"({"display_name":")" + large + R"("})")
                  .result(),
              status::ok);
  }
  // The limit alone would allow all nine on one page, so a cut can come only from the size.
  std::string target = "/recipients?limit=1000";
  std::size_t seen = 0;
  int pages = 0;
  // The bound of ten pages stops the loop if the cursor never becomes null. Since break skips the
  // increment, pages ends as the number of pages before the last one.
  for (; pages < 10; ++pages) {
    const Response page = send(verb::get, target);
    ASSERT_EQ(page.result(), status::ok);
    // The cut is made at about 4 MiB, and a page may end with a whole record beyond it; 6 MiB
    // leaves room for one such record.
    EXPECT_LE(page.body().size(), std::size_t{6} << 20);
    const json::object body = body_of(page);
    seen += body.at("items").as_array().size();
    if (body.at("next_cursor").is_null()) break;
    target = "/recipients?limit=1000&cursor=" + std::string(body.at("next_cursor").as_string());
  }
  EXPECT_EQ(seen, 9U);
  // At least 2 here means that three pages or more were read.
  EXPECT_GE(pages, 2);
}

// PATCH: a JSON merge patch onto the stored record. Fields it leaves out
// keep their values (a read-modify-write through the snapshot lost them),
// null makes one absent, groups merge; what a PUT refuses it refuses, and
// nothing changes.
TEST_F(HandlerTest, APatchMergesIntoTheStoredRecord) {
  const std::string path = "/recipients/r";
  ASSERT_EQ(put(path + "?expected_version=0",
                R"({"external_ref":"crm-7","detail_3":"vip","display_name":"Ada",)"
                R"("marked_detail":{"text":"t","marked":true},"quality_flags":["a"]})")
                .result(),
            status::ok);
  // The content type is a parameter, since a PATCH is judged by it; nullptr sends the request
  // without the field.
  const auto patch = [&](const std::string& target, const std::string& body,
                         const char* type = "application/merge-patch+json") {
    Request r = request(verb::patch, target, body);
    if (type != nullptr) r.set(field::content_type, type);
    return handle(backend_, r);
  };
  const Response patched =
      patch(path, R"({"display_name":"Ada L.","detail_3":null,"marked_detail":{"marked":false}})");
  ASSERT_EQ(patched.result(), status::ok);
  EXPECT_EQ(patched.body(), R"({"new_version":2})");
  const Response now = send(verb::get, path);
  // The patch's answer and the read agree on the tag, so a client can chain writes without reading
  // in between.
  EXPECT_EQ(now[field::etag], patched[field::etag]);
  const json::object record = body_of(now);
  EXPECT_EQ(record.at("display_name"), "Ada L.");
  EXPECT_EQ(record.at("external_ref"), "crm-7");  // kept
  EXPECT_TRUE(record.at("detail_3").is_null());   // removed
  // The patch gave only marked; text keeps its value because an object is merged member by member.
  // A list or a text would be replaced as a whole.
  EXPECT_EQ(record.at("marked_detail"), (json::object{{"text", "t"}, {"marked", false}}));
  EXPECT_EQ(record.at("quality_flags"), json::array{"a"});
  EXPECT_EQ(record.at("version"), 2);

  // The package and the item are there for the case that removes a required field, since a
  // recipient has none.
  ASSERT_EQ(put("/packages/p?expected_version=0", R"({"recipient_id":"r"})").result(), status::ok);
  ASSERT_EQ(
      put("/items/i?expected_version=0", R"({"package_id":"p","name":"n","active":true})").result(),
      status::ok);
  // Cuts the tag before its last dot and ends it with .1 and the quote: "m1f2e.42" becomes
  // "m1f2e.1", the form of an older tag.
  const std::string stale =
      std::string(now[field::etag]).substr(0, now[field::etag].rfind('.')) + ".1\"";
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    const char* type;
    status code;
    const char* detail;
  };
  // The merged result is checked like the body of a PUT, so a null for the item's name counts as a
  // missing field. The content type is checked even for an empty patch, and a PATCH never creates:
  // a record that is not stored is 404.
  const Case cases[] = {
      {"a required text nulled", "/items/i", R"({"name":null})", "application/merge-patch+json",
       status::bad_request, "missing field \"name\""},
      {"an unknown key", path, R"({"nickname":"x"})", "application/merge-patch+json",
       status::bad_request, "unknown field \"nickname\""},
      {"another id", path, R"({"id":"other"})", "application/merge-patch+json", status::bad_request,
       "field \"id\" differs from the id in the path"},
      {"not an object", path, "[]", "application/merge-patch+json", status::bad_request,
       "the body must be a JSON object"},
      {"plain JSON", path, "{}", "application/json", status::unsupported_media_type,
       "a PATCH takes Content-Type: application/merge-patch+json"},
      {"no content type", path, "{}", nullptr, status::unsupported_media_type,
       "a PATCH takes Content-Type: application/merge-patch+json"},
      {"not stored", "/items/nobody", "{}", "application/merge-patch+json", status::not_found,
       "item nobody not found"},
      {"a stale expected_version", path + "?expected_version=1", "{}",
       "application/merge-patch+json", status::conflict,
       "recipient version conflict: expected version 1, stored version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Response answer = patch(c.target, c.body, c.type);
    EXPECT_EQ(answer.result(), c.code);
    EXPECT_EQ(body_of(answer).at("detail"), boost::json::string(c.detail));
    // The 415 names the type that would be taken, so the client can correct its request.
    if (c.code == status::unsupported_media_type) {
      EXPECT_EQ(answer[field::accept_patch], "application/merge-patch+json");
    }
  }
  Request conditional = request(verb::patch, path, "{}");
  // A parameter after the media type, here the charset, does not make it another type.
  conditional.set(field::content_type, "application/merge-patch+json; charset=utf-8");
  conditional.set(field::if_match, stale);
  EXPECT_EQ(handle(backend_, conditional).result(), status::precondition_failed);
  EXPECT_EQ(send(verb::get, path)[field::etag], now[field::etag]);  // nothing changed
  conditional.set(field::if_match, std::string(now[field::etag]));
  // An empty patch changes no field but is still a write: the version goes from 2 to 3.
  EXPECT_EQ(handle(backend_, conditional).body(), R"({"new_version":3})");
}

// GET /metrics: the Prometheus text format, the store's records and the
// cache counted; GET /openapi.yaml: the API's description.
TEST_F(HandlerTest, MetricsAndTheApiDocumentAreServed) {
  ASSERT_EQ(put("/recipients/r?expected_version=0", "{}").result(), status::ok);
  ASSERT_EQ(put("/packages/p?expected_version=0", R"({"recipient_id":"r"})").result(), status::ok);
  ASSERT_EQ(send(verb::get, "/recipients/r/snapshot").result(), status::ok);  // a miss
  ASSERT_EQ(send(verb::get, "/recipients/r/snapshot").result(), status::ok);  // a hit
  const Response metrics = send(verb::get, "/metrics");
  EXPECT_EQ(metrics.result(), status::ok);
  EXPECT_EQ(metrics[field::content_type], server::kMetricsContentType);
  // The first read of the snapshot had to be rendered and the second came from the cache, which
  // gives one miss and one hit. The kinds without records are listed with 0. QUORBEL_VERSION is a
  // string literal that the preprocessor joins with its neighbours.
  for (const char* line :
       {"quorbel_records_stored{kind=\"recipient\"} 1\n",
        "quorbel_records_stored{kind=\"package\"} 1\n", "quorbel_records_stored{kind=\"item\"} 0\n",
        "quorbel_snapshot_cache_hits_total 1\n", "quorbel_snapshot_cache_misses_total 1\n",
        "quorbel_build_info{version=\"" QUORBEL_VERSION "\"} 1\n"}) {
    EXPECT_NE(metrics.body().view().find(line), std::string::npos) << line << metrics.body();
  }
  const Response document = send(verb::get, "/openapi.yaml");
  EXPECT_EQ(document.result(), status::ok);
  EXPECT_EQ(document[field::content_type], "application/yaml");
  // The document is served exactly as it is built in, so the tests that read the constant also
  // speak for the route.
  EXPECT_EQ(document.body(), server::kOpenApiDocument);
  EXPECT_TRUE(document.body().view().starts_with("openapi: 3.1"))
      << document.body().view().substr(0, 40);
  EXPECT_EQ(send(verb::head, "/metrics").body(), "");
}

// The API document's paths, read off its lines (two spaces a level: under
// paths, a path at 2 and its operations at 4; under components/parameters, a
// parameter at 4 with its name and place at 6): each path's methods, upper
// case, and the names of the query parameters any of its operations takes.
struct DocumentedPath {
  // Holds OPTIONS as well when the document lists it, since the sets are compared with the Allow
  // field, which names it.
  std::set<std::string> methods;
  std::set<std::string> query;
};
// Works line by line on the document's fixed layout and is no YAML parser: a different
// indentation, or a path's parameters written out instead of named by $ref, would be missed. It
// keeps a stack of the keys above the current line, gathers the references and the components
// separately, and joins them at the end.
std::map<std::string, DocumentedPath> documented_paths(std::string_view document) {
  constexpr std::string_view kRef = "$ref: '#/components/parameters/";
  const std::set<std::string_view> kOperations{"get",   "head",   "post",   "put",
                                               "patch", "delete", "options"};
  // A map, so the paths come out sorted and each has one entry however many operations it lists.
  std::map<std::string, DocumentedPath> paths;
  std::map<std::string, std::set<std::string>> refs;  // by path: the components it names
  std::map<std::string, std::string> names;           // by component: its name
  std::set<std::string> in_query;                     // the components in the query
  std::vector<std::string> keys;                      // the keys above a line, by level
  std::istringstream lines{std::string(document)};
  for (std::string line; std::getline(lines, line);) {
    const std::size_t indent = line.find_first_not_of(' ');
    // Blank lines have no first character, and an odd indentation is no level of this layout.
    if (indent == std::string::npos || indent % 2 != 0) continue;
    const std::string_view text = std::string_view(line).substr(indent);
    const std::size_t level = indent / 2;
    // Looked for before list items are passed over, because a reference is itself a list item. The
    // path is still in keys[1] from an earlier line. A line ending in parameters/Limit' gives the
    // component Limit.
    if (keys.size() > 1 && keys[0] == "paths" && level > 1 && text.find(kRef) != text.npos) {
      const std::string_view ref = text.substr(text.find(kRef) + kRef.size());
      refs[keys[1]].emplace(ref.substr(0, ref.find('\'')));
    }
    const std::size_t colon = text.find(':');
    // List items and lines without a colon set no key. A line more than one level deeper than the
    // last key, such as a continued text, has no parent on the stack and is passed over.
    if (text.starts_with('-') || colon == text.npos || level > keys.size()) continue;
    // Cuts the stack back to this line's level, dropping the keys of the branch just left. With
    // paths, a path and get on the stack, the next path at level 1 leaves two entries, and the
    // second is replaced.
    keys.resize(level + 1);
    keys[level] = std::string(text.substr(0, colon));
    // The value starts after the colon and one space. A key with nothing after its colon gets an
    // empty value instead of a position past the end.
    const std::string_view value = colon + 2 <= text.size() ? text.substr(colon + 2) : "";
    // Naming the entry creates it, so a path without any operation still appears in the comparison
    // of paths.
    if (keys[0] == "paths" && level == 1) paths[keys[1]];
    // At this level a path may have other keys beside its operations, such as a summary; the set
    // keeps those out of the methods.
    if (keys[0] == "paths" && level == 2 && kOperations.contains(keys[2])) {
      std::string method = keys[2];
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      paths[keys[1]].methods.insert(method);
    }
    // (The level first: keys holds no more than level + 1 keys.)
    if (level == 3 && keys[0] == "components" && keys[1] == "parameters") {
      // keys[2] is the component's own key, which the references use, while the value is the name
      // that stands in a query. The two may differ, so the names are looked up later.
      if (keys[3] == "name") names[keys[2]] = value;
      if (keys[3] == "in" && value == "query") in_query.insert(keys[2]);
    }
  }
  // Done after the last line, since the components may come after the paths that refer to them.
  // Parameters placed elsewhere than in the query, as the id in the path is, are left out. at
  // throws if a query parameter was given no name.
  for (auto& [path, documented] : paths) {
    for (const std::string& ref : refs[path]) {
      if (in_query.contains(ref)) documented.query.insert(names.at(ref));
    }
  }
  return paths;
}

// The route table and the API document agree: the same paths, each with
// the methods its OPTIONS answers with and the query parameters its row
// takes.
TEST_F(HandlerTest, EveryRouteTakesWhatTheApiDocumentSays) {
  const auto documented = documented_paths(server::kOpenApiDocument);
  std::set<std::string> route_paths;
  // Each row of the table is checked against the document, and the comparison of the path sets at
  // the end covers the opposite direction.
  for (const server::RouteInfo& row : server::kRoutes) {
    std::string path;
    std::string target;
    for (const std::string_view segment : row.path) {
      // A row's path has a fixed number of segments, and the unused ones at its end are empty.
      if (segment.empty()) break;
      path += "/" + std::string(segment);
      // Two texts are built from one row: path keeps {id} as the document writes it, and target
      // has an x in its place so that it can be requested.
      target += "/" + std::string(segment == "{id}" ? "x" : segment);
    }
    route_paths.insert(path);
    SCOPED_TRACE(path);
    const auto found = documented.find(path);
    if (found == documented.end()) continue;  // the paths' comparison below names it
    std::set<std::string> allowed;
    // The methods are asked of the running handler, not read from the table, so this covers what a
    // client sees. No record x has to exist for that.
    const Response options = send(verb::options, target);
    for (const auto method : server::http::token_list(options[field::allow])) {
      allowed.emplace(method);
    }
    EXPECT_EQ(allowed, found->second.methods);
    std::set<std::string> params;
    // The row holds its parameters as a set over the enum Param. The loop goes through every value
    // and collects the names, which requires kParamNames to be in the enum's order.
    for (std::size_t p = 0; p < server::kParamCount; ++p) {
      if (row.params.has(static_cast<server::Param>(p))) params.emplace(server::kParamNames[p]);
    }
    EXPECT_EQ(params, found->second.query);
  }
  std::set<std::string> documented_keys;
  for (const auto& [path, operations] : documented) documented_keys.insert(path);
  // Compared as whole sets: a route without documentation and a documented path without a route
  // both fail here.
  EXPECT_EQ(route_paths, documented_keys);
}

// Where a route's answer is made: a probe's where the request is served, a
// record's on the store's threads when the store may block, and one that
// may take long on any store (a rendering, a page, a batch) on them always.
TEST(RouteTable, WhatMayTakeLongLeavesTheServingThreadOnAnyStore) {
  using server::Route;
  // The two flags are the expected answers of on_store_threads for a store that answers from
  // memory and for one that may block the calling thread.
  struct Case {
    Route route;
    bool on_a_store_that_never_blocks;
    bool on_a_store_that_may_block;
  };
  const Case cases[] = {
      {Route::health, false, false},      {Route::metrics, false, false},
      {Route::item, false, true},         {Route::recipient, false, true},
      {Route::snapshot, true, true},      {Route::items, true, true},
      {Route::package_items, true, true}, {Route::batch, true, true},
      {Route::changes, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(server::route_name(c.route));
    // The second argument says whether the store may block. The probes give false for both values,
    // a single record follows the store, and the long answers give true for both.
    EXPECT_EQ(server::on_store_threads(c.route, false), c.on_a_store_that_never_blocks);
    EXPECT_EQ(server::on_store_threads(c.route, true), c.on_a_store_that_may_block);
  }
}

// The same fixture with a token set, so writes need it. Reads stay open until a test sets a read
// token as well.
class TokenTest : public HandlerTest {
 protected:
  TokenTest() : HandlerTest("s3cret-token") {}
};

// A read token in access_token, for an EventSource: taken by the two
// stream routes only, never beside an Authorization field, and never
// written to the access log.
TEST_F(TokenTest, TheStreamRoutesTakeAReadTokenInTheQuery) {
  // From here on reads need a token too, which is why the plain /changes in the table is 401.
  backend_.replace_tokens(server::Backend::Access::read, {"reader"});
  struct Case {
    std::string target;
    const char* authorization;  // nullptr: none
    status code;
  };
  // The parameter's name counts after decoding, so access%5Ftoken is the same one. Where it is not
  // taken the codes differ: with no valid Authorization the snapshot answers 401, while the
  // listing calls the parameter unknown, with or without the header.
  const std::vector<Case> cases = {
      {"/changes?access_token=reader", nullptr, status::ok},
      {"/changes?since=now&access_token=reader", nullptr, status::ok},
      {"/changes?access%5Ftoken=reader", nullptr, status::ok},
      {"/changes?access_token=wrong", nullptr, status::unauthorized},
      {"/changes?access_token=", nullptr, status::unauthorized},
      {"/changes", nullptr, status::unauthorized},
      {"/changes?access_token=reader", "Bearer reader", status::bad_request},
      {"/changes?access_token=reader&access_token=reader", nullptr, status::bad_request},
      {"/recipients?access_token=reader", nullptr, status::bad_request},  // unknown there
      {"/recipients?access_token=reader", "Bearer reader", status::bad_request},
      {"/recipients/r/snapshot?access_token=reader", nullptr, status::unauthorized},
      {"/changes", "Bearer reader", status::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.authorization ? " with Authorization" : ""));
    Request r = request(verb::get, c.target);
    if (c.authorization != nullptr) r.set(field::authorization, c.authorization);
    EXPECT_EQ(handle(backend_, r).result(), c.code);
  }
  struct Logged {
    const char* target;
    const char* shown;
  };
  // The value is replaced and the rest of the target stays byte for byte, the spelling of an
  // encoded name included. A name without a value is marked as well, and access_tokens, which is
  // only a longer name, is left alone.
  for (const Logged& l : {
           Logged{"/changes?access_token=reader", "/changes?access_token=REDACTED"},
           Logged{"/recipients/r/watch?x=1&access_token=reader&since=now",
                  "/recipients/r/watch?x=1&access_token=REDACTED&since=now"},
           Logged{"/changes?access%5ftoken=reader&", "/changes?access%5ftoken=REDACTED&"},
           Logged{"/changes?access_token", "/changes?access_token=REDACTED"},
           Logged{"/changes?access_tokens=kept", "/changes?access_tokens=kept"},
       }) {
    server::AccessLog::Entry entry;
    server::AccessLog::name_request(entry, "GET", l.target);
    EXPECT_EQ(entry.target, l.shown);
  }
}

// The table runs on one record, so the accepted writes also show that a refusal between them did
// not count as a write.
TEST_F(TokenTest, WritesNeedTheBearerTokenAndReadsDoNot) {
  struct Case {
    const char* authorization;  // nullptr: none
    status code;
  };
  // The scheme's name may be in any case and be followed by several spaces, but the token must
  // match as a whole: one character less, one more or a second word is refused. A missing space
  // after Bearer makes it another scheme.
  const Case cases[] = {
      {nullptr, status::unauthorized},
      {"Bearer wrong", status::unauthorized},
      {"Bearer s3cret-toke", status::unauthorized},
      {"Bearer s3cret-token2", status::unauthorized},
      {"Basic s3cret-token", status::unauthorized},
      {"s3cret-token", status::unauthorized},
      {"Bearer s3cret-token", status::ok},
      {"bearer s3cret-token", status::ok},
      {"Bearer    s3cret-token", status::ok},
      {"Bearers3cret-token", status::unauthorized},
      {"Bearer s3cret-token x", status::unauthorized},
  };
  // Follows the stored version, so that an accepted write meets the right precondition and a
  // refused one fails for its token alone.
  service::db::Version version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "none");
    Request r =
        request(verb::put, "/recipients/r?expected_version=" + std::to_string(version), "{}");
    if (c.authorization) r.set(field::authorization, c.authorization);
    const Response answer = handle(backend_, r);
    EXPECT_EQ(answer.result(), c.code);
    if (c.code == status::ok) {
      ++version;
    } else {
      // A 401 has to name the scheme the client should use.
      EXPECT_EQ(answer[field::www_authenticate], "Bearer");
    }
  }
  // Three rows carry an acceptable field, and each landed exactly once.
  EXPECT_EQ(version, 3);
  // Sent without a token: only writes are guarded when no read token is set.
  EXPECT_EQ(send(verb::get, "/recipients/r/snapshot").result(), status::ok);
  EXPECT_EQ(send(verb::get, "/status").result(), status::ok);

  // Two tokens, whichever comes first: refused, nothing written.
  for (const auto& [first, second] : {std::pair{"Bearer s3cret-token", "Bearer wrong"},
                                      std::pair{"Bearer wrong", "Bearer s3cret-token"}}) {
    Request r = request(verb::put, "/recipients/r?expected_version=3", "{}");
    r.insert(field::authorization, first);
    r.insert(field::authorization, second);
    const Response answer = handle(backend_, r);
    EXPECT_EQ(answer.result(), status::bad_request) << first;
    EXPECT_EQ(body_of(answer).at("detail"), "a write carries at most one Authorization field");
  }
  Request stored = request(verb::put, "/recipients/r?expected_version=0", "{}");
  stored.set(field::authorization, "Bearer s3cret-token");
  // The stored version is still 3, so neither of the requests with two tokens was carried out,
  // although they expected just that version.
  EXPECT_EQ(body_of(handle(backend_, stored)).at("actual"), 3);
}

// A plain target (unreserved characters and slashes, and a query of
// key=value pairs of unreserved characters) is parsed without the URL
// grammar, as the grammar parses it: the absolute form of the same target
// takes the grammar's way.
TEST(Target, APlainTargetIsParsedAsTheGrammarParsesIt) {
  // Valid and invalid targets are mixed on purpose: the two ways must agree on refusals, on odd
  // forms such as empty segments, dots and repeated parameters, and on the last two, whose + or
  // %20 falls outside the plain form.
  for (const char* path : {"/",
                           "/health",
                           "/recipients/r1/snapshot",
                           "/recipients/r1",
                           "/recipients/r1/",
                           "/recipients//snapshot",
                           "//health",
                           "/items/a.b~c_d-e",
                           "/recipients/r1/snapshot/more",
                           "/recipients/./snapshot",
                           "/recipients/../snapshot",
                           "/packages/p1/items",
                           "/nowhere",
                           "/recipients/r1/snapshot/",
                           "/items/~",
                           "/items/x?expected_version=1",
                           "/items/x?expected_version=-3",
                           "/items/x?expected_version=",
                           "/items/x?expected_version",
                           "/recipients?limit=5&cursor=abc",
                           "/recipients?limit=0",
                           "/recipients?limit=5&limit=6",
                           "/recipients?nope=1",
                           "/recipients?limit=5&&cursor=a",
                           "/recipients?=5",
                           "/recipients?",
                           "/changes?since=now",
                           "/changes?since=now&access_token=t-1",
                           "/items/x?cascade=true",
                           "/recipients/r?cascade=false",
                           "/recipients?limit=1&limit=2&limit=3&limit=4&limit=5"
                           "&limit=6&limit=7&limit=8&limit=9",
                           "/recipients?cursor=a+b",
                           "/recipients?cursor=a%20b"}) {
    SCOPED_TRACE(path);
    const auto plain = server::parse_target(path, 11);
    const auto grammar = server::parse_target(std::string("http://h") + path, 11);
    ASSERT_EQ(plain.has_value(), grammar.has_value());
    if (plain) {
      // Every part of the parsed target is compared, so a new member that a route relies on needs
      // a line here as well.
      EXPECT_EQ(plain->route, grammar->route);
      EXPECT_EQ(plain->id, grammar->id);
      EXPECT_EQ(plain->query, grammar->query);
      EXPECT_EQ(plain->bad_query, grammar->bad_query);
      EXPECT_EQ(plain->expected_version, grammar->expected_version);
      EXPECT_EQ(plain->cascade, grammar->cascade);
      EXPECT_EQ(plain->limit, grammar->limit);
      EXPECT_EQ(plain->cursor, grammar->cursor);
      EXPECT_EQ(plain->since, grammar->since);
      EXPECT_EQ(plain->access_token, grammar->access_token);
    } else {
      // Status and body are compared; the whole answers could differ in fields such as the Date.
      EXPECT_EQ(plain.error().result(), grammar.error().result());
      EXPECT_EQ(plain.error().body(), grammar.error().body());
    }
  }
  // The plain way has to keep the limit on ids too: exactly kLargestId bytes pass, and one more is
  // 400.
  const std::string longest = "/items/" + std::string(server::kLargestId, 'i');
  EXPECT_TRUE(server::parse_target(longest, 11));
  EXPECT_EQ(server::parse_target(longest + "i", 11).error().result(), status::bad_request);
}

// What the head decides before any route: Host, the transfer codings, the
// expectation, HEAD, OPTIONS, the target's form. Every answer carries Date;
// a framing refused closes the connection.
TEST_F(HandlerTest, TheHeadIsJudgedBeforeTheRoute) {
  seed();
  struct Case {
    const char* what;
    verb method;
    const char* target;
    std::vector<std::pair<field, const char*>> headers;  // set after Host: localhost
    status code;
    // Whether the connection can be used for another request after the answer.
    bool keeps_alive;
    // 11 is HTTP/1.1 and 10 is HTTP/1.0, as Beast counts them.
    unsigned version = 11;
    // Rows that bring a Host of their own set this, because their fields are added and not
    // replaced: without it the request would carry two.
    bool drop_host = false;
  };
  const char* snap = "/recipients/uuid-recipient-2/snapshot";
  // The connection closes after a refused Transfer-Encoding, since the end of the body cannot be
  // known and the next request could not be found. A bad Host or expectation leaves the framing
  // intact, so the connection stays. An HTTP/1.0 request closes unless it asks otherwise.
  const Case cases[] = {
      {"plain GET", verb::get, snap, {}, status::ok, true},
      {"absolute form",
       verb::get,
       "http://localhost:8080/recipients/uuid-recipient-2/snapshot",
       {},
       status::ok,
       true},
      {"absolute form without a host", verb::get, "http:/health", {}, status::bad_request, true},
      {"no Host in 1.1", verb::get, snap, {}, status::bad_request, true, 11, true},
      {"no Host in 1.0", verb::get, snap, {}, status::ok, false, 10, true},
      {"empty Host", verb::get, snap, {{field::host, ""}}, status::ok, true, 11, true},
      {"Host with user info",
       verb::get,
       snap,
       {{field::host, "u@h"}},
       status::bad_request,
       true,
       11,
       true},
      {"Host not a host",
       verb::get,
       snap,
       {{field::host, "a b"}},
       status::bad_request,
       true,
       11,
       true},
      {"Host with a port",
       verb::get,
       snap,
       {{field::host, "app.test:8080"}},
       status::ok,
       true,
       11,
       true},
      {"Host of IPv6 with a port",
       verb::get,
       snap,
       {{field::host, "[::1]:8080"}},
       status::ok,
       true,
       11,
       true},
      {"Host with a port that is no number",
       verb::get,
       snap,
       {{field::host, "app.test:80x"}},
       status::bad_request,
       true,
       11,
       true},
      {"Host of two colons",
       verb::get,
       snap,
       {{field::host, "app.test:80:81"}},
       status::bad_request,
       true,
       11,
       true},
      {"chunked", verb::get, snap, {{field::transfer_encoding, "chunked"}}, status::ok, true},
      {"Chunked", verb::get, snap, {{field::transfer_encoding, "Chunked"}}, status::ok, true},
      {"chunked, gzip",
       verb::get,
       snap,
       {{field::transfer_encoding, "chunked, gzip"}},
       status::bad_request,
       false},
      {"gzip", verb::get, snap, {{field::transfer_encoding, "gzip"}}, status::bad_request, false},
      {"gzip, chunked",
       verb::get,
       snap,
       {{field::transfer_encoding, "gzip, chunked"}},
       status::bad_request,
       false},
      {"xchunked",
       verb::get,
       snap,
       {{field::transfer_encoding, "xchunked"}},
       status::not_implemented,
       false},
      {"chunked in 1.0",
       verb::get,
       snap,
       {{field::transfer_encoding, "chunked"}},
       status::bad_request,
       false,
       10},
      {"Expect: 100-continue",
       verb::get,
       snap,
       {{field::expect, "100-continue"}},
       status::ok,
       true},
      {"another expectation",
       verb::get,
       snap,
       {{field::expect, "200-ok"}},
       status::expectation_failed,
       true},
      {"OPTIONS on a read", verb::options, snap, {}, status::no_content, true},
      {"OPTIONS on a write", verb::options, "/items/x", {}, status::no_content, true},
      {"HEAD", verb::head, snap, {}, status::ok, true},
      {"HEAD of a miss", verb::head, "/recipients/nobody/snapshot", {}, status::not_found, true},
      {"close asked", verb::get, snap, {{field::connection, "close"}}, status::ok, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built by hand and not by request(), which would fix the version and the Host and set the
    // payload's fields over those under test.
    Request r(c.method, c.target, c.version);
    if (!c.drop_host) r.set(field::host, "localhost");
    for (const auto& [name, value] : c.headers) r.insert(name, value);
    const Response answer = handle(backend_, r);
    EXPECT_EQ(answer.result(), c.code);
    EXPECT_EQ(answer.keep_alive(), c.keeps_alive);
    // Required of refusals as well, not only of answers that a route gave.
    EXPECT_FALSE(answer[field::date].empty());
    if (c.method == verb::options) {
      EXPECT_EQ(answer[field::allow],
                c.target == snap ? "GET, HEAD, OPTIONS" : "GET, HEAD, PUT, PATCH, DELETE, OPTIONS");
    }
    if (c.method == verb::head) {
      // The GET's head, without its body.
      Request get(verb::get, c.target, 11);
      get.set(field::host, "localhost");
      // Sent after the HEAD, with nothing written in between, so both describe the same state. For
      // the missing recipient it is the problem's length and type that have to agree.
      const Response full = handle(backend_, get);
      EXPECT_TRUE(answer.body().empty());
      EXPECT_EQ(answer[field::content_length], std::to_string(full.body().size()));
      EXPECT_EQ(answer[field::content_type], full[field::content_type]);
    }
  }
  EXPECT_EQ(send(verb::get, snap).body(), kSmokeSnapshot);
}

// Checks the fixed-width form by its length and by the separators, since the date itself changes
// from run to run.
TEST(HttpDate, IsTheImfFixdateForm) {
  const std::string date = server::http_date();
  // "Wed, 16 Dec 2026 10:30:00 GMT"
  ASSERT_EQ(date.size(), 29U) << date;
  // The day's name takes positions 0 to 2, the comma and space 3 and 4, and the zone the last
  // four, 25 to 28, of 29 characters.
  EXPECT_EQ(date.substr(3, 2), ", ");
  EXPECT_EQ(date.substr(25), " GMT");
}

// The head the server writes before an answer's body is byte for byte what
// Beast's serializer writes: every kind of answer the routes give, HTTP/1.0
// and 1.1, kept alive or closing, to HEAD, with a shared body or its own.
TEST(WriteHead, IsWhatTheSerializerWrites) {
  server::Backend backend(std::make_unique<service::db::MemoryStore>());
  backend.mark_started();
  // Calls the handler directly, so these answers do not go to the answer log. The closing is asked
  // for on the request and reaches the answer through the handler, as it would on a connection.
  const auto answer = [&](verb method, const std::string& target, std::string body,
                          unsigned version, bool close) {
    Request r = request(method, target, std::move(body));
    r.version(version);
    if (close) r.keep_alive(false);
    return server::handle_request(backend, r);
  };
  // Creates the recipient whose snapshot, record and removal are asked for below.
  ASSERT_EQ(answer(verb::put, "/recipients/r?expected_version=0", "{}", 11, false).result(),
            status::ok);
  Response shared = answer(verb::get, "/recipients/r/snapshot", "", 11, false);
  ASSERT_EQ(shared.result(), status::ok);
  // Without a shared body in the list, the case in which the body is not the answer's own would go
  // untested.
  ASSERT_TRUE(shared.body().shared());  // the cache's one body, not a copy
  // The elements are made from left to right, which matters here: the removal of r has to come
  // after the reads of it.
  std::vector<Response> answers = {
      answer(verb::get, "/health", "", 11, false),
      std::move(shared),
      answer(verb::get, "/recipients/r/snapshot", "", 10, true),
      answer(verb::head, "/recipients/r", "", 11, false),
      answer(verb::options, "/items/i", "", 11, false),
      answer(verb::delete_, "/recipients/r", "", 11, true),
      answer(verb::get, "/nowhere", "", 10, false),
      answer(verb::put, "/items/i?expected_version=0", "[", 11, false),
  };
  Response reasoned(status::ok, 11);
  // A reason phrase set by hand has to be written in place of the status code's standard one.
  reasoned.reason("Fine");
  answers.push_back(std::move(reasoned));
  for (const Response& response : answers) {
    // Beast writes the whole message, head and body, so the server's head is completed with the
    // body before the two are compared.
    std::ostringstream wire;
    wire << response;
    std::string head;
    server::write_head(response, head);
    EXPECT_EQ(head + response.body().str(), wire.str());
  }
}

// Checks the result only, not the time taken. The pairs differ in the last byte, in length, or by
// one side being empty.
TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(server::constant_time_equal("", ""));
  EXPECT_TRUE(server::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(server::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(server::constant_time_equal("abc", "ab"));
  EXPECT_FALSE(server::constant_time_equal("", "a"));
  // The NUL counts as a byte of the text. A comparison that stopped at it, as C strings do, would
  // call the two equal.
  EXPECT_FALSE(server::constant_time_equal(std::string("a\0", 2), "a"));
}

// A cascade's answer counts what went with the recipient, each in its own
// field: two packages and three items are not one and one, nor swapped.
TEST_F(HandlerTest, ACascadeCountsThePackagesAndTheItemsItRemoved) {
  ASSERT_EQ(put("/recipients/r?expected_version=0", "{}").result(), status::ok);
  for (const char* p : {"p1", "p2"}) {
    ASSERT_EQ(put("/packages/" + std::string(p) + "?expected_version=0", R"({"recipient_id":"r"})")
                  .result(),
              status::ok);
  }
  for (const char* i : {"i1", "i2", "i3"}) {
    // The three items all belong to p1 and p2 stays empty, so the count of packages includes one
    // that holds nothing.
    ASSERT_EQ(put("/items/" + std::string(i) + "?expected_version=0",
                  R"({"package_id":"p1","name":"n","active":true})")
                  .result(),
              status::ok);
  }
  const Response removed = send(verb::delete_, "/recipients/r?cascade=true");
  ASSERT_EQ(removed.result(), status::no_content);
  EXPECT_EQ(removed[server::answers::kRemovedPackages], "2");
  EXPECT_EQ(removed[server::answers::kRemovedItems], "3");
}

// ---------------------------------------------------------------------------
// Idempotency keys and batches.

Request keyed(verb method, std::string target, std::string body, std::string_view key) {
  // Adds the Idempotency-Key to an ordinary request. A PATCH also gets its content type, without
  // which it would be refused with 415 before the key mattered.
  Request r = request(method, std::move(target), std::move(body));
  r.set("Idempotency-Key", key);
  if (method == verb::patch) r.set(field::content_type, "application/merge-patch+json");
  return r;
}

std::int64_t stored_version(server::Backend& backend, const std::string& target) {
  const Response got = handle(backend, request(verb::get, target));
  // 0 for a record that is not stored, which no stored record can have, since versions begin at 1.
  // Any other answer than 200 counts as 0 too.
  if (got.result() != status::ok) return 0;
  return body_of(got).at("version").as_int64();
}

// A write with a key is carried out once: a retry gets the first answer,
// marked as a replay, whatever was stored since; the key with another
// request is refused, and a refusal is kept as well.
TEST_F(HandlerTest, AWriteWithAKeyIsCarriedOutOnceAndItsAnswerReplayed) {
  const std::string body = R"({"display_name":"A"})";
  // The first request with this key: it is carried out, and its answer is kept under the key.
  const Response first =
      handle(backend_, keyed(verb::put, "/recipients/r?expected_version=0", body, "k-put"));
  ASSERT_EQ(first.result(), status::ok);
  EXPECT_EQ(first.find("Idempotent-Replayed"), first.end());
  // Another writer moves the record on; the retry still gets its answer.
  ASSERT_EQ(put("/recipients/r?expected_version=1", R"({"display_name":"B"})").result(),
            status::ok);
  for (int retry = 0; retry < 2; ++retry) {
    const Response again =
        handle(backend_, keyed(verb::put, "/recipients/r?expected_version=0", body, "k-put"));
    EXPECT_EQ(again.result(), status::ok);
    EXPECT_EQ(again.body(), first.body().view());
    // The tag is the one of the first write too, although the record has moved on since.
    EXPECT_EQ(again[field::etag], first[field::etag]);
    EXPECT_EQ(again["Idempotent-Replayed"], "true");
  }
  // The other writer's version: neither retry wrote anything.
  EXPECT_EQ(stored_version(backend_, "/recipients/r"), 2);

  // The same key for another request: another body, target, method or
  // precondition.
  Request conditional = keyed(verb::put, "/recipients/r?expected_version=0", body, "k-put");
  conditional.set(field::if_none_match, "*");
  Request matching = keyed(verb::put, "/recipients/r?expected_version=0", body, "k-put");
  matching.set(field::if_match, "*");
  for (const auto& other :
       {conditional, matching,
        keyed(verb::put, "/recipients/r?expected_version=0", R"({"display_name":"C"})", "k-put"),
        keyed(verb::put, "/recipients/s?expected_version=0", body, "k-put"),
        keyed(verb::delete_, "/recipients/r?expected_version=0", body, "k-put")}) {
    const Response refused = handle(backend_, other);
    // 422 and not a replay: the client has used one key for two different requests, and the kept
    // answer would not fit the second.
    EXPECT_EQ(refused.result(), status::unprocessable_entity);
    EXPECT_EQ(body_of(refused).at("type"), "/problems/idempotency-key-reused");
  }
  EXPECT_EQ(stored_version(backend_, "/recipients/r"), 2);
  EXPECT_EQ(stored_version(backend_, "/recipients/s"), 0);

  // A PATCH and a DELETE, and a refusal: each kept and replayed.
  const auto twice = [&](const Request& r) {
    const Response one = handle(backend_, r);
    const Response two = handle(backend_, r);
    EXPECT_EQ(two.result(), one.result());
    EXPECT_EQ(two.body(), one.body().view());
    EXPECT_EQ(two["Idempotent-Replayed"], "true");
    return one.result();
  };
  EXPECT_EQ(twice(keyed(verb::patch, "/recipients/r", R"({"short_code":"7"})", "k-patch")),
            status::ok);
  // Sent twice but applied once: from version 2 to 3, not 4.
  EXPECT_EQ(stored_version(backend_, "/recipients/r"), 3);
  // Expects version 1 while 3 is stored. The refusal is an answer like any other and is kept under
  // its key.
  EXPECT_EQ(twice(keyed(verb::put, "/recipients/r?expected_version=1", body, "k-conflict")),
            status::conflict);
  EXPECT_EQ(twice(keyed(verb::delete_, "/recipients/r", "", "k-delete")), status::no_content);
  // The replay of the removal removes nothing written since.
  ASSERT_EQ(put("/recipients/r?expected_version=0", body).result(), status::ok);
  EXPECT_EQ(handle(backend_, keyed(verb::delete_, "/recipients/r", "", "k-delete")).result(),
            status::no_content);
  EXPECT_EQ(stored_version(backend_, "/recipients/r"), 1);

  // A request the head or the body refuses keeps nothing: the retry is
  // judged afresh.
  EXPECT_EQ(
      handle(backend_, keyed(verb::put, "/items/i?expected_version=0", "[", "k-bad")).result(),
      status::bad_request);
  EXPECT_EQ(handle(backend_, keyed(verb::put, "/items/i?expected_version=0",
                                   R"({"package_id":"p","name":"n","active":true})", "k-bad"))
                .result(),
            status::ok);
}

TEST_F(HandlerTest, AnIdempotencyKeyIsOneFieldOfVisibleAscii) {
  // 255 characters is the longest key taken; the row with one more is refused.
  const std::string longest(255, 'k');
  const struct {
    const char* what;
    std::vector<std::string> keys;
    status code;
  } cases[] = {
      {"the longest", {longest}, status::ok},
      {"every visible character", {"!~\"'(){}<>@,;:\\/[]?=#%"}, status::ok},
      {"empty", {""}, status::bad_request},
      {"too long", {longest + "k"}, status::bad_request},
      {"a space within", {"a b"}, status::bad_request},
      {"a byte beyond ASCII", {"caf\xc3\xa9"}, status::bad_request},
      {"two fields", {"a", "b"}, status::bad_request},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes a recipient of its own, so expected_version=0 holds for every one and the
    // key alone decides.
    Request r = request(verb::put, "/recipients/k" + std::to_string(n++) + "?expected_version=0",
                        R"({"display_name":"A"})");
    // insert keeps both values as separate fields in the last row, where set would leave one.
    for (const std::string& key : c.keys) r.insert("Idempotency-Key", key);
    const Response answer = handle(backend_, r);
    EXPECT_EQ(answer.result(), c.code);
    if (c.code == status::bad_request) {
      EXPECT_NE(std::string(body_of(answer).at("detail").as_string()).find("Idempotency-Key"),
                std::string::npos);
    }
  }
  // A read takes no key to heart.
  Request read = request(verb::get, "/recipients/k0");
  read.set("Idempotency-Key", "");
  EXPECT_EQ(handle(backend_, read).result(), status::ok);
}

// Wraps the writes in the object that the route expects. Without a key the field is left out
// altogether, which differs from sending it empty.
Response post_batch(server::Backend& backend, const json::array& writes,
                    std::optional<std::string_view> key = std::nullopt) {
  Request r = request(verb::post, "/batch", json::serialize(json::object{{"writes", writes}}));
  if (key) r.set("Idempotency-Key", *key);
  return handle(backend, r);
}

// The batch's writes apply in order, as one after another, each seeing the
// ones before it, and answer as their single routes would.
TEST_F(HandlerTest, ABatchAppliesItsWritesInOrderAndAnswersEach) {
  seed();
  // The package names the recipient and the item the package, each created earlier in the same
  // batch. The removal at the end concerns a record from seed(), so the batch mixes new and stored
  // ones.
  const json::array writes = {
      {{"op", "put"},
       {"kind", "recipient"},
       {"id", "r"},
       {"expected_version", 0},
       {"record", {{"display_name", "R"}}}},
      {{"op", "put"},
       {"kind", "package"},
       {"id", "p"},
       {"expected_version", 0},
       {"record", {{"recipient_id", "r"}}}},
      {{"op", "put"},
       {"kind", "item"},
       {"id", "i"},
       {"expected_version", 0},
       {"record", {{"package_id", "p"}, {"name", "first"}, {"active", true}}}},
      // Sees the put before it: merged over it, at version 2.
      {{"op", "patch"},
       {"kind", "item"},
       {"id", "i"},
       {"expected_version", 1},
       {"record", {{"name", "second"}}}},
      {{"op", "delete"}, {"kind", "item"}, {"id", "uuid-item-2"}, {"if_match", "*"}},
  };
  const Response answer = post_batch(backend_, writes);
  ASSERT_EQ(answer.result(), status::ok) << answer.body();
  const json::object answered = body_of(answer);
  const json::array& results = answered.at("results").as_array();
  ASSERT_EQ(results.size(), writes.size());
  // The first three writes create their records at version 1, and the patch takes the item to
  // version 2.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const char* const targets[] = {"/recipients/r", "/packages/p", "/items/i", "/items/i"};
    EXPECT_EQ(results[i].at("new_version"), i == 3 ? 2 : 1);
    // The third write's tag was current only until the fourth changed the same item, so the read
    // can confirm only the later one.
    if (i != 2) {
      const Response read = handle(backend_, request(verb::get, targets[i]));
      EXPECT_EQ(results[i].at("etag"), read[field::etag]);
    }
  }
  EXPECT_EQ(results[4], (json::object{{"deleted", true}}));
  const json::object snapshot =
      body_of(handle(backend_, request(verb::get, "/recipients/r/snapshot")));
  // The snapshot shows the name from the patch, so the merge was made on the put of the same batch
  // and its result was stored.
  EXPECT_EQ(snapshot.at("item_names"), (json::array{"second"}));
  EXPECT_EQ(stored_version(backend_, "/items/uuid-item-2"), 0);

  // A tag given back, without its quotes or with them, but not a coding's
  // tag (which If-Match takes); a tag once current is stale after the write.
  std::string tag(results[3].at("etag").as_string());
  const auto patch_on = [&](const std::string& given) {
    return post_batch(backend_, {{{"op", "patch"},
                                  {"kind", "item"},
                                  {"id", "i"},
                                  {"if_match", given},
                                  {"record", {{"name", given}}}}});
  };
  // A put, which the store judges alone when the tag is one of its own, in
  // the same forms.
  const auto put_on = [&](const std::string& given) {
    // A put has to give the whole record, where the patch above gives only the name. Otherwise the
    // two differ only in their op.
    return post_batch(backend_,
                      {{{"op", "put"},
                        {"kind", "item"},
                        {"id", "i"},
                        {"if_match", given},
                        {"record", {{"package_id", "p"}, {"name", given}, {"active", true}}}}});
  };
  // Both ways of writing run through the same steps. The tag carries over from round to round, so
  // each of the four rounds starts with the current one.
  for (const auto& write_on : {std::function<Response(const std::string&)>(patch_on),
                               std::function<Response(const std::string&)>(put_on)}) {
    for (const bool bare : {true, false}) {
      SCOPED_TRACE(bare ? "without quotes" : "quoted");
      // Sent while the tag is still current, so the refusal is for the coding's suffix and not for
      // an old revision.
      EXPECT_EQ(write_on(server::coded_tag(tag, Coding::gzip)).result(),
                status::precondition_failed);
      // Without its first and last character the tag has no quotes: "m1f2e.42" is given as
      // m1f2e.42, and both forms must hold.
      const Response again = write_on(bare ? tag.substr(1, tag.size() - 2) : tag);
      ASSERT_EQ(again.result(), status::ok) << again.body();
      // The write before has moved the record on, so the tag that held a moment ago must fail.
      EXPECT_EQ(write_on(tag).result(), status::precondition_failed);
      tag = std::string(body_of(again).at("results").at(0).at("etag").as_string());
    }
  }
}

// A write that its single route would refuse refuses the whole batch, with
// its index and its route's status, and nothing of the batch is applied.
TEST_F(HandlerTest, ABatchWithARefusedWriteAppliesNothing) {
  seed();
  // Valid by itself: in each case it comes before the refused write, so there is something to
  // undo.
  const json::object good{{"op", "put"},
                          {"kind", "recipient"},
                          {"id", "new"},
                          {"expected_version", 0},
                          {"record", {{"display_name", "N"}}}};
  // The codes are those of the single routes. An empty if_match is a tag that matches nothing,
  // whether or not the record is stored, and not a missing precondition. The members are checked
  // strictly: a cascade or a record on a delete is refused.
  const struct {
    const char* what;
    json::object write;
    status code;
  } cases[] = {
      {"a version conflict",
       {{"op", "put"},
        {"kind", "recipient"},
        {"id", "uuid-recipient-2"},
        {"expected_version", 7},
        {"record", {{"display_name", "X"}}}},
       status::conflict},
      {"a tag that does not match",
       {{"op", "delete"}, {"kind", "package"}, {"id", "uuid-package-2"}, {"if_match", "\"x.1\""}},
       status::precondition_failed},
      {"an empty tag, for a record not stored",
       {{"op", "put"},
        {"kind", "recipient"},
        {"id", "absent"},
        {"if_match", ""},
        {"record", json::object{}}},
       status::precondition_failed},
      {"an empty tag, for a record stored",
       {{"op", "delete"}, {"kind", "package"}, {"id", "uuid-package-2"}, {"if_match", ""}},
       status::precondition_failed},
      {"a patch of nothing stored",
       {{"op", "patch"}, {"kind", "item"}, {"id", "none"}, {"record", {{"name", "x"}}}},
       status::not_found},
      {"a delete of nothing stored",
       {{"op", "delete"}, {"kind", "item"}, {"id", "none"}},
       status::not_found},
      {"a patch that empties a required field",
       {{"op", "patch"}, {"kind", "item"}, {"id", "uuid-item-2"}, {"record", {{"name", nullptr}}}},
       status::bad_request},
      {"a record of unknown fields",
       {{"op", "put"},
        {"kind", "item"},
        {"id", "x"},
        {"expected_version", 0},
        {"record", {{"colour", "red"}}}},
       status::bad_request},
      {"an unknown op", {{"op", "upsert"}, {"kind", "item"}, {"id", "x"}}, status::bad_request},
      {"an unknown kind", {{"op", "delete"}, {"kind", "parcel"}, {"id", "x"}}, status::bad_request},
      {"a put without a precondition",
       {{"op", "put"}, {"kind", "recipient"}, {"id", "x"}, {"record", json::object{}}},
       status::bad_request},
      {"a delete with a record",
       {{"op", "delete"}, {"kind", "item"}, {"id", "x"}, {"record", json::object{}}},
       status::bad_request},
      {"an unknown member",
       {{"op", "delete"}, {"kind", "item"}, {"id", "x"}, {"cascade", true}},
       status::bad_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::object other = good;
    // Two good writes stand in front, so the refused one has the index 2, counted from 0, and more
    // than one write has to be taken back.
    other["id"] = "new2";
    const Response answer = post_batch(backend_, {good, other, c.write});
    EXPECT_EQ(answer.result(), c.code) << answer.body();
    EXPECT_EQ(body_of(answer).at("index"), 2);
    // The new recipients are gone and the records from seed() keep version 1, which together
    // covers creation, change and removal.
    EXPECT_EQ(stored_version(backend_, "/recipients/new"), 0);
    EXPECT_EQ(stored_version(backend_, "/recipients/new2"), 0);
    EXPECT_EQ(stored_version(backend_, "/recipients/uuid-recipient-2"), 1);
    EXPECT_EQ(stored_version(backend_, "/packages/uuid-package-2"), 1);
    EXPECT_EQ(stored_version(backend_, "/items/uuid-item-2"), 1);
  }
  // The body itself.
  for (const char* body : {"[]", R"({"writes":{}})", R"({"writes":[],"more":1})", "{"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(send(verb::post, "/batch", body).result(), status::bad_request);
  }
  EXPECT_EQ(send(verb::get, "/batch").result(), status::method_not_allowed);
  // The empty batch itself is not what is refused here; the route takes no query.
  EXPECT_EQ(send(verb::post, "/batch?x=1", R"({"writes":[]})").result(), status::bad_request);
}

// Tests both sides of the limit with one list: first one write too many, then the same list
// without its last.
TEST_F(HandlerTest, ABatchHoldsAThousandWritesAndNoMore) {
  json::array writes;
  for (int i = 0; i < 1001; ++i) {
    // The package p is never stored. Items may name a parent that is not there, so these writes
    // are valid and the number alone decides.
    writes.push_back({{"op", "put"},
                      {"kind", "item"},
                      {"id", "i" + std::to_string(i)},
                      {"expected_version", 0},
                      {"record", {{"package_id", "p"}, {"name", "n"}, {"active", true}}}});
  }
  const Response over = post_batch(backend_, writes);
  EXPECT_EQ(over.result(), status::bad_request);
  // The first write of the long batch is checked, since it would be there if the writes were
  // applied up to the limit.
  EXPECT_EQ(stored_version(backend_, "/items/i0"), 0);
  writes.pop_back();
  const Response full = post_batch(backend_, writes);
  ASSERT_EQ(full.result(), status::ok);
  EXPECT_EQ(body_of(full).at("results").as_array().size(), 1000U);
  // 1000 is the largest limit of a listing as well, so one page shows the whole batch.
  const json::object page = body_of(send(verb::get, "/packages/p/items?limit=1000"));
  EXPECT_EQ(page.at("items").as_array().size(), 1000U);
}

// A batch with a key: its answer, an acceptance or a refusal, is kept; a
// refused batch's writes are not.
TEST_F(HandlerTest, ABatchWithAKeyIsCarriedOutOnce) {
  // Creates a record and expects none to be stored, so a second run of the batch would be a
  // conflict and not a 200.
  const json::array accepted = {{{"op", "put"},
                                 {"kind", "recipient"},
                                 {"id", "r"},
                                 {"expected_version", 0},
                                 {"record", {{"display_name", "A"}}}}};
  const Response first = post_batch(backend_, accepted, "batch-1");
  ASSERT_EQ(first.result(), status::ok);
  const Response again = post_batch(backend_, accepted, "batch-1");
  EXPECT_EQ(again.body(), first.body().view());
  EXPECT_EQ(again["Idempotent-Replayed"], "true");
  EXPECT_EQ(stored_version(backend_, "/recipients/r"), 1);

  // The first write is valid and the second removes a record that does not exist, so the batch
  // fails with 404 and the first has to be undone.
  const json::array refused = {{{"op", "put"},
                                {"kind", "recipient"},
                                {"id", "s"},
                                {"expected_version", 0},
                                {"record", {{"display_name", "S"}}}},
                               {{"op", "delete"}, {"kind", "item"}, {"id", "none"}}};
  EXPECT_EQ(post_batch(backend_, refused, "batch-2").result(), status::not_found);
  // The refusal is kept under the key while the put that came before it is not: the two have to be
  // separated though they belong to one request.
  EXPECT_EQ(stored_version(backend_, "/recipients/s"), 0);
  // Even once the write it lacked could be made, the key answers as before.
  ASSERT_EQ(put("/items/none?expected_version=0", R"({"package_id":"p","name":"n","active":true})")
                .result(),
            status::ok);
  // By now the item exists, and the batch would succeed if it were carried out. The kept 404 is
  // sent instead, and recipient s is still not written.
  const Response kept = post_batch(backend_, refused, "batch-2");
  EXPECT_EQ(kept.result(), status::not_found);
  EXPECT_EQ(kept["Idempotent-Replayed"], "true");
  EXPECT_EQ(stored_version(backend_, "/recipients/s"), 0);
}

}  // namespace
