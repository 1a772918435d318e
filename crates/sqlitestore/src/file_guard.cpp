#include "file_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "connection.hpp"
#include "schema.hpp"

namespace sqlitestore::detail {
namespace {

db::StoreError refusal(std::string why) { return {db::StoreError::Kind::schema, std::move(why)}; }

std::string error_text(int error) { return std::strerror(error); }

// The process's locks: a descriptor and the stores that share it, by file.
struct Held {
  int fd;
  std::size_t users;
  std::shared_ptr<KnownRevisions> known;
};
std::mutex held_mutex;
std::map<FileLock::Key, Held>& held() {
  static std::map<FileLock::Key, Held> locks;
  return locks;
}

// The process that holds a flock on `key`, from /proc/locks, where it says.
std::optional<long> holder_of(FileLock::Key key) {
  std::ifstream locks("/proc/locks");
  char where[64];
  std::snprintf(where, sizeof where, "%02x:%02x:%llu", major(key.device), minor(key.device),
                static_cast<unsigned long long>(key.inode));
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's has "->".
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id;
    std::string type;
    std::string advisory;
    std::string mode;
    long pid = 0;
    std::string file;
    if (fields >> id >> type >> advisory >> mode >> pid >> file && type == "FLOCK" &&
        file == where && pid > 0) {
      return pid;
    }
  }
  return std::nullopt;
}

// Why the folder of `path` and the file cannot be written, or "".
std::string unwritable(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "its folder " + folder.string() + " cannot be written: " + error_text(errno);
  }
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return "it cannot be written: " + error_text(errno);
  }
  return {};
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Up to `out.size()` bytes from the start of `fd`; how many there were.
template <std::size_t N>
db::StoreResult<std::size_t> read_start(int fd, std::array<unsigned char, N>& out,
                                        const std::string& name) {
  std::size_t got = 0;
  while (got < N) {
    const ssize_t n = ::pread(fd, out.data() + got, N - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(refusal(name + " cannot be read: " + error_text(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// "file:" and `path` with every byte a URI gives a meaning to escaped.
std::string uri_of(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      uri += escaped;
    }
  }
  return uri;
}

}  // namespace

db::StoreResult<std::unique_ptr<FileLock>> FileLock::take(const std::string& path) {
  const std::scoped_lock lock(held_mutex);
  struct stat file = {};
  if (::stat(path.c_str(), &file) == 0) {
    // Another store of this process holds it: share its descriptor, for
    // opening another and closing it would drop SQLite's locks.
    const Key key{file.st_dev, file.st_ino};
    if (auto it = held().find(key); it != held().end()) {
      ++it->second.users;
      return std::unique_ptr<FileLock>(new FileLock(it->second.fd, key, it->second.known));
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    // Not O_EXCL: another server may make it meanwhile, and is told apart
    // by the lock.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
      const int error = errno;
      std::filesystem::path folder = std::filesystem::path(path).parent_path();
      if (folder.empty()) folder = ".";
      if (error == ENOENT || error == ENOTDIR) {
        return std::unexpected(refusal("it cannot be made: its folder " + folder.string() +
                                       (error == ENOENT ? " does not exist" : " is no folder")));
      }
      return std::unexpected(refusal("it cannot be made: " + error_text(error)));
    }
  }
  if (fd < 0) return std::unexpected(refusal("it cannot be opened: " + error_text(errno)));
  const auto fail = [&](std::string why) -> db::StoreResult<std::unique_ptr<FileLock>> {
    ::close(fd);
    return std::unexpected(refusal(std::move(why)));
  };
  if (::fstat(fd, &file) != 0) return fail("fstat failed: " + error_text(errno));
  if (!S_ISREG(file.st_mode)) return fail("it is not a regular file");
  const Key key{file.st_dev, file.st_ino};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) return fail("flock failed: " + error_text(error));
    const auto pid = holder_of(key);
    return fail(pid ? "another server holds it (process " + std::to_string(*pid) + ")"
                    : std::string("another server holds it"));
  }
  if (std::string why = unwritable(path); !why.empty()) return fail(std::move(why));
  auto known = std::make_shared<KnownRevisions>();
  held()[key] = Held{fd, 1, known};
  return std::unique_ptr<FileLock>(new FileLock(fd, key, std::move(known)));
}

FileLock::~FileLock() {
  const std::scoped_lock lock(held_mutex);
  auto it = held().find(key_);
  if (it == held().end() || --it->second.users != 0) return;
  ::close(it->second.fd);  // the lock goes with it
  held().erase(it);
}

std::string judge_header(const FileHead& head) {
  static constexpr std::string_view kMagic("SQLite format 3\0", 16);
  const std::string_view start(reinterpret_cast<const char*>(head.header.data()),
                               std::min<std::size_t>(head.size, kMagic.size()));
  if (head.size == 0) {
    if (head.wal_size == 0) return {};
    return "it is empty, but its -wal holds " + std::to_string(head.wal_size) + " bytes";
  }
  if (!kMagic.starts_with(start)) return "it is not a SQLite database";
  if (head.size < head.header.size()) {
    return "it is truncated: " + std::to_string(head.size) + " bytes, less than a header's " +
           std::to_string(head.header.size());
  }
  const unsigned char* h = head.header.data();
  const std::uint32_t field = (std::uint32_t{h[16]} << 8) | h[17];
  const std::uint32_t page = field == 1 ? 65'536 : field;
  if (page < 512 || page > 65'536 || (page & (page - 1)) != 0 || h[21] != 64 || h[22] != 32 ||
      h[23] != 32) {
    return "it is not a SQLite database (its header is damaged)";
  }
  const std::uint32_t pages = be32(h + 28);
  if (be32(h + 92) != be32(h + 24) || pages == 0) {
    // No page count to go by: page 1 at least.
    if (head.size < page) return "it is truncated: " + std::to_string(head.size) + " bytes";
    return {};
  }
  const std::uint64_t needed = std::uint64_t{pages} * page;
  if (head.size >= needed) return {};
  std::uint64_t frames = 0;
  const std::uint32_t wal_magic = be32(head.wal_header.data());
  if (head.wal_size > head.wal_header.size() &&
      (wal_magic == 0x377f0682 || wal_magic == 0x377f0683) &&
      be32(head.wal_header.data() + 8) == page) {
    frames = (head.wal_size - head.wal_header.size()) / (page + 24);
  }
  // The page of the lock byte (at 1 GiB) is never written.
  const std::uint64_t unwritten = needed > (std::uint64_t{1} << 30) ? page : 0;
  if (head.size + frames * page + unwritten >= needed) return {};
  std::string why = "it is truncated: " + std::to_string(head.size) +
                    " bytes, but its header says " + std::to_string(pages) + " pages of " +
                    std::to_string(page) + " bytes";
  if (frames != 0) why += " and its -wal holds " + std::to_string(frames) + " pages at most";
  return why;
}

db::StoreResult<bool> check_file(const FileLock& lock, const std::string& path,
                                 std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  FileHead head;
  struct stat file = {};
  if (::fstat(lock.descriptor(), &file) != 0) {
    return std::unexpected(refusal("fstat failed: " + error_text(errno)));
  }
  head.size = static_cast<std::uint64_t>(file.st_size);
  if (auto got = read_start(lock.descriptor(), head.header, "it"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  const std::string wal = path + "-wal";
  const std::string shm = path + "-shm";
  struct stat beside = {};
  if (::stat(wal.c_str(), &beside) == 0 && beside.st_size > 0) {
    head.wal_size = static_cast<std::uint64_t>(beside.st_size);
    const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(refusal("its -wal cannot be read: " + error_text(errno)));
    auto got = read_start(fd, head.wal_header, "its -wal");
    ::close(fd);
    if (!got) return std::unexpected(std::move(got.error()));
  }
  if (std::string why = judge_header(head); !why.empty()) {
    return std::unexpected(refusal(std::move(why)));
  }
  if (head.size == 0) return true;

  // A read-only connection still makes -wal and -shm, and writes to -shm,
  // unless told otherwise: without a WAL, the file is all there is
  // (immutable: no locks, no -wal, no -shm); with one and its -shm, the
  // index is read, never written (readonly_shm); with a WAL alone, no
  // other process has the file open (it would have made the -shm), and
  // the index is kept in memory (no locks, EXCLUSIVE mode).
  const std::string uri = uri_of(path);
  db::StoreResult<std::unique_ptr<Connection>> look = std::unexpected(refusal("not opened"));
  if (head.wal_size == 0) {
    look = Connection::open_read_only(uri + "?mode=ro&immutable=1", nullptr, false, timeout, stop);
  } else if (::stat(shm.c_str(), &beside) == 0) {
    look =
        Connection::open_read_only(uri + "?mode=ro&readonly_shm=1", nullptr, false, timeout, stop);
  } else {
    look = Connection::open_read_only(uri + "?mode=ro", "unix-none", true, timeout, stop);
  }
  if (!look) return std::unexpected(std::move(look.error()));
  (*look)->set_deadline(Clock::now() + timeout);
  if (auto fine = check_schema(**look); !fine) return std::unexpected(std::move(fine.error()));
  return false;
}

}  // namespace sqlitestore::detail
