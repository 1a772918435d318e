// One HTTP connection, plain or TLS: after the TLS handshake, if any
// (within the request timeout), reads a request under the limits, has the handler
// admit its head and answer it (on the store's threads when the store may
// block), writes the answer, and goes on while the client keeps the
// connection alive; a watch or feed stream request turns it into a
// WatchStream's or FeedStream's connection. It moves bytes: what an answer
// carries and where it is made are http/exchange.hpp's decisions. Its one
// saving of its own: the head of its last answers of a kind (a probe, a
// kept snapshot, its 304) is kept and sent again with a new Date and id.
// On plain TCP, a shared body with a sealed file (base/body_file.hpp) goes
// out by sendfile after its head, without a copy; else as text.
//
// A Session is shared by the handlers in flight on it and reaches its
// server through SessionHost, which must outlive it. All its handlers run
// on its own loop, one at a time; only idle_since(), claim_idle() and
// sending() are called from elsewhere.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/backend.hpp"
#include "base/codings.hpp"
#include "http/exchange.hpp"
#include "http/handler.hpp"
#include "net/access_log.hpp"
#include "net/file_push.hpp"
#include "net/options.hpp"
#include "net/transport.hpp"

namespace server {

class Session;
class StorePool;

// An event stream a connection carries once its request turned into one
// (a watch, the change feed), owned by the Session; on its loop.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Begins: the first read, then the head.
  virtual void start() = 0;
  // The connection is closing: the stream's timers stop.
  virtual void cancel() = 0;
};

// What a session needs of the server it belongs to. Every member may be
// called from any loop.
class SessionHost {
 public:
  [[nodiscard]] virtual const ServerOptions& options() const noexcept = 0;
  [[nodiscard]] virtual Backend& backend() noexcept = 0;
  // The threads for calls to a store that may block, and for rendering
  // snapshots of one that never does.
  [[nodiscard]] virtual StorePool* store_pool() noexcept = 0;
  [[nodiscard]] virtual AccessLog& access_log() noexcept = 0;
  // A session signs in once it runs (false once stopping: it then closes)
  // and off when it ends.
  [[nodiscard]] virtual bool enter(Session* session) = 0;
  virtual void leave(Session* session) noexcept = 0;
  // Open connections and watch streams, as counted for the caps and the
  // metrics; a watch stream past the cap is refused (false).
  virtual void connection_opened() noexcept = 0;
  virtual void connection_closed() noexcept = 0;
  [[nodiscard]] virtual bool watch_opened() noexcept = 0;
  virtual void watch_closed() noexcept = 0;

 protected:
  ~SessionHost() = default;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // TLS by `tls` when it is not null.
  Session(boost::asio::ip::tcp::socket socket, SessionHost& host,
          std::shared_ptr<boost::asio::ssl::context> tls);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the handshake or the read, on its loop, once signed in.
  void start();

  [[nodiscard]] auto executor() { return stream_.get_executor(); }
  [[nodiscard]] SessionHost& host() noexcept { return host_; }

  // What it sends now: since when its answer (or watch event) has waited
  // to go out (0: it sends nothing), its own bytes, and the shared body it
  // sends, by address (never followed: others may free it) and size.
  struct Sending {
    std::int64_t since = 0;
    std::size_t own = 0;
    std::uintptr_t shared = 0;
    std::size_t shared_bytes = 0;
  };
  [[nodiscard]] Sending sending() const noexcept {
    return {sending_since_.load(std::memory_order_relaxed),
            sending_own_.load(std::memory_order_relaxed),
            sending_shared_.load(std::memory_order_relaxed),
            sending_shared_bytes_.load(std::memory_order_relaxed)};
  }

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

  // On its loop: an idle connection (or one in its handshake) closes now, a busy one after its
  // answer, a watch stream at once (no answer is in flight on it).
  void stop();
  // On its loop: closes the connection if it is still idle.
  void close_if_idle();
  // On its loop, for a connection chosen to make room at the cap: closes it
  // while it waits for a head, whole or part, or is in its handshake (a client that sends half a
  // head is no more entitled to its place than one that sends nothing).
  void evict();
  // On its loop, once the grace has run out: the answer in flight is cut,
  // and logged as cut.
  void cut() { close(); }
  // On its loop, for an answer the send budget cuts: closes the connection
  // if the answer that began at `since` is still going out (not one after).
  void cut_if_sending_since(std::int64_t since) {
    if (sending_since_.load(std::memory_order_relaxed) == since) close();
  }

  // --- For the watch stream this connection carries, on its loop --------
  // The stream's first answer was a refusal: answered as any other, and
  // the connection goes on as the request wished.
  void watch_refused(Response response, bool keep_alive);
  // The stream's head goes out: the request is answered 200.
  void watch_streaming();
  // Writes `head`, then `body` and the event's tail when there is a body
  // (kept by the caller until then), within the request timeout, then calls
  // `written`; a write that fails closes the connection.
  // `events`: how many events they hold, for the access log.
  void write_stream(const std::string& head, const SnapshotCache::Body& body, std::uint64_t events,
                    std::function<void()> written);
  // The stream's head (with this request's X-Request-Id), then, unless
  // `head_only`, the retry: line an EventSource reconnects by.
  [[nodiscard]] std::string stream_head(unsigned http_version, bool head_only) const;
  // Drops what the client sends on the stream, and closes the connection
  // once it goes (or fails).
  void watch_client();
  [[nodiscard]] bool closing() const noexcept { return phase_ == Phase::closing; }
  void close();

