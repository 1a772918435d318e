/*
 * Opens libpq connections under a deadline and runs the loop that retries a serving function with
 * growing pauses. The connection is started without blocking and driven by poll() in short waits,
 * so a deadline or a cancel is noticed between them. A failed attempt is still returned as a
 * handle, whose status and message the caller reads.
 */
#include "connect.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/backoff.hpp"

namespace pgstore::detail {

void keep_serving(const std::stop_token& stop,
                  const std::function<bool(const std::stop_token&)>& serve) {
  service::Backoff backoff;
  while (!stop.stop_requested()) {
    if (serve(stop)) backoff.reset();
    // Lost or not reached: wait a little, then try again.
    const std::chrono::milliseconds pause = backoff.next();
    // Counted in whole slices: a pause of 120 ms sleeps three of them, 150 ms.
    for (auto waited = std::chrono::milliseconds(0); waited < pause && !stop.stop_requested();
         waited += std::chrono::milliseconds(50)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

namespace {

void ignore_notice(void* /*unused*/, const char* /*unused*/) {}

}  // namespace

PgConn connect(const std::string& conninfo, std::chrono::milliseconds timeout,
               const char* application_name, const std::string& options,
               const std::function<bool()>& cancelled) {
  // Rounded up to whole seconds, at least 2: 2500 ms gives 3, 500 ms gives 2.
  const std::string connect_timeout =
      std::to_string(std::max<long long>(2, (timeout.count() + 999) / 1000));
  const std::string ms = std::to_string(timeout.count());
  const char* keys[] = {"connect_timeout",
                        "application_name",
                        "keepalives",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "tcp_user_timeout",
                        "options",
                        "dbname",
                        nullptr};
  // An idle peer that died is noticed after about 5 + 3 * 2 = 11 seconds. The conninfo stands
  // last, under dbname, where libpq expands it into its own settings.
  const char* values[] = {
      connect_timeout.c_str(), application_name, "1",    "5", "2", "3", ms.c_str(),
      options.c_str(),         conninfo.c_str(), nullptr};
  // Connected step by step, so that the wait is bounded by `timeout` and
  // ends early once `cancelled` says so (a server stopping).
  PgConn conn(PQconnectStartParams(keys, values, 1));
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) return conn;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // libpq wants the first wait to be for writing, before any PQconnectPoll.
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (state == PGRES_POLLING_OK || state == PGRES_POLLING_FAILED) break;
    // Given up: not connected, which the caller tells by its status.
    if ((cancelled && cancelled()) || std::chrono::steady_clock::now() >= deadline) break;
    // The socket is asked for each time, since libpq may change it while it tries another address.
    pollfd ready{PQsocket(conn.get()),
                 static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int polled = poll(&ready, 1, 100);
    // An interrupted poll keeps the state and goes round again.
    if (polled < 0 && errno != EINTR) break;
    if (polled > 0) state = PQconnectPoll(conn.get());
  }
  if (PQstatus(conn.get()) == CONNECTION_OK) {
    PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  }
  return conn;
}

}  // namespace pgstore::detail
