// The network loop of quorbel-service: its threads and their loops, the
// acceptor, the cap on connections (the longest-idle one makes room), the
// caps' counts, and a stop that lets answers in flight finish within a
// grace. Each connection is a Session (net/session.hpp), which reads the
// head first, so that an answer the head decides goes out without reading
// a body, and reaches the server only through SessionHost. Calls to a store
// that may block run on a StorePool of their own, under a deadline.
//
// A Server borrows its Backend, which must outlive it. start() runs the loop
// on its own threads; stop() may be called from any thread, once or more.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/backend.hpp"
#include "net/access_log.hpp"
#include "net/options.hpp"
#include "net/session.hpp"

namespace server {

class StorePool;

class Server final : private SessionHost {
 public:
  // Binds and listens at once; throws boost::system::system_error when the
  // address cannot be bound.
  Server(Backend& backend, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Speaks TLS by `tls` to the connections accepted from now on (none: plain
  // HTTP); open connections keep what they began with. Any thread.
  void use_tls(std::shared_ptr<boost::asio::ssl::context> tls);
  // Answers with the CORS origins `origins` (as ServerOptions::cors_origins)
  // from now on. Any thread.
  void replace_cors_origins(std::vector<std::string> origins);

  // Where it listens (the port that port 0 picked, say).
  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Runs the loop on options.threads threads and returns.
  void start();
  // Stops on SIGINT or SIGTERM as stop() does; on SIGHUP runs `on_hangup`
  // on a store thread (it may read files) and goes on serving. Call before
  // start().
  void stop_on_signals(std::function<void()> on_hangup = {});
  // Stops accepting, lets the answers in flight finish (up to shutdown_grace)
  // and closes idle connections; wait() then returns.
  void stop();
  // Requested by stop() (or a signal), for work outside the loop that
  // should end with it, such as seeding.
  [[nodiscard]] std::stop_token stop_token() const noexcept { return stop_source_.get_token(); }
  // Blocks until the loop's threads have ended.
  void wait();

 private:
  // SessionHost
  [[nodiscard]] const ServerOptions& options() const noexcept override { return options_; }
  [[nodiscard]] Backend& backend() noexcept override { return backend_; }
  [[nodiscard]] StorePool* store_pool() noexcept override { return store_pool_.get(); }
  [[nodiscard]] AccessLog& access_log() noexcept override { return access_log_; }
  [[nodiscard]] bool enter(Session* session) override;
  void leave(Session* session) noexcept override;
  void connection_opened() noexcept override {
    open_connections_.fetch_add(1, std::memory_order_relaxed);
  }
  void connection_closed() noexcept override {
    open_connections_.fetch_sub(1, std::memory_order_relaxed);
  }
  [[nodiscard]] bool watch_opened() noexcept override;
  void watch_closed() noexcept override { open_watchers_.fetch_sub(1, std::memory_order_relaxed); }

  void accept();
  void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  // At the connection cap: asks the longest-idle session to close. False
  // when none is idle.
  bool evict_idle();
  // While the bytes waiting to be sent are past the budget: cuts the
  // answers stalled longest, until those cut held the excess. Runs every
  // kBudgetSweep on the first loop.
  void sweep_budget();
  void schedule_sweep();

  Backend& backend_;
  ServerOptions options_;
  AccessLog access_log_;
  // Declared before the loop, so that sessions the loop still holds when it
  // is destroyed can leave.
  std::mutex sessions_mutex_;
  std::atomic<std::size_t> open_connections_{0};
  std::atomic<std::size_t> open_watchers_{0};
  std::unordered_set<Session*> sessions_;  // every open session
  bool stopping_ = false;                  // under sessions_mutex_
  bool destroying_ = false;                // under sessions_mutex_
  std::mutex tls_mutex_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // under tls_mutex_
  // One loop a thread. A connection lives on one loop all its life, so its
  // handlers never run at once and need no strand; the first loop also holds
  // the acceptor, the timers and the signals, and stop() runs there.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  // Made before any loop runs; cleared by stop() on the first loop.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::size_t next_loop_ = 0;  // on the first loop
  // Set before start(); run on the store's threads, so it outlives them.
  std::function<void()> on_hangup_;
  std::unique_ptr<StorePool> store_pool_;  // when the store may block; after the loops
  std::stop_source stop_source_;
  bool warned_cap_ = false;      // on the first loop
  bool accept_failing_ = false;  // on the first loop
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer grace_timer_;
  boost::asio::steady_timer retry_timer_;
  boost::asio::steady_timer sweep_timer_;
  boost::asio::signal_set signals_;
  void await_signal();
  std::vector<std::jthread> threads_;  // last, so joined first
};

}  // namespace server
