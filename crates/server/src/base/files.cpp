/*
 * Opens a file, checks its type and permissions through the descriptor, then reads it in blocks up
 * to a limit. Each refusal after the open is noted in one string rather than returned at once, so
 * that every such path reaches the single close.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace server {

std::expected<std::string, std::string> read_small_file(const std::string& path,
                                                        const std::string& what, Readers readers,
                                                        std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block before the type check;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected("cannot read " + what + ": " + std::strerror(errno));
  std::string text;
  std::string refused;
  struct stat file = {};
  // The read bits that must be clear: mode 0640 leaves 0040 under owner_only and is refused, but
  // leaves 0 under group and passes.
  const mode_t others = readers == Readers::owner_only ? (S_IRGRP | S_IROTH)
                        : readers == Readers::group    ? S_IROTH
                                                       : 0;
  if (fstat(fd, &file) != 0) {
    refused = "cannot read " + what + ": " + std::strerror(errno);
  } else if (S_ISDIR(file.st_mode)) {
    refused = what + " is a directory";
  } else if (!S_ISREG(file.st_mode)) {
    refused = what + " is not a plain file";
  } else if ((file.st_mode & others) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.st_mode & 07777));
    refused = what + " is readable by other users (mode " + mode + "); make it readable by " +
              (readers == Readers::owner_only ? "its owner only (chmod 600)"
                                              : "its owner and group only (chmod 640)");
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) refused = "cannot read " + what + ": " + std::strerror(errno);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      // Checked per block rather than by the size from fstat, so a file that grows meanwhile is
      // still bounded; exactly `limit` bytes pass.
      if (text.size() > limit) {
        refused = what + " is larger than " + std::to_string(limit >> 10) + " KiB";
        break;
      }
    }
  }
  close(fd);
  if (!refused.empty()) return std::unexpected(std::move(refused));
  return text;
}

}  // namespace server
