// Fuzz target: raw bytes through the HTTP parser (with the server's limits)
// into the handler, one request after another, on a small fresh store.
// Checks that every answer is a well-formed response (status, Content-Length,
// a JSON body of the right content type, or none for 204 and 304, or a
// watch stream's event) and that the store changed only by
// the writes (PUT, PATCH) answered 200, each raising one record's version by
// one, removals answered 204 and batches answered 200, and never by an
// answer replayed for an idempotency key.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "db/memory_store.hpp"
#include "http/handler.hpp"
#include "http/problem.hpp"
#include "repository_access.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Access = service::test_support::RepositoryAccess;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Every stored record's version, by kind and id.
using Versions = std::map<std::tuple<int, std::string>, std::int64_t>;
Versions versions_of(const service::db::Repository& repo) {
  Versions out;
  for (const auto& [id, r] : Access::recipients(repo)) out[{0, id}] = r.version;
  for (const auto& [id, p] : Access::packages(repo)) out[{1, id}] = p.version;
  for (const auto& [id, i] : Access::items(repo)) out[{2, id}] = i.version;
  return out;
}

// The answer as it goes on the wire, parsed back. To HEAD and as 204 it has
// no body; else a JSON one, but for the API document and the metrics. A 204
// to OPTIONS says what the route allows.
void check_wire_form(const server::Response& response, bool to_head = false,
                     bool to_options = false) {
  std::ostringstream wire;
  wire << response;
  const std::string bytes = wire.str();
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  if (to_head) parser.skip(true);
  beast::error_code ec;
  parser.put(boost::asio::buffer(bytes), ec);
  if (ec || !parser.is_done()) fail("malformed response", bytes);
  const auto& parsed = parser.get();
  const unsigned code = parsed.result_int();
  if (code < 200 || code > 599) fail("status out of range", bytes);
  if (parsed[http::field::date].empty()) fail("no Date", bytes);
  if (code == 204 || code == 304 || to_head) {
    if (!parsed.body().empty()) fail("a body where none belongs", bytes);
    if (code == 204 && to_options && parsed[http::field::allow].empty()) {
      fail("204 without Allow", bytes);
    }
    if (code == 304 && parsed[http::field::etag].empty()) fail("304 without ETag", bytes);
    return;
  }
  const std::string_view type = parsed[http::field::content_type];
  if (type == "text/event-stream") {
    // A watch stream's first event, whole.
    const std::string& event = parsed.body();
    if (code != 200 || !event.starts_with("event: snapshot\nid: \"") || !event.ends_with("}\n\n")) {
      fail("watch event", bytes);
    }
    return;
  }
  // The two answers that are not JSON: the API document and the metrics.
  if (type == "application/yaml" || type == server::kMetricsContentType) {
    const std::string_view opens = type == "application/yaml" ? "openapi: 3." : "# HELP ";
    if (code != 200 || !parsed.body().starts_with(opens)) fail("document or metrics", bytes);
    return;
  }
  boost::system::error_code json_error;
  const auto body = boost::json::parse(parsed.body(), json_error);
  if (json_error || !body.is_object()) fail("body is not a JSON object", bytes);
  const auto& object = body.as_object();
  if (type == "application/json") {
    // An answer of a route; only /status answers one with 503.
    if (code != 200 && !(code == 503 && object.contains("sync"))) fail("JSON error", bytes);
  } else if (type == "application/problem+json") {
    if (code < 400 || !object.contains("type") || !object.contains("title") ||
        !object.contains("detail") || object.at("status") != static_cast<std::int64_t>(code)) {
      fail("problem fields", bytes);
    }
  } else {
    fail("content type", bytes);
  }
}

}  // namespace

// The first byte sets the scene: 'T' a write token ("t"), 'S' a backend still
// starting, anything else neither. The rest is what a client sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t scene = data[0];
  ++data;
  --size;
  auto owned = std::make_unique<service::db::MemoryStore>();
  service::db::MemoryStore& store = *owned;
  server::Backend backend(std::move(owned),
                          scene == 'T' ? std::optional<std::string>("t") : std::nullopt);
  if (scene != 'S') backend.mark_started();
  (void)store.upsert(service::db::Recipient{.id = "r"}, 0);
  (void)store.upsert(service::db::Package{.id = "p", .recipient_id = "r"}, 0);
  (void)store.upsert(service::db::Item{.id = "i", .package_id = "p", .name = "n", .active = true},
                     0);

  beast::flat_buffer buffer;
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(size), boost::asio::buffer(data, size)));
  for (int n = 0; n < 8 && buffer.size() > 0; ++n) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(1 << 20);
    parser.header_limit(16 << 10);
    beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec || !parser.is_done()) {
      // What the server answers a request it cannot read.
      check_wire_form(server::problem_response(http::status::bad_request, "malformed request"));
      break;
    }
    const server::Request request = parser.release();
    const Versions before = versions_of(store.repository());
    const server::Response response = server::handle_request(backend, request);
    check_wire_form(response, request.method() == http::verb::head,
                    request.method() == http::verb::options);
    const Versions after = versions_of(store.repository());
    // An answer kept under an idempotency key, sent again: nothing is done.
    if (response.find("Idempotent-Replayed") != response.end()) {
      if (after != before) fail("a replayed answer changed the store", response.body().str());
      if (!response.keep_alive()) break;
      continue;
    }
    if (request.method() == http::verb::post && response.result() == http::status::ok) {
      // A batch that landed: records written went up, none went down.
      for (const auto& [key, version] : after) {
        const auto it = before.find(key);
        if (it != before.end() && version < it->second) fail("a batch lowered a version", "");
      }
      if (!response.keep_alive()) break;
      continue;
    }
    if (request.method() == http::verb::delete_ && response.result() == http::status::no_content) {
      // Records gone (one, or a recipient with what it held), none changed.
      if (after.size() >= before.size()) fail("a removal removed nothing", "");
      for (const auto& [key, version] : after) {
        const auto it = before.find(key);
        if (it == before.end() || it->second != version) fail("a removal changed a record", "");
      }
      if (!response.keep_alive()) break;
      continue;
    }
    if (response.result() != http::status::ok ||
        (request.method() != http::verb::put && request.method() != http::verb::patch)) {
      if (after != before)
        fail("the store changed without an accepted write", response.body().str());
      if (!response.keep_alive()) break;  // the connection would close here
      continue;
    }
    // One record more at version 1, or one record one version up.
    std::size_t changed = 0;
    for (const auto& [key, version] : after) {
      const auto it = before.find(key);
      const std::int64_t was = it == before.end() ? 0 : it->second;
      if (version != was) {
        ++changed;
        if (version != was + 1) fail("version jumped", response.body().str());
      }
    }
    if (changed != 1 || after.size() < before.size())
      fail("not one record changed", response.body().str());
  }
  return 0;
}
