#include "errors.hpp"

#include <array>
#include <string>

namespace pgstore::detail {

using service::db::StoreError;

namespace {

// libpq's messages as one line: line breaks and tabs become single spaces.
std::string one_line(std::string_view what) {
  std::string line = "PostgreSQL: ";
  for (const char c : what) {
    const bool space = c == '\n' || c == '\t' || c == ' ';
    if (!space) {
      line += c;
    } else if (line.back() != ' ') {
      line += ' ';
    }
  }
  while (line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

StoreError unavailable(std::string_view what) {
  return {StoreError::Kind::unavailable, one_line(what)};
}

bool transient(std::string_view sqlstate) noexcept {
  // Classes: 08 connection exception, 53 insufficient resources, 57
  // operator intervention (a statement timeout, a shutdown, a server
  // starting), 58 system error (an I/O error). Codes: serialization
  // failure and deadlock, a completion not known (the statement may have
  // run, as after a lost answer), a lock timeout, an idle transaction timed
  // out, and a connection gone stale (see stale_connection).
  constexpr std::array<std::string_view, 4> kClasses = {"08", "53", "57", "58"};
  constexpr std::array<std::string_view, 5> kCodes = {"40001", "40P01", "40003", "55P03", "25P03"};
  if (sqlstate.size() != 5) return true;  // not the server's: the connection's
  if (stale_connection(sqlstate)) return true;
  for (const std::string_view c : kClasses) {
    if (sqlstate.starts_with(c)) return true;
  }
  for (const std::string_view c : kCodes) {
    if (sqlstate == c) return true;
  }
  return false;
}

bool stale_connection(std::string_view sqlstate) noexcept {
  return sqlstate == "26000" || sqlstate == kReadOnlySession;
}

StoreError failure(const PGresult* result, PGconn* conn) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  StoreError error = unavailable(primary ? primary : PQerrorMessage(conn));
  if (sqlstate != nullptr && !transient(sqlstate)) {
    error.kind = StoreError::Kind::refused;
    error.message += " (SQLSTATE ";
    error.message += sqlstate;
    error.message += ')';
  }
  return error;
}

}  // namespace pgstore::detail
