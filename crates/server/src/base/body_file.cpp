/*
 * Copies a body into an in-memory file, seals it and hands out its descriptor, within process-wide
 * limits on files and bytes. Each make first reserves its share in the two shared counts; from
 * then on the share belongs to the object, moves with it and is given back when the descriptor is
 * closed.
 */
#include "base/body_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace server {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::atomic<std::size_t> BodyFile::live_{0};
std::atomic<std::size_t> BodyFile::live_bytes_{0};

std::expected<BodyFile, std::error_code> BodyFile::make(std::string_view bytes) {
  // Adding before checking keeps concurrent makers from passing on the same old count. With 16
  // files live, the second fetch_add returns 16, and both additions are undone.
  const std::size_t before_bytes = live_bytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
  if (live_.fetch_add(1, std::memory_order_relaxed) >= kMostFiles ||
      before_bytes + bytes.size() > kMostBytes) {
    live_.fetch_sub(1, std::memory_order_relaxed);
    live_bytes_.fetch_sub(bytes.size(), std::memory_order_relaxed);
    return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
  }
  const int fd = ::memfd_create("quorbel-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    const std::error_code error = last_error();
    live_.fetch_sub(1, std::memory_order_relaxed);
    live_bytes_.fetch_sub(bytes.size(), std::memory_order_relaxed);
    return std::unexpected(error);
  }
  BodyFile file(fd, bytes.size());  // closed, and counted out, on every failure below
  // A write may take only part of the bytes, so each round goes on from what is done.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  // Sealing follows the writes, since F_SEAL_WRITE refuses later ones; F_SEAL_SEAL fixes the set
  // of seals.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return std::unexpected(last_error());
  }
  return file;
}

// The source is left with -1, which release() ignores, so one descriptor is closed and counted out
// once.
BodyFile::BodyFile(BodyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

BodyFile& BodyFile::operator=(BodyFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

BodyFile::~BodyFile() { release(); }

void BodyFile::release() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  live_.fetch_sub(1, std::memory_order_relaxed);
  live_bytes_.fetch_sub(size_, std::memory_order_relaxed);
}

}  // namespace server
