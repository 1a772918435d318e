#include "server.hpp"

#include <sys/resource.h>
#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>

#include "store_pool.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Bytes of a request target as the access log shows them: control bytes,
// non-ASCII bytes and the backslash as \xHH, so that a line stays one line
// of plain text.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// Longest chunk extension taken; extensions are skipped, never kept.
constexpr std::size_t kChunkExtensionLimit = 256;
// After an answer that closes the connection, what the client still sends is
// read and dropped for this long and up to this much, so that it reads the
// answer instead of losing it to a reset.
constexpr auto kLingerTime = std::chrono::seconds(3);
constexpr std::size_t kLingerBytes = 32 << 20;
// A store call past its deadline is answered this much later than the
// deadline the store itself enforces, so that the store's own refusal,
// which keeps its connection, usually comes first.
constexpr auto kDeadlineMargin = std::chrono::milliseconds(250);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What a session keeps of the watch stream it serves.
struct WatchState {
  std::string id;
  unsigned version = 11;
  bool keep_alive = true;
  std::uint64_t token = 0;  // in the hub; 0 once removed
  std::string last_tag;     // of the last event sent, or the client's Last-Event-ID
  bool streaming = false;   // the head has gone out
  bool fetching = false;
  bool writing = false;
  bool pending = false;  // a change came since the last fetch began
  std::string out;       // being written
  std::unique_ptr<asio::steady_timer> heartbeat;
  std::unique_ptr<asio::steady_timer> retry;  // a fetch the store's queue refused
};

