#include "listener.hpp"

#include <poll.h>

#include <cerrno>

#include "connect.hpp"
#include "schema.hpp"
#include "wire.hpp"

namespace pgstore::detail {

namespace {

// The identity, and whether the server takes writes no more.
const std::string kCheck = std::string(
                               "SELECT i.md5, pg_is_in_recovery() OR "
                               "current_setting('transaction_read_only')::bool FROM (") +
                           kIdentityQuery + ") i";

}  // namespace

Listener::Listener(std::string conninfo, std::chrono::milliseconds timeout, PrimaryEpoch& epoch,
                   service::db::Store::ChangeListener tell, IdentitySeen seen)
    : conninfo_(std::move(conninfo)),
      timeout_(timeout),
      epoch_(epoch),
      tell_(std::move(tell)),
      seen_(std::move(seen)),
      thread_([this](const std::stop_token& stop) {
        keep_serving(stop, [this](const std::stop_token& s) { return listen(s); });
      }) {}

bool Listener::listen(const std::stop_token& stop) {
  PgConn conn = connect(conninfo_, timeout_, "quorbel-service listener",
                        "-c statement_timeout=" + std::to_string(timeout_.count()),
                        [&stop] { return stop.stop_requested(); });
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) return false;
  const std::uint64_t opened = epoch_.now();
  // Through the wire, within the timeout; a stop, or the primary epoch
  // moving on (see below), cuts the wait short.
  const Patience patience(timeout_, std::chrono::milliseconds(0),
                          [&] { return stop.stop_requested() || epoch_.now() != opened; });
  if (!await(conn.get(), PQsendQuery(conn.get(), "LISTEN quorbel_revision"), patience)) {
    return false;
  }
  tell_("");  // what happened while nobody listened
  using Clock = std::chrono::steady_clock;
  auto next_check = Clock::now();
  while (!stop.stop_requested()) {
    if (Clock::now() >= next_check) {
      // The database sends notifications only between statements, so none
      // waits on the check; those that came before its answer are read
      // below. One that failed, or had no answer within the timeout (a
      // stalled connection), makes a connection anew, and everything is
      // checked again.
      const auto checked = await(conn.get(), PQsendQuery(conn.get(), kCheck.c_str()), patience);
      if (!checked || !*checked || PQntuples(checked->get()) != 1) return true;
      if (PQgetvalue(checked->get(), 0, 1)[0] == 't') {
        // No longer the primary: the others that write here hear nothing
        // from the one that is. Every connection leaves.
        epoch_.lost(opened);
        return true;
      }
      if (seen_ && seen_(PQgetvalue(checked->get(), 0, 0))) tell_("");
      next_check = Clock::now() + kCheckEvery;
    }
    pollfd fd{PQsocket(conn.get()), POLLIN, 0};
    if (poll(&fd, 1, 250) < 0 && errno != EINTR) return true;
    // A connection of the store found the primary gone: this one follows
    // at once, to the identity of the one the hosts lead to now.
    if (epoch_.now() != opened) return true;
    if (PQconsumeInput(conn.get()) == 0 || PQstatus(conn.get()) != CONNECTION_OK) return true;
    while (PGnotify* n = PQnotifies(conn.get())) {
      heard(n->extra);
      PQfreemem(n);
    }
  }
  return true;
}

void Listener::heard(std::string_view payload) {
  const std::string_view hex = payload.substr(0, payload.find(' '));
  if (hex == "*" || hex.size() % 2 != 0) return tell_("");
  std::string id;
  id.reserve(hex.size() / 2);
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return tell_("");
    id += static_cast<char>((high << 4) | low);
  }
  tell_(id);
}

}  // namespace pgstore::detail
