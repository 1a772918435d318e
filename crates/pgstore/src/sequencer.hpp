// The change feed's keeper on one instance, on a connection of its own. The
// instance that holds the feed's session lock (one on the database at a
// time) numbers the committed changes, a round every kRoundEvery; it tells
// every instance of each round that moved the head, and of the recipients
// whose revisions its changes raised (the listeners hear them), and
// forgets the oldest changes past the history. Writes announce nothing
// themselves, so that no commit waits on another's notification. Every
// instance hears of those rounds and tells `tell`. An instance not leading
// tries for the lock every kTryLeadEvery, so that another leads within
// about that long of the leader's connection ending. A lost connection is
// opened anew, and so is one opened before the store's primary epoch moved
// on (a server no longer the primary, which hears nothing of the writes
// made on the one that is); after every connect `tell` hears that changes
// may have come meanwhile.
//
// A Sequencer owns its thread and its connection; the thread calls `tell`
// (never two calls at once) until the Sequencer is destroyed, which stops
// and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "primary_epoch.hpp"

namespace pgstore::detail {

class Sequencer {
 public:
  // A round that finds nothing new is one indexed look at an empty range.
  static constexpr std::chrono::milliseconds kRoundEvery{10};
  static constexpr std::chrono::seconds kTryLeadEvery{1};

  // `history`: the changes to keep, read at each round; it outlives the
  // Sequencer.
  Sequencer(std::string conninfo, std::chrono::milliseconds timeout, const PrimaryEpoch& epoch,
            const std::atomic<std::size_t>& history, std::function<void()> tell);

 private:
  // Connects and keeps the feed until the connection fails or `stop` is
  // requested; false when it could not connect.
  bool serve(const std::stop_token& stop);

  std::string conninfo_;
  std::chrono::milliseconds timeout_;
  const PrimaryEpoch& epoch_;
  const std::atomic<std::size_t>& history_;
  std::function<void()> tell_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace pgstore::detail
