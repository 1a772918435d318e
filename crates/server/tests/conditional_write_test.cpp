// A conditional write whose preconditions the store can judge by itself (one
// tag of the store's alone in If-Match, or If-None-Match: * alone) goes to
// the store once, and answers as the same write judged on a read does.
//
// Each case runs on two servers in-process given the same records: one gets
// the request as written, the other the same request with each of its
// precondition fields listed twice ("X, X"), which means the same but is
// judged on a read of the record; every status, field (but Date) and body
// must agree, and so must the record after.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/backend.hpp"
#include "http/handler.hpp"
#include "memory_under_test.hpp"
#include "sqlite_under_test.hpp"

namespace {

using server::Request;
using server::Response;
using server::http::field;
using server::http::status;
using server::http::verb;

// Replaces every "{name}" in `text` with `names`'s value.
std::string filled(std::string text, const std::map<std::string, std::string>& names) {
  for (const auto& [name, value] : names) {
    const std::string hole = "{" + name + "}";
    for (std::size_t at = text.find(hole); at != std::string::npos;
         at = text.find(hole, at + value.size())) {
      text.replace(at, hole.size(), value);
    }
  }
  return text;
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One server in-process on a fresh store of its own of a kind, with the
// same records as every other: r1 written twice (its tags {stale} and {cur}), r2 ({r2}),
// r3 written and removed ({gone}), and a package of r1's.
class Side {
 public:
  explicit Side(const service::contract::StoreUnderTest& kind) : backend_(kind.make()) {
    backend_.mark_started();
    const std::string identity = backend_.store().identity();
    names_["id"] = identity;
    names_["stale"] =
        tag_of(send(verb::put, "/recipients/r1?expected_version=0", R"({"display_name":"A"})"));
    names_["cur"] =
        tag_of(send(verb::put, "/recipients/r1?expected_version=1", R"({"display_name":"B"})"));
    names_["r2"] =
        tag_of(send(verb::put, "/recipients/r2?expected_version=0", R"({"display_name":"C"})"));
    names_["gone"] =
        tag_of(send(verb::put, "/recipients/r3?expected_version=0", R"({"display_name":"D"})"));
    EXPECT_EQ(send(verb::delete_, "/recipients/r3?expected_version=1").result(),
              status::no_content);
    EXPECT_EQ(send(verb::put, "/packages/p1?expected_version=0",
                   R"({"recipient_id":"r1","shipping_status":"Shipped"})")
                  .result(),
              status::ok);
    // The current tag's number, and its gzip form.
    const std::string& cur = names_["cur"];
    names_["n"] = cur.substr(identity.size() + 2, cur.size() - identity.size() - 3);
    names_["cur-gzip"] = cur.substr(0, cur.size() - 1) + "-gzip\"";
  }

  [[nodiscard]] const std::map<std::string, std::string>& names() const { return names_; }
  [[nodiscard]] std::string identity() { return backend_.store().identity(); }

  Response send(verb method, const std::string& target, std::string body = {},
                const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    Request request(method, target, 11);
    request.set(field::host, "localhost");
    for (const auto& [name, value] : fields) request.insert(name, value);
    request.body() = std::move(body);
    request.prepare_payload();
    return server::handle_request(backend_, request);
  }

  // The store calls of `operation` made so far, as /metrics counts them.
  std::uint64_t calls(std::string_view operation) {
    const std::string text = backend_.metrics_text();
    const std::string line =
        "quorbel_store_calls_total{operation=\"" + std::string(operation) + "\"} ";
    const std::size_t at = text.find(line);
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(at + line.size()));
  }

 private:
  static std::string tag_of(const Response& answer) {
    EXPECT_EQ(answer.result(), status::ok) << answer.body();
    return std::string(answer[field::etag]);
  }

  server::Backend backend_;
  std::map<std::string, std::string> names_;
};

// An answer as one text to compare: status, the fields but Date in order,
// and the body, with the store's identity written ID.
std::string shown(const Response& answer, std::string_view identity) {
  std::string text = std::to_string(answer.result_int()) + "\n";
  for (const auto& f : answer.base()) {
    if (f.name() == field::date) continue;
    text.append(f.name_string()).append(": ").append(f.value()).append("\n");
  }
  text.append("\n").append(answer.body().view());
  return replaced(std::move(text), identity, "ID");
}

// The fields a case sends, by name.
using Fields = std::vector<std::pair<std::string, std::string>>;
constexpr const char* kIfMatch = "If-Match";
constexpr const char* kIfNoneMatch = "If-None-Match";

struct Case {
  const char* what;
  verb method;
  const char* target;
  Fields fields;  // values with {names} of Side's
  // The store can judge the preconditions alone, and takes the write (or
  // refuses its version): one call, no read.
  bool one_call;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"If-Match: the current tag", verb::put, "/recipients/r1", {{kIfMatch, "{cur}"}}, true},
      {"If-Match: the current tag, its version expected",
       verb::put,
       "/recipients/r1?expected_version=2",
       {{kIfMatch, "{cur}"}},
       true},
      {"If-Match: the current tag, another version expected (409)",
       verb::put,
       "/recipients/r1?expected_version=1",
       {{kIfMatch, "{cur}"}},
       true},
      {"If-Match: the current tag in its gzip form",
       verb::put,
       "/recipients/r1",
       {{kIfMatch, "{cur-gzip}"}},
       true},
      {"If-Match: the current tag in a second field of its own",
       verb::put,
       "/recipients/r1",
       {{kIfMatch, ""}, {kIfMatch, " {cur} ,"}},
       true},
      {"If-Match: a stale tag", verb::put, "/recipients/r1", {{kIfMatch, "{stale}"}}, false},
      {"If-Match: a stale tag, its version expected",
       verb::put,
       "/recipients/r1?expected_version=2",
       {{kIfMatch, "{stale}"}},
       false},
      {"If-Match: another record's tag", verb::put, "/recipients/r1", {{kIfMatch, "{r2}"}}, false},
      {"If-Match: another store's tag",
       verb::put,
       "/recipients/r1",
       {{kIfMatch, "\"x{id}.{n}\""}},
       false},
      {"If-Match: the current tag, weak",
       verb::put,
       "/recipients/r1",
       {{kIfMatch, "W/{cur}"}},
       false},
      {"If-Match: the current number with a leading zero",
       verb::put,
       "/recipients/r1",
       {{kIfMatch, "\"{id}.0{n}\""}},
       false},
      {"If-Match: the current tag unquoted",
       verb::put,
       "/recipients/r1",
       {{kIfMatch, "{id}.{n}"}},
       false},
      {"If-Match: the current tag with something after",
       verb::put,
       "/recipients/r1",
       {{kIfMatch, "\"{id}.{n}x\""}},
       false},
      {"If-Match: several tags, the current among them",
       verb::put,
       "/recipients/r1",
       {{kIfMatch, "{stale}, {cur}"}},
       false},
      {"If-Match: *", verb::put, "/recipients/r1", {{kIfMatch, "*"}}, false},
      {"If-Match: * and nothing stored", verb::put, "/recipients/nobody", {{kIfMatch, "*"}}, false},
      {"If-Match: a tag and nothing stored",
       verb::put,
       "/recipients/nobody",
       {{kIfMatch, "{cur}"}},
       false},
      {"If-Match: the write number 0 and nothing stored",
       verb::put,
       "/recipients/nobody",
       {{kIfMatch, "\"{id}.0\""}},
       false},
      {"If-Match: the tag of a record since removed",
       verb::put,
       "/recipients/r3",
       {{kIfMatch, "{gone}"}},
       false},
      {"If-None-Match: * and a record stored",
       verb::put,
       "/recipients/r1",
       {{kIfNoneMatch, "*"}},
       false},
      {"If-None-Match: * and a record stored, its version expected",
       verb::put,
       "/recipients/r1?expected_version=2",
       {{kIfNoneMatch, "*"}},
       false},
      {"If-None-Match: * and nothing stored",
       verb::put,
       "/recipients/new",
       {{kIfNoneMatch, "*"}},
       true},
      {"If-None-Match: * and nothing stored, version 0 expected",
       verb::put,
       "/recipients/new?expected_version=0",
       {{kIfNoneMatch, "*"}},
       true},
      {"If-None-Match: * and nothing stored, another version expected (409)",
       verb::put,
       "/recipients/new?expected_version=3",
       {{kIfNoneMatch, "*"}},
       true},
      {"If-None-Match: * on a record since removed",
       verb::put,
       "/recipients/r3",
       {{kIfNoneMatch, "*"}},
       true},
      {"If-None-Match: the current tag",
       verb::put,
       "/recipients/r1",
       {{kIfNoneMatch, "{cur}"}},
       false},
      {"If-Match and If-None-Match",
       verb::put,
       "/recipients/r1",
       {{kIfMatch, "{cur}"}, {kIfNoneMatch, "*"}},
       false},
      {"If-Match: the current tag, with an Idempotency-Key",
       verb::put,
       "/recipients/r1",
       {{kIfMatch, "{cur}"}, {"Idempotency-Key", "k1"}},
       false},
      {"If-Match: a stale tag, with an Idempotency-Key",
       verb::put,
       "/recipients/r1",
       {{kIfMatch, "{stale}"}, {"Idempotency-Key", "k1"}},
       false},
      {"DELETE, If-Match: the current tag",
       verb::delete_,
       "/recipients/r1",
       {{kIfMatch, "{cur}"}},
       true},
      {"DELETE, If-Match: the current tag, cascading",
       verb::delete_,
       "/recipients/r1?cascade=true",
       {{kIfMatch, "{cur}"}},
       true},
      {"DELETE, If-Match: the current tag, cascading, with an Idempotency-Key",
       verb::delete_,
       "/recipients/r1?cascade=true",
       {{kIfMatch, "{cur}"}, {"Idempotency-Key", "k2"}},
       false},
      {"DELETE, If-Match: a stale tag, cascading, with an Idempotency-Key",
       verb::delete_,
       "/recipients/r1?cascade=true",
       {{kIfMatch, "{stale}"}, {"Idempotency-Key", "k2"}},
       false},
      {"DELETE, If-Match: a stale tag",
       verb::delete_,
       "/recipients/r1",
       {{kIfMatch, "{stale}"}},
       false},
      {"DELETE, If-Match: a tag and nothing stored",
       verb::delete_,
       "/recipients/nobody",
       {{kIfMatch, "{cur}"}},
       false},
      {"DELETE, If-None-Match: * and a record stored",
       verb::delete_,
       "/recipients/r1",
       {{kIfNoneMatch, "*"}},
       false},
      {"PATCH, If-Match: the current tag",
       verb::patch,
       "/recipients/r1",
       {{kIfMatch, "{cur}"}, {"Content-Type", "application/merge-patch+json"}},
       false},
  };
  return table;
}

