// How a failure of libpq or of the database becomes a StoreError: as one
// line of text, and of the kind its SQLSTATE says. A lost connection, a
// deadline, a database shutting down or out of resources, a lock or
// serialization conflict, a completion not known, a connection gone stale
// is `unavailable` (try again); any other refusal
// of a statement (a bug, a constraint, a permission) is `refused`, with
// its SQLSTATE in the message.
//
// Pure functions: safe from any thread.
#pragma once

#include <libpq-fe.h>

#include <string_view>

#include "db/store.hpp"

namespace pgstore::detail {

// Kind::unavailable with libpq's words `what` as one line.
[[nodiscard]] service::db::StoreError unavailable(std::string_view what);

// The failure of `result` (nullptr: of the connection), classified by its
// SQLSTATE: the primary message, else the connection's.
[[nodiscard]] service::db::StoreError failure(const PGresult* result, PGconn* conn);

// Whether a statement that failed with `sqlstate` may succeed when tried
// again later: the connection, the deadline or the server's state failed
// it, not the statement itself.
[[nodiscard]] bool transient(std::string_view sqlstate) noexcept;

// Whether a statement that failed with `sqlstate` failed for its
// connection's sake, which a fresh one would not share: its prepared
// statements gone (26000), or its session read-only (25006, as after a
// failover). The connection is then dropped, so that the next call opens
// another.
[[nodiscard]] bool stale_connection(std::string_view sqlstate) noexcept;

// What a server that is no longer the writable primary answers a write.
inline constexpr std::string_view kReadOnlySession = "25006";

}  // namespace pgstore::detail
