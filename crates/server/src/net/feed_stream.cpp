#include "net/feed_stream.hpp"

#include <boost/json.hpp>

#include "feed_text.hpp"
#include "http/answers/answers.hpp"

namespace server {

namespace db = service::db;

namespace {

// A read takes this many changes at most, and stops once their events pass
// kPageBytes (holding one change at least).
constexpr std::size_t kPageChanges = 100;
constexpr std::size_t kPageBytes = std::size_t{256} << 10;

// The changes after `at` (none: from where `since` says), as events; on the
// store's threads when it may block.
std::expected<FeedStream::Read, Response> read_feed(Backend& backend,
                                                    std::optional<db::Position> at,
                                                    const std::optional<std::string>& since,
                                                    const std::string& followed,
                                                    unsigned http_version) {
  using Outcome = FeedStream::Read::Outcome;
  db::Store& store = backend.store();
  const std::string identity = store.identity();
  const bool first = !at;
  // A read after the first that sends no change.
  const auto ended = [&](Outcome outcome, db::Position where) {
    return FeedStream::Read{.outcome = outcome,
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
    auto asked = answers::since_of(backend, since, identity, http_version);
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
    if (first) return std::unexpected(answers::position_gone(http_version));
    return ended(Outcome::gone, *from);
  }
  FeedStream::Read out{.outcome = Outcome::changes,
                       .at = from.value_or(page->head),
                       .events = {},
                       .count = 0,
                       .more = false,
                       .identity = identity,
                       .start = from};
  if (!from && page->changes.empty()) out.start = page->head;
  std::size_t taken = 0;
  for (const db::Change& change : page->changes) {
    if (taken > 0 && out.events.size() >= kPageBytes) break;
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

}  // namespace

FeedStream::FeedStream(Session& session, Params params)
    : StreamBase(session, session.host().backend().followers(), ""), params_(std::move(params)) {}

void FeedStream::fetch() {
  // Rendering a page may take a while even in memory: never on the loop.
  read_then([&backend = host_.backend(), at = at_, since = params_.since, followed = identity_,
             version = params_.http_version] {
    return read_feed(backend, at, since, followed, version);
  });
}

void FeedStream::on_fetched(std::expected<Read, Response> read) {
  if (over()) return;
  fetching_ = false;
  if (!streaming_) {
    // The first answer: a refusal ends the stream as a plain answer does.
    if (!read) {
      leave();
      return session_.watch_refused(std::move(read.error()), params_.keep_alive);
    }
    streaming_ = true;
    session_.watch_streaming();
    std::string out = session_.stream_head(params_.http_version, params_.head_only);
    if (params_.head_only) return write(std::move(out), true, 0);
    at_ = read->at;
    identity_ = read->identity;
    pending_ = pending_ || read->more;
    // The start as the last event id, before any change, so that a client
    // that drops before one arrives resumes there, not at a later "now".
    if (const std::optional<db::Position>& start = read->start) {
      out += "id: " + position_text(identity_, *start) + "\n\n";
    }
    write(std::move(out) + read->events, false, read->count);
    heartbeat();
    session_.watch_client();
    return;
  }
  if (!read) return;  // not reached: only a first read refuses
  switch (read->outcome) {
    case Read::Outcome::failed:
      // Tried again at the next change or heartbeat.
      pending_ = true;
      return;
    case Read::Outcome::gone:
      return write("event: gone\ndata: " +
                       boost::json::serialize(boost::json::object{
                           {"detail",
                            "the changes after the last one sent are no longer kept: "
                            "list the records again"}}) +
                       "\n\n",
                   true, 1);
    case Read::Outcome::changes:
      break;
  }
  at_ = read->at;
  pending_ = pending_ || read->more;
  if (read->events.empty()) {
    if (pending_) fetch();
    return;
  }
  write(std::move(read->events), false, read->count);
}

void FeedStream::write(std::string bytes, bool then_close, std::uint64_t events) {
  writing_ = true;
  out_ = std::move(bytes);
  session_.write_stream(
      out_, nullptr, events,
      [self = shared_from_this(), session = session_.shared_from_this(), then_close] {
        if (!self->counted_ || then_close) return session->close();
        self->writing_ = false;
        if (self->pending_ && !self->fetching_) self->fetch();
      });
}

}  // namespace server
