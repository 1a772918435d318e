#include "net/watch_stream.hpp"

#include <boost/asio/post.hpp>

#include "store_pool.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;

WatchStream::WatchStream(Session& session, Params params)
    : session_(session),
      host_(session.host()),
      params_(std::move(params)),
      last_tag_(params_.last_event_id) {}

WatchStream::~WatchStream() { leave(); }

void WatchStream::leave() noexcept {
  if (token_ != 0) host_.backend().watchers().remove(params_.id, token_);
  token_ = 0;
  if (counted_) host_.watch_closed();
  counted_ = false;
}

bool WatchStream::over() const noexcept { return !counted_ || session_.closing(); }

void WatchStream::start() {
  token_ = host_.backend().watchers().add(
      params_.id, [weak = weak_from_this(), session = session_.weak_from_this(),
                   executor = session_.executor()] {
        asio::post(executor, [weak, session] {
          const auto alive = session.lock();
          if (auto self = weak.lock(); self && alive) self->wake();
        });
      });
  fetch();
}

void WatchStream::cancel() {
  if (heartbeat_) heartbeat_->cancel();
  if (retry_) retry_->cancel();
}

void WatchStream::wake() {
  if (over()) return;
  pending_ = true;
  if (!fetching_ && !writing_ && streaming_) fetch();
}

void WatchStream::fetch() {
  fetching_ = true;
  pending_ = false;
  auto done = [self = shared_from_this(), session = session_.shared_from_this()](
                  std::expected<CurrentSnapshot, Response> current) {
    asio::post(session->executor(), [self, session, current = std::move(current)]() mutable {
      self->on_fetched(std::move(current));
    });
  };
  StorePool* pool = host_.store_pool();
  Backend& backend = host_.backend();
  if (!backend.store().may_block()) {
    // A kept snapshot is taken here; one to render goes to the pool.
    if (auto cached = cached_snapshot(backend, params_.id)) return done(std::move(*cached));
  }
  if (pool == nullptr) {
    return done(current_snapshot(backend, params_.id, params_.http_version));
  }
  const bool queued =
      pool->post([&backend = host_.backend(), id = params_.id, version = params_.http_version,
                  done] { done(current_snapshot(backend, id, version)); });
  if (!queued) {
    // The store's queue is full (many streams woke at once): try again
    // shortly, rather than fail a stream for it.
    retry_ = std::make_unique<asio::steady_timer>(session_.executor());
    retry_->expires_after(std::chrono::milliseconds(20));
    retry_->async_wait(
        [self = shared_from_this(), session = session_.shared_from_this()](beast::error_code ec) {
          if (ec || self->over()) return;
          self->fetch();
        });
  }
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

void WatchStream::heartbeat() {
  heartbeat_ = std::make_unique<asio::steady_timer>(session_.executor());
  heartbeat_->expires_after(host_.options().watch_heartbeat);
  heartbeat_->async_wait(
      [self = shared_from_this(), session = session_.shared_from_this()](beast::error_code ec) {
        if (ec || self->over()) return;
        if (!self->writing_ && !self->fetching_) {
          if (self->pending_) {
            self->fetch();
          } else {
            self->write(std::string(kWatchHeartbeat), nullptr, false);
          }
        }
        self->heartbeat();
      });
}

}  // namespace server