// One connection: reads a request, answers it, and goes on while the client
// keeps the connection alive. All its handlers run on its own loop, one at a
// time; only idle_since_ is read from elsewhere.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server)
      : stream_(std::move(socket)),
        server_(server),
        // The read buffer holds at most a head's worth: it bounds the head, a
        // chunk-size line and the trailers alike, which the parser can only
        // take whole; body bytes pass through it.
        buffer_(server.options_.header_limit),
        deadline_(stream_.get_executor()) {
    server_.open_connections_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() {
    if (watch_) {
      if (watch_->token != 0) server_.backend_.watchers().remove(watch_->id, watch_->token);
      server_.open_watchers_.fetch_sub(1, std::memory_order_relaxed);
    }
    server_.open_connections_.fetch_sub(1, std::memory_order_relaxed);
    server_.leave(this);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->server_.enter(self.get())) self->read();
    });
  }

  [[nodiscard]] auto executor() { return stream_.get_executor(); }

  // Since when it has waited for a request of which nothing arrived; 0 while
  // it is busy.
  [[nodiscard]] std::int64_t idle_since() const noexcept {
    return idle_since_.load(std::memory_order_relaxed);
  }
  // Takes it out of the idle ones, so that it is chosen to close once only;
  // false when it was no longer idle at `since`.
  bool claim_idle(std::int64_t since) noexcept {
    return idle_since_.compare_exchange_strong(since, 0, std::memory_order_relaxed);
  }

  // On its loop: an idle connection closes now, a busy one after its
  // answer, a watch stream at once (no answer is in flight on it).
  void stop() {
    stopping_ = true;
    if (phase_ == Phase::streaming) return close();
    close_if_idle();
  }

  // On its loop: closes the connection if it is still idle.
  void close_if_idle() {
    if (phase_ == Phase::idle && parser_ && !parser_->got_some() && buffer_.size() == 0) cancel();
  }

  // On its loop, for a connection chosen to make room at the cap: closes it
  // while it waits for a head, whole or part (a client that sends half a
  // head is no more entitled to its place than one that sends nothing).
  void evict() {
    if (phase_ == Phase::idle) cancel();
  }

  // On its loop, once the grace has run out: the answer in flight is cut,
  // and logged as cut.
  void cut() { close(); }

 private:
  enum class Phase : std::uint8_t { idle, body, handling, writing, streaming, closing };

  void read() {
    phase_ = Phase::idle;
    parser_.emplace();
    parser_->body_limit(server_.options_.body_limit);
    parser_->header_limit(static_cast<std::uint32_t>(server_.options_.header_limit));
    parser_->on_chunk_header(on_chunk_);
    if (buffer_.size() == 0) idle_since_.store(now_ns(), std::memory_order_relaxed);
    stream_.expires_after(server_.options_.request_timeout);
    beast::http::async_read_header(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&Session::on_head, shared_from_this()));
  }

  void on_head(beast::error_code ec, std::size_t head_bytes) {
    idle_since_.store(0, std::memory_order_relaxed);
    head_at_ = now_ns();
    // The parser bounds the request line and the fields each; the limit is
    // for the two together.
    if (!ec && head_bytes > server_.options_.header_limit) ec = beast::http::error::header_limit;
    if (ec) return refuse(ec);
    if (!parser_) return close();  // not reached: read() set it up
    const RequestHead& head = parser_->get().base();
    head_method_ = head.method() == beast::http::verb::head;
    if (server_.options_.access_log) {
      logged_ = std::string(head.method_string()) + " " + escaped(head.target());
    }
    method_ = Metrics::method_index(head.method_string());
    auto route = admit(server_.backend_, parser_->get());
    if (!route) {
      route_label_ = route_label(head);
      Response response = std::move(route.error());
      // A body announced and not read cannot be told from a next request.
      if (!parser_->is_done()) response.keep_alive(false);
      return respond(std::move(response));
    }
    route_ = *route;
    route_label_ = static_cast<std::size_t>(*route);
    if (parser_->is_done()) return handle();
    phase_ = Phase::body;
    const auto expect = head.find(beast::http::field::expect);
    if (head.version() >= 11 && expect != head.end()) {
      // admit() took no other expectation than 100-continue.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code error, std::size_t) {
                                 if (error) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    if (!parser_) return close();  // not reached: on_head() kept it
    beast::http::async_read(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_body, shared_from_this()));
  }

  void on_body(beast::error_code ec, std::size_t) {
    if (ec) return refuse(ec);
    handle();
  }

  void handle() {
    phase_ = Phase::handling;
    if (!parser_) return close();  // not reached: the read kept it
    Request request = parser_->release();
    parser_.reset();
    if (route_ == Route::watch) return start_watch(request);
    if (uses_store(route_) && server_.store_pool_) return offload(std::move(request));
    respond(handle_admitted(server_.backend_, request, route_));
  }

  // The store call on the store's own threads, answered by whichever comes
  // first: its result or the deadline.
  void offload(Request request) {
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    const bool keep_alive = request.keep_alive();
    const unsigned version = request.version();
    const bool queued = server_.store_pool_->post(
        [self = shared_from_this(), claimed, route = route_, request = std::move(request)] {
          if (claimed->load(std::memory_order_acquire)) return;  // answered at the deadline
          Response response = handle_admitted(self->server_.backend_, request, route);
          asio::post(self->executor(), [self, claimed, response = std::move(response)]() mutable {
            if (claimed->exchange(true)) return;
            self->deadline_.cancel();
            self->respond(std::move(response));
          });
        });
    if (!queued) {
      return respond(local(unavailable_response("the store has too many calls waiting; try again "
                                                "shortly",
                                                version),
                           keep_alive));
    }
    deadline_.expires_after(server_.options_.store_timeout + kDeadlineMargin);
    deadline_.async_wait(
        [self = shared_from_this(), claimed, keep_alive, version](beast::error_code ec) {
          if (ec || claimed->exchange(true)) return;
          const auto ms = self->server_.options_.store_timeout.count();
          self->server_.backend_.store_failed(
              {db::StoreError::Kind::unavailable,
               "no answer within the store timeout of " + std::to_string(ms) + " ms"});
          self->server_.backend_.metrics().count_store_deadline();
          self->respond(self->local(
              unavailable_response("the store did not answer in time; try again shortly", version),
              keep_alive));
        });
  }

  // --- The watch stream --------------------------------------------------
  //
  // The head, then an event for the current snapshot (unless Last-Event-ID
  // names it), then one whenever the recipient's revision moves and its tag
  // with it. A change wakes the stream, which fetches the current snapshot
  // when it is neither fetching nor writing: so at most one snapshot is in
  // hand, intermediate states coalesce, and the last event is the current
  // state. A comment line keeps an idle stream alive. The stream ends when
  // the client goes, a write does not finish within the request timeout, or
  // the server stops.

  void start_watch(const Request& request) {
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    if (server_.open_watchers_.fetch_add(1, std::memory_order_relaxed) >=
        server_.options_.max_watchers) {
      server_.open_watchers_.fetch_sub(1, std::memory_order_relaxed);
      return respond(local(unavailable_response("too many watch streams are open; try again "
                                                "shortly",
                                                version),
                           keep_alive));
    }
    watch_ = std::make_unique<WatchState>();
    watch_->id = watched_id(request);
    watch_->version = version;
    watch_->keep_alive = keep_alive;
    if (const auto last = request.find("Last-Event-ID"); last != request.end()) {
      watch_->last_tag = std::string(last->value());
    }
    // Registered before the first fetch, so that no change after it is missed.
    watch_->token = server_.backend_.watchers().add(
        watch_->id, [weak = weak_from_this(), executor = executor()] {
          asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->watch_wake();
          });
        });
    fetch_watched();
  }

  void watch_wake() {
    if (!watch_ || phase_ == Phase::closing) return;
    watch_->pending = true;
    if (!watch_->fetching && !watch_->writing && watch_->streaming) fetch_watched();
  }

  // The current snapshot, on the store's threads when the store may block.
  void fetch_watched() {
    watch_->fetching = true;
    watch_->pending = false;
    auto done = [self = shared_from_this()](std::expected<CurrentSnapshot, Response> current) {
      asio::post(self->executor(), [self, current = std::move(current)]() mutable {
        self->on_watched(std::move(current));
      });
    };
    if (!server_.store_pool_) {
      return done(current_snapshot(server_.backend_, watch_->id, watch_->version));
    }
    const bool queued = server_.store_pool_->post(
        [self = shared_from_this(), id = watch_->id, version = watch_->version, done] {
          done(current_snapshot(self->server_.backend_, id, version));
        });
    if (!queued) {
      // The store's queue is full (many streams woke at once): try again
      // shortly, rather than fail a stream for it.
      watch_->retry = std::make_unique<asio::steady_timer>(executor());
      watch_->retry->expires_after(std::chrono::milliseconds(20));
      watch_->retry->async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || !self->watch_ || self->phase_ == Phase::closing) return;
        self->fetch_watched();
      });
    }
  }

  void on_watched(std::expected<CurrentSnapshot, Response> current) {
    if (!watch_ || phase_ == Phase::closing) return;
    watch_->fetching = false;
    if (!watch_->streaming) {
      // The first answer: a refusal ends the watch as a plain answer does.
      if (!current) {
        server_.backend_.watchers().remove(watch_->id, watch_->token);
        server_.open_watchers_.fetch_sub(1, std::memory_order_relaxed);
        const bool keep_alive = watch_->keep_alive;
        watch_.reset();
        return respond(local(std::move(current.error()), keep_alive));
      }
      watch_->streaming = true;
      phase_ = Phase::streaming;
      count_answer(200);
      std::string out = watch_head(watch_->version);
      if (head_method_) return write_stream(std::move(out), true);
      if (current->tag != watch_->last_tag) {
        out += watch_event(*current);
        watch_->last_tag = current->tag;
      }
      write_stream(std::move(out), false);
      heartbeat();
      watch_client();
      return;
    }
    // A store that failed is tried again at the next change or heartbeat.
    if (!current) {
      watch_->pending = true;
      return;
    }
    if (current->tag != watch_->last_tag) {
      // One write at a time: behind a heartbeat, fetch again once it is out
      // (from the cache, most likely) rather than queue this one.
      if (watch_->writing) {
        watch_->pending = true;
        return;
      }
      watch_->last_tag = current->tag;
      return write_stream(watch_event(*current), false);
    }
    if (watch_->pending && !watch_->writing) fetch_watched();
  }

  void write_stream(std::string bytes, bool then_close) {
    watch_->writing = true;
    watch_->out = std::move(bytes);
    stream_.expires_after(server_.options_.request_timeout);
    asio::async_write(stream_, asio::buffer(watch_->out),
                      [self = shared_from_this(), then_close](beast::error_code ec, std::size_t) {
                        if (!self->watch_ || ec || then_close) return self->close();
                        self->watch_->writing = false;
                        self->stream_.expires_never();
                        if (self->watch_->pending && !self->watch_->fetching) {
                          self->fetch_watched();
                        }
                      });
  }

  void heartbeat() {
    watch_->heartbeat = std::make_unique<asio::steady_timer>(executor());
    watch_->heartbeat->expires_after(server_.options_.watch_heartbeat);
    watch_->heartbeat->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->watch_ || self->phase_ == Phase::closing) return;
      if (!self->watch_->writing && !self->watch_->fetching) {
        if (self->watch_->pending) {
          self->fetch_watched();
        } else {
          self->write_stream(std::string(kWatchHeartbeat), false);
        }
      }
      self->heartbeat();
    });
  }

  // Waits for the client to go: whatever it sends on a stream is dropped,
  // and its end (or an error) ends the stream.
  void watch_client() {
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->close();
          beast::error_code error;
          std::array<char, 512> sink{};
          const std::size_t n = self->stream_.socket().read_some(asio::buffer(sink), error);
          if (error || n == 0) return self->close();
          self->watch_client();
        });
  }

  // An answer made here rather than by handle_request, shaped as it would be.
  Response local(Response response, bool keep_alive) const {
    response.keep_alive(keep_alive);
    if (head_method_) {
      const std::size_t length = response.body().size();
      response.body().clear();
      response.content_length(length);
    }
    return response;
  }

  // A request that could not be read: the parser's refusals get their
  // answer; a vanished or stalled client only loses its connection.
  void refuse(beast::error_code ec) {
    using beast::http::error;
    using beast::http::status;
    const bool parse_error = ec.category() == make_error_code(error::end_of_stream).category();
    if (!parse_error || ec == error::end_of_stream || ec == error::partial_message) return close();
    const ServerOptions& limits = server_.options_;
    // The request line may have been read before the refusal: then the
    // answer is shaped for its method (no body to HEAD) and logged by it.
    std::string_view method;
    std::string_view target;
    if (parser_) {
      method = parser_->get().method_string();
      target = parser_->get().target();
    }
    head_method_ = method == "HEAD";
    if (head_at_ == 0) head_at_ = now_ns();
    method_ = Metrics::method_index(method);
    // Refused in its head (the route named by the request line, when it was
    // read) or in its body (the route admit() found).
    if (route_label_ == Metrics::kUnrouted && parser_ && !method.empty()) {
      route_label_ = route_label(parser_->get());
    }
    if (limits.access_log && logged_.empty()) {
      logged_ = method.empty() ? std::string("- -") : std::string(method) + " " + escaped(target);
    }
    if (ec == error::body_limit) {
      return respond(local(problem_response(status::payload_too_large,
                                            "the body is larger than " +
                                                std::to_string(limits.body_limit) + " bytes"),
                           false));
    }
    if (ec == error::header_limit || ec == error::buffer_overflow) {
      return respond(local(problem_response(status::request_header_fields_too_large,
                                            "the request head, a chunk-size line or the trailers "
                                            "are larger than " +
                                                std::to_string(limits.header_limit) + " bytes"),
                           false));
    }
    respond(
        local(problem_response(status::bad_request, "malformed request: " + ec.message()), false));
  }

  void respond(Response response) {
    count_answer(response.result_int());
    response_ = std::move(response);
    if (stopping_) response_.keep_alive(false);
    phase_ = Phase::writing;
    stream_.expires_after(server_.options_.request_timeout);
    beast::http::async_write(stream_, response_,
                             beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t bytes) {
    if (server_.options_.access_log) {
      const std::scoped_lock lock(server_.log_mutex_);
      if (ec) {
        std::printf("%s %u cut after %zu bytes: %s\n", logged_.c_str(), response_.result_int(),
                    bytes, ec.message().c_str());
      } else {
        std::printf("%s %u %zu\n", logged_.c_str(), response_.result_int(), bytes);
      }
      std::fflush(stdout);
      logged_.clear();
    }
    if (ec) return close();
    if (!response_.keep_alive() || stopping_) return linger();
    read();
  }

  // Ends the connection after an answer: no more sending, then what the
  // client still sends is read and dropped, within bounds, then it closes.
  void linger() {
    phase_ = Phase::closing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    drain_ = std::make_unique<std::array<char, 4096>>();
    lingered_ = 0;
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(*drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ >= kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  // Cancelled, not closed: a request whose bytes were already read still
  // completes, and gets its answer.
  void cancel() {
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  void close() {
    phase_ = Phase::closing;
    deadline_.cancel();
    if (watch_ && watch_->heartbeat) watch_->heartbeat->cancel();
    if (watch_ && watch_->retry) watch_->retry->cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
  // The parser keeps a reference to it.
  std::function<void(std::uint64_t, boost::core::string_view, beast::error_code&)> on_chunk_ =
      [](std::uint64_t, boost::core::string_view extensions, beast::error_code& ec) {
        if (extensions.size() > kChunkExtensionLimit) ec = beast::http::error::bad_chunk_extension;
      };
  asio::steady_timer deadline_;
  Response response_;
  std::string logged_;
  std::unique_ptr<std::array<char, 4096>> drain_;
  std::size_t lingered_ = 0;
  std::atomic<std::int64_t> idle_since_{0};
  Route route_ = Route::health;
  Phase phase_ = Phase::idle;
  std::unique_ptr<WatchState> watch_;  // on a watch stream
  bool head_method_ = false;
  // For the metrics: when the head (or its refusal) came, and what it named.
  std::int64_t head_at_ = 0;
  std::size_t route_label_ = Metrics::kUnrouted;
  std::size_t method_ = Metrics::method_index("");

  void count_answer(unsigned status) {
    const std::int64_t at = head_at_ != 0 ? head_at_ : now_ns();
    server_.backend_.metrics().count_request(route_label_, method_, status,
                                             std::chrono::nanoseconds(now_ns() - at));
    head_at_ = 0;
    route_label_ = Metrics::kUnrouted;
    method_ = Metrics::method_index("");
  }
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
      loops_(make_loops(options_.threads)),
      acceptor_(*loops_.front()),
      grace_timer_(*loops_.front()),
      retry_timer_(*loops_.front()),
      signals_(*loops_.front()) {
  if (options_.max_connections == 0) options_.max_connections = connection_cap();
  // Everything the loops share exists before the first of them runs.
  for (auto& loop : loops_) work_.push_back(asio::make_work_guard(*loop));
  if (backend_.store().may_block()) {
    store_pool_ = std::make_unique<StorePool>(options_.store_threads, options_.store_queue);
  }
  Metrics::Gauges gauges;
  gauges.open_connections = [this] { return open_connections_.load(std::memory_order_relaxed); };
  gauges.open_watchers = [this] { return open_watchers_.load(std::memory_order_relaxed); };
  if (store_pool_) {
    gauges.pool_queue_length = [pool = store_pool_.get()] { return pool->queued(); };
    gauges.pool_waits = [pool = store_pool_.get()] { return pool->waits(); };
  }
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
  asio::post(*loops_.front(), [this] { accept(); });
  for (auto& loop : loops_) threads_.emplace_back([&io = *loop] { io.run(); });
}

void Server::stop_on_signals() {
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([this](const beast::error_code& ec, int) {
    if (!ec) stop();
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
    if (!acceptor_.is_open()) return;  // stopped
    if (!ec) {
      if (accept_failing_) {
        accept_failing_ = false;
        std::fputs("quorbel-service: accepting connections again\n", stderr);
      }
      if (open_connections_.load(std::memory_order_relaxed) >= options_.max_connections) {
        if (!warned_cap_) {
          warned_cap_ = true;
          std::fprintf(stderr,
                       "quorbel-service: %zu connections open, the most allowed: the longest-idle "
                       "ones are closed to admit new ones (said once)\n",
                       options_.max_connections);
        }
        if (!evict_idle()) {
          beast::error_code ignored;
          socket.close(ignored);  // none idle: the newcomer is the one turned away
          return accept();
        }
      }
      std::make_shared<Session>(std::move(socket), *this)->start();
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
      std::fprintf(stderr, "quorbel-service: accept failed: %s; retrying every 100 ms\n",
                   ec.message().c_str());
    }
    retry_timer_.expires_after(std::chrono::milliseconds(100));
    retry_timer_.async_wait([this](const beast::error_code& wait_error) {
      if (!wait_error) accept();
    });
  });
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
