#include "listener.hpp"

#include <poll.h>

#include <cerrno>

#include "connection.hpp"
#include "schema.hpp"

namespace pgstore::detail {

Listener::Listener(std::string conninfo, std::chrono::milliseconds timeout,
                   service::db::Store::ChangeListener tell, IdentitySeen seen)
    : conninfo_(std::move(conninfo)),
      timeout_(timeout),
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
      if (PQsendQuery(conn.get(), kIdentityQuery) == 0) return true;
      checking = true;
      answer_due = Clock::now() + timeout_;
    }
    pollfd fd{PQsocket(conn.get()), POLLIN, 0};
    if (poll(&fd, 1, 250) < 0 && errno != EINTR) return true;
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
