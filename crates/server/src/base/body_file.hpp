// A large immutable body (a rendered snapshot, its gzip or zstd form) kept
// a second time in a sealed in-memory file (memfd_create, sealed against
// writing, growing and shrinking), so that a plain TCP answer sends it with
// sendfile(2): the kernel hands the file's pages to the socket, and no
// answer copies the body through user space (net/file_push.hpp sends it).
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

}  // namespace server
