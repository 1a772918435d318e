// What SqliteStore::open makes sure of before any connection that may write
// opens its file: that this process alone of the servers holds the file
// (FileLock), and, reading only, that the file is a whole SQLite database
// (judge_header) of a layout this build takes (check_file). A file refused
// is left byte for byte as it was, with its -wal and -shm.
//
// A FileLock is one store's share of its process's lock on a file, owned
// by that store; take() and the destructor are safe to call from any
// thread (the shares are counted under a mutex). The functions keep no
// state.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "db/store.hpp"
#include "known_revisions.hpp"

namespace sqlitestore::detail {

namespace db = service::db;

// An exclusive flock(2) on the database file itself, held as long as a
// store of this process has the file open. Why flock: SQLite locks the file
// with POSIX (fcntl) locks, which Linux keeps apart from flock's, so the
// two never conflict; a process loses all its POSIX locks on a file when it
// closes ANY descriptor of it, which is why this lock is not one of them,
// and why its descriptor stays open (shared by the process's stores, never
// opened twice) until the last of them ends: their connections are closed
// by then. Unlike a lock file, it leaves
// nothing beside the file, and it goes with the process however that ends.
// Unlike an OFD lock, /proc/locks names the process that holds it. Tools
// that only read the file (SQLite readers, a backup) do not take it, so
// they run beside a server.
class FileLock {
 public:
  // The lock of the file at `path`, shared with another store of this
  // process that holds it; makes the file (empty) when it is missing and its
  // folder may be written. Kind::schema, with the reason, when the file
  // cannot be made, read or written, or another process holds it.
  [[nodiscard]] static db::StoreResult<std::unique_ptr<FileLock>> take(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // The file's (device, inode), by which the process's stores share it.
  struct Key {
    dev_t device;
    ino_t inode;
    auto operator<=>(const Key&) const = default;
  };
  [[nodiscard]] Key key() const noexcept { return key_; }

  // Open read-only, for reading the header (pread); never to be closed.
  [[nodiscard]] int descriptor() const noexcept { return fd_; }
  // The revisions the process's stores of this file know (shared by them).
  [[nodiscard]] const std::shared_ptr<KnownRevisions>& known() const noexcept { return known_; }

 private:
  FileLock(int fd, Key key, std::shared_ptr<KnownRevisions> known) noexcept
      : fd_(fd), key_(key), known_(std::move(known)) {}
  int fd_;
  Key key_;
  std::shared_ptr<KnownRevisions> known_;
};

// The bytes of a database file and its -wal that say whether it is whole.
struct FileHead {
  std::uint64_t size = 0;                   // of the file
  std::array<unsigned char, 100> header{};  // its first bytes, zeros past `size`
  std::uint64_t wal_size = 0;               // of PATH-wal, 0 when there is none
  std::array<unsigned char, 32> wal_header{};
};

// Why the file is not a whole SQLite database, or "" when it may be one.
// A file with a valid page count (header offset 28, valid when the number at
// 92 equals the change counter at 24) that is shorter than that many pages
// is truncated, unless the WAL's frames could hold the pages it lacks: a
// checkpoint cut short leaves the file shorter than its page 1 says, with
// the rest in the WAL. An empty file is a new one, unless its -wal is not
// empty (SQLite would delete that).
[[nodiscard]] std::string judge_header(const FileHead& head);

// Reads only: the header of the file that `lock` holds (judge_header), then
// its layout (check_schema) through a read-only connection that writes no
// byte of the file, its -wal or its -shm, nor makes them. Kind::schema with
// the reason when the file must be refused; true when it is empty (a new
// file, to be made).
[[nodiscard]] db::StoreResult<bool> check_file(const FileLock& lock, const std::string& path,
                                               std::chrono::milliseconds timeout,
                                               const std::atomic<bool>& stop);

}  // namespace sqlitestore::detail
