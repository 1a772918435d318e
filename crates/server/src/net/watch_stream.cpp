#include "net/watch_stream.hpp"

namespace server {

WatchStream::WatchStream(Session& session, Params params)
    : StreamBase(session, session.host().backend().watchers(), params.id),
      params_(std::move(params)),
      last_tag_(params_.last_event_id) {}

void WatchStream::fetch() {
  Backend& backend = host_.backend();
  if (!backend.store().may_block()) {
    // A kept snapshot is taken here; one to render goes to the store's threads.
    if (auto cached = cached_snapshot(backend, params_.id)) {
      return deliver(std::expected<CurrentSnapshot, Response>(std::move(*cached)));
    }
  }
  read_then([&backend, id = params_.id, version = params_.http_version] {
    return current_snapshot(backend, id, version);
  });
}

void WatchStream::on_fetched(std::expected<CurrentSnapshot, Response> current) {
  if (over()) return;
  fetching_ = false;
  if (!streaming_) {
    // The first answer: a refusal ends the watch as a plain answer does.
    if (!current) {
      leave();
      return session_.watch_refused(std::move(current.error()), params_.keep_alive);
    }
    streaming_ = true;
    session_.watch_streaming();
    std::string out = session_.stream_head(params_.http_version, params_.head_only);
    if (params_.head_only) return write(std::move(out), nullptr, true);
    SnapshotCache::Body body;
    if (current->tag != last_tag_) {
      WatchEvent event = watch_event(*current);
      out += event.head;
      body = std::move(event.body);
      last_tag_ = current->tag;
    }
    write(std::move(out), std::move(body), false);
    heartbeat();
    session_.watch_client();
    return;
  }
  if (!current) {
    // The recipient was removed: the stream says so and ends (a client
    // that comes back is told 404).
    if (current.error().result() == http::status::not_found && !writing_) {
      return write(watch_removed_event(params_.id), nullptr, true);
    }
    // A store that failed is tried again at the next change or heartbeat,
    // as is a removal seen while a write is out.
    pending_ = true;
    return;
  }
  if (current->tag != last_tag_) {
    // One write at a time: behind a heartbeat, fetch again once it is out
    // (from the cache, most likely) rather than queue this one.
    if (writing_) {
      pending_ = true;
      return;
    }
    last_tag_ = current->tag;
    WatchEvent event = watch_event(*current);
    return write(std::move(event.head), std::move(event.body), false);
  }
  if (pending_ && !writing_) fetch();
}

void WatchStream::write(std::string bytes, SnapshotCache::Body body, bool then_close) {
  writing_ = true;
  out_ = std::move(bytes);
  out_body_ = std::move(body);
  // A snapshot, or the removal's event that ends the stream.
  const std::uint64_t events = out_body_ || out_.starts_with("event: ") ? 1 : 0;
  session_.write_stream(
      out_, out_body_, events,
      [self = shared_from_this(), session = session_.shared_from_this(), then_close] {
        if (!self->counted_ || then_close) return session->close();
        self->writing_ = false;
        self->out_body_.reset();
        if (self->pending_ && !self->fetching_) self->fetch();
      });
}

}  // namespace server
