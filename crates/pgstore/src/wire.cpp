/*
 * Bounds libpq's asynchronous calls by one deadline: a query's unsent bytes are pushed out, then
 * its results are read until libpq has no more. The inner helper makes a single poll and returns
 * without an error even when nothing arrived, so its callers loop and ask libpq again whether they
 * are done. Nothing here closes the connection; a failure only tells the caller whether to.
 */
#include "wire.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "errors.hpp"

namespace pgstore::detail {

using service::db::StoreError;
using Clock = std::chrono::steady_clock;

std::optional<StoreError> wait(PGconn* conn, Clock::time_point deadline, short events,
                               const std::function<bool()>& cancelled) {
  if (cancelled && cancelled()) return unavailable("the wait was cancelled");
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Less than a whole millisecond left counts as none. This also keeps a negative timeout from
  // poll, which would wait without end.
  if (left <= 0) return unavailable("no answer within the deadline");
  // Whether it was cancelled is looked at between slices of the wait.
  if (cancelled) left = std::min<long long>(left, 50);
  pollfd fd{PQsocket(conn), events, 0};
  // An interrupted poll leaves revents at 0, so it passes for a wait in which nothing came.
  if (poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
    return unavailable(std::strerror(errno));
  }
  if ((fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(conn) == 0) {
    return failure(nullptr, conn);
  }
  if ((events & POLLOUT) != 0 && PQflush(conn) < 0) return failure(nullptr, conn);
  return std::nullopt;
}

std::expected<PgResult, WireFailure> await(
    PGconn* conn, int sent, const Patience& patience,
    const std::function<void(const PGresult*)>& each_result) {
  const auto lost = [](StoreError error, std::optional<std::string> sqlstate = std::nullopt) {
    return std::unexpected(WireFailure{std::move(error), std::move(sqlstate), true});
  };
  if (sent == 0) return lost(failure(nullptr, conn));
  const auto deadline = Clock::now() + patience.budget + patience.grace;
  // Past the deadline the message names the budget alone: with 5000 ms and a grace of 1000, it
  // comes after 6000 but says 5000.
  const auto waited_out = [&](const StoreError& error) {
    if (Clock::now() < deadline) return error;
    return unavailable("no answer within " + std::to_string(patience.budget.count()) + " ms");
  };
  // Input is read while sending, since a server blocked on its own output may stop reading ours.
  for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
    if (flushed < 0) return lost(failure(nullptr, conn));
    if (auto error = wait(conn, deadline, POLLIN | POLLOUT, patience.cancelled)) {
      return lost(waited_out(*error));
    }
  }
  PgResult kept;
  std::optional<StoreError> failed;
  std::optional<std::string> failed_sqlstate;
  bool stale = false;  // the failure is the connection's: it goes
  // Goes on to the null result even after a failure, because libpq takes no new command before it.
  for (;;) {
    while (PQisBusy(conn) != 0) {
      if (auto error = wait(conn, deadline, POLLIN, patience.cancelled)) {
        return lost(waited_out(*error), std::move(failed_sqlstate));
      }
    }
    PgResult next(PQgetResult(conn));
    if (!next) break;
    const auto status = PQresultStatus(next.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (!failed) {
        failed = failure(next.get(), conn);
        const char* sqlstate = PQresultErrorField(next.get(), PG_DIAG_SQLSTATE);
        failed_sqlstate = sqlstate != nullptr ? sqlstate : "";
        stale = sqlstate != nullptr && stale_connection(sqlstate);
      }
    } else if (!failed) {
      if (each_result) each_result(next.get());
      kept = std::move(next);
    }
  }
  // A good result is given up too if the connection broke by the end.
  if (PQstatus(conn) != CONNECTION_OK) {
    return lost(failed ? std::move(*failed) : failure(nullptr, conn), std::move(failed_sqlstate));
  }
  if (failed) {
    return std::unexpected(WireFailure{std::move(*failed), std::move(failed_sqlstate), stale});
  }
  return kept;
}

}  // namespace pgstore::detail
