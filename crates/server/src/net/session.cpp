#include "net/session.hpp"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "app/store_pool.hpp"
#include "db/store.hpp"
#include "http/answers/answers.hpp"
#include "http/exchange.hpp"
#include "http/problem.hpp"
#include "net/feed_stream.hpp"
#include "net/file_push.hpp"
#include "net/watch_stream.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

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

Session::Session(tcp::socket socket, SessionHost& host, std::shared_ptr<asio::ssl::context> tls)
    : stream_(std::move(socket), std::move(tls)),
      host_(host),
      // The read buffer holds at most a head's worth: it bounds the head, a
      // chunk-size line and the trailers alike, which the parser can only
      // take whole; body bytes pass through it.
      buffer_(host.options().header_limit),
      on_chunk_([](std::uint64_t, boost::core::string_view extensions, beast::error_code& ec) {
        if (extensions.size() > kChunkExtensionLimit) ec = beast::http::error::bad_chunk_extension;
      }),
      deadline_(stream_.get_executor()),
      send_deadline_(stream_.get_executor()),
      method_(Metrics::method_index("")) {
  host_.connection_opened();
  beast::error_code ec;
  const tcp::endpoint peer = stream_.tcp().socket().remote_endpoint(ec);
  if (!ec) {
    client_ = peer.address().is_v6() ? "[" + peer.address().to_string() + "]"
                                     : peer.address().to_string();
    client_ += ":" + std::to_string(peer.port());
  } else {
    client_ = "-";
  }
  logged_.client = client_;
  // A large answer goes out as TLS records one after another: none waits
  // for the previous one's acknowledgement.
  if (stream_.tls()) stream_.tcp().socket().set_option(tcp::no_delay(true), ec);
}

Session::~Session() {
  events_.reset();  // leaves the hub and the count of streams
  host_.connection_closed();
  host_.leave(this);
}

void Session::start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->host_.enter(self.get())) return;
    if (self->stream_.tls()) return self->handshake();
    self->read();
  });
}

void Session::handshake() {
  phase_ = Phase::handshake;
  idle_since_.store(now_ns(), std::memory_order_relaxed);
  // A client that stalls in the handshake is cut as one that stalls in its
  // request; one that is no TLS client (plain HTTP, say) fails it, and is
  // closed unanswered: nothing goes out in the clear.
  stream_.tcp().expires_after(host_.options().request_timeout);
  stream_.async_handshake([self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->close();
    self->read();
  });
}

void Session::stop() {
  stopping_ = true;
  if (phase_ == Phase::streaming) return close();
  close_if_idle();
}

void Session::close_if_idle() {
  if (phase_ == Phase::handshake) return cancel();
  if (phase_ == Phase::idle && parser_ && !parser_->got_some() && buffer_.size() == 0) cancel();
}

void Session::evict() {
  if (phase_ == Phase::idle || phase_ == Phase::handshake) cancel();
}

void Session::read() {
  phase_ = Phase::idle;
  const ServerOptions& options = host_.options();
  parser_.emplace();
  parser_->body_limit(options.body_limit);
  parser_->header_limit(static_cast<std::uint32_t>(options.header_limit));
  parser_->on_chunk_header(on_chunk_);
  if (buffer_.size() == 0) idle_since_.store(now_ns(), std::memory_order_relaxed);
  stream_.tcp().expires_after(options.request_timeout);
  // The head only (the body, if any, after admission), as
  // http::async_read_header reads it, without its composed operations.
  parser_->eager(false);
  head_bytes_ = 0;
  read_head();
}

