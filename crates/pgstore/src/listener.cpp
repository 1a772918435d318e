#include "listener.hpp"

#include <poll.h>

#include <cerrno>

#include "connection.hpp"
#include "schema.hpp"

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
  const PgResult listening(PQexec(conn.get(), "LISTEN quorbel_revision"));
  if (!listening || PQresultStatus(listening.get()) != PGRES_COMMAND_OK) return false;
  tell_("");  // what happened while nobody listened
  using Clock = std::chrono::steady_clock;
  auto next_check = Clock::now();
  bool checking = false;  // a check is under way, answered by answer_due
  bool answered = false;  // the check under way gave its row
  Clock::time_point answer_due{};
  while (!stop.stop_requested()) {
    if (!checking && Clock::now() >= next_check) {
      if (PQsendQuery(conn.get(), kCheck.c_str()) == 0) return true;
      checking = true;
      answer_due = Clock::now() + timeout_;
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
    if (checking) {
      // Only what has arrived: PQgetResult would block for the rest.
      while (checking && PQisBusy(conn.get()) == 0) {
        PGresult* raw = PQgetResult(conn.get());
        if (raw == nullptr) {          // the check's results are all in
          if (!answered) return true;  // it failed: a connection anew
          checking = false;
          answered = false;
          next_check = Clock::now() + kCheckEvery;
          break;
        }
        const PgResult result(raw);
        if (PQresultStatus(raw) == PGRES_TUPLES_OK && PQntuples(raw) == 1) {
          if (PQgetvalue(raw, 0, 1)[0] == 't') {
            // No longer the primary: the others that write here hear
            // nothing from the one that is. Every connection leaves.
            epoch_.lost(opened);
            return true;
          }
          answered = true;
          if (seen_ && seen_(PQgetvalue(raw, 0, 0))) tell_("");
        }
      }
      if (checking && Clock::now() >= answer_due) {
        return true;  // stalled: replaced, and everything re-checked
      }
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
