#include "net/file_push.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace server {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// sendfile(2) takes no MSG_NOSIGNAL: a peer gone would raise SIGPIPE, which
// ends the process. Blocked on the thread that sends, it stays pending
// there, harmless, and the call fails with EPIPE instead. Once a thread.
void hold_sigpipe() noexcept {
  thread_local bool held = false;
  if (held) return;
  sigset_t pipe{};
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  held = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

}  // namespace

std::error_code ready_for_files(int socket) noexcept {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return last_error();
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
    return last_error();
  }
  const int on = 1;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return last_error();
  return {};
}

std::expected<Pushed, std::error_code> push_file(int socket, std::string_view head,
                                                 const BodyFile& file, std::size_t& sent) {
  while (sent < head.size()) {
    const ssize_t n = ::send(socket, head.data() + sent, head.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT | (file.size() != 0 ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) return Pushed::blocked;
      return std::unexpected(last_error());
    }
    sent += static_cast<std::size_t>(n);
  }
  if (sent < head.size() + file.size()) hold_sigpipe();
  while (sent < head.size() + file.size()) {
    auto offset = static_cast<off_t>(sent - head.size());
    const ssize_t n = ::sendfile(socket, file.fd(), &offset, file.size() - (sent - head.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) return Pushed::blocked;
      return std::unexpected(last_error());
    }
    // (A sealed file never shrinks: no read comes short of its end.)
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    sent += static_cast<std::size_t>(n);
  }
  return Pushed::all;
}

}  // namespace server
