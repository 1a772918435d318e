// Every limit and setting of the network layer, in one place: where to
// listen, the threads, the request limits and deadlines, the connection and
// watch-stream caps, the budget of bytes waiting to be sent, the store's
// threads, queue and deadline.
//
// A plain value, copied into the Server that runs by it; only its CORS
// origins may be replaced while it runs (Server::replace_cors_origins).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/cors.hpp"

namespace server {

struct ServerOptions {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 8080};
  unsigned threads = 1;
  std::size_t body_limit = 1 << 20;     // larger bodies get 413
  std::size_t header_limit = 16 << 10;  // larger request heads get 431
  // A request must arrive whole within this time of its first byte (or of the
  // previous answer, on a kept-alive connection); else the connection is cut.
  std::chrono::milliseconds request_timeout{10'000};
  // How long stop() lets requests in flight finish before it cuts them.
  std::chrono::milliseconds shutdown_grace{5'000};
  // Open connections at most; at the cap the longest-idle kept-alive one is
  // closed to admit a new one. 0: derived from the descriptor limit.
  std::size_t max_connections = 0;
  // Threads (and so store connections) for calls to a store that may block
  // (and, for one that never does, for the snapshots it must render); such
  // a call that has no answer within store_timeout is answered 503, and so
  // is one that finds store_queue calls already waiting.
  unsigned store_threads = 4;
  std::size_t store_queue = 256;
  std::chrono::milliseconds store_timeout{5'000};
  bool access_log = false;  // one line a request on stdout
  // Watch streams open at once at most (each also counts as a connection,
  // and they leave an eighth of max_connections, 1 to 16, for the other
  // requests: the server lowers a larger value, and says so); beyond, 503
  // with Retry-After. An idle stream gets a comment line this often.
  std::size_t max_watchers = 1024;
  std::chrono::milliseconds watch_heartbeat{15'000};
  // The origins whose pages may call the API from a browser (CORS): their
  // preflights are answered, and their answers carry
  // Access-Control-Allow-Origin; "*" for any origin. Empty: none.
  CorsOrigins cors_origins{};
  // What an event stream tells an EventSource to wait before reconnecting.
  std::chrono::milliseconds event_retry{2'000};
  // Bytes of answers waiting to be sent at most, each shared snapshot
  // counted once: at it, new reads (snapshots, watch streams) get 503 with
  // Retry-After; past it, the answers stalled longest are cut.
  std::size_t send_budget = std::size_t{256} << 20;
};

}  // namespace server
