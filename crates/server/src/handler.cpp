/*
 * Turns parsed HTTP requests into complete responses over a Backend. A request first passes admit,
 * which judges framing, Host, expectation, route, method, write token, query and startup state in
 * that order; handle_admitted then runs the route and stamps the common fields. Refusals travel as
 * ready responses on the error side of std::expected, so the first failed check decides the
 * answer. Snapshots are found by asking the store for a revision, then the cache, and only then
 * reading the recipient. Backend also keeps the reachability flag and the throttled failure log,
 * which the routes feed through store_answered and store_failed.
 */
#include "handler.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>
#include <vector>

#include "codec.hpp"
#include "runtime/health.hpp"

namespace server {
namespace {

namespace json = boost::json;
using service::api::RecipientSnapshot;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kProblemJson = "application/problem+json";

struct ProblemKind {
  std::string_view type;
  std::string_view title;
};

// Statuses without a case, 500 among them, get the internal kind, so a new status used in a
// problem needs its own case here or it is titled as a server error.
ProblemKind problem_kind(http::status status) {
  switch (status) {
    case http::status::bad_request:
      return {"/problems/bad-request", "Bad Request"};
    case http::status::unauthorized:
      return {"/problems/unauthorized", "Unauthorized"};
    case http::status::not_found:
      return {"/problems/not-found", "Not Found"};
    case http::status::method_not_allowed:
      return {"/problems/method-not-allowed", "Method Not Allowed"};
    case http::status::conflict:
      return {"/problems/version-conflict", "Conflict"};
    case http::status::payload_too_large:
      return {"/problems/content-too-large", "Content Too Large"};
    case http::status::request_header_fields_too_large:
      return {"/problems/header-fields-too-large", "Request Header Fields Too Large"};
    case http::status::service_unavailable:
      return {"/problems/unavailable", "Unavailable"};
    case http::status::not_implemented:
      return {"/problems/not-implemented", "Not Implemented"};
    case http::status::expectation_failed:
      return {"/problems/expectation-failed", "Expectation Failed"};
    default:
      return {"/problems/internal", "Internal Server Error"};
  }
}

Response json_response(http::status status, std::string_view content_type, std::string body,
                       unsigned version) {
  Response response(status, version);
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  // Derives Content-Length from the body, so it must come after the body is set.
  response.prepare_payload();
  return response;
}

json::object problem_object(http::status status, std::string detail) {
  const ProblemKind kind = problem_kind(status);
  return json::object{{"type", kind.type},
                      {"title", kind.title},
                      {"status", static_cast<unsigned>(status)},
                      {"detail", std::move(detail)}};
}

Response problem(http::status status, std::string detail, unsigned version,
                 json::object extra = {}) {
  json::object body = problem_object(status, std::move(detail));
  // emplace leaves an existing key alone, so extra can add members but not replace type, title,
  // status or detail.
  for (auto& member : extra) body.emplace(member.key(), std::move(member.value()));
  return json_response(status, kProblemJson, json::serialize(body), version);
}

Response unavailable(std::string detail, unsigned version) {
  Response response = problem(http::status::service_unavailable, std::move(detail), version);
  response.set(http::field::retry_after, "1");
  return response;
}

// A store that gave no answer (503: try again), or refused the operation
// itself (500: trying again will not help): the client learns that much,
// the operator (on stderr) the store's own words, which may name hosts and
// paths.
Response store_unavailable(Backend& backend, const db::StoreError& error, unsigned version) {
  backend.store_failed(error);
  if (error.kind == db::StoreError::Kind::refused) {
    return problem(http::status::internal_server_error,
                   "the store refused the operation; the server's log says why", version);
  }
  return unavailable("the store is unavailable; try again shortly", version);
}

// A Target must not outlive the request it was parsed from, because url only views that text; id
// is a copy of its own.
struct Target {
  Route route;
  std::string id;             // percent-decoded; empty for the probes
  boost::urls::url_view url;  // the request's target, parsed; refers into it
};

// The route of `target`, or the error answer when there is none.
std::expected<Target, Response> route_of(std::string_view target, unsigned version) {
  // origin-form, or absolute-form ("http://host/path"), as a proxy sends it
  const auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                           : boost::urls::parse_absolute_uri(target);
  // An absolute URI may lack an authority, as "mailto:x" does; such a target is refused along with
  // those that do not parse.
  if (!url || (!target.starts_with('/') && !url->has_authority())) {
    return std::unexpected(
        problem(http::status::bad_request,
                "the request target is not a path with an optional query, percent-encoded as URLs "
                "are",
                version));
  }
  // No route has more than three segments; a longer path matches none.
  std::array<boost::urls::pct_string_view, 4> segments;
  std::size_t count = 0;
  for (const auto segment : url->encoded_segments()) {
    if (count == segments.size()) break;
    segments[count++] = segment;
  }

  // An empty entry in r.path marks the end of a shorter route, and "{id}" takes whatever segment
  // stands there, even an empty one, which is refused further down. For a pattern of "a", "{id}"
  // and an empty entry, the path /a/7 gives count 2 and matches at i = 2, while /a fails at i = 1.
  const auto matches = [&](const RouteInfo& r) {
    for (std::size_t i = 0; i < r.path.size(); ++i) {
      if (r.path[i].empty()) return count == i;
      if (i >= count || (r.path[i] != "{id}" && segments[i] != r.path[i])) return false;
    }
    return count == r.path.size();
  };
  std::optional<Route> route;
  // The first match in table order wins, so where two patterns overlap the more specific one must
  // stand first.
  for (const RouteInfo& r : kRoutes) {
    if (matches(r)) {
      route = r.route;
      break;
    }
  }
  if (!route) {
    return std::unexpected(problem(http::status::not_found, "no route for this path", version));
  }
  Target out{*route, {}, *url};
  // Whatever the route, the second segment is taken as the id.
  if (count > 1) {
    if (segments[1].empty()) {
      return std::unexpected(
          problem(http::status::bad_request, "the id in the path is empty", version));
    }
    // Decoded only after the path was split, so an encoded slash (%2F) becomes part of the id and
    // does not start a new segment.
    out.id = segments[1].decode();
    // The id is later quoted in JSON answers, which must be UTF-8, so other bytes stop here.
    if (!is_valid_utf8(out.id)) {
      return std::unexpected(problem(http::status::bad_request,
                                     "the id in the path does not decode to valid UTF-8", version));
    }
  }
  return out;
}

// "Bearer", case-insensitive, then one or more spaces, then the token.
bool authorized(const Backend& backend, const RequestHead& request) {
  const auto& token = backend.write_token();
  // With no token configured, writes need no Authorization header.
  if (!token) return true;
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) return false;
  std::string_view value = header->value();
  constexpr std::string_view kScheme = "bearer";
  // The size test comes first and keeps the index in range: a bare "Bearer" has six characters and
  // is refused before value[6] is looked at.
  if (value.size() <= kScheme.size() || value[kScheme.size()] != ' ') return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return false;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return constant_time_equal(value, *token);
}

// The one query parameter of a write.
std::expected<db::Version, std::string> expected_version_of(const boost::urls::url_view& url) {
  std::optional<db::Version> expected;
  for (const auto param : url.params()) {
    if (param.key != "expected_version") {
      // Echoed only when the answer's JSON can carry it.
      if (!is_valid_utf8(param.key)) return std::unexpected("unknown query parameter");
      return std::unexpected("unknown query parameter \"" + param.key + "\"");
    }
    // A repeat is refused even when both numbers agree, so that neither has to win silently.
    if (expected) return std::unexpected("expected_version is given more than once");
    db::Version value = 0;
    const std::string& text = param.value;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // has_value is false for a bare "?expected_version". "5x" fails because from_chars stops
    // before the end, and an empty value fails with an error code.
    if (!param.has_value || error != std::errc{} || end != text.data() + text.size()) {
      return std::unexpected(
          "expected_version must be a whole number from -9223372036854775808 to "
          "9223372036854775807");
    }
    expected = value;
  }
  if (!expected) return std::unexpected("the query parameter expected_version is required");
  return *expected;
}

// Judges the query, then the body, then the record, and only then calls the store, so a request
// that is wrong in itself never gets there. The store's outcome is an error, a db::Conflict or a
// db::Updated, and each has its own answer.
template <class Record>
Response write(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  const auto expected = expected_version_of(target.url);
  if (!expected) return problem(http::status::bad_request, expected.error(), version);

  const auto parsed = parse_json(request.body());
  if (!parsed) {
    const std::string& why = parsed.error();
    // The error's first word picks the sentence: "the body has a duplicate key ..." or "the body
    // is not valid JSON: ...". Rewording parse_json's messages would break this.
    return problem(http::status::bad_request,
                   (why.starts_with("duplicate") ? "the body has a " : "the body is ") + why,
                   version);
  }
  const json::value& body = *parsed;
  if (!body.is_object()) {
    return problem(http::status::bad_request, "the body must be a JSON object", version);
  }
  auto record = record_from_json<Record>(body.get_object(), target.id);
  if (!record) return problem(http::status::bad_request, record.error(), version);

  // The record is moved away here, so the answers below draw on the outcome and the kind's name
  // alone.
  const auto outcome = backend.store().upsert(std::move(*record), *expected);
  if (!outcome) {
    // An overflow is a verdict on this one record and not an outage, so it counts as an answer
    // from the store and becomes a 409, bypassing store_unavailable.
    if (outcome.error().kind == db::StoreError::Kind::version_overflow) {
      backend.store_answered();
      return problem(http::status::conflict,
                     std::string(db::kind_name<Record>) +
                         " version overflow: " + std::string(db::kVersionOverflow) +
                         ", so this record takes no more writes",
                     version);
    }
    return store_unavailable(backend, outcome.error(), version);
  }
  backend.store_answered();
  if (const auto* conflict = std::get_if<db::Conflict>(&*outcome)) {
    // The two versions are given as numbers too, so that a client need not pick them out of the
    // sentence.
    return problem(http::status::conflict,
                   std::string(db::kind_name<Record>) + " version conflict: expected version " +
                       std::to_string(conflict->expected) + ", stored version " +
                       std::to_string(conflict->actual),
                   version,
                   json::object{{"expected", conflict->expected}, {"actual", conflict->actual}});
  }
  // std::get throws on any other alternative, so a new kind of outcome has to be handled before
  // this line.
  const auto& updated = std::get<db::Updated>(*outcome);
  return json_response(http::status::ok, kJson,
                       json::serialize(json::object{{"new_version", updated.new_version}}),
                       version);
}

// The strong entity tag of a snapshot: the store's identity and the
// recipient's revision.
std::string entity_tag(std::string_view identity, db::Revision revision) {
  // The quotes are part of the tag: identity ab at revision 7 gives "ab.7" with its quotes, the
  // form that If-None-Match is compared against.
  std::string tag = "\"";
  tag.append(identity).append(".").append(std::to_string(revision)).append("\"");
  return tag;
}

// Whether If-None-Match names `tag` (weakly compared, as the field is) or
// is "*"; `exists` says whether there is a current snapshot for "*".
bool none_match_hits(const RequestHead& request, std::string_view tag, bool exists) {
  const auto field = request.find(http::field::if_none_match);
  if (field == request.end()) return false;
  std::string_view list = field->value();
  while (!list.empty()) {
    // Takes one list member per round. For the tag "a.2", the field "a.1", W/"a.2" misses on the
    // first member; the second loses its space and its W/ and then matches.
    const std::size_t comma = list.find(',');
    std::string_view one = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    // A star ends the scan, whatever follows it in the list.
    if (one == "*") return exists;
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == tag) return true;
  }
  return false;
}

