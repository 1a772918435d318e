/*
 * Ties files and folders on disk to the lifetime of the objects that own them. AtomicFile::make()
 * checks the target and opens a hidden temporary file beside it; the caller fills it through fd()
 * or temp(), then calls commit() once, which closes the descriptor. Failures come back as values,
 * with status 2 for a target that cannot be used and 1 for an error on the way.
 */
#include "startup/command_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace server::startup::commands {

namespace fs = std::filesystem;

Outcome<std::unique_ptr<AtomicFile>> AtomicFile::make(const std::string& target, bool sidecars) {
  const fs::path path(target);
  const std::string name = path.filename().string();
  if (target.empty() || name.empty() || name == "." || name == "..") {
    return bad("--output \"" + target + "\" names no file");
  }
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
  struct stat found = {};
  if (::stat(folder.c_str(), &found) != 0) {
    return bad("--output " + target + ": the folder " + folder + ": " + errno_text(errno));
  }
  if (!S_ISDIR(found.st_mode)) return bad("--output " + target + ": " + folder + " is no folder");
  // A -wal or -shm left by another database would be taken by SQLite as belonging to the new file.
  std::vector<std::string> taken{target};
  if (sidecars) taken.insert(taken.end(), {target + "-wal", target + "-shm"});
  for (const std::string& one : taken) {
    // lstat() does not follow links, so even a dangling symlink counts as existing.
    if (::lstat(one.c_str(), &found) == 0) {
      std::string why = "--output ";
      why.append(target).append(": ").append(one).append(" exists, and is left as it is");
      return bad(std::move(why));
    }
  }
  auto made = std::unique_ptr<AtomicFile>(new AtomicFile(target, folder));
  // Made in the target's own folder, as a rename cannot cross file systems; mkstemp() writes the
  // real name over the X's.
  std::string temp = (fs::path(folder) / ("." + name + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    return bad("--output " + target + ": cannot write in " + folder + ": " + errno_text(errno));
  }
  made->fd_ = fd;
  made->temp_ = std::move(temp);
  return made;
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

Outcome<void> AtomicFile::commit() {
  if (::fsync(fd_) != 0) return failed("cannot sync " + temp_ + ": " + errno_text(errno));
  const int closed = ::close(fd_);
  // Cleared before the result is looked at: Linux frees the number even when close() fails, and
  // the destructor must not close it again.
  fd_ = -1;
  if (closed != 0) return failed("cannot close " + temp_ + ": " + errno_text(errno));
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    if (error == EEXIST) return bad("--output " + target_ + " appeared meanwhile: left as it is");
    return failed("cannot rename " + temp_ + " to " + target_ + ": " + errno_text(error));
  }
  // Set before the folder is synced: the temporary name is gone by now, and a failure below leaves
  // the target in place.
  committed_ = true;
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    const int error = errno;
    if (dir >= 0) ::close(dir);
    return failed(target_ +
                  " is in place, but its folder could not be synced: " + errno_text(error));
  }
  ::close(dir);
  return {};
}

Outcome<std::unique_ptr<TempFolder>> TempFolder::make() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "quorbel-export-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return failed("cannot make a folder under " + base.string() + ": " + errno_text(errno));
  }
  return std::unique_ptr<TempFolder>(new TempFolder(std::move(pattern)));
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace server::startup::commands
