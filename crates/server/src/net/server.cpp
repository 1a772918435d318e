#include "net/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>
#include <unordered_map>

#include "app/store_pool.hpp"
#include "base/oplog.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {
std::vector<std::unique_ptr<asio::io_context>> make_loops(unsigned threads) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < std::max(1U, threads); ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));  // each run by one thread
  }
  return loops;
}

// The connections kept from watch streams under a cap of `connections`, so
// that probes and other requests find one: an eighth, 1 to 16.
std::size_t probe_room(std::size_t connections) {
  return std::clamp<std::size_t>(connections / 8, 1, 16);
}

// The descriptors a process may open, less those kept for everything but
// connections (the store's, files, the listener).
std::size_t connection_cap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  constexpr std::size_t kReserved = 64;
  return soft > 2 * kReserved ? soft - kReserved : std::max<std::size_t>(soft / 2, 1);
}
}  // namespace

Server::Server(Backend& backend, ServerOptions options)
    : backend_(backend),
      options_(std::move(options)),
      access_log_(options_.access_log),
      loops_(make_loops(options_.threads)),
      acceptor_(*loops_.front()),
      grace_timer_(*loops_.front()),
      retry_timer_(*loops_.front()),
      sweep_timer_(*loops_.front()),
      signals_(*loops_.front()) {
  if (options_.max_connections == 0) options_.max_connections = connection_cap();
  // The probes are always answered: watch streams, which are never idle and
  // so never make room, hold all connections but a few at most.
  const std::size_t room = probe_room(options_.max_connections);
  const std::size_t most_watchers =
      options_.max_connections > room ? options_.max_connections - room : 0;
  if (options_.max_watchers > most_watchers) {
    oplog::writef(oplog::Level::warn,
                  "--max-watchers %zu would leave no connection for the probes "
                  "under --max-connections %zu: watch streams are held to %zu",
                  options_.max_watchers, options_.max_connections, most_watchers);
    options_.max_watchers = most_watchers;
  }
  // Everything the loops share exists before the first of them runs.
  for (auto& loop : loops_) work_.push_back(asio::make_work_guard(*loop));
  store_pool_ = std::make_unique<StorePool>(options_.store_threads, options_.store_queue);
  backend_.send_budget().set_limit(options_.send_budget);
  Metrics::Gauges gauges;
  gauges.open_connections = [this] { return open_connections_.load(std::memory_order_relaxed); };
  gauges.open_watchers = [this] { return open_watchers_.load(std::memory_order_relaxed); };
  gauges.pool_queue_length = [pool = store_pool_.get()] { return pool->queued(); };
  gauges.pool_waits = [pool = store_pool_.get()] { return pool->waits(); };
  backend_.metrics().set_gauges(std::move(gauges));
  acceptor_.open(options_.listen.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(options_.listen);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

Server::~Server() {
  {
    const std::scoped_lock lock(sessions_mutex_);
    destroying_ = true;
  }
  for (auto& loop : loops_) loop->stop();
  threads_.clear();                   // joins
  backend_.metrics().set_gauges({});  // they read this server
}

tcp::endpoint Server::local_endpoint() const { return acceptor_.local_endpoint(); }

void Server::start() {
  asio::post(*loops_.front(), [this] {
    accept();
    schedule_sweep();
  });
  for (auto& loop : loops_) {
    threads_.emplace_back([&io = *loop] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& error) {
          // A handler that threw (out of memory, say) has ended its
          // connection as its state unwound; the loop goes on for the rest.
          oplog::writef(oplog::Level::error, "a connection ended: %s", error.what());
        }
      }
    });
  }
}

void Server::schedule_sweep() {
  static constexpr auto kBudgetSweep = std::chrono::milliseconds(100);
  sweep_timer_.expires_after(kBudgetSweep);
  sweep_timer_.async_wait([this](const beast::error_code& ec) {
    if (ec || !acceptor_.is_open()) return;  // cancelled, or stopping
    schedule_sweep();
    try {
      sweep_budget();
    } catch (const std::exception& error) {  // out of memory: the next sweep tries again
      oplog::writef(oplog::Level::error, "the send budget's sweep failed: %s", error.what());
    }
  });
}

