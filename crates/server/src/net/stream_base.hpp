// What the watch and the feed streams share (StreamBase<Derived>, a base
// each derives from with itself): their place in a hub, whose wake-ups run
// on the session's loop; their count among the host's streams; the state
// of the one read and the one write they have in flight at most; the read
// itself, on the store's threads when there are any, tried again shortly
// when their queue is full; and the heartbeat of an idle stream.
//
// Derived gives, to StreamBase (a friend): fetch(), which sets up a read
// and calls read_then(work); on_fetched(result), which gets work's result
// on the loop; and beat(), the heartbeat's write. Every member runs on the
// session's loop; the stream is owned by its Session, and shared with its
// reads and writes in flight, which hold the session too.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/store_pool.hpp"
#include "app/watch_hub.hpp"
#include "net/session.hpp"

namespace server {

template <class Derived>
class StreamBase : public EventStream, public std::enable_shared_from_this<Derived> {
 public:
  // Registers with the hub, so that no change after it is missed, then
  // reads for the first time.
  void start() override {
    token_ = hub_.add(key_, [weak = this->weak_from_this(), session = session_.weak_from_this(),
                             executor = session_.executor()] {
      boost::asio::post(executor, [weak, session] {
        const auto alive = session.lock();
        if (auto self = weak.lock(); self && alive) self->wake();
      });
    });
    derived().fetch();
  }
  void cancel() override {
    if (heartbeat_) heartbeat_->cancel();
    if (retry_) retry_->cancel();
  }
  // Something the stream follows changed: read again once idle.
  void wake() {
    if (over()) return;
    pending_ = true;
    if (!fetching_ && !writing_ && streaming_) derived().fetch();
  }

 protected:
  // Leaves the hub, and the host's count.
  ~StreamBase() override { leave(); }

  // Leaves the hub and the count, once.
  void leave() noexcept {
    if (token_ != 0) hub_.remove(key_, token_);
    token_ = 0;
    if (counted_) host_.watch_closed();
    counted_ = false;
  }
  [[nodiscard]] bool over() const noexcept { return !counted_ || session_.closing(); }

  // A result in hand already (a kept snapshot): Derived::on_fetched with
  // it, on the loop, as a read's.
  template <class Result>
  void deliver(Result result) {
    fetching_ = true;
    pending_ = false;
    boost::asio::post(
        session_.executor(),
        [self = this->shared_from_this(), session = session_.shared_from_this(),
         result = std::move(result)]() mutable { self->on_fetched(std::move(result)); });
  }

  // Runs `work` (a copyable callable that reads the store) on the store's
  // threads, or here when there are none, then Derived::on_fetched with
  // its result, on the loop. A full queue (many streams woke at once) is
  // tried again shortly, rather than failing a stream for it.
  template <class Work>
  void read_then(const Work& work) {
    fetching_ = true;
    pending_ = false;
    auto done = [self = this->shared_from_this(),
                 session = session_.shared_from_this()](auto result) {
      boost::asio::post(session->executor(), [self, session, result = std::move(result)]() mutable {
        self->on_fetched(std::move(result));
      });
    };
    StorePool* pool = host_.store_pool();
    if (pool == nullptr) return done(work());
    if (pool->post([work, done] { done(work()); })) return;
    retry_ = std::make_unique<boost::asio::steady_timer>(session_.executor());
    retry_->expires_after(std::chrono::milliseconds(20));
    retry_->async_wait([self = this->shared_from_this(),
                        session = session_.shared_from_this()](boost::beast::error_code ec) {
      if (ec || self->over()) return;
      self->fetch();
    });
  }

  // Every heartbeat interval: a read when a change is waiting, else
  // Derived::beat(), when neither a read nor a write is in flight.
  void heartbeat() {
    heartbeat_ = std::make_unique<boost::asio::steady_timer>(session_.executor());
    heartbeat_->expires_after(host_.options().watch_heartbeat);
    heartbeat_->async_wait([self = this->shared_from_this(),
                            session = session_.shared_from_this()](boost::beast::error_code ec) {
      if (ec || self->over()) return;
      if (!self->writing_ && !self->fetching_) {
        if (self->pending_) {
          self->fetch();
        } else {
          self->beat();
        }
      }
      self->heartbeat();
    });
  }

  Session& session_;
  SessionHost& host_;
  bool counted_ = true;     // in the host's count of streams; false once left
  bool streaming_ = false;  // the head has gone out
  bool fetching_ = false;
  bool writing_ = false;
  bool pending_ = false;  // a change came since the last read began

 private:
  friend Derived;
  // Counted open by the host already; registered under `key` in `hub`.
  StreamBase(Session& session, WatchHub& hub, std::string key)
      : session_(session), host_(session.host()), hub_(hub), key_(std::move(key)) {}
  StreamBase(const StreamBase&) = delete;
  StreamBase& operator=(const StreamBase&) = delete;

  [[nodiscard]] Derived& derived() noexcept { return static_cast<Derived&>(*this); }

  WatchHub& hub_;
  std::string key_;
  std::uint64_t token_ = 0;  // in the hub; 0 once removed
  std::unique_ptr<boost::asio::steady_timer> heartbeat_;
  std::unique_ptr<boost::asio::steady_timer> retry_;  // a read the store's queue refused
};

}  // namespace server
