// A large immutable body (a rendered snapshot, its gzip or zstd form) kept
// a second time in a sealed in-memory file (memfd_create, sealed against
// writing, growing and shrinking), so that a plain TCP answer sends it with
// sendfile(2): the kernel hands the file's pages to the socket, and no
// answer copies the body through user space. And push_file(), the
// non-blocking send of an answer's head and then such a file.
//
// A BodyFile owns its descriptor and closes it once destroyed; it never
// changes once made, so any thread may read or send it at once. Making
// one writes the whole body into the file: for the store's threads (or
// any that may block), never for those that serve connections. At most
// kMostFiles live at once, of kMostBytes in all (atomic counts), so that
// they take few of the descriptors kept back from connections
// (net/server.cpp), and their second copies of bodies stay bounded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

namespace server {

class BodyFile {
 public:
  // Bodies this large or larger are worth a file: below it, a copy into
  // the socket costs less than the calls that spare it.
  static constexpr std::size_t kMinBytes = std::size_t{64} << 10;
  static constexpr std::size_t kMostFiles = 16;
  static constexpr std::size_t kMostBytes = std::size_t{64} << 20;

  // A sealed file holding `bytes`; the error of the call that failed, or
  // too_many_files_open when kMostFiles live already or `bytes` would take
  // those live past kMostBytes.
  [[nodiscard]] static std::expected<BodyFile, std::error_code> make(std::string_view bytes);

  BodyFile(BodyFile&& other) noexcept;
  BodyFile& operator=(BodyFile&& other) noexcept;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  BodyFile(int fd, std::size_t size) noexcept : fd_(fd), size_(size) {}
  void release() noexcept;

  static std::atomic<std::size_t> live_;        // files made and not yet closed
  static std::atomic<std::size_t> live_bytes_;  // their sizes
  int fd_ = -1;
  std::size_t size_ = 0;
};

// Readies a connected TCP socket for push_file(): non-blocking, and
// TCP_NODELAY, so that a body's last short packet does not wait for the
// acknowledgement of those before it. Once a connection is enough.
[[nodiscard]] std::error_code ready_for_files(int socket) noexcept;

// What push_file() left of an answer.
enum class Pushed : std::uint8_t { all, blocked };

// Sends on the non-blocking socket `socket` what it takes now of `head`
// and then of `file`, from `sent` bytes of the two on, adding what goes
// to `sent`: `all` once both are sent, `blocked` when the socket takes no
// more for now (wait until it is writable, then call again); the error
// when a call fails (the peer gone: broken pipe, reset). The head goes
// with MSG_MORE, so that it shares its packet with the body's first bytes.
[[nodiscard]] std::expected<Pushed, std::error_code> push_file(int socket, std::string_view head,
                                                               const BodyFile& file,
                                                               std::size_t& sent);

}  // namespace server
