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
// the session's loop.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "net/session.hpp"

namespace server {

class WatchStream final : public EventStream, public std::enable_shared_from_this<WatchStream> {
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
  // Leaves the hub, and the host's count.
  ~WatchStream() override;
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;

  // Registers with the watch hub, so that no change after it is missed,
  // then fetches the first snapshot.
  void start() override;
  // The connection is closing: its timers stop.
  void cancel() override;
  // A change of the watched recipient.
  void wake();

 private:
  // The current snapshot, on the store's threads when the store may block.
  void fetch();
  void on_fetched(std::expected<CurrentSnapshot, Response> current);
  // Writes `bytes`, then the event whose head ends them when `body` is set.
  void write(std::string bytes, SnapshotCache::Body body, bool then_close);
  void heartbeat();
  // Leaves the hub and the count, once.
  void leave() noexcept;
  [[nodiscard]] bool over() const noexcept;

  Session& session_;
  SessionHost& host_;
  Params params_;
  std::uint64_t token_ = 0;  // in the hub; 0 once removed
  bool counted_ = true;      // in the host's count of streams
  std::string last_tag_;     // of the last event sent, or the client's Last-Event-ID
  bool streaming_ = false;   // the head has gone out
  bool fetching_ = false;
  bool writing_ = false;
  bool pending_ = false;          // a change came since the last fetch began
  std::string out_;               // being written
  SnapshotCache::Body out_body_;  // the snapshot being written, shared
  std::unique_ptr<boost::asio::steady_timer> heartbeat_;
  std::unique_ptr<boost::asio::steady_timer> retry_;  // a fetch the store's queue refused
};

}  // namespace server