 private:
  enum class Phase : std::uint8_t { handshake, idle, body, handling, writing, streaming, closing };

  // TLS: the handshake, then read().
  void handshake();
  void read();
  // The rest of read(): parses what is buffered, reads more until the head
  // is whole, then on_head().
  void read_head();
  void on_head(boost::beast::error_code ec, std::size_t head_bytes);
  void read_body();
  void on_body(boost::beast::error_code ec, std::size_t bytes);
  void handle();
  // The store call on the store's own threads, answered by whichever comes
  // first: its result or the deadline.
  void offload(Request request);
  // An answer made here rather than by the handler, shaped as it would be.
  [[nodiscard]] Response local(Response response, bool keep_alive) const;
  // A request that could not be read: the parser's refusals get their
  // answer; a vanished or stalled client only loses its connection.
  void refuse(boost::beast::error_code ec);
  void respond(Response response);
  // The sealed file of a body that may go out by sendfile (plain TCP, a
  // body that is all of a shared text with a file); null: written as text.
  [[nodiscard]] const BodyFile* file_to_send(const Payload& body);
  // head_, then `file`, without a copy, within the request timeout; then
  // on_write() as for a written answer.
  void send_file(const BodyFile& file);
  void push_file_now();
  void file_sent_out(boost::beast::error_code ec);
  // The answers whose heads differ from one to the next of their kind in
  // Date and X-Request-Id alone (a probe, a kept snapshot or its 304):
  // answered from the head kept of the last one like it, or made, and
  // their head kept. False: the request is not one of them.
  bool answer_from_kept_head(const Request& request);
  // After respond() wrote the head of an answer from
  // answer_from_kept_head(): the head kept under head_key_.
  void keep_head(unsigned status, const Payload& body);
  // The head in head_ and the body of response_, in one gathered write.
  void transmit(unsigned status, bool keep_alive, Coding coding);
  void on_write(boost::beast::error_code ec, std::size_t bytes);
  // Ends the connection after an answer: no more sending, then what the
  // client still sends is read and dropped, within bounds, then it closes.
  void linger();
  // After close_notify, when there is TLS: the rest of linger().
  void linger_tcp();
  void drain();
  // Cancelled, not closed: a request whose bytes were already read still
  // completes, and gets its answer.
  void cancel();
  void count_answer(unsigned status);
  // The bytes of what goes out now, counted against the send budget.
  void send(const std::shared_ptr<const SharedText>& shared, std::size_t own);
  void sent();

  Transport stream_;
  SessionHost& host_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  // The parser keeps a reference to it.
  std::function<void(std::uint64_t, boost::core::string_view, boost::beast::error_code&)> on_chunk_;
  boost::asio::steady_timer deadline_;
  // An answer sent from a file: the file (its body's, held by response_),
  // the bytes of head_ and it sent, its deadline, and whether that passed.
  boost::asio::steady_timer send_deadline_;
  const BodyFile* file_ = nullptr;
  std::size_t file_sent_ = 0;
  std::uint64_t file_sends_ = 0;  // which send the deadline's wait is for
  bool file_timed_out_ = false;
  bool files_ready_ = false;  // the socket was readied for files (ready_for_files)
  Response response_;
  std::string head_;            // response_'s head, as it is written
  unsigned answer_status_ = 0;  // of the answer being written
  bool answer_keep_alive_ = true;
  // A head as written, but for its Date and X-Request-Id, which are put in
  // at date_at (as long as http_date()'s) and id_at (id_size long).
  struct KeptHead {
    std::string key;  // the answer's kind, HTTP version, keep-alive, method, tag, length
    std::string text;
    std::size_t date_at = 0;
    std::size_t id_at = 0;
    std::size_t id_size = 0;
    unsigned status = 0;
    Payload body;  // a probe's (shared, never changes); none for a snapshot
  };
  std::array<KeptHead, 4> kept_heads_;  // the last few kinds of answer
  std::size_t next_kept_ = 0;
  std::string head_key_;             // of the answer under way when its head is to be kept
  unsigned head_status_ = 0;         // the status its head is kept for
  AccessLog::Entry logged_;          // the access log's view of the request
  std::string client_;               // the peer, "address:port"
  Exchange exchange_;                // what the request under way says every answer to it carries
  std::uint64_t stream_events_ = 0;  // a stream's, for the access log
  std::uint64_t stream_bytes_ = 0;
  std::unique_ptr<std::array<char, 4096>> drain_;
  std::size_t lingered_ = 0;
  std::size_t head_bytes_ = 0;  // of the head being read, as the parser took them
  std::atomic<std::int64_t> idle_since_{0};
  SendBudget::Pin sending_pin_;
  std::atomic<std::int64_t> sending_since_{0};
  std::atomic<std::size_t> sending_own_{0};
  std::atomic<std::uintptr_t> sending_shared_{0};
  std::atomic<std::size_t> sending_shared_bytes_{0};
  Target target_;
  Phase phase_ = Phase::idle;
  std::shared_ptr<EventStream> events_;  // on an event stream
  bool stopping_ = false;
  // For the metrics: when the head (or its refusal) came, and what it named.
  std::int64_t head_at_ = 0;
  std::size_t route_label_ = kUnrouted;
  std::size_t method_;
};

}  // namespace server
