// A change feed stream (GET /changes with Accept: text/event-stream): the
// head, then every change after the position it starts from (Last-Event-ID,
// else `since`, else the oldest change kept), one event each ("event:
// change", the position as its id), then each new one as the store tells
// of it. A page of changes is in hand at a time, and the next is read only
// once it is written: so a slow reader holds one page, and is cut when a
// write does not finish within the request timeout. A comment line keeps
// an idle stream alive. A follower that falls behind the history kept is
// told "event: gone", and the stream ends.
//
// A FeedStream is owned by the Session it runs on (and shared with its
// reads in flight, which also hold the session); every member runs on the
// session's loop.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "db/store.hpp"
#include "http/handler.hpp"
#include "net/session.hpp"

namespace server {

class FeedStream final : public EventStream, public std::enable_shared_from_this<FeedStream> {
 public:
  // What the request asked for. Counted open by the host already.
  struct Params {
    unsigned http_version = 11;
    bool keep_alive = true;
    bool head_only = false;            // HEAD: the stream's head, then the end
    std::optional<std::string> since;  // Last-Event-ID, else the query's since
  };

  FeedStream(Session& session, Params params);
  // Leaves the hub, and the host's count.
  ~FeedStream() override;
  FeedStream(const FeedStream&) = delete;
  FeedStream& operator=(const FeedStream&) = delete;

  // Registers with the feed's hub, so that no change after it is missed,
  // then reads the first page.
  void start() override;
  void cancel() override;
  // The store told of new changes.
  void wake();

  // What a read of the feed gave: the events of the changes after the
  // position the stream was at, and the position after them.
  struct Read {
    enum class Outcome : std::uint8_t { changes, failed, gone };
    Outcome outcome = Outcome::changes;
    service::db::Position at = 0;
    std::string events;
    std::uint64_t count = 0;  // of events
    bool more = false;        // changes follow those read
  };

 private:
  void fetch();
  void on_fetched(std::expected<Read, Response> read);
  // `events`: how many `bytes` hold, for the access log.
  void write(std::string bytes, bool then_close, std::uint64_t events);
  void heartbeat();
  void leave() noexcept;
  [[nodiscard]] bool over() const noexcept;

  Session& session_;
  SessionHost& host_;
  Params params_;
  std::uint64_t token_ = 0;                  // in the hub; 0 once removed
  bool counted_ = true;                      // in the host's count of streams
  std::optional<service::db::Position> at_;  // the last position sent; none before the first read
  bool streaming_ = false;
  bool fetching_ = false;
  bool writing_ = false;
  bool pending_ = false;  // changes may have come since the last read began
  std::string out_;       // being written
  std::unique_ptr<boost::asio::steady_timer> heartbeat_;
  std::unique_ptr<boost::asio::steady_timer> retry_;  // a read the store's queue refused
};

}  // namespace server