void Server::sweep_budget() {
  SendBudget& budget = backend_.send_budget();
  const std::size_t excess = budget.excess();
  if (excess == 0) return;
  // Stalled: an answer that has waited this long to go out. A reader that
  // reads, however slowly, is not cut before one that reads nothing.
  static constexpr std::int64_t kStalledNs = 1'000'000'000;
  const std::int64_t stalled_before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count() -
                                      kStalledNs;
  struct Stalled {
    Session::Sending sending;
    std::shared_ptr<Session> session;
  };
  std::vector<Stalled> stalled;
  // Every answer being sent, by the shared body it sends: cutting one of
  // its senders frees the body only with the last of them.
  std::unordered_map<std::uintptr_t, std::size_t> senders;
  {
    const std::scoped_lock lock(sessions_mutex_);
    for (Session* session : sessions_) {
      const Session::Sending sending = session->sending();
      if (sending.since == 0) continue;
      if (sending.shared != 0) ++senders[sending.shared];
      if (sending.since > stalled_before) continue;
      if (auto alive = session->weak_from_this().lock()) {
        stalled.push_back({sending, std::move(alive)});
      }
    }
  }
  std::sort(stalled.begin(), stalled.end(),
            [](const Stalled& a, const Stalled& b) { return a.sending.since < b.sending.since; });
  std::size_t freed = 0;
  for (Stalled& one : stalled) {
    if (freed >= excess) break;
    budget.count_cut();
    freed += one.sending.own;
    if (one.sending.shared != 0 && --senders[one.sending.shared] == 0) {
      freed += one.sending.shared_bytes;
    }
    const auto executor = one.session->executor();
    asio::post(executor, [session = std::move(one.session), since = one.sending.since] {
      session->cut_if_sending_since(since);
    });
  }
}

void Server::use_tls(std::shared_ptr<asio::ssl::context> tls) {
  const std::lock_guard lock(tls_mutex_);
  tls_ = std::move(tls);
}

void Server::replace_cors_origins(std::vector<std::string> origins) {
  options_.cors_origins.replace(
      std::make_shared<const std::vector<std::string>>(std::move(origins)));
}

void Server::stop_on_signals(std::function<void()> on_hangup) {
  on_hangup_ = std::move(on_hangup);
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.add(SIGHUP);  // never the default's end of the process
  await_signal();
}

void Server::await_signal() {
  signals_.async_wait([this](const beast::error_code& ec, int signal) {
    if (ec) return;
    if (signal != SIGHUP) return stop();
    if (!on_hangup_) {
      backend_.log("SIGHUP: nothing to reload");
    } else if (!store_pool_->post([this] { on_hangup_(); })) {
      backend_.log(
          "SIGHUP: the reload could not be queued (the store's threads are busy); send it again");
    }
    await_signal();
  });
}

void Server::stop() {
  stop_source_.request_stop();
  // On the first loop, where the accept handler runs too.
  asio::post(*loops_.front(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    signals_.cancel(ignored);
    retry_timer_.cancel();
    sweep_timer_.cancel();
    work_.clear();  // a loop returns once its connections are gone
    std::vector<std::shared_ptr<Session>> open;
    {
      const std::scoped_lock lock(sessions_mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (Session* session : sessions_) {
        if (auto alive = session->weak_from_this().lock()) open.push_back(std::move(alive));
      }
    }
    if (open.empty()) return;
    grace_timer_.expires_after(options_.shutdown_grace);
    grace_timer_.async_wait([this](const beast::error_code& ec) {
      if (ec) return;
      // Requests still in flight are cut, each on its own loop, so that its
      // log line says so; the loops then end as their connections go. Should
      // one not (a store call still running), they are stopped a second later.
      std::vector<std::shared_ptr<Session>> left;
      {
        const std::scoped_lock lock(sessions_mutex_);
        for (Session* session : sessions_) {
          if (auto alive = session->weak_from_this().lock()) left.push_back(std::move(alive));
        }
      }
      for (auto& session : left) {
        asio::post(session->executor(), [session] { session->cut(); });
      }
      // A store call still under way (a frozen database) ends now, rather
      // than at its own deadline, so that the store's threads can be joined.
      backend_.store().interrupt();
      grace_timer_.expires_after(std::chrono::seconds(1));
      grace_timer_.async_wait([this](const beast::error_code& late) {
        if (late) return;
        for (auto& loop : loops_) loop->stop();
      });
    });
    for (auto& session : open) {
      asio::post(session->executor(), [session] { session->stop(); });
    }
  });
}

void Server::wait() { threads_.clear(); }

void Server::accept() {
  asio::io_context& loop = *loops_[next_loop_++ % loops_.size()];
  acceptor_.async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
    try {
      on_accept(ec, std::move(socket));
    } catch (const std::exception& error) {
      // Out of memory, say: the newcomer is lost, and accepting goes on.
      oplog::writef(oplog::Level::error, "a connection could not be taken: %s", error.what());
      if (acceptor_.is_open()) accept();
    }
  });
}

