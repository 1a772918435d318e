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
// session's loop. Its hub, count, timers and reads are StreamBase's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "db/store.hpp"
#include "http/answers/answers.hpp"
#include "http/handler.hpp"
#include "net/session.hpp"
#include "net/stream_base.hpp"

namespace server {

class FeedStream final : public StreamBase<FeedStream> {
 public:
  // What the request asked for. Counted open by the host already.
  struct Params {
    unsigned http_version = 11;
    bool keep_alive = true;
    bool head_only = false;            // HEAD: the stream's head, then the end
    std::optional<std::string> since;  // Last-Event-ID, else the query's since
  };

  FeedStream(Session& session, Params params);

  using Read = answers::FeedEvents;

 private:
  friend class StreamBase<FeedStream>;
  void fetch();
  void on_fetched(std::expected<Read, Response> read);
  void beat() { write(std::string(kWatchHeartbeat), false, 0); }
  // `events`: how many `bytes` hold, for the access log.
  void write(std::string bytes, bool then_close, std::uint64_t events);

  Params params_;
  std::optional<service::db::Position> at_;  // the last position sent; none before the first read
  std::string identity_;  // of the store whose positions it sends, from the first read
  std::string out_;       // being written
};

}  // namespace server
