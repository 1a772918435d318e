/*
 * Takes a request through the steps around its handler: what its head asks for, whether it is
 * refused early, where its answer is made, and which fields the answer carries. read_exchange
 * fills the Exchange that finish_answer and stream_head later read for the request's id and
 * origin. course::refusal decodes the body in place, so it must come before course::rest, whose
 * handlers read that body. course::rest then answers at once, or names the stream or the store's
 * threads as the way to go.
 */
#include "http/exchange.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cstdint>
#include <random>

#include "http/answers/answers.hpp"
#include "http/encoding.hpp"
#include "http/handler.hpp"
#include "wire/compress.hpp"

namespace server {
namespace {

// Into `out` (its room reused): `sent`, the client's X-Request-Id, when it
// sent one sane field (`fields` of the name: one; 1 to 128 visible ASCII
// characters), else a new one: 16 hex digits.
void request_id_of(std::string_view sent, std::size_t fields, std::string& out) {
  if (fields == 1 && !sent.empty() && sent.size() <= 128 &&
      std::all_of(sent.begin(), sent.end(), [](char c) { return c > ' ' && c < '\x7f'; })) {
    // An id with a blank, a control character or a byte beyond ASCII fails the test above and is
    // replaced, not repaired.
    out.assign(sent);
    return;
  }
  // One generator for each thread, seeded at its first use, needs no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // (By hand: snprintf took some 900 instructions, a twentieth of /health.)
  static constexpr std::string_view kHex = "0123456789abcdef";
  out.assign(16, '0');  // 16: one more than a string holds without its own block
  std::uint64_t value = random();
  // Filled from the last digit backwards, four low bits at a time, so leading zeros stay: 0x2a
  // gives fourteen zeros and "2a".
  for (std::size_t i = out.size(); i-- > 0; value >>= 4) out[i] = kHex[value & 0xfU];
}

// Accept names text/event-stream.
bool accepts_event_stream(const RequestHead& request) {
  const auto [first, last] = request.equal_range(http::field::accept);
  for (auto field = first; field != last; ++field) {
    const std::string_view value = field->value();
    // 17 is the length of "text/event-stream". Adding it to `i`, rather than taking it from the
    // size, keeps a shorter value from wrapping below zero.
    for (std::size_t i = 0; i + 17 <= value.size(); ++i) {
      if (boost::beast::iequals(value.substr(i, 17), "text/event-stream")) return true;
    }
  }
  return false;
}

std::optional<std::string> last_event_id(const Request& request) {
  if (const auto last = request.find("Last-Event-ID"); last != request.end()) {
    return std::string(last->value());
  }
  return std::nullopt;
}

}  // namespace

void read_exchange(const RequestHead* head, Exchange& exchange) {
  // Cleared first, so that nothing of an earlier request is left when the exchange is used again,
  // even on the early return below.
  exchange.clear();
  // With no head to read, the answer still gets an id of its own.
  if (head == nullptr) return request_id_of({}, 0, exchange.request_id);
  // One walk of the fields for the two read here, rather than a search by
  // name for each.
  std::string_view sent_id;
  std::string_view origin;
  std::size_t ids = 0;
  std::size_t origins = 0;
  for (const auto& field : *head) {
    if (field.name() == http::field::origin) {
      ++origins;
      origin = field.value();
    } else if (boost::beast::iequals(field.name_string(), "X-Request-Id")) {
      ++ids;
      sent_id = field.value();
    }
  }
  request_id_of(sent_id, ids, exchange.request_id);
  // Two or more Origin fields count as none, so the answer then allows no origin.
  if (origins == 1) exchange.origin = std::string(origin);
  // OPTIONS alone is no preflight: a browser's preflight also names the method it means to use.
  exchange.preflight = head->method() == http::verb::options &&
                       head->find(http::field::access_control_request_method) != head->end();
  exchange.head_method = head->method() == http::verb::head;
}

void new_request_id(std::string& out) { request_id_of({}, 0, out); }

bool wants_event_stream(const RequestHead& head, std::size_t route_label) {
  // Only a GET counts here, while course::rest also sends a HEAD of the changes route to the feed
  // when it accepts events.
  return head.method() == http::verb::get &&
         (route_label == label_of(Route::watch) || route_label == label_of(Route::changes)) &&
         accepts_event_stream(head);
}

HeadFields cors_fields(const CorsOrigins& cors, const std::optional<std::string>& origin,
                       bool preflight, std::string_view allow) {
  HeadFields fields;
  const auto origins = cors.list();  // one list throughout, however replaced
  if (origins->empty()) return fields;
  // Set before the origin is judged, since a refusal depends on it too: a shared cache could
  // otherwise give an answer without the CORS fields to an origin that is allowed.
  fields.emplace_back("Vary", "Origin");
  if (!origin) return fields;
  const bool any = std::ranges::find(*origins, "*") != origins->end();
  if (!any && std::ranges::find(*origins, *origin) == origins->end()) return fields;
  // A "*" anywhere in the list wins over a named origin, and the answer then says "*" instead of
  // repeating the origin.
  fields.emplace_back("Access-Control-Allow-Origin", any ? "*" : *origin);
  if (preflight) {
    fields.emplace_back("Access-Control-Allow-Methods", std::string(allow));
    fields.emplace_back("Access-Control-Allow-Headers",
                        "Authorization, Content-Encoding, Content-Type, If-Match, If-None-Match, "
                        "Idempotency-Key, Last-Event-ID, X-Request-Id");
    // In seconds: a browser may reuse the preflight's answer for ten minutes.
    fields.emplace_back("Access-Control-Max-Age", "600");
  } else {
    // A page's script can read only a few basic response fields unless the others are named here.
    fields.emplace_back("Access-Control-Expose-Headers",
                        "ETag, Retry-After, X-Request-Id, Idempotent-Replayed, Removed-Packages, "
                        "Removed-Items");
  }
  return fields;
}

void finish_answer(Response& response, const Exchange& exchange, std::size_t route_label,
                   const CorsOrigins& origins) {
  // Done first, so that the status tested and the fields set below are those of the response that
  // goes out.
  if (exchange.events_wanted) {
    response = as_event_stream(std::move(response));
    if (route_label == label_of(Route::changes) && response.result() == http::status::ok) {
      response.set(http::field::vary, "Accept-Encoding");
    }
  }
  response.set("X-Request-Id", exchange.request_id);
  for (auto& [name, value] :
       cors_fields(origins, exchange.origin, exchange.preflight, response[http::field::allow])) {
    // Vary joins what the answer varies with already (Accept-Encoding).
    const auto vary = name == "Vary" ? response.find(http::field::vary) : response.end();
    if (vary != response.end()) {
      // set() replaces the field, so the old value is put in front: "Accept-Encoding" becomes
      // "Accept-Encoding, Origin".
      response.set(http::field::vary, std::string(vary->value()) + ", " + value);
    } else {
      response.set(name, value);
    }
  }
}

std::string stream_head(const Exchange& exchange, Route route, unsigned http_version,
                        bool head_only, const CorsOrigins& origins, long long retry_ms) {
  HeadFields fields = cors_fields(origins, exchange.origin, false, {});
  // The feed's route may answer compressed (its pages): its streams vary too.
  if (route == Route::changes) {
    // cors_fields gives Vary only when some origin is configured, so both cases occur.
    const auto vary = std::ranges::find(fields, std::string_view("Vary"),
                                        [](const auto& f) -> std::string_view { return f.first; });
    if (vary != fields.end()) {
      vary->second = "Accept-Encoding, " + vary->second;
    } else {
      fields.emplace_back("Vary", "Accept-Encoding");
    }
  }
  fields.emplace_back("X-Request-Id", exchange.request_id);
  std::string head = watch_head(http_version, fields);
  // A HEAD ends with the blank line that closes the head; the retry line already belongs to the
  // body.
  if (head_only) return head;
  // The stream opens with the delay before a client reconnects: 3000 gives "retry: 3000" and a
  // blank line.
  return head + "retry: " + std::to_string(retry_ms) + "\n\n";
}

std::optional<Response> decode_body(Request& request, std::size_t limit) {
  const std::optional<Coding> coding = body_coding(request);
  // None means "go on" here: a body without a coding, with one that body_coding does not know, or
  // of a DELETE stays as it came.
  if (!coding || *coding == Coding::identity || request.method() == http::verb::delete_) {
    return std::nullopt;
  }
  // The limit is on the decoded size, so a small body that expands beyond it is answered 413.
  auto decoded = decode(*coding, request.body(), limit);
  if (!decoded) {
    if (decoded.error() == DecodeError::too_large) {
      return problem(http::status::payload_too_large,
                     "the body decodes to more than " + std::to_string(limit) + " bytes",
                     request.version());
    }
    return problem(http::status::bad_request,
                   "the body does not decode as " +
                       std::string(kCodingNames[static_cast<std::size_t>(*coding)]),
                   request.version());
  }
  request.body() = std::move(*decoded);
  // The field must go with the coding it named, or a later reader would take the plain body for a
  // coded one; prepare_payload then sets the length to the decoded size.
  request.erase(http::field::content_encoding);
  request.prepare_payload();
  return std::nullopt;
}

namespace course {

std::optional<Response> refusal(Backend& backend, Request& request, const Target& target,
                                std::size_t body_limit) {
  if (auto refused = decode_body(request, body_limit)) return refused;
  // Writes pass even when the send budget is exhausted; only reads that use the store are turned
  // away.
  if (uses_store(target.route) && !target.writes && backend.send_budget().exhausted()) {
    backend.send_budget().count_refusal();
    return send_budget_full(request.version());
  }
  return std::nullopt;
}

Course rest(Backend& backend, const Request& request, const Target& target) {
  // The order of these tests matters: the streams and the cached snapshot are settled before the
  // question of blocking, so neither is offloaded.
  if (target.route == Route::watch) {
    return {.way = Course::Way::watch, .answer = {}, .last_event_id = last_event_id(request)};
  }
  // A HEAD that asks for events gets the stream's head (a GET's refusals
  // go as events: Exchange::events_wanted).
  if (target.route == Route::changes && accepts_event_stream(request)) {
    return {.way = Course::Way::feed, .answer = {}, .last_event_id = last_event_id(request)};
  }
  // A snapshot that the cache keeps at a revision the store knows at once
  // is answered here, on any store; one to be rendered or read is not.
  if (target.route == Route::snapshot) {
    if (auto cached = cached_snapshot_answer(backend, request, target)) {
      return {.way = Course::Way::answered, .answer = std::move(*cached), .last_event_id = {}};
    }
  }
  // The route's row says whether its answer may block here.
  if (on_store_threads(target.route, backend.store().may_block())) {
    // The answer stays empty on this way; answer_on_store_threads can make it where blocking is
    // allowed.
    return {.way = Course::Way::offload, .answer = {}, .last_event_id = {}};
  }
  return {.way = Course::Way::answered,
          .answer = handle_admitted(backend, request, target),
          .last_event_id = {}};
}

}  // namespace course

StoreThreadsAnswer answer_on_store_threads(Backend& backend, const Request& request,
                                           const Target& target) {
  SendBudget& budget = backend.send_budget();
  // Judged again although course::refusal did so, as other answers may have used up the budget in
  // the meantime.
  if (!target.writes && budget.exhausted()) {
    budget.count_refusal();
    return {send_budget_full(request.version()), {}};
  }
  StoreThreadsAnswer answer;
  if (is_listing(target.route) || target.route == Route::changes) {
    // Pinned before the page is made, so that it is counted while the handler works, and returned
    // beside the response so that the caller holds the pin on.
    answer.making = SendBudget::Pin(budget, nullptr, answers::kPageBytes);
  }
  answer.response = handle_admitted(backend, request, target);
  return answer;
}

}  // namespace server