void Server::on_accept(beast::error_code ec, tcp::socket socket) {
  {
    if (!acceptor_.is_open()) return;  // stopped
    if (!ec) {
      if (accept_failing_) {
        accept_failing_ = false;
        oplog::write(oplog::Level::info, "accepting connections again");
      }
      if (open_connections_.load(std::memory_order_relaxed) >= options_.max_connections) {
        if (!warned_cap_) {
          warned_cap_ = true;
          oplog::writef(oplog::Level::warn,
                        "%zu connections open, the most allowed: the longest-idle "
                        "ones are closed to admit new ones (said once)",
                        options_.max_connections);
        }
        if (!evict_idle()) {
          beast::error_code ignored;
          socket.close(ignored);  // none idle: the newcomer is the one turned away
          return accept();
        }
      }
      std::shared_ptr<asio::ssl::context> tls;
      {
        const std::lock_guard lock(tls_mutex_);
        tls = tls_;
      }
      std::make_shared<Session>(std::move(socket), static_cast<SessionHost&>(*this), std::move(tls))
          ->start();
      if (open_connections_.load(std::memory_order_relaxed) > options_.max_connections) {
        // Closes still under way: let them land before taking more, so that
        // the descriptors held stay near the cap. Newcomers wait in the
        // listen queue meanwhile.
        retry_timer_.expires_after(std::chrono::milliseconds(1));
        return retry_timer_.async_wait([this](const beast::error_code& wait_error) {
          if (!wait_error) accept();
        });
      }
      return accept();
    }
    // Out of descriptors, say: try again shortly rather than spin, and say
    // so once rather than at every attempt.
    if (!accept_failing_) {
      accept_failing_ = true;
      oplog::writef(oplog::Level::error, "accept failed: %s; retrying every 100 ms",
                    ec.message().c_str());
    }
    retry_timer_.expires_after(std::chrono::milliseconds(100));
    retry_timer_.async_wait([this](const beast::error_code& wait_error) {
      if (!wait_error) accept();
    });
  }
}

bool Server::evict_idle() {
  std::shared_ptr<Session> oldest;
  std::int64_t oldest_since = 0;
  {
    const std::scoped_lock lock(sessions_mutex_);
    for (Session* session : sessions_) {
      const std::int64_t since = session->idle_since();
      if (since != 0 && (oldest_since == 0 || since < oldest_since)) {
        if (auto alive = session->weak_from_this().lock()) {
          oldest = std::move(alive);
          oldest_since = since;
        }
      }
    }
  }
  if (!oldest || !oldest->claim_idle(oldest_since)) return false;
  asio::post(oldest->executor(), [oldest] { oldest->evict(); });
  return true;
}

bool Server::watch_opened() noexcept {
  if (open_watchers_.fetch_add(1, std::memory_order_relaxed) >= options_.max_watchers) {
    open_watchers_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool Server::enter(Session* session) {
  const std::scoped_lock lock(sessions_mutex_);
  if (stopping_) return false;
  sessions_.insert(session);
  return true;
}

void Server::leave(Session* session) noexcept {
  try {
    const std::scoped_lock lock(sessions_mutex_);
    if (sessions_.erase(session) == 1 && stopping_ && !destroying_ && sessions_.empty()) {
      asio::post(*loops_.front(), [this] { grace_timer_.cancel(); });
    }
  } catch (...) {
    // A lock or an allocation failed; the grace timer still ends a stop.
    oplog::write(oplog::Level::warn, "a closing connection could not sign off");
  }
}

}  // namespace server