// `c` sent to `side`: its names filled, and when `twice` each
// precondition's list given twice.
Response send_case(Side& side, const Case& c, bool twice) {
  Fields fields;
  for (const auto& [name, value] : c.fields) {
    std::string given = filled(value, side.names());
    if (twice && (name == kIfMatch || name == kIfNoneMatch)) given += ", " + given;
    fields.emplace_back(name, std::move(given));
  }
  std::string body = c.method == verb::delete_ ? std::string() : R"({"display_name":"E"})";
  return side.send(c.method, c.target, std::move(body), fields);
}

// The path of the record `c` writes.
std::string record_of(const Case& c) {
  const std::string target = c.target;
  return target.substr(0, target.find('?'));
}

// On the memory store and on SQLite (whose write numbers run alike in two
// fresh files).
class ConditionalWrite : public ::testing::TestWithParam<service::contract::StoreUnderTest> {};
INSTANTIATE_TEST_SUITE_P(Stores, ConditionalWrite,
                         ::testing::Values(service::test_support::memory_under_test(),
                                           service::test_support::sqlite_under_test()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ConditionalWrite, AnswersAsTheWriteJudgedOnARead) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    Side alone(GetParam());
    Side read(GetParam());
    const std::uint64_t reads_before = read.calls("read_record");
    const Response answer = send_case(alone, c, false);
    const Response judged = send_case(read, c, true);
    // The second side judged on a read: the comparison is with that path
    // (/metrics counts no call in a transaction, as a keyed write's are).
    if (std::ranges::none_of(c.fields,
                             [](const auto& f) { return f.first == "Idempotency-Key"; })) {
      EXPECT_GT(read.calls("read_record"), reads_before);
    }
    EXPECT_EQ(shown(answer, alone.identity()), shown(judged, read.identity()));
    // And the record is left the same.
    EXPECT_EQ(shown(alone.send(verb::get, record_of(c)), alone.identity()),
              shown(read.send(verb::get, record_of(c)), read.identity()));
  }
}

TEST_P(ConditionalWrite, ThatTheStoreJudgesAloneIsOneStoreCall) {
  for (const Case& c : cases()) {
    if (!c.one_call) continue;
    SCOPED_TRACE(c.what);
    Side side(GetParam());
    const auto calls = [&] {
      return std::array{side.calls("read_record"), side.calls("upsert") + side.calls("remove")};
    };
    const auto before = calls();
    const Response answer = send_case(side, c, false);
    const auto after = calls();
    EXPECT_EQ(after[0] - before[0], 0U) << "reads";
    EXPECT_EQ(after[1] - before[1], 1U) << "writes";
    EXPECT_LT(answer.result_int(), 500U) << answer.body();
  }
}

}  // namespace
