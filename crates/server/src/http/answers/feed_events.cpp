// The change feed read for its event stream (net/feed_stream), a read at a
// time: the events of the changes after a position, on the store's threads
// when the store may block.
#include <boost/json.hpp>

#include "http/answers/answers.hpp"
#include "http/problem.hpp"
#include "wire/feed_text.hpp"

namespace server::answers {
namespace {

namespace db = service::db;

// A read takes this many changes at most, and stops once their events pass
// kEventBytes (holding one change at least).
constexpr std::size_t kPageChanges = 100;
constexpr std::size_t kEventBytes = std::size_t{256} << 10;

}  // namespace

std::expected<FeedEvents, Response> feed_events(Backend& backend, std::optional<db::Position> at,
                                                const std::optional<std::string>& since,
                                                const std::string& followed,
                                                unsigned http_version) {
  using Outcome = FeedEvents::Outcome;
  db::Store& store = backend.store();
  const std::string identity = store.identity();
  const bool first = !at;
  // A read after the first that sends no change.
  const auto ended = [&](Outcome outcome, db::Position where) {
    return FeedEvents{.outcome = outcome,
                      .at = where,
                      .events = {},
                      .count = 0,
                      .more = false,
                      .identity = identity,
                      .start = std::nullopt};
  };
  // The database failed over (or was restored) since the stream began, or
  // while it read: its positions are another store's, so the follower
  // lists again.
  if (!first && identity != followed) return ended(Outcome::gone, *at);
  std::optional<db::Position> from = at;
  if (first) {
    auto asked = since_of(backend, since, identity, http_version);
    if (!asked) return std::unexpected(std::move(asked.error()));
    from = *asked;
  }
  auto read = store.changes(from, kPageChanges);
  if (!read) {
    if (first) return std::unexpected(store_failure(backend, read.error(), http_version));
    return ended(Outcome::failed, *from);
  }
  if (store.identity() != identity) {
    if (first) return std::unexpected(store_moved(http_version));
    return ended(Outcome::gone, *from);
  }
  const auto* page = std::get_if<db::ChangePage>(&*read);
  if (page == nullptr) {
    if (first) return std::unexpected(position_gone(http_version));
    return ended(Outcome::gone, *from);
  }
  FeedEvents out{.outcome = Outcome::changes,
                 .at = from.value_or(page->head),
                 .events = {},
                 .count = 0,
                 .more = false,
                 .identity = identity,
                 .start = from};
  if (!from && page->changes.empty()) out.start = page->head;
  std::size_t taken = 0;
  for (const db::Change& change : page->changes) {
    if (taken > 0 && out.events.size() >= kEventBytes) break;
    out.events += change_event(identity, change);
    out.at = change.position;
    ++taken;
  }
  out.count = taken;
  // A page the store ended before its head (at its bytes) has more after it.
  out.more = taken < page->changes.size() || page->changes.size() == kPageChanges ||
             (!page->changes.empty() && page->changes.back().position < page->head);
  return out;
}

}  // namespace server::answers
