// TimedSocket's deadline over loopback: a read in flight at it, or begun
// after it, ends in a timeout; a deadline moved later or lifted before it
// passes cuts nothing, nor does one that passed while nothing was in
// flight and was set again before the next read.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/timed_socket.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

struct Case {
  std::string name;
  int deadline_ms;        // expires_after at the start
  int change_at_ms;       // when the change below is made (-1: none)
  std::optional<int> to;  // the change: expires_after(to), or expires_never when nullopt
  int read_at_ms;         // when the read begins
  int data_at_ms;         // when the peer sends a byte (-1: never)
  bool times_out;
};

class TimedSocketTest : public ::testing::TestWithParam<Case> {};

TEST_P(TimedSocketTest, ReadEndsAsTheDeadlineSays) {
  const Case& c = GetParam();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  server::TimedSocket socket(acceptor.accept());

  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  const auto at = [&](int ms, auto what) {
    if (ms < 0) return;
    timers.push_back(std::make_unique<asio::steady_timer>(io, milliseconds(ms)));
    timers.back()->async_wait([what](boost::system::error_code ec) {
      if (!ec) what();
    });
  };
  std::optional<boost::beast::error_code> result;
  std::array<char, 1> byte{};
  socket.expires_after(milliseconds(c.deadline_ms));
  at(c.change_at_ms, [&] {
    if (c.to) {
      socket.expires_after(milliseconds(*c.to));
    } else {
      socket.expires_never();
    }
  });
  at(c.read_at_ms, [&] {
    socket.async_read_some(asio::buffer(byte),
                           [&](boost::beast::error_code ec, std::size_t) { result = ec; });
  });
  at(c.data_at_ms, [&] { asio::write(peer, asio::buffer("x", 1)); });
  // Bounded: the longest case ends within a second.
  for (int i = 0; i < 100 && !result; ++i) io.run_for(milliseconds(50));
  ASSERT_TRUE(result) << "the read never ended";
  const boost::beast::error_code ec = result.value_or(boost::asio::error::would_block);
  if (c.times_out) {
    EXPECT_EQ(ec, boost::beast::error::timeout) << ec.message();
    EXPECT_FALSE(socket.socket().is_open());
  } else {
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(byte[0], 'x');
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, TimedSocketTest,
    ::testing::Values(Case{"InFlightAtTheDeadline", 100, -1, 0, 0, -1, true},
                      Case{"MovedLaterWhileInFlight", 100, 20, 5'000, 0, 300, false},
                      Case{"LiftedWhileInFlight", 100, 20, std::nullopt, 0, 300, false},
                      Case{"BegunAfterItPassed", 50, -1, 0, 300, 250, true},
                      Case{"SetAgainAfterItPassedIdle", 50, 300, 5'000, 320, 350, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
