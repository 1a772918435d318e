// A connection's byte stream: plain TCP, or TLS over it. It is the stream
// a Session reads requests from and writes answers to, so that one session
// serves both; the TCP stream beneath (a TimedSocket) carries the timeouts
// and the socket.
//
// Owned by its Session, on the session's loop. A TLS transport shares its
// certificate generation's context, which it keeps alive; at most one read
// and one write may be in flight at once, as for any Asio stream.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include "net/timed_socket.hpp"

namespace server {

class Transport {
 public:
  using executor_type = TimedSocket::executor_type;
  using Tls = boost::beast::ssl_stream<TimedSocket>;

  // Plain TCP when `tls` is null, else TLS by that context.
  Transport(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls)
      : context_(std::move(tls)), stream_(make(std::move(socket), context_.get())) {}

  [[nodiscard]] executor_type get_executor() noexcept { return tcp().get_executor(); }
  [[nodiscard]] bool tls() const noexcept { return context_ != nullptr; }
  // The TCP stream beneath: its timeouts, its socket, and its raw bytes.
  [[nodiscard]] TimedSocket& tcp() noexcept {
    if (auto* tls = std::get_if<Tls>(&stream_)) return boost::beast::get_lowest_layer(*tls);
    return *std::get_if<TimedSocket>(&stream_);
  }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    std::visit(
        [&](auto& stream) { stream.async_read_some(buffers, std::forward<Handler>(handler)); },
        stream_);
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (auto* tls = std::get_if<Tls>(&stream_)) {
      return tls->async_write_some(NonEmpty(buffers), std::forward<Handler>(handler));
    }
    std::get<TimedSocket>(stream_).async_write_some(buffers, std::forward<Handler>(handler));
  }

  // TLS: the server's handshake, under the TCP stream's timeout. Plain: no
  // handshake is called for.
  template <class Handler>
  void async_handshake(Handler&& handler) {
    std::get<Tls>(stream_).async_handshake(boost::asio::ssl::stream_base::server,
                                           std::forward<Handler>(handler));
  }
  // TLS: sends close_notify, then waits for the client's (or its close),
  // under the TCP stream's timeout.
  template <class Handler>
  void async_shutdown(Handler&& handler) {
    std::get<Tls>(stream_).async_shutdown(std::forward<Handler>(handler));
  }

 private:
  // The first non-empty buffers of a sequence, a few at most (a write may
  // take any first part of what it is given). For the TLS stream, which
  // gathers small buffers into one record but writes nothing when the
  // first is empty and the next is larger than a record, as a write that
  // goes on after a partial one leaves them.
  class NonEmpty {
   public:
    using value_type = boost::asio::const_buffer;
    using const_iterator = const boost::asio::const_buffer*;
    template <class ConstBuffers>
    explicit NonEmpty(const ConstBuffers& buffers) {
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && size_ < kMost; ++it) {
        const boost::asio::const_buffer buffer(*it);
        if (buffer.size() != 0) buffers_[size_++] = buffer;
      }
    }
    [[nodiscard]] const_iterator begin() const noexcept { return buffers_.data(); }
    [[nodiscard]] const_iterator end() const noexcept { return buffers_.data() + size_; }

   private:
    static constexpr std::size_t kMost = 8;
    std::array<boost::asio::const_buffer, kMost> buffers_{};
    std::size_t size_ = 0;
  };

  static std::variant<TimedSocket, Tls> make(boost::asio::ip::tcp::socket socket,
                                             boost::asio::ssl::context* tls) {
    if (tls == nullptr) {
      return std::variant<TimedSocket, Tls>(std::in_place_type<TimedSocket>, std::move(socket));
    }
    return std::variant<TimedSocket, Tls>(std::in_place_type<Tls>, std::move(socket), *tls);
  }

  std::shared_ptr<boost::asio::ssl::context> context_;  // before the stream, which uses it
  std::variant<TimedSocket, Tls> stream_;
};

}  // namespace server
