#include "server.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <optional>

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One connection: reads a request, answers it, and goes on while the client
// keeps the connection alive. All its handlers run on its own loop, one at a
// time.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server) : stream_(std::move(socket)), server_(server) {}
  ~Session() { server_.leave(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->server_.enter(self.get())) self->read();
    });
  }

  [[nodiscard]] auto executor() { return stream_.get_executor(); }

  // On its loop: an idle connection closes now, a busy one after its answer.
  void stop() {
    stopping_ = true;
    if (reading_ && parser_ && !parser_->got_some() && buffer_.size() == 0) close();
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(server_.options_.body_limit);
    parser_->header_limit(static_cast<std::uint32_t>(server_.options_.header_limit));
    reading_ = true;
    stream_.expires_after(server_.options_.request_timeout);
    beast::http::async_read(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    reading_ = false;
    if (ec) return refuse(ec);
    if (!parser_) return close();  // not reached: read() set it up
    Request request = parser_->release();
    if (server_.options_.access_log) {
      logged_ = std::string(request.method_string()) + " " + std::string(request.target());
    }
    respond(handle_request(server_.service_, request));
  }

  // A request that could not be read: the parser's refusals get their
  // answer; a vanished or stalled client only loses its connection.
  void refuse(beast::error_code ec) {
    using beast::http::error;
    using beast::http::status;
    const bool parse_error = ec.category() == make_error_code(error::end_of_stream).category();
    if (!parse_error || ec == error::end_of_stream || ec == error::partial_message) return close();
    const ServerOptions& limits = server_.options_;
    if (server_.options_.access_log) logged_ = "- -";
    if (ec == error::body_limit) {
      return respond(problem_response(
          status::payload_too_large,
          "the body is larger than " + std::to_string(limits.body_limit) + " bytes"));
    }
    if (ec == error::header_limit) {
      return respond(problem_response(
          status::request_header_fields_too_large,
          "the request head is larger than " + std::to_string(limits.header_limit) + " bytes"));
    }
    respond(problem_response(status::bad_request, "malformed request: " + ec.message()));
  }

  void respond(Response response) {
    response_ = std::move(response);
    if (stopping_) response_.keep_alive(false);
    stream_.expires_after(server_.options_.request_timeout);
    beast::http::async_write(stream_, response_,
                             beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t bytes) {
    if (server_.options_.access_log) {
      const std::scoped_lock lock(server_.log_mutex_);
      std::printf("%s %u %zu\n", logged_.c_str(), response_.result_int(), bytes);
      std::fflush(stdout);
    }
    if (ec || !response_.keep_alive() || stopping_) return close();
    read();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
  Response response_;
  std::string logged_;
  bool reading_ = false;
  bool stopping_ = false;
};

namespace {
std::vector<std::unique_ptr<asio::io_context>> make_loops(unsigned threads) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < std::max(1U, threads); ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));  // each run by one thread
  }
  return loops;
}
}  // namespace

Server::Server(Service& service, ServerOptions options)
    : service_(service),
      options_(std::move(options)),
      loops_(make_loops(options_.threads)),
      acceptor_(*loops_.front()),
      grace_timer_(*loops_.front()),
      retry_timer_(*loops_.front()),
      signals_(*loops_.front()) {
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
  threads_.clear();  // joins
}

tcp::endpoint Server::local_endpoint() const { return acceptor_.local_endpoint(); }

void Server::start() {
  accept();
  for (auto& loop : loops_) {
    work_.push_back(asio::make_work_guard(*loop));  // kept running until stop()
    threads_.emplace_back([&io = *loop] { io.run(); });
  }
}

void Server::stop_on_signals() {
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([this](const beast::error_code& ec, int) {
    if (!ec) stop();
  });
}

void Server::stop() {
  // On the first loop, where the accept handler runs too.
  asio::post(*loops_.front(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    signals_.cancel(ignored);
    retry_timer_.cancel();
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
      for (auto& loop : loops_) loop->stop();  // requests still in flight are cut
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
    if (!acceptor_.is_open()) return;  // stopped
    if (!ec) {
      std::make_shared<Session>(std::move(socket), *this)->start();
      return accept();
    }
    // Out of descriptors, say: try again shortly rather than spin.
    std::fprintf(stderr, "quorbel-service: accept failed: %s\n", ec.message().c_str());
    retry_timer_.expires_after(std::chrono::milliseconds(100));
    retry_timer_.async_wait([this](const beast::error_code& wait_error) {
      if (!wait_error) accept();
    });
  });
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
    std::fputs("quorbel-service: a closing connection could not sign off\n", stderr);
  }
}

}  // namespace server