// A 304 has no body, so no payload is prepared; the tag tells the client which of its copies is
// still current.
Response not_modified(const std::string& tag, unsigned version) {
  Response response(http::status::not_modified, version);
  response.set(http::field::etag, tag);
  return response;
}

Response snapshot_response(const SnapshotCache::Body& body, const std::string& tag,
                           unsigned version) {
  Response response(http::status::ok, version);
  response.set(http::field::content_type, kJson);
  response.set(http::field::etag, tag);
  // Copied, not moved: the string is shared with the snapshot cache and must stay as it is.
  response.body() = *body;
  response.prepare_payload();
  return response;
}

}  // namespace

namespace {

// The snapshot of `id` once its revision is known: the cached body while
// the revision holds, else read (with the revision it was read at) and kept.
std::expected<CurrentSnapshot, Response> snapshot_at(Backend& backend, const std::string& id,
                                                     db::Revision revision, unsigned version) {
  db::Store& store = backend.store();
  const std::string identity = backend.store_identity();
  // A revision of 0 skips the cache and goes straight to the read, which settles whether the
  // recipient exists.
  if (revision > 0) {
    if (auto body = backend.snapshot_cache().find(id, revision)) {
      backend.store_answered();
      return CurrentSnapshot{entity_tag(identity, revision), std::move(body)};
    }
  }
  // The recipient may have changed since the caller asked for its revision. The read brings the
  // revision that belongs to its own data, and the cache entry and the tag below use that one;
  // with the argument instead, an old tag could name a newer body.
  auto read = store.read_recipient(id);
  if (!read) return std::unexpected(store_unavailable(backend, read.error(), version));
  backend.store_answered();
  std::optional<db::RecipientBundle>& bundle = read->bundle;
  // No bundle is still an answer from the store, which is why store_answered has already run by
  // the time of this 404.
  if (!bundle) {
    return std::unexpected(
        problem(http::status::not_found, "recipient " + id + " not found", version));
  }
  const RecipientSnapshot snap = service::api::snapshot_of_bundle(std::move(*bundle));
  // The JSON tree lives in one block on the stack (and more from the heap
  // only when a snapshot outgrows it), freed at once with the block.
  unsigned char block[16 << 10];
  // Must outlive the JSON tree, which keeps its nodes here. The tree is a temporary of the next
  // statement and is gone before storage is; the serialized string has memory of its own.
  json::monotonic_resource storage(block, sizeof block);
  auto body =
      std::make_shared<const std::string>(json::serialize(snapshot_to_json(snap, &storage)));
  // The cache is given the revision that was read. The string is const because the returned
  // snapshot uses it as well.
  backend.snapshot_cache().put(id, read->revision, body);
  return CurrentSnapshot{entity_tag(identity, read->revision), std::move(body)};
}

}  // namespace