void Session::read_head() {
  // What is buffered first (a request sent behind the last), then reads
  // until the head is whole.
  if (!parser_) return close();  // not reached: read() set it up
  while (buffer_.size() != 0) {
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    head_bytes_ += used;
    if (ec == beast::http::error::need_more) break;
    if (ec || parser_->is_header_done()) return on_head(ec, head_bytes_);
    if (used == 0) break;  // not reached: the parser takes bytes or wants more
  }
  const std::size_t room = beast::read_size(buffer_, 65536);
  if (room == 0) return on_head(beast::http::error::buffer_overflow, head_bytes_);
  stream_.async_read_some(
      buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->buffer_.commit(n);
        if (!self->parser_) return self->close();  // not reached: read() set it up
        if (ec == asio::error::eof) {
          // Nothing of a request: the client is gone. Part of one: it ends
          // there, as the parser judges.
          if (!self->parser_->got_some()) {
            return self->on_head(beast::http::error::end_of_stream, self->head_bytes_);
          }
          ec = {};
          self->parser_->put_eof(ec);
          return self->on_head(ec ? ec : beast::http::error::partial_message, self->head_bytes_);
        }
        if (ec) return self->on_head(ec, self->head_bytes_);
        self->read_head();
      });
}

void Session::on_head(beast::error_code ec, std::size_t head_bytes) {
  idle_since_.store(0, std::memory_order_relaxed);
  head_at_ = now_ns();
  // The parser bounds the request line and the fields each; the limit is
  // for the two together.
  if (!ec && head_bytes > host_.options().header_limit) ec = beast::http::error::header_limit;
  exchange_.events_wanted = false;
  if (ec) return refuse(ec);
  if (!parser_) return close();  // not reached: read() set it up
  const RequestHead& head = parser_->get().base();
  read_exchange(&head, exchange_);
  if (host_.access_log().enabled()) {
    AccessLog::name_request(logged_, head.method_string(), head.target());
    logged_.started_ns = head_at_;
  }
  method_ = Metrics::method_index(head.method_string());
  auto target = admit(host_.backend(), parser_->get());
  const std::size_t label = target ? label_of(target->route) : target.error().route_label;
  exchange_.events_wanted = wants_event_stream(head, label);
  if (!target) {
    route_label_ = target.error().route_label;
    Response response = std::move(target.error().response);
    // A body announced and not read cannot be told from a next request.
    if (!parser_->is_done()) response.keep_alive(false);
    return respond(std::move(response));
  }
  target_ = std::move(*target);
  route_label_ = label_of(target_.route);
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

void Session::read_body() {
  if (!parser_) return close();  // not reached: on_head() kept it
  // What came with the head (often the whole body) is parsed here at once,
  // as the read would first; only what is still to come is waited for.
  parser_->eager(true);
  while (buffer_.size() != 0 && !parser_->is_done()) {
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == beast::http::error::need_more) break;
    if (ec) return refuse(ec);
    if (used == 0) break;  // not reached: the parser takes bytes or wants more
  }
  if (parser_->is_done()) return handle();
  beast::http::async_read(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::on_body, shared_from_this()));
}

void Session::on_body(beast::error_code ec, std::size_t /*bytes*/) {
  if (ec) return refuse(ec);
  handle();
}

void Session::handle() {
  phase_ = Phase::handling;
  if (!parser_) return close();  // not reached: the read kept it
  Request request = parser_->release();
  parser_.reset();
  Course course = course_of(
      host_.backend(), request, target_, host_.options().body_limit,
      [this] { return host_.watch_opened(); },
      [this, &request] { return answer_from_kept_head(request); });
  switch (course.way) {
    case Course::Way::taken:
      return;
    case Course::Way::refused:
      return respond(local(std::move(course.answer), request.keep_alive()));
    case Course::Way::answered:
      return respond(std::move(course.answer));
    case Course::Way::offload:
      return offload(std::move(request));
    case Course::Way::watch: {
      WatchStream::Params params{target_.id, request.version(), request.keep_alive(),
                                 exchange_.head_method, course.last_event_id.value_or("")};
      auto stream = std::make_shared<WatchStream>(*this, std::move(params));
      events_ = stream;
      return stream->start();
    }
    case Course::Way::feed: {
      FeedStream::Params params{
          request.version(), request.keep_alive(), exchange_.head_method,
          course.last_event_id ? std::move(course.last_event_id) : target_.since};
      auto stream = std::make_shared<FeedStream>(*this, std::move(params));
      events_ = stream;
      return stream->start();
    }
  }
}

