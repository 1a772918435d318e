// A TCP socket whose reads and writes are cut at a deadline, as those of
// beast::tcp_stream are (expires_after, expires_never; an operation still
// in flight at the deadline, or begun after it, ends in
// beast::error::timeout and the socket is closed), for a fraction of its
// cost: one timer for the connection, waited on once per deadline that
// passes rather than set and cancelled around every read and write. A
// deadline moved later is only noted; the timer, when it fires early, waits
// again for the later one. It is the byte stream beneath a Transport.
//
// Owned by one connection, on that connection's loop: every member is
// called there, and, as for any Asio stream, the socket must outlive the
// operations in flight on it (the handlers of a Session hold the session).
// The timer's own wait holds only a weak reference to its state.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

namespace server {

class TimedSocket {
  struct State;

 public:
  // On its io_context's own executor, which costs less to copy and to
  // dispatch through than the polymorphic one of a tcp::socket.
  using executor_type = boost::asio::io_context::executor_type;
  using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;
  using lowest_layer_type = socket_type;  // for the TLS stream above it
  using clock = std::chrono::steady_clock;

  // Takes over `socket`, whose executor must be an io_context's (as every
  // loop of the server is).
  explicit TimedSocket(boost::asio::ip::tcp::socket socket)
      : state_(std::make_shared<State>(adopt(std::move(socket)))) {}
  TimedSocket(TimedSocket&&) noexcept = default;
  TimedSocket& operator=(TimedSocket&&) noexcept = default;
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;
  ~TimedSocket() = default;

  [[nodiscard]] executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  [[nodiscard]] socket_type& socket() noexcept { return state_->socket; }
  [[nodiscard]] socket_type& lowest_layer() noexcept { return state_->socket; }

  // The reads and writes in flight, and those begun before the next call of
  // either, end at `after` from now.
  void expires_after(clock::duration after) {
    State& state = *state_;
    state.deadline = clock::now() + after;
    state.expired = false;
    state.timed_out = false;
    if (!state.armed) arm(state_);
  }
  // No deadline.
  void expires_never() noexcept {
    state_->deadline = clock::time_point::max();
    state_->expired = false;
  }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    State& state = *state_;
    if (state.expired) return time_out(std::forward<Handler>(handler));
    ++state.pending;
    state.socket.async_read_some(
        buffers, Done<std::decay_t<Handler>>{std::forward<Handler>(handler), &state});
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    State& state = *state_;
    if (state.expired) return time_out(std::forward<Handler>(handler));
    ++state.pending;
    state.socket.async_write_some(
        buffers, Done<std::decay_t<Handler>>{std::forward<Handler>(handler), &state});
  }

  // An operation's handler, as Asio calls it: beast::error::timeout in
  // place of the error that closing the socket gave, when that is why.
  template <class Handler>
  struct Done {
    Handler handler;
    State* state;
    void operator()(boost::beast::error_code ec, std::size_t bytes) {
      --state->pending;
      if (ec && state->timed_out) ec = boost::beast::error::timeout;
      std::move(handler)(ec, bytes);
    }
  };

 private:
  struct State {
    explicit State(socket_type s) : socket(std::move(s)), timer(socket.get_executor()) {}
    socket_type socket;
    boost::asio::steady_timer timer;
    clock::time_point deadline = clock::time_point::max();
    std::size_t pending = 0;  // reads and writes in flight
    bool armed = false;       // the timer is waited on
    bool expired = false;     // the deadline passed with nothing in flight
    bool timed_out = false;   // the socket was closed at the deadline
  };

  static socket_type adopt(boost::asio::ip::tcp::socket socket) {
    const auto* loop = socket.get_executor().target<executor_type>();
    if (loop == nullptr) throw std::invalid_argument("TimedSocket: a socket of no io_context");
    boost::beast::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec || !socket.is_open()) return socket_type(*loop);
    const auto handle = socket.release(ec);
    if (ec) return socket_type(*loop);
    return socket_type(*loop, local.protocol(), handle);
  }

  // Waits for the deadline (or, when it is moved later, for the new one).
  static void arm(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    state.armed = true;
    state.timer.expires_at(state.deadline);
    state.timer.async_wait([weak = std::weak_ptr<State>(shared)](boost::beast::error_code ec) {
      const auto alive = weak.lock();
      if (!alive) return;
      State& now = *alive;
      now.armed = false;
      if (ec || now.deadline == clock::time_point::max()) return;
      if (clock::now() < now.deadline) return arm(alive);
      if (now.pending == 0) {
        now.expired = true;
        return;
      }
      now.timed_out = true;
      boost::beast::error_code ignored;
      now.socket.close(ignored);
    });
  }

  // An operation begun past the deadline: the socket closes, and it ends in
  // a timeout, as one in flight would.
  template <class Handler>
  void time_out(Handler&& handler) {
    State& state = *state_;
    state.timed_out = true;
    boost::beast::error_code ignored;
    state.socket.close(ignored);
    boost::asio::post(state.socket.get_executor(), [handler =
                                                        std::forward<Handler>(handler)]() mutable {
      std::move(handler)(boost::beast::error_code(boost::beast::error::timeout), std::size_t{0});
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace server

// The handler of an operation keeps its executor, allocator and
// cancellation slot through the wrapper.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, server::TimedSocket::Done<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const server::TimedSocket::Done<Handler>& done) noexcept {
    return Associator<Handler, DefaultCandidate>::get(done.handler);
  }
  static auto get(const server::TimedSocket::Done<Handler>& done,
                  const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(done.handler, candidate)) {
    return Associator<Handler, DefaultCandidate>::get(done.handler, candidate);
  }
};
