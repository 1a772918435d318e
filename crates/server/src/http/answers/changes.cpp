// GET /changes: a page of the change feed, {"changes": [...], "next": P},
// at once; the follower asks again from `next`. (With Accept:
// text/event-stream the connection streams instead: net/feed_stream.)
#include <boost/json.hpp>

#include "http/answers/answers.hpp"
#include "http/problem.hpp"
#include "wire/feed_text.hpp"

namespace server::answers {

// Serves two cases: since_of sends it for a position whose identity is another store's, and
// changes() when the store gives no page for the position. The remedy is the same, so one text
// covers both.
Response position_gone(unsigned http_version) {
  return problem(http::status::gone,
                 "the position is older than the changes kept, or not one of this store's: list "
                 "the records again, then follow from the position of that listing",
                 http_version);
}

std::expected<std::optional<db::Position>, Response> since_of(
    Backend& backend, const std::optional<std::string>& since, std::string_view identity,
    unsigned http_version) {
  // An empty inner optional is a success meaning "from the oldest change kept"; only the
  // unexpected side is a refusal.
  if (!since) return std::optional<db::Position>();
  if (*since == "now") {
    auto head = backend.store().feed_head();
    if (!head) return std::unexpected(store_failure(backend, head.error(), http_version));
    return std::optional<db::Position>(*head);
  }
  const auto position = read_position(identity, *since);
  if (position) return std::optional<db::Position>(*position);
  if (position.error() == PositionFault::foreign) {
    return std::unexpected(position_gone(http_version));
  }
  return std::unexpected(problem(http::status::bad_request,
                                 "since must be now or a position the feed gave", http_version));
}

Response changes(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  db::Store& store = backend.store();
  // Taken before the read and compared again after it: the positions in the answer are written
  // with this identity, so a store that changed in between must not have its changes labelled with
  // the old one.
  const std::string identity = store.identity();
  auto since = since_of(backend, target.since, identity, version);
  if (!since) return std::move(since.error());
  auto read = store.changes(*since, target.limit);
  if (!read) return store_failure(backend, read.error(), version);
  if (store.identity() != identity) return store_moved(version);
  const auto* page = std::get_if<db::ChangePage>(&*read);
  if (page == nullptr) return position_gone(version);
  std::string body = "{\"changes\":[";
  // From the oldest kept, with nothing kept: the head.
  db::Position next = since->value_or(page->head);
  std::size_t taken = 0;
  for (const db::Change& change : page->changes) {
    // Tested before a change is added, so the body can pass kPageBytes by one change: at 4194303
    // bytes another still goes in, at 4194304 none does. The first is exempt, or an oversized
    // change would stall the follower.
    if (taken > 0 && body.size() >= kPageBytes) break;
    if (taken++ > 0) body += ',';
    body += change_text(identity, change);
    // Moves only past changes written out, so a page cut short resumes at the first one left out.
    next = change.position;
  }
  body += "],\"next\":";
  body += boost::json::serialize(boost::json::value(position_text(identity, next)));
  body += '}';
  Response response = coded_response(backend, request, std::move(body));
  // The same request answers more as the feed grows.
  response.set(http::field::cache_control, "no-cache");
  return response;
}

}  // namespace server::answers