bool Session::answer_from_kept_head(const Request& request) {
  // (CORS fields, a stream's refusal and a closing connection shape an
  // answer beyond its kind: those go the whole way.)
  if (target_.writes || exchange_.events_wanted || stopping_) return false;
  if (target_.route != Route::health && target_.route != Route::snapshot) return false;
  if (request.method() != http::verb::get && !exchange_.head_method) return false;
  if (!host_.options().cors_origins.list()->empty()) return false;
  std::optional<KeptAnswer> kept;
  if (target_.route == Route::snapshot) {
    kept = kept_snapshot_answer(host_.backend(), request, target_);
    if (!kept) return false;
  }
  head_key_.clear();
  head_key_ += kept ? (kept->not_modified ? 'n' : 's') : 'h';
  head_key_ += static_cast<char>(request.version());
  head_key_ += request.keep_alive() ? 'k' : 'c';
  head_key_ += exchange_.head_method ? 'H' : 'G';
  if (kept) {
    head_key_ += kept->tag;
    if (kept->body) head_key_ += std::to_string(kept->body->size());
  }
  head_status_ = kept && kept->not_modified ? 304 : 200;
  for (const KeptHead& head : kept_heads_) {
    if (head.key != head_key_) continue;
    head_key_.clear();
    count_answer(head.status);
    const std::string& date = http_date();
    head_.assign(head.text, 0, head.date_at);
    head_ += date;
    head_.append(head.text, head.date_at + date.size(), head.id_at - head.date_at - date.size());
    head_ += exchange_.request_id;
    head_.append(head.text, head.id_at + head.id_size);
    if (exchange_.head_method) {
      response_.body().clear();
    } else if (kept) {
      response_.body().share(kept->body);
    } else {
      response_.body() = head.body;
    }
    transmit(head.status, request.keep_alive(), Coding::identity);
    return true;
  }
  respond(kept ? kept_response(*kept, request)
               : handle_admitted(host_.backend(), request, target_));
  return true;
}

void Session::keep_head(unsigned status, const Payload& body) {
  const std::string key = std::move(head_key_);
  head_key_.clear();
  if (status != head_status_) return;
  static constexpr std::string_view kDate = "\r\nDate: ";
  static constexpr std::string_view kId = "\r\nX-Request-Id: ";
  const std::string& date = http_date();  // as finish() set it, unless a second passed since
  const std::size_t date_at = head_.find(kDate);
  const std::size_t id_at = head_.find(kId);
  if (date_at == std::string::npos || id_at == std::string::npos || id_at < date_at ||
      head_.compare(date_at + kDate.size(), date.size(), date) != 0 ||
      head_.compare(id_at + kId.size(), exchange_.request_id.size(), exchange_.request_id) != 0) {
    return;
  }
  KeptHead& kept = kept_heads_[next_kept_++ % kept_heads_.size()];
  kept.key = key;
  kept.text = head_;
  kept.date_at = date_at + kDate.size();
  kept.id_at = id_at + kId.size();
  kept.id_size = exchange_.request_id.size();
  kept.status = status;
  kept.body.clear();
  if (target_.route == Route::health) kept.body = body;
}

