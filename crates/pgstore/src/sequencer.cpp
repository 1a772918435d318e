#include "sequencer.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "connect.hpp"
#include "wire.hpp"

namespace pgstore::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The feed's session lock: the two-key form, apart from every one-key lock
// the store takes.
constexpr const char* kLead = "SELECT pg_try_advisory_lock(1903520623, 1)";

// One round: the committed changes without a position get the next ones,
// each transaction's together, transactions in the order of their last
// seq; the head moves past them, and every instance is told, at the
// round's commit, of the feed and of each recipient those changes raised
// ("<id in hex>", or "*" for an id too long for a notification). Answers
// the head and how many moved; no row (and no write at all) when none did.
constexpr const char* kRound =
    "WITH fresh AS (SELECT seq, max(seq) OVER (PARTITION BY xid) AS last FROM quorbel_changes"
    " WHERE position IS NULL),"
    " numbered AS (SELECT seq, row_number() OVER (ORDER BY last, seq) AS n FROM fresh),"
    " placed AS (UPDATE quorbel_changes c SET position = f.head + numbered.n"
    " FROM numbered, quorbel_feed f WHERE c.seq = numbered.seq RETURNING c.told),"
    " moved AS (SELECT count(*) AS n FROM placed),"
    " told AS (SELECT pg_notify('quorbel_revision',"
    " CASE WHEN length(r) <= 3000 THEN encode(r, 'hex') ELSE '*' END)"
    " FROM (SELECT DISTINCT r FROM placed, unnest(placed.told) r WHERE r IS NOT NULL) t)"
    " UPDATE quorbel_feed SET head = head + moved.n FROM moved WHERE moved.n > 0"
    " RETURNING head, moved.n, pg_notify('quorbel_changes', ''), (SELECT count(*) FROM told)";

// Runs `sql` (no parameters, text results) through the wire within
// `timeout`, a stop cutting the wait short: the last result, or none when
// it failed or did not answer in time (the connection is then to be
// dropped).
std::optional<PgResult> query(PGconn* conn, const std::string& sql,
                              std::chrono::milliseconds timeout, const std::stop_token& stop) {
  auto answered = await(
      conn, PQsendQuery(conn, sql.c_str()),
      Patience(timeout, std::chrono::milliseconds(0), [&stop] { return stop.stop_requested(); }));
  if (!answered || !*answered) return std::nullopt;
  return std::move(*answered);
}

}  // namespace

Sequencer::Sequencer(std::string conninfo, std::chrono::milliseconds timeout,
                     const PrimaryEpoch& epoch, const std::atomic<std::size_t>& history,
                     std::function<void()> tell)
    : conninfo_(std::move(conninfo)),
      timeout_(timeout),
      epoch_(epoch),
      history_(history),
      tell_(std::move(tell)),
      thread_([this](const std::stop_token& stop) {
        keep_serving(stop, [this](const std::stop_token& s) { return serve(s); });
      }) {}

bool Sequencer::serve(const std::stop_token& stop) {
  PgConn conn = connect(conninfo_, timeout_, "quorbel-service sequencer",
                        "-c statement_timeout=" + std::to_string(timeout_.count()),
                        [&stop] { return stop.stop_requested(); });
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) return false;
  const std::uint64_t opened = epoch_.now();
  PGconn* c = conn.get();
  // A round is planned once a connection: it runs a hundred times a second.
  if (!query(c, std::string("LISTEN quorbel_changes; PREPARE quorbel_round AS ") + kRound, timeout_,
             stop)) {
    return false;
  }
  tell_();  // what came while nobody heard
  bool leading = false;
  auto next_try = Clock::now();
  auto next_round = Clock::now();
  while (!stop.stop_requested()) {
    if (!leading && Clock::now() >= next_try) {
      auto led = query(c, kLead, timeout_, stop);
      if (!led || PQntuples(led->get()) != 1) return true;
      leading = PQgetvalue(led->get(), 0, 0)[0] == 't';
      next_try = Clock::now() + kTryLeadEvery;
    }
    const auto until = leading ? next_round : std::min(next_try, Clock::now() + kRoundEvery);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd fd{PQsocket(c), POLLIN, 0};
    if (wait.count() > 0 && poll(&fd, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      return true;
    }
    if (PQconsumeInput(c) == 0 || PQstatus(c) != CONNECTION_OK) return true;
    if (epoch_.now() != opened) return true;  // the primary moved: follow it
    bool moved = false;                       // a round moved the head
    while (PGnotify* n = PQnotifies(c)) {
      moved = true;
      PQfreemem(n);
    }
    if (leading && Clock::now() >= next_round) {
      auto round = query(c, "EXECUTE quorbel_round", timeout_, stop);
      if (!round || PQntuples(round->get()) > 1) return true;
      next_round = Clock::now() + kRoundEvery;
      if (PQntuples(round->get()) == 1) {
        // Forgets the oldest changes, once an eighth more than the history
        // is kept.
        const std::size_t history = history_.load();
        const std::string trim = "WITH t AS (UPDATE quorbel_feed SET trimmed = head - " +
                                 std::to_string(history) + " WHERE head - trimmed > " +
                                 std::to_string(history + history / 8) +
                                 " RETURNING trimmed) DELETE FROM quorbel_changes"
                                 " WHERE position <= (SELECT trimmed FROM t)";
        if (!query(c, trim, timeout_, stop)) return true;
        moved = true;
      }
    }
    if (moved) tell_();
  }
  return true;
}

}  // namespace pgstore::detail