// Gives the snapshot with its tag and ignores If-None-Match; watch_once builds its event from
// this, while the snapshot route makes its own revision call so that it can answer 304 early.
std::expected<CurrentSnapshot, Response> current_snapshot(Backend& backend, const std::string& id,
                                                          unsigned version) {
  const auto revision = backend.store().revision(id);
  if (!revision) return std::unexpected(store_unavailable(backend, revision.error(), version));
  return snapshot_at(backend, id, *revision, version);
}

// The head of an event stream, written by hand since the body's length is unknown: there is no
// Content-Length, and Connection: close makes the end of the connection the end of the body. Beast
// counts HTTP/1.1 as version 11.
std::string watch_head(unsigned version) {
  std::string head = version >= 11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
  head += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\nDate: ";
  head += http_date();
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

std::string watch_event(const CurrentSnapshot& snapshot) {
  std::string event = "event: snapshot\nid: ";
  // The entity tag, quotes included, doubles as the event's id, so a client can tell which
  // revision it last saw.
  event += snapshot.tag;
  event += "\ndata: ";
  event += *snapshot.body;  // JSON as serialized holds no line break
  event += "\n\n";
  return event;
}

// Judged by the path alone, so a request refused for its method or token still counts under its
// route. The error response that route_of builds for an unknown path is simply dropped.
std::size_t route_label(const RequestHead& request) {
  const auto target = route_of(request.target(), request.version());
  return target ? static_cast<std::size_t>(target->route) : Metrics::kUnrouted;
}

// The cache and store counts are taken afresh at each call, beside what metrics_ has gathered
// itself.
std::string Backend::metrics_text() const {
  return metrics_.render({snapshot_cache_.counts(), store_->record_counts()});
}

// Empty for a target without a route and also for a route without an id; the result alone does not
// tell the two apart.
std::string watched_id(const RequestHead& request) {
  auto target = route_of(request.target(), request.version());
  return target ? std::move(target->id) : std::string();
}

namespace {

// The snapshot route: a matching If-None-Match gets 304 from the revision
// alone; else the current snapshot.
Response snapshot(Backend& backend, const Request& request, const std::string& id) {
  const unsigned version = request.version();
  const auto revision = backend.store().revision(id);
  if (!revision) return store_unavailable(backend, revision.error(), version);
  // Only a positive revision yields a tag that can be compared before the snapshot is read.
  if (*revision > 0) {
    const std::string tag = entity_tag(backend.store_identity(), *revision);
    // exists is false because the revision alone does not settle it here; a star therefore misses
    // now and is judged again once the snapshot is in hand.
    if (none_match_hits(request, tag, false)) {
      // This return bypasses snapshot_at, which otherwise reports the answer, so it is reported
      // here.
      backend.store_answered();
      return not_modified(tag, version);
    }
  }
  auto current = snapshot_at(backend, id, *revision, version);
  if (!current) return std::move(current.error());
  // Asked a second time for two reasons: the read may have found a newer revision that the client
  // already holds, and a star may now match, since a missing recipient has left with its 404
  // above.
  if (none_match_hits(request, current->tag, true)) return not_modified(current->tag, version);
  return snapshot_response(current->body, current->tag, version);
}

// Outside a connection (tests, the fuzzer): the stream's first event, and
// the end of it.
Response watch_once(Backend& backend, const Request& request, const std::string& id) {
  auto current = current_snapshot(backend, id, request.version());
  if (!current) return std::move(current.error());
  Response response(http::status::ok, request.version());
  response.set(http::field::content_type, "text/event-stream");
  response.set(http::field::cache_control, "no-cache");
  response.body() = watch_event(*current);
  response.prepare_payload();
  response.keep_alive(false);
  return response;
}

bool is_write(Route route) { return info(route).write; }

// Feeds both the Allow field and the text of the 405 answer, so it must stay in step with the
// method test in admit_route.
std::string_view allowed_methods(Route route) {
  return is_write(route) ? "PUT, OPTIONS" : "GET, HEAD, OPTIONS";
}

// The transfer codings of a request: exactly "chunked", or none. Anything
// else cannot be framed the way the client meant, so it is refused and the
// connection closes.
std::optional<Response> refuse_framing(const RequestHead& head) {
  const auto fields = head.equal_range(http::field::transfer_encoding);
  if (fields.first == fields.second) return std::nullopt;
  const unsigned version = head.version();
  std::string codings;
  // Repeated fields form one list in HTTP, so they are joined with commas: a line "gzip" and a
  // line "chunked" are judged as "gzip,chunked".
  for (auto field = fields.first; field != fields.second; ++field) {
    if (!codings.empty()) codings += ',';
    codings += field->value();
  }
  if (version < 11) {
    return problem(http::status::bad_request, "HTTP/1.0 has no Transfer-Encoding", version);
  }
  std::vector<std::string> list;
  for (const auto coding : http::token_list(codings)) {
    std::string lower(coding);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    list.push_back(std::move(lower));
  }
  // The one accepted form; "chunked, chunked" has two members and falls through to a refusal.
  if (list.size() == 1 && list.front() == "chunked") return std::nullopt;
  // Decides only between the two refusals. "gzip, chunked" holds known codings in a combination
  // not taken and gets 400; "foo, chunked" names an unknown coding and gets 501. A list without
  // members gets 400.
  constexpr std::array<std::string_view, 7> kKnown{"chunked",  "gzip",       "x-gzip",  "deflate",
                                                   "compress", "x-compress", "identity"};
  for (const auto& coding : list) {
    if (std::find(kKnown.begin(), kKnown.end(), coding) == kKnown.end()) {
      return problem(http::status::not_implemented,
                     "the only transfer coding taken is chunked, alone", version);
    }
  }
  return problem(http::status::bad_request, "the only transfer coding taken is chunked, alone",
                 version);
}

// RFC 9112 section 3.2: exactly one Host in HTTP/1.1, at most one before;
// its value an authority without user information.
std::optional<Response> refuse_host(const RequestHead& head) {
  const auto hosts = head.equal_range(http::field::host);
  const auto count = std::distance(hosts.first, hosts.second);
  const unsigned version = head.version();
  if (count > 1 || (count == 0 && version >= 11)) {
    return problem(http::status::bad_request, "an HTTP/1.1 request carries exactly one Host",
                   version);
  }
  // An empty Host value passes without being parsed. The count test must come first, as
  // hosts.first may only be read when there is a field.
  if (count == 1 && !hosts.first->value().empty()) {
    const auto authority = boost::urls::parse_authority(hosts.first->value());
    if (!authority || authority->has_userinfo()) {
      return problem(http::status::bad_request,
                     "the Host header is not a host with an optional "
                     "port",
                     version);
    }
  }
  return std::nullopt;
}

// The last touch on a response from admit or handle_admitted. The caller decides keep_alive,
// because only it knows whether the request's framing was accepted.
void finish(Response& response, const RequestHead& request, bool keep_alive) {
  response.set(http::field::date, http_date());
  response.keep_alive(keep_alive);
  // A HEAD answer has the fields of the GET answer without its body. The size is saved before the
  // clear and then set by hand, so a body of 500 bytes still gives Content-Length: 500.
  if (request.method() == http::verb::head && !response.body().empty()) {
    const std::size_t length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
}

// Needs the head alone, so it can run before the body has arrived. It gives the route or a ready
// response that still lacks Date and the keep-alive setting, so a caller has to pass that response
// through finish, as admit does.
std::expected<Route, Response> admit_route(Backend& backend, const RequestHead& head) {
  const unsigned version = head.version();
  if (auto refused = refuse_host(head)) return std::unexpected(std::move(*refused));
  if (const auto expect = head.find(http::field::expect);
      expect != head.end() && !boost::beast::iequals(expect->value(), "100-continue")) {
    return std::unexpected(problem(http::status::expectation_failed,
                                   "the only expectation met is 100-continue", version));
  }
  auto target = route_of(head.target(), version);
  if (!target) return std::unexpected(std::move(target.error()));
  const Route route = target->route;

  const http::verb method = head.method();
  // OPTIONS succeeds, yet it leaves on the error side: there, unexpected means that the response
  // is complete and no route is to be run. It is answered before the token is asked for.
  if (method == http::verb::options) {
    Response response(http::status::no_content, version);
    response.set(http::field::allow, allowed_methods(route));
    return std::unexpected(std::move(response));
  }
  const bool allowed = is_write(route) ? method == http::verb::put
                                       : method == http::verb::get || method == http::verb::head;
  if (!allowed) {
    Response response = problem(http::status::method_not_allowed,
                                "this route takes " + std::string(allowed_methods(route)), version);
    response.set(http::field::allow, allowed_methods(route));
    return std::unexpected(std::move(response));
  }
  // Comes after the method test, so a wrong method gets its 405 with or without a token.
  if (is_write(route) && !authorized(backend, head)) {
    Response response = problem(http::status::unauthorized,
                                "writes need the header Authorization: Bearer <token>", version);
    response.set(http::field::www_authenticate, "Bearer");
    return std::unexpected(std::move(response));
  }
  // A write's query is judged here too, so that a bad one is answered before
  // its body is sent.
  if (is_write(route)) {
    if (const auto expected = expected_version_of(target->url); !expected) {
      return std::unexpected(problem(http::status::bad_request, expected.error(), version));
    }
  }
  // Judged last, so that a request wrong in itself gets its lasting error and not a 503 that
  // invites it to try again.
  if (uses_store(route) && !backend.started()) {
    return std::unexpected(unavailable("the service is starting", version));
  }
  return route;
}

// Relies on admission: neither the method nor the token is looked at again. Data routes parse the
// target once more because only the Route is carried over from admit.
Response answer(Backend& backend, const Request& request, Route route) {
  const unsigned version = request.version();
  // The parsed target of a data route; admit() parsed it already, so a
  // failure here is not reached.
  const auto target = [&] { return route_of(request.target(), version); };
  switch (route) {
    case Route::health: {
      // health() is a fixed answer, so its body is written once.
      static const std::string body = [] {
        const auto health = service::runtime::health();
        return json::serialize(
            json::object{{"status", health.status}, {"service", health.service}});
      }();
      return json_response(http::status::ok, kJson, body, version);
    }
    case Route::status: {
      const auto [status, sync] = backend.runtime_status();
      const bool ok = status.status == service::runtime::kStatusOk;
      // An unhealthy status changes the code to 503 but keeps the whole body, so a probe can go by
      // the code while a reader still finds the reason.
      Response response = json_response(
          ok ? http::status::ok : http::status::service_unavailable, kJson,
          json::serialize(status_to_json(status, sync, backend.store_reachable())), version);
      if (!ok) response.set(http::field::retry_after, "1");
      return response;
    }
    case Route::snapshot: {
      const auto t = target();
      return t ? snapshot(backend, request, t->id) : t.error();
    }
    case Route::watch: {
      const auto t = target();
      return t ? watch_once(backend, request, t->id) : t.error();
    }
    case Route::recipient: {
      const auto t = target();
      return t ? write<db::Recipient>(backend, request, *t) : t.error();
    }
    case Route::package: {
      const auto t = target();
      return t ? write<db::Package>(backend, request, *t) : t.error();
    }
    case Route::item: {
      const auto t = target();
      return t ? write<db::Item>(backend, request, *t) : t.error();
    }
    case Route::openapi:
      return json_response(http::status::ok, "application/yaml", std::string(kOpenApiDocument),
                           version);
    case Route::metrics:
      return json_response(http::status::ok, kMetricsContentType, backend.metrics_text(), version);
  }
  return problem(http::status::internal_server_error, "no such route", version);  // not reached
}

}  // namespace

Backend::Backend(std::unique_ptr<db::Store> store, std::optional<std::string> write_token,
                 LogSink log, std::size_t snapshot_cache_bytes)
    : store_(std::make_unique<MeteredStore>(std::move(store), metrics_)),
      write_token_(std::move(write_token)),
      log_(std::move(log)),
      snapshot_cache_(snapshot_cache_bytes) {
  // The callback holds this, so the Backend must not move while the store can call it.
  store_->on_change([this](std::string_view id) { watchers_.changed(id); });
  // An empty sink is replaced by one that writes to stderr, so log_ can be called without a test.
  if (!log_) {
    log_ = [](std::string_view line) {
      std::fprintf(stderr, "quorbel-service: %.*s\n", static_cast<int>(line.size()), line.data());
    };
  }
}

// The store first, so that its change feed stops before the watchers go.
Backend::~Backend() { store_.reset(); }

std::string Backend::store_identity() {
  {
    // The lock is released before the store is asked, so a slow answer does not hold up callers
    // that could use the kept value.
    const std::scoped_lock lock(identity_mutex_);
    if (!identity_.empty()) return identity_;
  }
  std::string identity = store_->identity();
  const std::scoped_lock lock(identity_mutex_);
  // Two threads may both have asked the store; the first to get here sets the value and the other
  // takes it, so their tags agree. An empty identity is not kept and is asked for again next time.
  if (identity_.empty()) identity_ = std::move(identity);
  return identity_;
}

void Backend::mark_started() {
  const std::scoped_lock lock(runtime_mutex_);
  runtime_.mark_started();
  // Stored after runtime_ is marked. The release order lets a thread that sees true through an
  // acquire load also see that mark.
  started_.store(true, std::memory_order_release);
}

std::pair<service::runtime::HealthStatus, service::runtime::SyncStatus> Backend::runtime_status()
    const {
  // One lock covers both reads, so the health and sync parts describe the same moment.
  const std::scoped_lock lock(runtime_mutex_);
  return {runtime_.status(), runtime_.sync().status};
}

// The first half of handling a request. Framing is judged before anything else, since it decides
// whether the connection can go on at all.
std::expected<Route, Response> admit(Backend& backend, const Request& request) {
  const RequestHead& head = request.base();
  if (auto refused = refuse_framing(head)) {
    // A refused framing leaves the connection's bytes unaccounted for.
    finish(*refused, head, false);
    return std::unexpected(std::move(*refused));
  }
  auto route = admit_route(backend, head);
  // The framing was accepted at this point, so the refusal may leave the connection open if the
  // client asked for that.
  if (!route) finish(route.error(), head, request.keep_alive());
  return route;
}

// The second half: route must come from admit for this same request, because no check is repeated
// here.
Response handle_admitted(Backend& backend, const Request& request, Route route) {
  Response response = answer(backend, request, route);
  finish(response, request.base(), request.keep_alive());
  return response;
}

Response handle_request(Backend& backend, const Request& request) {
  auto route = admit(backend, request);
  if (!route) return std::move(route.error());
  return handle_admitted(backend, request, *route);
}

// For errors raised where there may be no request to hand, hence the bare version number. It does
// not go through finish, so it sets Date itself, and it has the connection closed.
Response problem_response(http::status status, std::string detail, unsigned http_version) {
  Response response = problem(status, std::move(detail), http_version);
  response.set(http::field::date, http_date());
  response.keep_alive(false);
  return response;
}

// Unlike problem_response, this leaves the keep-alive setting untouched for the caller to choose.
Response unavailable_response(std::string detail, unsigned http_version) {
  Response response = unavailable(std::move(detail), http_version);
  response.set(http::field::date, http_date());
  return response;
}

std::string http_date() {
  // Formatted at most once a second on each thread.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    // gmtime_r fills the local tm; plain gmtime would share one buffer between threads.
    gmtime_r(&now, &tm);
    char buffer[64];
    // Fixed English names, since those from strftime follow the locale and an HTTP date must not.
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_mon counts from 0 and tm_year from 1900, so month 11 of year 126 prints as Dec 2026.
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                  kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    cached = buffer;
    cached_at = now;
  }
  return cached;
}

void Backend::store_failed(const db::StoreError& error) {
  // A refusal is an answer: the store is reachable, and the statement wrong.
  const bool refused = error.kind == db::StoreError::Kind::refused;
  if (refused) {
    // Must come before failure_mutex_ is taken below, because store_answered may lock the same
    // mutex.
    store_answered();
  } else {
    store_reachable_.store(false, std::memory_order_relaxed);
  }
  const auto now = std::chrono::steady_clock::now();
  const std::scoped_lock lock(failure_mutex_);
  // Only outages count toward the total that store_answered reports; refusals are logged but left
  // out of it.
  if (!refused) ++failures_;
  // Allows one line a second. With failures at 0.0, 0.3, 0.6 and 1.2 seconds, the first is logged,
  // the next two are only counted, and the last is logged with "(and 2 more failures)".
  if (last_logged_ && now - *last_logged_ < std::chrono::seconds(1)) {
    ++suppressed_;
    return;
  }
  std::string line = (refused ? "store refused: " : "store unavailable: ") + error.message;
  if (suppressed_ > 0) line += " (and " + std::to_string(suppressed_) + " more failures)";
  // The sink runs while failure_mutex_ is held, so it should be quick and should not call back
  // into store_failed or store_answered.
  log_(line);
  suppressed_ = 0;
  last_logged_ = now;
}

void Backend::store_answered() {
  // The usual case ends here, with no write to the shared flag and no lock.
  if (store_reachable_.load(std::memory_order_relaxed)) return;
  // Of several threads that saw false, exchange lets just one go on, so a recovery is logged once.
  if (store_reachable_.exchange(true, std::memory_order_relaxed)) return;
  const std::scoped_lock lock(failure_mutex_);
  // May still be 0: store_failed clears the flag before it takes the lock, and an answer can slip
  // in between. No line is written then.
  if (failures_ > 0) {
    log_("store reachable again after " + std::to_string(failures_) + " failed calls");
  }
  failures_ = 0;
  suppressed_ = 0;
  // With no last time kept, the first failure after a recovery is logged at once, even within the
  // same second.
  last_logged_.reset();
}

// Compares without stopping at the first mismatch, so that the time taken does not tell how much
// of a guessed token was right.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  // Every byte of the longer text is visited, whatever matched before.
  const std::size_t n = std::max(a.size(), b.size());
  // Unequal lengths are recorded up front. The shorter text is padded with zeros below, so without
  // this "ab" would equal "ab" followed by a null byte.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // OR only ever adds bits, so one mismatch stays to the end: 'a' against 'b' is 0x61 ^ 0x62 =
    // 0x03, and later equal bytes cannot clear it.
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

}  // namespace server
