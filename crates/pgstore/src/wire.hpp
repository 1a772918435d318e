// The wire of one libpq connection: what a PQsend* call put on it, awaited
// without blocking past a deadline, so that a database that stops answering
// costs a caller its deadline, never more. The one send-and-wait of the
// store: the pool's connections, the listener and the sequencer all await
// their answers through it.
//
// Free functions over a connection that their caller owns and uses from one
// thread at a time; they keep nothing, and the caller closes a connection
// that they find lost.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "binary.hpp"
#include "db/store.hpp"

namespace pgstore::detail {

// How long await() waits: until `budget` (what the database was given,
// which it enforces itself) and `grace` more have passed, for a database
// that stopped answering altogether; and, when there is a `cancelled`, no
// longer than 50 ms after it says so (a thread stopping, say).
struct Patience {
  explicit Patience(std::chrono::milliseconds budget_ms,
                    std::chrono::milliseconds grace_ms = std::chrono::seconds(1),
                    std::function<bool()> cancelled_by = {})
      : budget(budget_ms), grace(grace_ms), cancelled(std::move(cancelled_by)) {}
  std::chrono::milliseconds budget;
  std::chrono::milliseconds grace;
  std::function<bool()> cancelled;
};

// Why an await failed.
struct WireFailure {
  service::db::StoreError error;
  // The SQLSTATE of the first result that failed ("" when it carried none);
  // none when no result failed (the connection itself did).
  std::optional<std::string> sqlstate;
  // The connection is of no more use: it broke, did not answer in time, or
  // went stale (see stale_connection).
  bool lost = false;
};

// Waits until the socket is ready for `events` or `deadline` passes, then
// reads what arrived (and, for POLLOUT, flushes); the error when the
// deadline passed, `cancelled` said so or the connection failed. With a
// `cancelled`, it waits 50 ms at most.
[[nodiscard]] std::optional<service::db::StoreError> wait(
    PGconn* conn, std::chrono::steady_clock::time_point deadline, short events,
    const std::function<bool()>& cancelled = {});

// Sends what `sent` (a PQsend* call's answer) left unsent and waits for
// its results within `patience`: the last, or the first that failed, each
// good one before it shown to `each_result`.
[[nodiscard]] std::expected<PgResult, WireFailure> await(
    PGconn* conn, int sent, const Patience& patience,
    const std::function<void(const PGresult*)>& each_result = {});

}  // namespace pgstore::detail