void Session::offload(Request request) {
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  const bool keep_alive = request.keep_alive();
  const unsigned version = request.version();
  const auto lane = target_.writes ? StorePool::Lane::write : StorePool::Lane::read;
  const auto timeout = host_.options().store_timeout;
  // The store ends its writes by then, so that its own answer comes before
  // this one's deadline, and none lands after the deadline's answer.
  const auto store_deadline = std::chrono::steady_clock::now() + timeout;
  const bool queued = host_.store_pool()->post(
      [self = shared_from_this(), claimed, target = target_, request = std::move(request),
       store_deadline] {
        if (claimed->load(std::memory_order_acquire)) return;  // answered at the deadline
        const service::db::CallDeadline within(store_deadline);
        StoreThreadsAnswer answer = answer_on_store_threads(self->host_.backend(), request, target);
        asio::post(self->executor(), [self, claimed, response = std::move(answer.response),
                                      making = std::move(answer.making)]() mutable {
          if (claimed->exchange(true)) return;
          self->deadline_.cancel();
          self->respond(std::move(response));
        });
      },
      lane);
  if (!queued) return respond(local(store_queue_full(version), keep_alive));
  deadline_.expires_after(timeout + kDeadlineMargin);
  deadline_.async_wait(
      [self = shared_from_this(), claimed, keep_alive, version, timeout](beast::error_code ec) {
        if (ec || claimed->exchange(true)) return;
        Backend& backend = self->host_.backend();
        backend.store_failed(
            {db::StoreError::Kind::unavailable,
             "no answer within the store timeout of " + std::to_string(timeout.count()) + " ms"});
        backend.metrics().count_store_deadline();
        self->respond(self->local(store_deadline_passed(version), keep_alive));
      });
}

void Session::watch_refused(Response response, bool keep_alive) {
  events_.reset();
  respond(local(std::move(response), keep_alive));
}

void Session::watch_streaming() {
  phase_ = Phase::streaming;
  count_answer(200);
}

std::string Session::stream_head(unsigned http_version, bool head_only) const {
  return server::stream_head(exchange_, target_.route, http_version, head_only,
                             host_.options().cors_origins, host_.options().event_retry.count());
}

void Session::write_stream(const std::string& head, const SnapshotCache::Body& body,
                           std::uint64_t events, std::function<void()> written) {
  stream_events_ += events;
  const std::size_t written_bytes =
      head.size() + (body ? body->text().size() + WatchEvent::kTail.size() : 0);
  stream_bytes_ += written_bytes;
  // Streams go as identity.
  host_.backend().metrics().count_response_bytes(Coding::identity, written_bytes);
  stream_.tcp().expires_after(host_.options().request_timeout);
  const std::array<asio::const_buffer, 3> bytes{
      asio::buffer(head), body ? asio::buffer(body->text()) : asio::const_buffer(),
      body ? asio::buffer(WatchEvent::kTail.data(), WatchEvent::kTail.size())
           : asio::const_buffer()};
  send(body, head.size() + (body ? WatchEvent::kTail.size() : 0));
  asio::async_write(
      stream_, bytes,
      [self = shared_from_this(), written = std::move(written)](beast::error_code ec, std::size_t) {
        self->sent();
        if (ec) return self->close();
        self->stream_.tcp().expires_never();
        written();
      });
}

void Session::send(const std::shared_ptr<const SharedText>& shared, std::size_t own) {
  sending_pin_ = SendBudget::Pin(host_.backend().send_budget(), shared, own);
  sending_own_.store(own, std::memory_order_relaxed);
  sending_shared_.store(reinterpret_cast<std::uintptr_t>(shared.get()), std::memory_order_relaxed);
  sending_shared_bytes_.store(shared ? shared->size() : 0, std::memory_order_relaxed);
  sending_since_.store(now_ns(), std::memory_order_relaxed);
}

void Session::sent() {
  sending_since_.store(0, std::memory_order_relaxed);
  sending_pin_ = {};
}

void Session::watch_client() {
  // Read from the socket, beneath TLS if any: the bytes are only dropped,
  // and the stream never reads again (nor does it write what only a read
  // would call for: TLS renegotiation is off).
  stream_.tcp().socket().async_wait(
      tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        beast::error_code error;
        std::array<char, 512> sink{};
        const std::size_t n = self->stream_.tcp().socket().read_some(asio::buffer(sink), error);
        if (error || n == 0) return self->close();
        self->watch_client();
      });
}

Response Session::local(Response response, bool keep_alive) const {
  response.set(http::field::date, http_date());
  response.keep_alive(keep_alive);
  if (exchange_.head_method) strip_body_for_head(response);
  return response;
}

