// Sealed body files: made for large rendered bodies only, sealed, bounded
// in number, and pushed after a head to a TCP socket that blocks and
// resumes, or whose peer is gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/snapshot_cache.hpp"
#include "net/file_push.hpp"

namespace {

using server::BodyFile;
using server::Pushed;
using server::SharedText;
using server::SnapshotCache;

std::string random_text(std::size_t bytes) {
  std::mt19937 random(7);
  std::string text(bytes, '\0');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

std::string contents(const BodyFile& file) {
  std::string read(file.size(), '\0');
  EXPECT_EQ(::pread(file.fd(), read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
  return read;
}

// A rendered body at or past the threshold gets a sealed file of its
// bytes; a smaller one none.
TEST(BodyFile, RenderOnceGivesALargeBodyASealedFileOfItsBytes) {
  SnapshotCache cache(std::size_t{64} << 20);
  for (const std::size_t bytes :
       {BodyFile::kMinBytes - 1, BodyFile::kMinBytes, std::size_t{1} << 20}) {
    const std::string text = random_text(bytes);
    const auto rendered = cache.render_once(
        "r" + std::to_string(bytes), 1, std::chrono::milliseconds(100),
        [&]() -> std::optional<SnapshotCache::Rendered> {
          return SnapshotCache::Rendered{1, std::make_shared<const SharedText>(text)};
        });
    if (!rendered) {
      ADD_FAILURE() << "no body rendered of " << bytes << " bytes";
      continue;
    }
    const BodyFile* file = rendered->body->file();
    if (bytes < BodyFile::kMinBytes) {
      EXPECT_EQ(file, nullptr) << bytes;
      continue;
    }
    ASSERT_NE(file, nullptr) << bytes;
    EXPECT_EQ(file->size(), bytes);
    EXPECT_EQ(contents(*file), text);
    const int seals = ::fcntl(file->fd(), F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    EXPECT_EQ(::pwrite(file->fd(), "x", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
  }
}

// No more than kMostFiles live at once, nor more than kMostBytes in all;
// one closed makes room for another.
TEST(BodyFile, NoMoreThanItsNumberOrItsBytesLiveAtOnce) {
  const std::string quarter(BodyFile::kMostBytes / 4, 'x');
  struct Case {
    const char* what;
    std::size_t files;
    std::string_view bytes;  // of each
  };
  for (const Case& c :
       {Case{"files", BodyFile::kMostFiles, "body"}, Case{"bytes", 4, std::string_view(quarter)}}) {
    std::vector<BodyFile> files;
    for (std::size_t i = 0; i < c.files; ++i) {
      auto file = BodyFile::make(c.bytes);
      ASSERT_TRUE(file.has_value()) << c.what << " " << i << ": " << file.error().message();
      files.push_back(std::move(file.value()));
    }
    const auto refused = BodyFile::make(c.bytes);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), std::errc::too_many_files_open) << c.what;
    files.pop_back();
    EXPECT_TRUE(BodyFile::make(c.bytes)) << c.what;
  }
}

// A loopback TCP connection: the sending end non-blocking with a small
// send buffer, the receiving end with a small receive buffer.
struct Connection {
  int sender = -1, receiver = -1;
  Connection() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(listener, 0);
    if (listener < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    receiver = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(receiver, 0);
    if (receiver < 0) {
      ::close(listener);
      return;
    }
    const int small = 4096;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(::connect(receiver, reinterpret_cast<sockaddr*>(&address), length), 0);
    sender = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    EXPECT_FALSE(server::ready_for_files(sender));
  }
  ~Connection() {
    if (sender >= 0) ::close(sender);
    if (receiver >= 0) ::close(receiver);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// The head and then the file arrive whole and in order, however often the
// socket blocks and the push resumes where it stopped.
TEST(BodyFile, PushResumesWhereTheSocketBlocked) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
  const std::string body = random_text(std::size_t{1} << 20);
  auto made = BodyFile::make(body);
  ASSERT_TRUE(made.has_value());
  const BodyFile& file = made.value();
  Connection connection;
  std::string received;
  std::size_t sent = 0;
  std::size_t blocked = 0;
  std::array<char, 16384> buffer{};
  // Bounded: each round moves some bytes, or the loop gives up.
  for (int round = 0; round < 100'000 && received.size() < head.size() + body.size(); ++round) {
    if (sent < head.size() + body.size()) {
      const auto pushed = server::push_file(connection.sender, head, file, sent);
      ASSERT_TRUE(pushed) << pushed.error().message();
      if (*pushed == Pushed::blocked) ++blocked;
    }
    const ssize_t n = ::recv(connection.receiver, buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0);
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  EXPECT_GT(blocked, 1U);  // it did resume
  EXPECT_EQ(sent, head.size() + body.size());
  ASSERT_EQ(received.size(), head.size() + body.size());
  EXPECT_TRUE(received == head + body);
}

// A peer gone mid-body is an error of each push after (a reset, then
// EPIPE), not a SIGPIPE that ends the process.
TEST(BodyFile, APeerGoneIsAnErrorNotASignal) {
  auto made = BodyFile::make(random_text(std::size_t{4} << 20));
  ASSERT_TRUE(made.has_value());
  const BodyFile& file = made.value();
  Connection connection;
  std::size_t sent = 0;
  ASSERT_TRUE(server::push_file(connection.sender, "head", file, sent));
  ::close(std::exchange(connection.receiver, -1));
  std::vector<std::error_code> failures;
  for (int round = 0; round < 1000 && failures.size() < 2; ++round) {
    const auto pushed = server::push_file(connection.sender, "head", file, sent);
    if (!pushed) {
      failures.push_back(pushed.error());
    } else {
      ASSERT_EQ(*pushed, Pushed::blocked);
      ::usleep(1000);
    }
  }
  ASSERT_EQ(failures.size(), 2U);
  EXPECT_EQ(failures.back(), std::errc::broken_pipe) << failures.back().message();
}

}  // namespace
