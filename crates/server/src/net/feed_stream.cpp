#include "net/feed_stream.hpp"

#include <boost/json.hpp>

#include "http/answers/answers.hpp"
#include "wire/feed_text.hpp"

namespace server {

namespace db = service::db;

FeedStream::FeedStream(Session& session, Params params)
    : StreamBase(session, session.host().backend().followers(), ""), params_(std::move(params)) {}

void FeedStream::fetch() {
  // Rendering a page may take a while even in memory: never on the loop.
  read_then([&backend = host_.backend(), at = at_, since = params_.since, followed = identity_,
             version = params_.http_version] {
    return answers::feed_events(backend, at, since, followed, version);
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