void Session::refuse(beast::error_code ec) {
  using beast::http::error;
  const bool parse_error = ec.category() == make_error_code(error::end_of_stream).category();
  if (!parse_error || ec == error::end_of_stream || ec == error::partial_message) return close();
  const ServerOptions& limits = host_.options();
  // The request line may have been read before the refusal: then the
  // answer is shaped for its method (no body to HEAD) and logged by it.
  std::string_view method;
  std::string_view target;
  if (parser_) {
    method = parser_->get().method_string();
    target = parser_->get().target();
  }
  exchange_.head_method = method == "HEAD";
  if (head_at_ == 0) head_at_ = now_ns();
  method_ = Metrics::method_index(method);
  // Refused in its head (the route named by the request line, when it was
  // read) or in its body (the route admit() found).
  if (route_label_ == kUnrouted && !method.empty()) route_label_ = route_label(target);
  if (exchange_.request_id.empty()) new_request_id(exchange_.request_id);
  if (host_.access_log().enabled() && logged_.method.empty()) {
    AccessLog::name_request(logged_, method, target);
    logged_.started_ns = head_at_;
  }
  if (ec == error::body_limit) return respond(local(body_too_large(limits.body_limit), false));
  if (ec == error::header_limit || ec == error::buffer_overflow) {
    return respond(local(head_too_large(limits.header_limit), false));
  }
  respond(local(malformed_request(ec.message()), false));
}

void Session::respond(Response response) {
  if (exchange_.request_id.empty()) new_request_id(exchange_.request_id);
  finish_answer(response, exchange_, route_label_, host_.options().cors_origins);
  count_answer(response.result_int());
  response_ = std::move(response);
  if (stopping_) response_.keep_alive(false);
  Coding coding = Coding::identity;
  if (const auto coded = response_.find(http::field::content_encoding); coded != response_.end()) {
    coding = coded->value() == "zstd" ? Coding::zstd : Coding::gzip;
  }
  // The head as one buffer beside the body, in one gathered write: the
  // serializer's walk of the fields as a chain of buffer views costs more
  // than writing them out once.
  write_head(response_, head_);
  if (!head_key_.empty()) {
    if (host_.options().cors_origins.list()->empty() && !stopping_) {
      keep_head(response_.result_int(), response_.body());
    }
    head_key_.clear();
  }
  transmit(response_.result_int(), response_.keep_alive(), coding);
}

void Session::transmit(unsigned status, bool keep_alive, Coding coding) {
  answer_status_ = status;
  answer_keep_alive_ = keep_alive;
  phase_ = Phase::writing;
  const Payload& body = response_.body();
  host_.backend().metrics().count_response_bytes(coding, body.size());
  send(body.shared(), body.shared() ? 0 : body.size());
  stream_.tcp().expires_after(host_.options().request_timeout);
  if (const BodyFile* file = file_to_send(body)) return send_file(*file);
  const std::string_view bytes = body.view();
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                                  asio::buffer(bytes.data(), bytes.size())};
  // One write, which sends a small answer whole; what it leaves goes out
  // by a gathered write that goes on until all is sent.
  stream_.async_write_some(buffers, [self = shared_from_this(), buffers](beast::error_code ec,
                                                                         std::size_t n) {
    if (ec || n == asio::buffer_size(buffers)) return self->on_write(ec, n);
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
    rest.consume(n);
    asio::async_write(self->stream_, rest, [self, n](beast::error_code error, std::size_t more) {
      self->on_write(error, n + more);
    });
  });
}

void Session::on_write(beast::error_code ec, std::size_t bytes) {
  sent();
  if (host_.access_log().enabled()) {
    const std::string why = ec ? ec.message() : std::string();
    logged_.request_id = exchange_.request_id;
    host_.access_log().line(logged_,
                            {.status = answer_status_,
                             .bytes = bytes,
                             .error = ec ? &why : nullptr,
                             .events = std::nullopt},
                            now_ns());
    logged_ = {};
    logged_.client = client_;
  }
  exchange_.clear();
  // A shared snapshot is not kept alive by an idle connection.
  response_.body().clear();
  if (ec) return close();
  if (!answer_keep_alive_ || stopping_) return linger();
  read();
}

