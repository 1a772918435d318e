// A watch stream: the head, then an event for the current snapshot (unless
// Last-Event-ID names it), then one whenever the recipient's revision moves
// and its tag with it. A change wakes the stream, which fetches the current
// snapshot when it is neither fetching nor writing: so at most one snapshot
// is in hand, intermediate states coalesce, and the last event is the
// current state. A comment line keeps an idle stream alive. The stream
// ends when the client goes, a write does not finish within the request
// timeout, or the server stops.
//
// A WatchStream is owned by the Session it runs on (and shared with its
// handlers in flight, which also hold the session); every member runs on
// the session's loop. Its hub, count, timers and reads are StreamBase's.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "net/session.hpp"
#include "net/stream_base.hpp"

namespace server {

class WatchStream final : public StreamBase<WatchStream> {
 public:
  // What the watch request asked for. Counted open by the host already.
  struct Params {
    std::string id;
    unsigned http_version = 11;
    bool keep_alive = true;
    bool head_only = false;     // HEAD: the stream's head, then the end
    std::string last_event_id;  // the client's Last-Event-ID, if any
  };

  WatchStream(Session& session, Params params);

 private:
  friend class StreamBase<WatchStream>;
  // The current snapshot, on the store's threads when the store may block.
  void fetch();
  void on_fetched(std::expected<CurrentSnapshot, Response> current);
  void beat() { write(std::string(kWatchHeartbeat), nullptr, false); }
  // Writes `bytes`, then the event whose head ends them when `body` is set.
  void write(std::string bytes, SnapshotCache::Body body, bool then_close);

  Params params_;
  std::string last_tag_;          // of the last event sent, or the client's Last-Event-ID
  std::string out_;               // being written
  SnapshotCache::Body out_body_;  // the snapshot being written, shared
};

}  // namespace server
