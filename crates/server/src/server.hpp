// The network loop of quorbel-service: accepts HTTP/1.1 connections, reads
// each request under the limits below, hands it to handle_request and writes
// the answer. It reads the head first, so that an answer the head decides
// (admit) goes out without reading a body, and "Expect: 100-continue" is met.
// It only moves bytes; every decision is the handler's. Calls to a store that
// may block run on a StorePool of their own, under a deadline.
//
// A Server borrows its Backend, which must outlive it. start() runs the loop
// on its own threads; stop() may be called from any thread, once or more.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

#include "handler.hpp"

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
  // Threads (and so store connections) for calls to a store that may block;
  // such a call that has no answer within store_timeout is answered 503,
  // and so is one that finds store_queue calls already waiting.
  unsigned store_threads = 4;
  std::size_t store_queue = 256;
  std::chrono::milliseconds store_timeout{5'000};
  bool access_log = false;  // one line a request on stdout
  // Watch streams open at once at most (each also counts as a connection);
  // beyond, 503 with Retry-After. An idle stream gets a comment line this
  // often.
  std::size_t max_watchers = 1024;
  std::chrono::milliseconds watch_heartbeat{15'000};
};

class StorePool;

class Session;

class Server {
 public:
  // Binds and listens at once; throws boost::system::system_error when the
  // address cannot be bound.
  Server(Backend& backend, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Where it listens (the port that port 0 picked, say).
  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Runs the loop on options.threads threads and returns.
  void start();
  // Stops on SIGINT or SIGTERM as stop() does. Call before start().
  void stop_on_signals();
  // Stops accepting, lets the answers in flight finish (up to shutdown_grace)
  // and closes idle connections; wait() then returns.
  void stop();
  // Requested by stop() (or a signal), for work outside the loop that
  // should end with it, such as seeding.
  [[nodiscard]] std::stop_token stop_token() const noexcept { return stop_source_.get_token(); }
  // Blocks until the loop's threads have ended.
  void wait();

 private:
  friend class Session;
  void accept();
  // At the connection cap: asks the longest-idle session to close. False
  // when none is idle.
  bool evict_idle();
  // False once stopping: the session then closes.
  bool enter(Session* session);
  // From a session's destructor.
  void leave(Session* session) noexcept;

  Backend& backend_;
  ServerOptions options_;
  // Declared before the loop, so that sessions the loop still holds when it
  // is destroyed can leave.
  std::mutex sessions_mutex_;
  std::atomic<std::size_t> open_connections_{0};
  std::atomic<std::size_t> open_watchers_{0};
  std::unordered_set<Session*> sessions_;  // every open session
  bool stopping_ = false;                  // under sessions_mutex_
  bool destroying_ = false;                // under sessions_mutex_
  std::mutex log_mutex_;
  // One loop a thread. A connection lives on one loop all its life, so its
  // handlers never run at once and need no strand; the first loop also holds
  // the acceptor, the timers and the signals, and stop() runs there.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  // Made before any loop runs; cleared by stop() on the first loop.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::size_t next_loop_ = 0;              // on the first loop
  std::unique_ptr<StorePool> store_pool_;  // when the store may block; after the loops
  std::stop_source stop_source_;
  bool warned_cap_ = false;      // on the first loop
  bool accept_failing_ = false;  // on the first loop
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer grace_timer_;
  boost::asio::steady_timer retry_timer_;
  boost::asio::signal_set signals_;
  std::vector<std::jthread> threads_;  // last, so joined first
};

}  // namespace server