const BodyFile* Session::file_to_send(const Payload& body) {
  if (stream_.tls() || !body.shared()) return nullptr;
  const BodyFile* file = body.shared()->file();
  if (file == nullptr || file->size() != body.size()) return nullptr;
  if (!files_ready_) {
    // Once a connection; a socket that cannot be readied is sent text.
    if (ready_for_files(stream_.tcp().socket().native_handle())) return nullptr;
    files_ready_ = true;
  }
  return file;
}

void Session::send_file(const BodyFile& file) {
  file_ = &file;
  file_sent_ = 0;
  file_timed_out_ = false;
  // The answer goes out within the request timeout, as a written one does
  // under the TCP stream's: then the wait for the socket is cancelled.
  send_deadline_.expires_after(host_.options().request_timeout);
  send_deadline_.async_wait(
      [self = shared_from_this(), sends = ++file_sends_](beast::error_code ec) {
        if (ec || sends != self->file_sends_ || self->file_ == nullptr) return;
        self->file_timed_out_ = true;
        self->cancel();
      });
  push_file_now();
}

void Session::push_file_now() {
  auto pushed = push_file(stream_.tcp().socket().native_handle(), head_, *file_, file_sent_);
  if (!pushed) {
    return file_sent_out(beast::error_code(pushed.error().value(), beast::system_category()));
  }
  if (*pushed == Pushed::all) return file_sent_out({});
  stream_.tcp().socket().async_wait(tcp::socket::wait_write,
                                    [self = shared_from_this()](beast::error_code ec) {
                                      if (self->file_timed_out_) {
                                        return self->file_sent_out(beast::error::timeout);
                                      }
                                      if (ec) return self->file_sent_out(ec);
                                      self->push_file_now();
                                    });
}

void Session::file_sent_out(beast::error_code ec) {
  send_deadline_.cancel();
  file_ = nullptr;
  // The bytes of the head and the body that went, as a written answer's.
  on_write(ec, file_sent_);
}

void Session::linger() {
  phase_ = Phase::closing;
  if (!stream_.tls()) return linger_tcp();
  // close_notify first, so that the client tells the end of the answer
  // from a cut; then the rest as without TLS.
  stream_.tcp().expires_after(kLingerTime);
  stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->linger_tcp(); });
}

void Session::linger_tcp() {
  beast::error_code ec;
  stream_.tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  drain_ = std::make_unique<std::array<char, 4096>>();
  lingered_ = 0;
  stream_.tcp().expires_after(kLingerTime);
  drain();
}

void Session::drain() {
  stream_.tcp().async_read_some(asio::buffer(*drain_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                  self->lingered_ += n;
                                  if (ec || self->lingered_ >= kLingerBytes) return self->close();
                                  self->drain();
                                });
}

void Session::cancel() {
  beast::error_code ignored;
  stream_.tcp().socket().cancel(ignored);
}

void Session::close() {
  if (phase_ == Phase::streaming && host_.access_log().enabled()) {
    // A stream is logged once it ends.
    logged_.request_id = exchange_.request_id;
    host_.access_log().line(
        logged_,
        {.status = 200, .bytes = stream_bytes_, .error = nullptr, .events = stream_events_},
        now_ns());
  }
  phase_ = Phase::closing;
  deadline_.cancel();
  if (events_) events_->cancel();
  beast::error_code ignored;
  stream_.tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.tcp().socket().close(ignored);
}

void Session::count_answer(unsigned status) {
  const std::int64_t at = head_at_ != 0 ? head_at_ : now_ns();
  host_.backend().metrics().count_request(route_label_, method_, status,
                                          std::chrono::nanoseconds(now_ns() - at));
  head_at_ = 0;
  route_label_ = kUnrouted;
  method_ = Metrics::method_index("");
}

}  // namespace server
