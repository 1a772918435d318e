// Opening a connection of the store: connect(), which every connection of
// the store (the pool's, the listener's and the sequencer's) opens with, and
// keep_serving(), the reconnect loop of the threads that keep a connection
// of their own.
//
// Free functions that own nothing beyond the connection they answer: safe
// to call from any number of threads at once.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "binary.hpp"

namespace pgstore::detail {

// Connects with the deadlines every connection of this store keeps:
// `options` as server settings, keepalives, and a TCP timeout; later
// keywords win, so the caller's own URI settings override these. The
// database's notices are not ours to print.
[[nodiscard]] PgConn connect(const std::string& conninfo, std::chrono::milliseconds timeout,
                             const char* application_name, const std::string& options,
                             const std::function<bool()>& cancelled = {});

// Calls serve(stop) until `stop` is requested, for a thread that keeps a
// connection of its own (the listener's, the sequencer's): after each
// return a pause, doubling from 100 ms to 5 s while serve answers false
// (it could not connect) and back to the first once it answers true, slept
// in 50 ms slices so that a stop is never held up.
void keep_serving(const std::stop_token& stop,
                  const std::function<bool(const std::stop_token&)>& serve);

}  // namespace pgstore::detail
