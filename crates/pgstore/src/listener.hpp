// A connection of its own that LISTENs for the recipients whose revisions
// every instance's writes raise (told by the feed's round, see Sequencer,
// and by a load), and tells them on; when it loses the database it
// connects again and says "any recipient may have changed", so that a
// change is never missed, only heard of late. Every kCheckEvery it makes a
// round trip of its own, which reads the store's identity: one that has no
// answer within the timeout means a stalled connection, which it replaces
// (and says so, as for a lost one); an identity that changed (a restored
// database) is told to `seen`, and when that says it changed, any
// recipient may have changed too. The same round trip asks whether the
// server is still the writable primary: when it is not (read-only, or in
// recovery), the store's primary epoch moves on and the listener connects
// again, through the URI's hosts, to the one that is; so it does, within
// a quarter second, when another connection of the store finds it so.
//
// A Listener owns its thread and its connection; the thread calls `tell`
// (never two calls at once) until the Listener is destroyed, which stops
// and joins it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "db/store.hpp"
#include "primary_epoch.hpp"

namespace pgstore::detail {

class Listener {
 public:
  using IdentitySeen = std::function<bool(std::string identity)>;
  static constexpr std::chrono::seconds kCheckEvery{2};

  Listener(std::string conninfo, std::chrono::milliseconds timeout, PrimaryEpoch& epoch,
           service::db::Store::ChangeListener tell, IdentitySeen seen);

 private:
  // Connects and hears notifications until the connection fails or `stop`
  // is requested; false when it could not connect.
  bool listen(const std::stop_token& stop);
  // "<id in hex> <revision>", or "* <revision>".
  void heard(std::string_view payload);

  std::string conninfo_;
  std::chrono::milliseconds timeout_;
  PrimaryEpoch& epoch_;
  service::db::Store::ChangeListener tell_;
  IdentitySeen seen_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace pgstore::detail
