// The answers a connection sends from a head it kept (a probe, a kept
// snapshot and its 304) are, byte for byte but for Date and a made
// X-Request-Id, those a fresh connection gets, which makes its head: over
// HTTP/1.1 and 1.0, GET and HEAD, the client's own request ids of two
// lengths, and after a write that gives the snapshot a new revision.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/backend.hpp"
#include "db/memory_store.hpp"
#include "net/server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Connection {
 public:
  explicit Connection(const tcp::endpoint& at) : socket_(io_) { socket_.connect(at); }

  // Sends `request` and reads its one answer whole: the head, then the
  // Content-Length's body unless the answer has none (HEAD, 304).
  std::string ask(const std::string& request) {
    asio::write(socket_, asio::buffer(request));
    std::size_t end = std::string::npos;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) more();
    end += 4;
    std::size_t length = 0;
    const std::string head = buffered_.substr(0, end);
    const bool bodiless = request.starts_with("HEAD ") || head.starts_with("HTTP/1.1 304") ||
                          head.starts_with("HTTP/1.0 304");
    if (const auto at = head.find("\r\nContent-Length: "); at != std::string::npos && !bodiless) {
      length = std::stoul(head.substr(at + 18));
    }
    while (buffered_.size() < end + length) more();
    std::string answer = buffered_.substr(0, end + length);
    buffered_.erase(0, end + length);
    return answer;
  }

 private:
  void more() {
    std::array<char, 4096> chunk{};
    const std::size_t n = socket_.read_some(asio::buffer(chunk));
    buffered_.append(chunk.data(), n);
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string buffered_;
};

// Date, and an X-Request-Id the server made (16 hex digits), masked.
std::string masked(const std::string& answer) {
  static const std::regex kDate("\r\nDate: [^\r]*");
  static const std::regex kMadeId("\r\nX-Request-Id: [0-9a-f]{16}\r");
  return std::regex_replace(std::regex_replace(answer, kDate, "\r\nDate: D"), kMadeId,
                            "\r\nX-Request-Id: R\r");
}

std::string etag_of(const std::string& answer) {
  const auto at = answer.find("\r\nETag: ");
  if (at == std::string::npos) return {};
  return answer.substr(at + 8, answer.find('\r', at + 8) - at - 8);
}

TEST(KeptHead, AnswersFromAKeptHeadAreTheBytesOfAMadeOne) {
  server::Backend backend(std::make_unique<service::db::MemoryStore>());
  server::Server http(backend, {.listen = {asio::ip::make_address("127.0.0.1"), 0}, .threads = 1});
  http.start();
  backend.mark_started();
  const auto at = http.local_endpoint();
  const auto put = [&](int expected) {
    const std::string body = R"({"display_name":"Ada )" + std::to_string(expected) + R"("})";
    const std::string answer = Connection(at).ask(
        "PUT /recipients/r1?expected_version=" + std::to_string(expected) +
        " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  };
  put(0);
  const std::string snapshot = "GET /recipients/r1/snapshot HTTP/1.1\r\nHost: x\r\n";
  const std::string first_tag = etag_of(Connection(at).ask(snapshot + "\r\n"));
  ASSERT_FALSE(first_tag.empty());
  const std::vector<std::string> requests{
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Request-Id: a\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
      "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Request-Id: a-longer-id-0123456789\r\n\r\n",
      snapshot + "\r\n",
      "HEAD /recipients/r1/snapshot HTTP/1.1\r\nHost: x\r\n\r\n",
      snapshot + "X-Request-Id: a\r\n\r\n",
      snapshot + "If-None-Match: " + first_tag + "\r\n\r\n",
      "GET /recipients/r1/snapshot HTTP/1.0\r\nConnection: keep-alive\r\nIf-None-Match: W/" +
          first_tag + "\r\n\r\n",
  };
  Connection live(at);
  for (const std::string& request : requests) {
    live.ask(request);  // its head kept, if not before
    const std::string kept = live.ask(request);
    const std::string made = Connection(at).ask(request);
    EXPECT_EQ(masked(kept), masked(made)) << request;
  }
  // A new revision: the heads kept before are not sent for it.
  const std::string not_modified = snapshot + "If-None-Match: " + first_tag + "\r\n\r\n";
  EXPECT_TRUE(live.ask(not_modified).starts_with("HTTP/1.1 304"));
  live.ask(snapshot + "\r\n");
  put(1);
  Connection(at).ask(snapshot + "\r\n");  // the new revision rendered, and kept
  for (const std::string& request : {snapshot + "\r\n", not_modified}) {
    const std::string kept = live.ask(request);
    EXPECT_EQ(masked(kept), masked(Connection(at).ask(request))) << request;
    EXPECT_NE(etag_of(kept), first_tag);
  }
  http.stop();
}

}  // namespace
